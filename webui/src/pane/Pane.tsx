// The right-hand pane: detail of the focused connection, the editor, and the bulk panel.
import { batch } from '@preact/signals';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { effectiveOs, osDisplayText, osKind, osKinds } from '../lib/os';
import { jumpChain, shellQuotedSshCommand, sshCommandLine } from '../lib/ssh';
import { localeCompare, parseTagText, tagLabel } from '../lib/tags';
import { relativeTime, revealHidden, revealHiddenLines } from '../lib/text';
import { api } from '../state/api';
import {
  availableDialogs,
  canEdit,
  connectionsById,
  credentials,
  credentialsById,
  editableTeams,
  index,
  itemsById,
  mutate,
  notify,
  openDialog,
  openInSystemTerminal,
  openTerminal,
  personalTeam,
  reload,
  tagGroups,
  tags,
  tagsById,
  teamsById,
  type Changed,
} from '../state/app';
import {
  chooseScope,
  closePane,
  copyConnections,
  deleteWithUndo,
  focusConnection,
  focusRequest,
  focused,
  order,
  pane,
  selection,
  setFavorites,
  workspace,
} from '../state/list';
import type { ActivityEntry, Connection, ConnectionInput, Credential, PortForward, Tag } from '../types';
import { checkConnectionForm } from '../lib/forms';
import { ActivityLine } from '../ui/ActivityLine';
import { CopyButton, Field, Kbd, OsIcon, TagChip } from '../ui/common';
import { Icon } from '../ui/icons';
import { ForwardEditor, ForwardRow, JumpHostPicker, TagPicker } from './Pickers';

const CRED_ICONS = { PASSWORD: 'password', KEY: 'key', AGENT: 'agent' } as const;

/** Creates a tag from typed text in a workspace; the refusal of bad text is a notice. */
async function createTagFromText(text: string, teamId: string | null): Promise<Tag | undefined> {
  const parsed = parseTagText(text);
  if (!parsed) {
    notify('Tags cannot contain spaces or commas', true);
    return undefined;
  }
  return mutate(() => api.createTag({ key: parsed.key, value: parsed.value, teamId: teamId ?? personalTeam.value?.teamId ?? null }), {
    lists: ['tags'],
  });
}

export function RightPane() {
  const mode = pane.value.mode;
  const sel = selection.value;
  const conn = focused.value;
  const defaultTeam = (() => {
    const ws = workspace.value;
    if (ws && canEdit(ws)) return ws;
    return personalTeam.value?.teamId ?? editableTeams.value[0]?.teamId ?? '';
  })();

  if (mode === 'create') {
    return <ConnectionEditor key={`new:${defaultTeam}`} conn={null} defaultTeam={defaultTeam} focusTags={false} />;
  }
  if (sel.selected.size >= 2) return <BulkPanel ids={order.value.filter((id) => sel.selected.has(id))} />;
  if (!conn) return null;
  if (mode === 'edit') {
    return <ConnectionEditor key={`edit:${conn.id}`} conn={conn} defaultTeam={conn.teamId} focusTags={!!pane.value.focusTags} />;
  }
  if (mode === 'view') return <ConnectionDetail conn={conn} />;
  return null;
}

function PaneShell({
  title,
  buttons,
  children,
  footer,
}: {
  title: preact.ComponentChildren;
  buttons: preact.ComponentChildren;
  children: preact.ComponentChildren;
  footer?: preact.ComponentChildren;
}) {
  return (
    <aside class="pane">
      <div class="pane-head">
        <h2>{title}</h2>
        <div class="pane-buttons">{buttons}</div>
      </div>
      <div class="pane-body">{children}</div>
      {footer && <div class="pane-foot">{footer}</div>}
    </aside>
  );
}

