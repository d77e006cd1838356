import { useState } from 'preact/hooks';
import { localeCompare, parseTagText, tagColor, tagGroups as groupTags, tagLabel, tagPalette } from '../lib/tags';
import { plural } from '../lib/text';
import { api } from '../state/api';
import { closeDialog, mutate, notify, tagCounts, tags, type Changed } from '../state/app';
import type { Tag } from '../types';
import { Modal, onEscape, TagChip } from '../ui/common';
import { Icon } from '../ui/icons';

function ColorPicker({ value, onPick }: { value: string | null; onPick: (c: string | null) => void }) {
  return (
    <div class="color-picker">
      {tagPalette.map((c) => (
        <button
          type="button"
          key={c}
          class={`color-dot${value?.toLowerCase() === c ? ' on' : ''}`}
          style={{ background: c }}
          aria-label={`Color ${c}`}
          title={`Color ${c}`}
          onClick={() => onPick(c)}
        />
      ))}
      <button type="button" class={`btn small${value ? '' : ' on'}`} onClick={() => onPick(null)}>
        Auto
      </button>
    </div>
  );
}

// Editing a tag changes that tag's row alone; merging, deleting or renaming a key also changes
// links, so those read every list again.
const TAGS_ONLY: Changed = { lists: ['tags'] };

async function run<T>(call: () => Promise<T>, success?: string, changed?: Changed): Promise<boolean> {
  const done = await mutate(() => call().then(() => true), changed);
  if (done && success) notify(success);
  return !!done;
}

function KeyHeader({ groupKey, members }: { groupKey: string; members: Tag[] }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(groupKey);
  const color = tagColor({ key: groupKey, value: '', color: members[0]?.color });
  const submit = async () => {
    const next = text.trim();
    if (next === groupKey) {
      setEditing(false);
      return;
    }
    const target = next === '' ? 'plain tags' : `${next}:*`;
    if (await run(() => api.renameTagKey(groupKey, next), `Renamed ${groupKey}:* to ${target}`)) setEditing(false);
  };
  const recolor = async (c: string | null) => {
    await mutate(async () => {
      for (const t of members) await api.updateTag(t.id, { key: t.key, value: t.value, color: c });
    }, TAGS_ONLY);
  };
  return (
    <div class="tm-group-head">
      <span class="swatch" style={{ background: color }} />
      <strong>{groupKey}</strong>
      <span class="muted small">{plural(members.length, 'value')}</span>
      <button
        class="hover-btn"
        title="Rename key or change its color"
        aria-label="Rename key or change its color"
        onClick={() => setEditing(!editing)}
      >
        <Icon name="edit" size={13} />
      </button>
      {editing && (
        <form
          class="tm-edit"
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
        >
          <div class="field-pair">
            <input autoFocus value={text} onInput={(e) => setText(e.currentTarget.value)} onKeyDown={onEscape(() => setEditing(false))} />
            <span class="mono muted">:*</span>
            <button class="btn small" type="submit">
              Rename key
            </button>
          </div>
          <ColorPicker
            value={members.every((m) => m.color === members[0]?.color) ? (members[0]?.color ?? null) : null}
            onPick={(c) => void recolor(c)}
          />
        </form>
      )}
    </div>
  );
}

type RowMode = 'idle' | 'edit' | 'merge' | 'delete';

