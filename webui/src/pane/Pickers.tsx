// Small editors embedded in the panes: tags, jump host, port forward.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { SearchItem } from '../lib/query';
import { searchConnections } from '../lib/search';
import { buildForward, exactJumpHost, tagSuggestions } from '../lib/forms';
import { forwardText } from '../lib/ssh';
import { parseTagText, tagLabel } from '../lib/tags';
import type { Connection, ForwardKind, PortForward, Tag } from '../types';
import { TagChip } from '../ui/common';
import { Icon } from '../ui/icons';

export function TagPicker({
  options,
  chosen,
  onChange,
  onCreate,
  placeholder,
  autoFocus = false,
  focusSignal,
}: {
  options: readonly Tag[];
  chosen: readonly Tag[];
  onChange: (tags: Tag[]) => void;
  /** Creates a tag from typed text; answers the new tag, or nothing when it failed. */
  onCreate: (text: string) => Promise<Tag | undefined>;
  placeholder?: string;
  autoFocus?: boolean;
  /** Changes whenever the caller wants the field focused. */
  focusSignal?: unknown;
}) {
  const [text, setText] = useState('');
  const [open, setOpen] = useState(false);
  const [hi, setHi] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    if (autoFocus) input.current?.focus();
  }, [autoFocus]);
  useEffect(() => {
    if (focusSignal) input.current?.focus();
  }, [focusSignal]);
  useEffect(() => () => clearTimeout(closeTimer.current), []);

  const suggestions = tagSuggestions(options, chosen, text);
  const trimmed = text.trim();
  const exists = options.some((t) => tagLabel(t).toLowerCase() === trimmed.toLowerCase());
  const parsed = parseTagText(trimmed);
  const canCreate = trimmed !== '' && !exists && parsed !== null;
  const entries: ({ type: 'tag'; tag: Tag } | { type: 'create' })[] = [
    ...suggestions.map((tag) => ({ type: 'tag' as const, tag })),
    ...(canCreate ? [{ type: 'create' as const }] : []),
  ];
  const highlighted = Math.min(hi, entries.length - 1);

  const add = (tag: Tag) => {
    if (!chosen.some((t) => t.id === tag.id)) onChange([...chosen, tag]);
  };
  const take = async (entry: (typeof entries)[number] | undefined) => {
    if (!entry) return;
    if (entry.type === 'tag') add(entry.tag);
    else {
      const created = await onCreate(trimmed);
      if (created) add(created);
    }
    setText('');
    setHi(0);
    input.current?.focus();
  };

  return (
    <div class="tag-picker" onClick={() => input.current?.focus()}>
      {chosen.map((t) => (
        <TagChip key={t.id} tag={t} onRemove={() => onChange(chosen.filter((x) => x.id !== t.id))} />
      ))}
      <input
        ref={input}
        value={text}
        placeholder={chosen.length ? '' : (placeholder ?? 'Add tags… e.g. env:prod, role:db')}
        aria-label="Tags"
        onInput={(e) => {
          setText(e.currentTarget.value);
          setHi(0);
          setOpen(true);
        }}
        onFocus={() => {
          clearTimeout(closeTimer.current);
          setOpen(true);
        }}
        onBlur={() => {
          closeTimer.current = setTimeout(() => setOpen(false), 120);
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) return; // the surrounding form's save
          if (e.key === 'ArrowDown') {
            e.preventDefault();
            setHi(Math.min(entries.length - 1, highlighted + 1));
          } else if (e.key === 'ArrowUp') {
            e.preventDefault();
            setHi(Math.max(0, highlighted - 1));
          } else if (e.key === 'Enter' || e.key === ',' || e.key === ' ') {
            // Enter never submits the surrounding form from here.
            if (e.key === 'Enter') {
              e.preventDefault();
              e.stopPropagation();
            }
            if (text.trim() === '') return;
            e.preventDefault();
            if (entries.length) void take(entries[highlighted]);
            else if (parsed === null) void onCreate(trimmed); // lets the caller report the refusal
          } else if (e.key === 'Backspace' && text === '' && chosen.length) {
            onChange(chosen.slice(0, -1));
          } else if (e.key === 'Escape' && open) {
            e.preventDefault();
            e.stopPropagation();
            setOpen(false);
          }
        }}
      />
      {open && entries.length > 0 && (
        <div class="suggest" role="listbox">
          {entries.map((en, i) => (
            <button
              type="button"
              key={en.type === 'tag' ? en.tag.id : 'create'}
              class={`suggest-item${i === highlighted ? ' hi' : ''}`}
              onMouseDown={(e) => e.preventDefault()}
              onMouseEnter={() => setHi(i)}
              onClick={() => void take(en)}
            >
              {en.type === 'tag' ? (
                <TagChip tag={en.tag} />
              ) : (
                <>
                  <span class="muted">Create</span> <TagChip tag={{ key: parsed!.key, value: parsed!.value, color: null }} />
                </>
              )}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export function JumpHostPicker({
  candidates,
  universe,
  value,
  onChange,
  onEnterSave,
}: {
  candidates: readonly SearchItem[];
  /** The loaded index the candidates come from (keeps the matcher's prepared targets). */
  universe: readonly SearchItem[];
  value: Connection | null;
  onChange: (c: Connection | null) => void;
  /** Enter with no suggestion highlighted and no exact name typed saves the surrounding form. */
  onEnterSave?: () => void;
}) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState('');
  const [open, setOpen] = useState(false);
  const [hi, setHi] = useState(-1);
  const input = useRef<HTMLInputElement>(null);
  const chosen = useRef<HTMLDivElement>(null);
  // A pick made from the keyboard keeps the focus in the form (on the chosen host), so that
  // Ctrl+Enter still saves and Escape still cancels.
  const focusChosen = useRef(false);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(closeTimer.current), []);
  useEffect(() => {
    if (editing) input.current?.focus();
  }, [editing]);
  // Before the next paint, so that no key pressed meanwhile lands outside the form.
  useLayoutEffect(() => {
    if (value && focusChosen.current) chosen.current?.focus();
    focusChosen.current = false;
  }, [value]);

  if (value && !editing) {
    return (
      <div
        class="jump-chosen"
        ref={chosen}
        tabIndex={-1}
        aria-label={`Jump host ${value.name}`}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.ctrlKey && !e.metaKey && e.target === e.currentTarget) {
            e.preventDefault();
            e.stopPropagation();
            onEnterSave?.();
          }
        }}
      >
        <Icon name="server" size={14} />
        <span class="row-name">{value.name}</span>
        <span class="muted mono">{value.host}</span>
        <button
          type="button"
          class="icon-btn"
          aria-label="Clear jump host"
          title="Clear jump host"
          onClick={() => {
            onChange(null);
            setEditing(true);
          }}
        >
          <Icon name="x" size={13} />
        </button>
      </div>
    );
  }
  const suggestions = text.trim() ? searchConnections(candidates, text, { limit: 8, universe }) : candidates.slice(0, 8);
  const take = (it: SearchItem, fromKeyboard = false) => {
    focusChosen.current = fromKeyboard;
    onChange(it.conn);
    setText('');
    setOpen(false);
    setEditing(false);
  };
  return (
    <div class="jump-picker">
      <input
        ref={input}
        value={text}
        placeholder="None (direct connection)"
        aria-label="Jump host"
        onInput={(e) => {
          setText(e.currentTarget.value);
          setOpen(true);
          setHi(-1);
        }}
        onFocus={() => {
          clearTimeout(closeTimer.current);
          setOpen(true);
        }}
        onBlur={() => {
          closeTimer.current = setTimeout(() => {
            setOpen(false);
            setEditing(false);
          }, 120);
        }}
        onKeyDown={(e) => {
          if (e.key === 'ArrowDown') {
            e.preventDefault();
            setHi(Math.min(suggestions.length - 1, hi + 1));
          } else if (e.key === 'ArrowUp') {
            e.preventDefault();
            setHi(Math.max(0, hi - 1));
          } else if (e.key === 'Enter' && !e.ctrlKey && !e.metaKey) {
            e.preventDefault();
            e.stopPropagation();
            // The highlighted suggestion, else the host whose exact name (or address) is typed.
            const pick = open && hi >= 0 ? suggestions[hi] : exactJumpHost(candidates, text);
            if (pick) take(pick, true);
            else onEnterSave?.();
          } else if (e.key === 'Escape' && open) {
            e.preventDefault();
            e.stopPropagation();
            setOpen(false);
          }
        }}
      />
      {open && suggestions.length > 0 && (
        <div class="suggest" role="listbox">
          {suggestions.map((it, i) => (
            <button
              type="button"
              key={it.conn.id}
              class={`suggest-item${i === hi ? ' hi' : ''}`}
              onMouseDown={(e) => e.preventDefault()}
              onMouseEnter={() => setHi(i)}
              onClick={() => take(it)}
            >
              <span class="row-name">{it.name}</span>
              <span class="muted mono">{it.host}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

const KIND_HINTS: Record<ForwardKind, string> = {
  local: 'A port on this computer that reaches a host through the server (ssh -L)',
  remote: 'A port on the server that reaches a host through this computer (ssh -R)',
  dynamic: 'A SOCKS5 proxy on this computer that connects through the server (ssh -D)',
};
const KIND_LABELS: [ForwardKind, string][] = [
  ['local', 'Local'],
  ['remote', 'Remote'],
  ['dynamic', 'SOCKS'],
];

export function ForwardEditor({
  submitLabel,
  onSubmit,
  onCancel,
}: {
  submitLabel: string;
  onSubmit: (f: PortForward) => void;
  onCancel: () => void;
}) {
  const [kind, setKind] = useState<ForwardKind>('local');
  const [listen, setListen] = useState('');
  const [dest, setDest] = useState('');
  const [error, setError] = useState<string | null>(null);
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => first.current?.focus(), [kind]);

  const submit = () => {
    const f = buildForward(kind, listen, dest);
    if (typeof f === 'string') setError(f);
    else onSubmit(f);
  };
  return (
    <div
      class="forward-editor"
      onKeyDown={(e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          e.stopPropagation();
          submit();
        } else if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          onCancel();
        }
      }}
    >
      <div class="segmented" role="radiogroup" aria-label="Forward type">
        {KIND_LABELS.map(([k, label]) => (
          <button type="button" key={k} role="radio" aria-checked={kind === k} class={kind === k ? 'on' : ''} onClick={() => setKind(k)}>
            {label}
          </button>
        ))}
      </div>
      <p class="field-hint">{KIND_HINTS[kind]}</p>
      <label class="field">
        <span class="field-label">{kind === 'remote' ? 'Server port' : 'Local port'}</span>
        <input
          ref={first}
          value={listen}
          placeholder={kind === 'dynamic' ? '1080' : '8080'}
          onInput={(e) => setListen(e.currentTarget.value)}
        />
      </label>
      {kind !== 'dynamic' && (
        <label class="field">
          <span class="field-label">{kind === 'remote' ? 'Forward to (from here)' : 'Forward to (from server)'}</span>
          <input value={dest} placeholder="localhost:5432" onInput={(e) => setDest(e.currentTarget.value)} />
        </label>
      )}
      {error && <p class="danger-text">{error}</p>}
      <div class="row-actions">
        <button type="button" class="btn" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" class="btn primary" onClick={submit}>
          {submitLabel}
        </button>
      </div>
    </div>
  );
}

export function ForwardRow({ f, onRemove }: { f: PortForward; onRemove?: () => void }) {
  const badge = { local: ['L', 'Local forward (-L)'], remote: ['R', 'Remote forward (-R)'], dynamic: ['D', 'SOCKS proxy (-D)'] }[f.kind];
  const text = forwardText(f);
  return (
    <div class="forward-row">
      <span class="kind-badge" title={badge[1]}>
        {badge[0]}
      </span>
      <span class="mono">{text}</span>
      {onRemove && (
        <button type="button" class="icon-btn" aria-label={`Remove forward ${text}`} title={`Remove forward ${text}`} onClick={onRemove}>
          <Icon name="x" size={13} />
        </button>
      )}
    </div>
  );
}