function CopyToSelect({ ids, exclude, label }: { ids: string[]; exclude: string[]; label: string }) {
  const targets = editableTeams.value.filter((t) => !exclude.includes(t.teamId));
  if (!targets.length) return null;
  return (
    <select
      title="Copy to another workspace, with its jump hosts, credential and tags"
      value=""
      onChange={(e) => {
        const teamId = e.currentTarget.value;
        e.currentTarget.value = '';
        if (teamId) void copyConnections(ids, teamId);
      }}
    >
      <option value="">{label}</option>
      {targets.map((t) => (
        <option key={t.teamId} value={t.teamId}>
          {t.name}
        </option>
      ))}
    </select>
  );
}

function ConnectionDetail({ conn }: { conn: Connection }) {
  const editable = canEdit(conn.teamId);
  const team = teamsById.value.get(conn.teamId);
  const cred = conn.credentialId ? credentialsById.value.get(conn.credentialId) : undefined;
  const jump = conn.jumpHostId ? connectionsById.value.get(conn.jumpHostId) : undefined;
  const chain = jumpChain(conn, connectionsById.value);
  const line = sshCommandLine(conn, chain);
  const connTags = itemsById.value.get(conn.id)?.tags ?? [];

  return (
    <PaneShell
      title={revealHidden(conn.name)}
      buttons={
        <>
          <button
            class={`icon-btn${conn.isFavorite ? ' star-on' : ''}`}
            title="Toggle favorite (F)"
            aria-label="Toggle favorite (F)"
            onClick={() => void setFavorites([conn.id])}
          >
            <Icon name="star" filled={conn.isFavorite} />
          </button>
          {editable && (
            <button class="icon-btn" title="Edit (E)" aria-label="Edit (E)" onClick={() => (pane.value = { mode: 'edit' })}>
              <Icon name="edit" />
            </button>
          )}
          <button class="icon-btn" title="Close (Esc)" aria-label="Close (Esc)" onClick={closePane}>
            <Icon name="x" />
          </button>
        </>
      }
      footer={
        (editableTeams.value.some((t) => t.teamId !== conn.teamId) || editable) && (
          <>
            <CopyToSelect ids={[conn.id]} exclude={[conn.teamId]} label="Copy to…" />
            {editable && (
              <button class="btn danger-ghost" onClick={() => void deleteWithUndo([conn.id])}>
                <Icon name="trash" size={14} /> Delete connection
              </button>
            )}
          </>
        )
      }
    >
      {!editable && (
        <p class="readonly-note">
          <Icon name="lock" size={14} /> Read-only: you can connect, but not change {team?.name ?? 'this workspace'}.
        </p>
      )}
      <div class="ssh-line">
        <code title={line}>{line}</code>
        <CopyButton label="Copy SSH command" text={() => shellQuotedSshCommand(conn, chain)} />
      </div>
      <div class="connect-row">
        <button class="btn primary wide" onClick={() => openTerminal(conn)}>
          <Icon name="terminal" size={15} /> Connect <Kbd>Enter</Kbd>
        </button>
        <button
          class="btn"
          aria-label="Open in system terminal"
          title="Open in system terminal (Shift+Enter). Uses your own ssh config and agent; vault secrets aren't shared."
          onClick={() => void openInSystemTerminal(conn.id)}
        >
          <Icon name="external" size={15} />
        </button>
      </div>
      <dl class="facts">
        <dt>Host</dt>
        <dd class="mono">{revealHidden(conn.host)}</dd>
        <dt>Port</dt>
        <dd>{conn.port}</dd>
        <dt>User</dt>
        <dd>{revealHidden(conn.username || cred?.username || '—')}</dd>
        <dt>Credential</dt>
        <dd>
          {cred ? (
            <>
              <Icon name={CRED_ICONS[cred.credType]} size={14} /> {revealHidden(cred.name)}
            </>
          ) : (
            'None'
          )}
        </dd>
        {jump && (
          <>
            <dt>Jump host</dt>
            <dd>
              <button
                class="link"
                onClick={() => {
                  chooseScope({ kind: 'all' });
                  focusConnection(jump.id);
                }}
              >
                {revealHidden(jump.name)}
              </button>
            </dd>
          </>
        )}
        <dt>OS</dt>
        <dd>
          <OsSelector conn={conn} />
        </dd>
        <dt>Workspace</dt>
        <dd>{team?.name ?? ''}</dd>
        <dt>Last used</dt>
        <dd>{relativeTime(conn.lastConnectedAt, 'Never')}</dd>
      </dl>
      <h3 class="pane-section">Tags</h3>
      <div class="chips">
        {connTags.length ? (
          connTags.map((t) => (
            <TagChip key={t.id} tag={t} onClick={() => chooseScope({ kind: 'tag', key: t.key.toLowerCase(), value: t.value })} />
          ))
        ) : editable ? (
          <button class="link" onClick={() => (pane.value = { mode: 'edit', focusTags: true })}>
            Add tags
          </button>
        ) : (
          <span class="muted">None</span>
        )}
      </div>
      {conn.portForwards.length > 0 && (
        <>
          <h3 class="pane-section">Port forwards</h3>
          {conn.portForwards.map((f, i) => (
            <ForwardRow key={i} f={f} />
          ))}
        </>
      )}
      {conn.notes && (
        <>
          <h3 class="pane-section">Notes</h3>
          <p class="notes">{revealHiddenLines(conn.notes)}</p>
        </>
      )}
      <History conn={conn} />
    </PaneShell>
  );
}