function TagRow({ tag }: { tag: Tag }) {
  const [mode, setMode] = useState<RowMode>('idle');
  const [text, setText] = useState(tagLabel(tag));
  const [color, setColor] = useState<string | null>(tag.color);
  const [target, setTarget] = useState('');
  const count = tagCounts.value.get(tagLabel(tag).toLowerCase()) ?? 0;
  const sameTeam = tags.value.filter((t) => t.teamId === tag.teamId && t.id !== tag.id);
  const typed = text.trim().toLowerCase();
  const mergeInto = sameTeam.find((t) => tagLabel(t).toLowerCase() === typed);

  const save = async () => {
    if (mergeInto) {
      if (await run(() => api.mergeTags([tag.id], mergeInto.id), `Merged ${tagLabel(tag)} into ${tagLabel(mergeInto)}`)) setMode('idle');
      return;
    }
    const parsed = parseTagText(text);
    if (!parsed) {
      notify('Tags cannot contain spaces, commas, or extra colons', true);
      return;
    }
    if (await run(() => api.updateTag(tag.id, { key: parsed.key, value: parsed.value, color }), undefined, TAGS_ONLY)) setMode('idle');
  };

  return (
    <div class="tm-row">
      <div class="tm-row-main">
        <TagChip tag={tag} />
        <span class="muted small">{plural(count, 'connection')}</span>
        <span class="tm-actions">
          <button class="hover-btn" title="Rename / recolor" aria-label="Rename / recolor" onClick={() => setMode('edit')}>
            <Icon name="edit" size={13} />
          </button>
          <button class="hover-btn" title="Merge into another tag" aria-label="Merge into another tag" onClick={() => setMode('merge')}>
            <Icon name="layers" size={13} />
          </button>
          <button class="hover-btn" title="Delete tag" aria-label="Delete tag" onClick={() => setMode('delete')}>
            <Icon name="trash" size={13} />
          </button>
        </span>
      </div>
      {mode === 'edit' && (
        <form
          class="tm-edit"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <div class="field-pair">
            <input autoFocus value={text} onInput={(e) => setText(e.currentTarget.value)} onKeyDown={onEscape(() => setMode('idle'))} />
            <button type="submit" class="btn small primary">
              <Icon name={mergeInto ? 'layers' : 'check'} size={13} /> {mergeInto ? 'Merge into existing' : 'Save'}
            </button>
            <button type="button" class="btn small" onClick={() => setMode('idle')}>
              Cancel
            </button>
          </div>
          <ColorPicker value={color} onPick={setColor} />
        </form>
      )}
      {mode === 'merge' && (
        <div class="tm-edit field-pair">
          <select value={target} onChange={(e) => setTarget(e.currentTarget.value)} onKeyDown={onEscape(() => setMode('idle'))}>
            <option value="">Merge into…</option>
            {[...sameTeam]
              .sort((a, b) => localeCompare(tagLabel(a), tagLabel(b)))
              .map((t) => (
                <option key={t.id} value={t.id}>
                  {tagLabel(t)}
                </option>
              ))}
          </select>
          <button
            class="btn small primary"
            disabled={!target}
            onClick={async () => {
              const other = sameTeam.find((t) => t.id === target);
              if (other && (await run(() => api.mergeTags([tag.id], other.id), `Merged ${tagLabel(tag)} into ${tagLabel(other)}`)))
                setMode('idle');
            }}
          >
            Merge
          </button>
          <button class="btn small" onClick={() => setMode('idle')}>
            Cancel
          </button>
        </div>
      )}
      {mode === 'delete' && (
        <div class="tm-edit field-pair">
          <span>
            Remove from {count} {count === 1 ? 'connection' : 'connections'}?
          </span>
          <button
            class="btn small danger"
            onClick={async () => {
              if (await run(() => api.deleteTag(tag.id), `Deleted ${tagLabel(tag)}`)) setMode('idle');
            }}
          >
            Delete
          </button>
          <button class="btn small" onClick={() => setMode('idle')}>
            Cancel
          </button>
        </div>
      )}
    </div>
  );
}

export function TagManager() {
  const [filter, setFilter] = useState('');
  const q = filter.trim().toLowerCase();
  const groups = groupTags(tags.value)
    .map((g) => ({ ...g, tags: g.tags.filter((t) => tagLabel(t).toLowerCase().includes(q)) }))
    .filter((g) => g.tags.length > 0);
  return (
    <Modal title="Manage tags" header={<span class="muted">{plural(tags.value.length, 'tag')}</span>} onClose={closeDialog} width={600}>
      <input class="wide-input" placeholder="Filter tags…" value={filter} onInput={(e) => setFilter(e.currentTarget.value)} />
      <div class="tm-list">
        {groups.length === 0 && <p class="muted">No tags</p>}
        {groups.map((g) => (
          <section key={g.key || '(plain)'} class="tm-group">
            {g.key ? <KeyHeader groupKey={g.key} members={g.tags} /> : <h3 class="tm-plain">Plain tags</h3>}
            {g.tags.map((t) => (
              <TagRow key={t.id} tag={t} />
            ))}
          </section>
        ))}
      </div>
      <p class="footnote">Renaming a tag to an existing name offers to merge them. Renaming a key renames every value under it.</p>
    </Modal>
  );
}