function OsSelector({ conn }: { conn: Connection }) {
  const os = effectiveOs(conn);
  const known = osKind(conn.osId);
  const auto = known ? `Detected: ${conn.osName || known.label}` : conn.osName || 'Not detected yet';
  return (
    <span class="os-select" title={os ? osDisplayText(os) : undefined}>
      <OsIcon conn={conn} />
      <select
        value={conn.osOverride ?? ''}
        aria-label="Operating system"
        onChange={(e) => {
          const v = e.currentTarget.value;
          void mutate(() => api.setOsOverride([conn.id], v === '' ? null : v), { lists: ['connections'], connectionIds: [conn.id] });
        }}
      >
        <option value="">{auto}</option>
        {osKinds.map((k) => (
          <option key={k.id} value={k.id}>
            {k.label}
          </option>
        ))}
        <option value="none">None (don't detect)</option>
      </select>
    </span>
  );
}

function History({ conn }: { conn: Connection }) {
  const [open, setOpen] = useState(false);
  const [entries, setEntries] = useState<ActivityEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!open) return;
    let live = true;
    api.listActivity(conn.id, 30).then(
      (list) => live && (setEntries(list), setError(null)),
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [open, conn.id, conn.updatedAt]);
  return (
    <div class="history">
      <button class="section-toggle" onClick={() => setOpen(!open)} aria-expanded={open}>
        <Icon name={open ? 'chevronDown' : 'chevronRight'} size={13} />
        <Icon name="history" size={14} /> History
      </button>
      {open &&
        (error ? (
          <p class="danger-text">{error}</p>
        ) : entries === null ? null : entries.length === 0 ? (
          <p class="muted">No changes recorded yet.</p>
        ) : (
          entries.map((e) => <ActivityLine key={e.opId} entry={e} showLabel={false} deviceId={null} />)
        ))}
    </div>
  );
}

// ---- editor ---------------------------------------------------------------------------------

function ConnectionEditor({ conn, defaultTeam, focusTags }: { conn: Connection | null; defaultTeam: string; focusTags: boolean }) {
  const creating = conn === null;
  const [teamId, setTeamId] = useState(conn?.teamId ?? defaultTeam);
  const [host, setHost] = useState(conn?.host ?? '');
  const [username, setUsername] = useState(conn?.username ?? '');
  const [port, setPort] = useState(String(conn?.port ?? 22));
  const [name, setName] = useState(conn?.name ?? '');
  const [credentialId, setCredentialId] = useState<string | null>(conn?.credentialId ?? null);
  const [jumpHostId, setJumpHostId] = useState<string | null>(conn?.jumpHostId ?? null);
  const [tagIds, setTagIds] = useState<string[]>(conn?.tagIds ?? []);
  const [forwards, setForwards] = useState<PortForward[]>(conn?.portForwards ?? []);
  const [notes, setNotes] = useState(conn?.notes ?? '');
  const [addingForward, setAddingForward] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const hostField = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!focusTags) hostField.current?.focus();
  }, []);

  const teamCreds = credentials.value.filter((c) => c.teamId === teamId);
  const cred: Credential | undefined = credentialId ? credentialsById.value.get(credentialId) : undefined;
  const teamTags = tags.value.filter((t) => t.teamId === teamId);
  const chosenTags = tagIds.map((id) => tagsById.value.get(id)).filter((t): t is Tag => !!t);
  const jumpCandidates = index.value.filter((i) => i.conn.teamId === teamId && i.conn.id !== conn?.id);
  const jumpHost = jumpHostId ? (connectionsById.value.get(jumpHostId) ?? null) : null;
  const editable = editableTeams.value;

  const save = async () => {
    if (busy) return;
    const problem = checkConnectionForm(host, port);
    if (problem) {
      setError(problem);
      return;
    }
    const input: ConnectionInput = {
      teamId,
      name,
      host,
      port: Number(port.trim()),
      username: username === '' ? null : username,
      credentialId,
      jumpHostId,
      notes,
      portForwards: forwards,
      tagIds,
    };
    setBusy(true);
    setError(null);
    try {
      const saved = creating ? await api.createConnection(input) : await api.updateConnection(conn.id, input);
      // The row itself, and its credential's usage count.
      await reload({ lists: ['connections', 'credentials'], connectionIds: [saved.id] }).catch(() => {});
      batch(() => {
        selection.value = { focused: saved.id, selected: new Set([saved.id]), anchor: saved.id };
        pane.value = { mode: 'view' };
      });
      notify(creating ? 'Connection created' : 'Connection saved');
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const cancel = () => {
    if (selection.value.focused && connectionsById.value.has(selection.value.focused)) pane.value = { mode: 'view' };
    else closePane();
  };

  const enterSaves = (e: KeyboardEvent) => {
    if (e.key === 'Enter' && !e.isComposing) {
      e.preventDefault();
      void save();
    }
  };

  return (
    <PaneShell
      title={creating ? 'New connection' : 'Edit connection'}
      buttons={
        <button class="icon-btn" title="Cancel (Esc)" aria-label="Cancel (Esc)" onClick={cancel}>
          <Icon name="x" />
        </button>
      }
    >
      <form
        class="editor stack"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            cancel();
          } else if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            e.stopPropagation();
            void save();
          }
        }}
      >
        {creating && editable.length > 1 && (
          <Field label="Workspace">
            <select
              value={teamId}
              onChange={(e) => {
                setTeamId(e.currentTarget.value);
                setTagIds([]);
                setCredentialId(null);
                setJumpHostId(null);
              }}
            >
              {editable.map((t) => (
                <option key={t.teamId} value={t.teamId}>
                  {t.name}
                </option>
              ))}
            </select>
          </Field>
        )}
        <Field label="Host">
          <input
            ref={hostField}
            value={host}
            placeholder="10.0.1.5 or db.example.com"
            onInput={(e) => setHost(e.currentTarget.value)}
            onKeyDown={enterSaves}
          />
        </Field>
        <div class="field-pair">
          <Field label="Username">
            <input
              value={username}
              placeholder={cred?.username || 'root'}
              onInput={(e) => setUsername(e.currentTarget.value)}
              onKeyDown={enterSaves}
            />
          </Field>
          <Field label="Port">
            <input class="port" value={port} inputMode="numeric" onInput={(e) => setPort(e.currentTarget.value)} onKeyDown={enterSaves} />
          </Field>
        </div>
        <Field label="Display name">
          <input
            value={name}
            placeholder={host || 'Defaults to host'}
            onInput={(e) => setName(e.currentTarget.value)}
            onKeyDown={enterSaves}
          />
        </Field>
        <Field label="Credential">
          <select value={credentialId ?? ''} onChange={(e) => setCredentialId(e.currentTarget.value || null)}>
            <option value="">None (prompt or use ssh defaults)</option>
            {teamCreds.map((c) => (
              <option key={c.id} value={c.id}>
                {c.name}
                {c.username ? ` (${c.username})` : ''}
              </option>
            ))}
          </select>
        </Field>
        <div class="field">
          <span class="field-label">Jump host</span>
          <JumpHostPicker
            candidates={jumpCandidates}
            universe={index.value}
            value={jumpHost}
            onChange={(c) => setJumpHostId(c?.id ?? null)}
            onEnterSave={() => void save()}
          />
        </div>
        <div class="field">
          <span class="field-label">Tags</span>
          <TagPicker
            options={teamTags}
            chosen={chosenTags}
            onChange={(list) => setTagIds(list.map((t) => t.id))}
            onCreate={(text) => createTagFromText(text, teamId)}
            autoFocus={focusTags}
          />
          <span class="field-hint">
            Use <code>key:value</code> tags (env:prod, role:db) to group and filter.
          </span>
        </div>
        <div class="field">
          <span class="field-label">Port forwards</span>
          {forwards.map((f, i) => (
            <ForwardRow key={i} f={f} onRemove={() => setForwards(forwards.filter((_, j) => j !== i))} />
          ))}
          {addingForward ? (
            <ForwardEditor
              submitLabel="Add"
              onSubmit={(f) => {
                setForwards([...forwards, f]);
                setAddingForward(false);
              }}
              onCancel={() => setAddingForward(false)}
            />
          ) : (
            <button type="button" class="btn small" onClick={() => setAddingForward(true)}>
              <Icon name="plus" size={13} /> Add port forward
            </button>
          )}
          <span class="field-hint">Started with every session to this connection.</span>
        </div>
        <Field label="Notes">
          <textarea rows={4} value={notes} onInput={(e) => setNotes(e.currentTarget.value)} />
        </Field>
        {error && (
          <div class="error-box" role="alert">
            {error}
          </div>
        )}
        <div class="row-actions">
          <button type="button" class="btn" onClick={cancel}>
            Cancel
          </button>
          <button type="submit" class="btn primary" disabled={busy}>
            {creating ? 'Create' : 'Save'} <Kbd>Ctrl ↵</Kbd>
          </button>
        </div>
      </form>
    </PaneShell>
  );
}

// ---- bulk panel -------------------------------------------------------------------------------

function BulkPanel({ ids }: { ids: string[] }) {
  const conns = ids.map((id) => connectionsById.value.get(id)).filter((c): c is Connection => !!c);
  const n = conns.length;
  const readOnly = conns.some((c) => !canEdit(c.teamId));
  const allFav = conns.every((c) => c.isFavorite);
  const tagFocus = focusRequest.value?.target === 'bulkTags' ? focusRequest.value.seq : undefined;
  const distinctTags = useMemo(() => tagGroups.value.flatMap((g) => g.tags), [tagGroups.value]);
  const teamsOfSelection = new Set(conns.map((c) => c.teamId));
  const copyTargets = editableTeams.value.filter((t) => !(teamsOfSelection.size === 1 && teamsOfSelection.has(t.teamId)));
  const [copyTarget, setCopyTarget] = useState('');

  // Tags carried by the selection, with how many carry each.
  const inSelection = (() => {
    const counts = new Map<string, { tag: Tag; ids: Set<string>; count: number }>();
    for (const c of conns) {
      for (const t of itemsById.value.get(c.id)?.tags ?? []) {
        const label = tagLabel(t).toLowerCase();
        let e = counts.get(label);
        if (!e) counts.set(label, (e = { tag: t, ids: new Set(), count: 0 }));
        e.ids.add(t.id);
        e.count++;
      }
    }
    return [...counts.values()].sort((a, b) => b.count - a.count || localeCompare(tagLabel(a.tag), tagLabel(b.tag)));
  })();

  // Tagging changes the selected rows, and may have created tags.
  const taggedRows: Changed = { lists: ['connections', 'tags'], connectionIds: conns.map((c) => c.id) };
  const applyTag = async (tag: Tag) => {
    await mutate(async () => {
      const byTeam = new Map<string, string[]>();
      for (const c of conns) {
        const list = byTeam.get(c.teamId) ?? [];
        list.push(c.id);
        byTeam.set(c.teamId, list);
      }
      const label = tagLabel(tag).toLowerCase();
      for (const [teamId, connIds] of byTeam) {
        let own = tags.value.find((t) => t.teamId === teamId && tagLabel(t).toLowerCase() === label);
        if (!own) own = await api.createTag({ teamId, key: tag.key, value: tag.value, color: tag.color });
        await api.bulkTagConnections(connIds, [own.id], []);
      }
    }, taggedRows);
  };

  return (
    <PaneShell
      title={`${n} selected`}
      buttons={
        <button
          class="icon-btn"
          title="Clear selection (Esc)"
          aria-label="Clear selection (Esc)"
          onClick={() => (selection.value = { focused: null, selected: new Set(), anchor: null })}
        >
          <Icon name="x" />
        </button>
      }
    >
      {readOnly && (
        <p class="readonly-note">
          Some of these are in a team where you can't make changes, so tags and delete are off. You can still copy them.
        </p>
      )}
      {!readOnly && (
        <div class="field">
          <span class="field-label">
            Add tags <Kbd>T</Kbd>
          </span>
          <TagPicker
            options={distinctTags}
            chosen={[]}
            placeholder={`Tag all ${n}… e.g. env:prod`}
            focusSignal={tagFocus}
            onChange={(list) => list[0] && void applyTag(list[0])}
            onCreate={(text) => createTagFromText(text, conns[0]?.teamId ?? null)}
          />
        </div>
      )}
      <h3 class="pane-section">Tags in selection</h3>
      {inSelection.length === 0 ? (
        <p class="muted">None of the selected connections are tagged.</p>
      ) : (
        inSelection.map((e) => (
          <div class="bulk-tag" key={tagLabel(e.tag)}>
            <TagChip tag={e.tag} />
            <span class="muted small">{e.count === n ? 'all' : `${e.count} of ${n}`}</span>
            {!readOnly && (
              <button
                class="btn small"
                onClick={() =>
                  void mutate(
                    () =>
                      api.bulkTagConnections(
                        conns.map((c) => c.id),
                        [],
                        [...e.ids],
                      ),
                    taggedRows,
                  )
                }
              >
                Remove
              </button>
            )}
          </div>
        ))
      )}
      <h3 class="pane-section">Actions</h3>
      <div class="stack">
        <button class="btn" onClick={() => void setFavorites(conns.map((c) => c.id))}>
          <Icon name="star" size={14} /> {allFav ? 'Remove from favorites' : 'Add to favorites'}
        </button>
        {availableDialogs.has('importExport') && (
          <button class="btn" onClick={() => openDialog({ kind: 'importExport', tab: 'export', ids })}>
            <Icon name="upload" size={14} /> Export selected…
          </button>
        )}
        {!readOnly && (
          <button class="btn danger-ghost" onClick={() => void deleteWithUndo(conns.map((c) => c.id))}>
            <Icon name="trash" size={14} /> Delete {n} connections
          </button>
        )}
      </div>
      {copyTargets.length > 0 && (
        <>
          <h3 class="pane-section">Copy to workspace</h3>
          <div class="field-pair">
            <select value={copyTarget} onChange={(e) => setCopyTarget(e.currentTarget.value)}>
              <option value="">Choose a workspace…</option>
              {copyTargets.map((t) => (
                <option key={t.teamId} value={t.teamId}>
                  {t.name}
                </option>
              ))}
            </select>
            <button
              class="btn"
              disabled={!copyTarget}
              onClick={() =>
                void copyConnections(
                  conns.map((c) => c.id),
                  copyTarget,
                )
              }
            >
              <Icon name="copy" size={14} /> Copy
            </button>
          </div>
          <p class="field-hint">Brings their jump hosts, credentials and tags along. The originals stay where they are.</p>
        </>
      )}
      <p class="help-line">
        <Kbd>Ctrl</Kbd>/<Kbd>Shift</Kbd> +click or <Kbd>X</Kbd> to change the selection. <Kbd>Ctrl A</Kbd> selects everything in view.
      </p>
    </PaneShell>
  );
}
