// The Files pane of the session side panel: browsing the server over SFTP, rename, delete, new
// folder, uploads (dialog or drop) and downloads with their transfer list. It lives only while
// the panel shows it for one connected session; unmounting forgets the listing and the rows
// (running transfers go on natively). Server-provided names are rendered as text only, with their
// control and bidirectional formatting characters written out.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, nativeBridge } from '../bridge';
import { revealHidden } from '../lib/text';
import { api } from '../state/api';
import type { SftpEntry, SftpListing, TransferDirection } from '../types';
import { ErrorBox, Modal } from '../ui/common';
import {
  applyTransferEvent,
  clearFinished,
  conflictCount,
  hiddenNamesNotice,
  isPending,
  localFiles,
  newTransferRow,
  saveName,
  transferNotStarted,
  transferPercent,
  transferStarted,
  visibleEntries,
  type LocalFile,
  type TransferRow,
} from './files';
import { formatModified, formatSize, joinPath, parentPath, permissionString } from './format';
import { TIcon } from './icons';
import { chooseFiles, chooseSavePath, dragInside, droppedPaths, onNativeDrag, shellReportsDrags, typedPaths } from './shellops';

type Notify = (text: string, error?: boolean) => void;

function uuid(): string {
  try {
    if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  } catch {
    /* not a secure context */
  }
  return [...crypto.getRandomValues(new Uint8Array(16))].map((b) => b.toString(16).padStart(2, '0')).join('');
}

type PathPrompt = { kind: 'upload' } | { kind: 'download'; entry: SftpEntry };

export function FilesPane({ sessionId, active, notify }: { sessionId: string; active: boolean; notify: Notify }) {
  const [listing, setListing] = useState<SftpListing | null>(null);
  const [pathText, setPathText] = useState('');
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [showDot, setShowDot] = useState(false);
  const [selected, setSelected] = useState<string | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<SftpEntry | null>(null);
  const [newFolder, setNewFolder] = useState(false);
  const [replace, setReplace] = useState<{ files: LocalFile[]; count: number; folder: string } | null>(null);
  const [rows, setRows] = useState<TransferRow[]>([]);
  const [dragOver, setDragOver] = useState(false);
  const [prompt, setPrompt] = useState<PathPrompt | null>(null);

  const listingRef = useRef<SftpListing | null>(null);
  listingRef.current = listing;
  const seq = useRef(0);
  const alive = useRef(true);
  const channels = useRef(new Set<() => void>());
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    alive.current = true;
    const open = channels.current;
    return () => {
      alive.current = false;
      for (const close of open) close();
      open.clear();
    };
  }, []);

  /** Lists a folder; the newest request wins, a failure keeps the shown listing. */
  const list = async (path: string) => {
    const n = ++seq.current;
    setLoading(true);
    try {
      const l = await api.sftpList(sessionId, path);
      if (!alive.current || n !== seq.current) return;
      setListing(l);
      setPathText(l.path);
      setError(null);
      setSelected(null);
    } catch (e) {
      if (!alive.current || n !== seq.current) return;
      setError(errorText(e));
      setPathText(listingRef.current?.path ?? '');
    } finally {
      if (alive.current && n === seq.current) setLoading(false);
    }
  };

  // The home folder, as soon as the pane is shown for an active tab.
  useEffect(() => {
    if (active && !listingRef.current && seq.current === 0) void list('');
  }, [active]);

  const current = listing?.path ?? null;

  // ---- transfers ----
  const startTransfer = (
    direction: TransferDirection,
    remotePath: string,
    localPath: string,
    overwrite: boolean,
    name: string,
    folder: string,
  ) => {
    const key = `pending-${uuid()}`;
    setRows((r) => [newTransferRow(key, name, direction, folder), ...r]);
    let close = () => {};
    const call = api.sftpTransfer(sessionId, { direction, remotePath, localPath, overwrite }, (ev) => {
      if (!alive.current) return;
      setRows((r) => applyTransferEvent(r, key, ev));
      if (ev.type !== 'progress') {
        close();
        if (ev.type === 'done' && direction === 'upload' && listingRef.current?.path === folder) void list(folder);
      }
    });
    close = () => {
      call.close();
      channels.current.delete(close);
    };
    channels.current.add(close);
    call.result.then(
      (id) => alive.current && setRows((r) => transferStarted(r, key, id)),
      (e) => {
        close();
        if (alive.current) setRows((r) => transferNotStarted(r, key, errorText(e)));
      },
    );
  };

  const upload = (files: LocalFile[], overwrite: boolean, folder: string) => {
    for (const f of files) startTransfer('upload', joinPath(folder, f.name), f.localPath, overwrite, f.name, folder);
  };

  /** Uploads into the shown folder, asking first when any name is already there. */
  const offerUpload = (files: LocalFile[]) => {
    const l = listingRef.current;
    if (!files.length || !l) return;
    const count = conflictCount(files, l.entries);
    if (count > 0) setReplace({ files, count, folder: l.path });
    else upload(files, false, l.path);
  };

  const chooseUpload = async () => {
    try {
      const a = await chooseFiles('Upload files');
      if (a.kind === 'chosen') offerUpload(localFiles(a.value));
      else if (a.kind === 'unsupported') setPrompt({ kind: 'upload' });
    } catch (e) {
      notify(errorText(e), true);
    }
  };

  const download = async (entry: SftpEntry) => {
    if (!current) return;
    const folder = current;
    try {
      const a = await chooseSavePath('Download', saveName(entry.name));
      // The save dialog has already asked about replacing a local file.
      if (a.kind === 'chosen') startTransfer('download', entry.path, a.value, true, entry.name, folder);
      else if (a.kind === 'unsupported') setPrompt({ kind: 'download', entry });
    } catch (e) {
      notify(errorText(e), true);
    }
  };

  const open = (entry: SftpEntry) => {
    if (entry.kind === 'dir') void list(entry.path);
    else void download(entry);
  };

  // ---- rename, delete, new folder ----
  const rename = async (entry: SftpEntry, text: string) => {
    setEditing(null);
    const name = text.trim();
    // The field shows the name written out: left as it was, it is no new name.
    if (!name || name === entry.name || name === revealHidden(entry.name) || !current) return;
    const folder = current;
    try {
      await api.sftpRename(sessionId, entry.path, joinPath(folder, name));
      await list(folder);
    } catch (e) {
      notify(errorText(e), true);
    }
  };

  const remove = async (entry: SftpEntry) => {
    setDeleting(null);
    const folder = current;
    try {
      await api.sftpRemove(sessionId, entry.path);
      notify(`Deleted ${revealHidden(entry.name)}`);
      if (folder) await list(folder);
    } catch (e) {
      notify(errorText(e), true);
    }
  };

  const mkdir = async (name: string) => {
    setNewFolder(false);
    if (!current) return;
    const folder = current;
    try {
      await api.sftpMkdir(sessionId, joinPath(folder, name));
      await list(folder);
    } catch (e) {
      notify(errorText(e), true);
    }
  };

  // ---- drop ----
  // The shell's drags carry the local paths; they count only over this pane of the active tab.
  const offerRef = useRef(offerUpload);
  offerRef.current = offerUpload;
  useEffect(() => {
    if (!active) return;
    const off = onNativeDrag((e) => {
      const rect = root.current?.getBoundingClientRect();
      const inside = !!rect && dragInside(e.position, rect, window.devicePixelRatio);
      if (e.type === 'leave') setDragOver(false);
      else if (e.type === 'drop') {
        setDragOver(false);
        if (inside) offerRef.current(localFiles(e.paths ?? []));
      } else setDragOver(inside);
    });
    return () => {
      off();
      setDragOver(false);
    };
  }, [active]);
  const dropTarget = (e: DragEvent) => {
    const types = e.dataTransfer?.types ?? [];
    return [...types].includes('Files') || [...types].includes('text/uri-list');
  };
  const inApp = !!nativeBridge();

  const shown = listing ? visibleEntries(listing.entries, showDot) : [];
  const hiddenNotice = listing && hiddenNamesNotice(listing);
  const finished = rows.some((r) => r.state !== 'running');

  return (
    <div
      class="files-pane"
      ref={root}
      onDragEnter={(e) => {
        if (!dropTarget(e)) return;
        e.preventDefault();
        setDragOver(true);
      }}
      onDragOver={(e) => {
        if (!dropTarget(e)) return;
        e.preventDefault();
        if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
        if (!dragOver) setDragOver(true);
      }}
      onDragLeave={(e) => {
        const to = e.relatedTarget as Node | null;
        if (!to || !root.current?.contains(to)) setDragOver(false);
      }}
      onDrop={(e) => {
        e.preventDefault();
        setDragOver(false);
        if (!shellReportsDrags()) offerUpload(localFiles(droppedPaths(e.dataTransfer)));
      }}
    >
      <div class="files-toolbar">
        <ToolButton
          label="Parent folder"
          icon="parent"
          disabled={!current || current === '/'}
          onClick={() => current && void list(parentPath(current))}
        />
        <ToolButton label="Home directory" icon="home" onClick={() => void list('')} />
        <ToolButton
          label={showDot ? 'Hide dotfiles' : 'Show dotfiles'}
          icon={showDot ? 'eyeOff' : 'eye'}
          pressed={showDot}
          onClick={() => setShowDot(!showDot)}
        />
        <ToolButton label="Refresh" icon="refresh" spin={loading} disabled={!current} onClick={() => current && void list(current)} />
        <span class="spacer" />
        <ToolButton label="New folder" icon="folderPlus" disabled={!current} onClick={() => setNewFolder(true)} />
        <ToolButton label="Upload files" icon="upload" disabled={!current} onClick={() => void chooseUpload()} />
      </div>
      <input
        class="files-path mono"
        value={pathText}
        aria-label="Path"
        spellcheck={false}
        onInput={(e) => setPathText(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            void list(pathText);
          } else if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            setPathText(current ?? '');
          }
        }}
      />
      {error && <ErrorBox text={error} />}
      <div class="files-list" role="listbox" aria-label="Files">
        {hiddenNotice && <p class="muted small side-note">{hiddenNotice}</p>}
        {listing && !error && shown.length === 0 && <p class="muted small side-note">This folder is empty.</p>}
        {shown.map((entry) => (
          <EntryRow
            key={entry.path}
            entry={entry}
            selected={selected === entry.path}
            editing={editing === entry.path}
            onSelect={() => setSelected(entry.path)}
            onOpen={() => open(entry)}
            onDownload={() => void download(entry)}
            onRename={() => setEditing(entry.path)}
            onRenamed={(text) => void rename(entry, text)}
            onCancelRename={() => setEditing(null)}
            onDelete={() => setDeleting(entry)}
          />
        ))}
      </div>
      {rows.length > 0 && (
        <div class="transfers">
          <div class="transfers-head">
            <h3>Transfers</h3>
            {finished && (
              <button class="btn small" onClick={() => setRows((r) => clearFinished(r))}>
                Clear finished
              </button>
            )}
          </div>
          {rows.map((r) => (
            <TransferLine key={r.key} row={r} />
          ))}
        </div>
      )}
      <p class="files-foot faint small">
        {inApp && 'Drop files here to upload. '}
        Double-click a file to download it.
      </p>
      {dragOver && current && (
        <div class="drop-overlay">
          <span>Upload to {revealHidden(current)}</span>
        </div>
      )}

      {deleting && (
        <Modal title={`Delete ${revealHidden(deleting.name)}?`} onClose={() => setDeleting(null)} width={420}>
          <p>
            {deleting.kind === 'dir'
              ? "This deletes the folder and everything in it on the server. It can't be undone."
              : "This deletes the file on the server. It can't be undone."}
          </p>
          <div class="row-actions">
            <button class="btn" onClick={() => setDeleting(null)}>
              Cancel
            </button>
            <button class="btn danger" autoFocus onClick={() => void remove(deleting)}>
              Delete
            </button>
          </div>
        </Modal>
      )}
      {newFolder && current && <NewFolderDialog folder={current} onCreate={(n) => void mkdir(n)} onClose={() => setNewFolder(false)} />}
      {replace && (
        <Modal title="Replace existing files?" onClose={() => setReplace(null)} width={420}>
          <p>
            {replace.count} of the files already exist in {revealHidden(replace.folder)}. Uploading replaces them.
          </p>
          <div class="row-actions">
            <button class="btn" onClick={() => setReplace(null)}>
              Cancel
            </button>
            <button
              class="btn danger"
              autoFocus
              onClick={() => {
                const r = replace;
                setReplace(null);
                upload(r.files, true, r.folder);
              }}
            >
              Replace
            </button>
          </div>
        </Modal>
      )}
      {prompt?.kind === 'upload' && (
        <UploadPathsDialog
          onClose={() => setPrompt(null)}
          onUpload={(paths) => {
            setPrompt(null);
            offerUpload(localFiles(paths));
          }}
        />
      )}
      {prompt?.kind === 'download' && (
        <DownloadPathDialog
          name={prompt.entry.name}
          onClose={() => setPrompt(null)}
          onDownload={(path, overwrite) => {
            const entry = prompt.entry;
            setPrompt(null);
            if (current) startTransfer('download', entry.path, path, overwrite, entry.name, current);
          }}
        />
      )}
    </div>
  );
}

function ToolButton({
  label,
  icon,
  onClick,
  disabled,
  pressed,
  spin,
}: {
  label: string;
  icon: Parameters<typeof TIcon>[0]['name'];
  onClick: () => void;
  disabled?: boolean;
  pressed?: boolean;
  spin?: boolean;
}) {
  return (
    <button class="icon-btn" title={label} aria-label={label} aria-pressed={pressed} disabled={disabled} onClick={onClick}>
      <TIcon name={icon} size={15} class={spin ? 'spin' : undefined} />
    </button>
  );
}

function entryTooltip(e: SftpEntry): string {
  const path = revealHidden(e.path);
  return e.permissions != null ? `${path}  ${permissionString(e.permissions)}` : path;
}

function EntryRow({
  entry,
  selected,
  editing,
  onSelect,
  onOpen,
  onDownload,
  onRename,
  onRenamed,
  onCancelRename,
  onDelete,
}: {
  entry: SftpEntry;
  selected: boolean;
  editing: boolean;
  onSelect: () => void;
  onOpen: () => void;
  onDownload: () => void;
  onRename: () => void;
  onRenamed: (text: string) => void;
  onCancelRename: () => void;
  onDelete: () => void;
}) {
  const icon = entry.kind === 'symlink' ? 'link' : entry.kind === 'dir' ? 'folder' : 'file';
  const meta = entry.kind === 'dir' ? formatModified(entry.modified) : formatSize(entry.size);
  return (
    <div
      class={`f-row${selected ? ' sel' : ''}`}
      role="option"
      aria-selected={selected}
      tabIndex={0}
      title={entryTooltip(entry)}
      onClick={onSelect}
      onDblClick={onOpen}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget) return;
        if (e.key === 'Enter') {
          e.preventDefault();
          onOpen();
        } else if (e.key === 'F2') {
          e.preventDefault();
          onRename();
        } else if (e.key === 'Delete') {
          e.preventDefault();
          onDelete();
        }
      }}
    >
      <TIcon name={icon} size={15} filled={entry.kind === 'dir'} class={entry.kind === 'dir' ? 'f-dir' : 'f-file'} />
      {editing ? (
        <RenameField name={revealHidden(entry.name)} onDone={onRenamed} onCancel={onCancelRename} />
      ) : (
        <span class="f-name">{revealHidden(entry.name)}</span>
      )}
      <span class="f-meta faint">{meta}</span>
      {!editing && (
        <span class="f-actions" onDblClick={(e) => e.stopPropagation()}>
          {entry.kind !== 'dir' && <RowButton label="Download" icon="download" onClick={onDownload} />}
          <RowButton label="Rename (F2)" icon="edit" onClick={onRename} />
          <RowButton label="Delete (Del)" icon="trash" onClick={onDelete} />
        </span>
      )}
    </div>
  );
}

function RowButton({ label, icon, onClick }: { label: string; icon: 'download' | 'edit' | 'trash'; onClick: () => void }) {
  return (
    <button
      class="icon-btn"
      title={label}
      aria-label={label}
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}
    >
      <TIcon name={icon} size={14} />
    </button>
  );
}

function RenameField({ name, onDone, onCancel }: { name: string; onDone: (text: string) => void; onCancel: () => void }) {
  const field = useRef<HTMLInputElement>(null);
  const settled = useRef(false);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  const finish = (commit: boolean) => {
    if (settled.current) return;
    settled.current = true;
    if (commit) onDone(field.current?.value ?? name);
    else onCancel();
  };
  return (
    <input
      ref={field}
      class="f-rename"
      defaultValue={name}
      spellcheck={false}
      onClick={(e) => e.stopPropagation()}
      onDblClick={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === 'Enter') {
          e.preventDefault();
          finish(true);
        } else if (e.key === 'Escape') {
          e.preventDefault();
          finish(false);
        }
      }}
      onBlur={() => finish(true)}
    />
  );
}

function NewFolderDialog({ folder, onCreate, onClose }: { folder: string; onCreate: (name: string) => void; onClose: () => void }) {
  const [name, setName] = useState('');
  return (
    <Modal title="New folder" onClose={onClose} width={420}>
      <form
        class="stack"
        onSubmit={(e) => {
          e.preventDefault();
          if (name.trim()) onCreate(name.trim());
        }}
      >
        <label class="field">
          <span class="field-label">Create in {revealHidden(folder)}</span>
          <input value={name} autoFocus spellcheck={false} onInput={(e) => setName(e.currentTarget.value)} />
        </label>
        <div class="row-actions">
          <button type="button" class="btn" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" class="btn primary" disabled={!name.trim()}>
            Create
          </button>
        </div>
      </form>
    </Modal>
  );
}

// Without native file dialogs, local paths are typed. They must be absolute: the native side
// would otherwise resolve them against its own working folder.
function PathsForm({ children, ok, label, onSubmit }: { children: ComponentChildren; ok: boolean; label: string; onSubmit: () => void }) {
  return (
    <form
      class="stack"
      onSubmit={(e) => {
        e.preventDefault();
        if (ok) onSubmit();
      }}
    >
      {children}
      <div class="row-actions">
        <button type="submit" class="btn primary" disabled={!ok}>
          {label}
        </button>
      </div>
    </form>
  );
}

function UploadPathsDialog({ onUpload, onClose }: { onUpload: (paths: string[]) => void; onClose: () => void }) {
  const [text, setText] = useState('');
  const paths = typedPaths(text);
  const ok = paths.length > 0 && paths.every((p) => p.startsWith('/'));
  return (
    <Modal title="Upload files" onClose={onClose} width={480}>
      <PathsForm ok={ok} label="Upload" onSubmit={() => onUpload(paths)}>
        <label class="field">
          <span class="field-label">Local files</span>
          <textarea
            rows={4}
            class="mono"
            value={text}
            autoFocus
            spellcheck={false}
            placeholder="/home/you/report.pdf"
            onInput={(e) => setText(e.currentTarget.value)}
          />
          <span class="field-hint">One full path per line.</span>
        </label>
      </PathsForm>
    </Modal>
  );
}

function DownloadPathDialog({
  name,
  onDownload,
  onClose,
}: {
  name: string;
  onDownload: (path: string, overwrite: boolean) => void;
  onClose: () => void;
}) {
  const [path, setPath] = useState('');
  const [overwrite, setOverwrite] = useState(false);
  const ok = path.trim().startsWith('/') && !path.trim().endsWith('/');
  return (
    <Modal title="Download" onClose={onClose} width={480}>
      <PathsForm ok={ok} label="Download" onSubmit={() => onDownload(path.trim(), overwrite)}>
        <label class="field">
          <span class="field-label">Save as</span>
          <input
            class="mono"
            value={path}
            autoFocus
            spellcheck={false}
            placeholder={`/home/you/Downloads/${saveName(name) || 'file'}`}
            onInput={(e) => setPath(e.currentTarget.value)}
          />
          <span class="field-hint">The full path of the file to write.</span>
        </label>
        <label class="check small">
          <input type="checkbox" checked={overwrite} onChange={(e) => setOverwrite(e.currentTarget.checked)} />
          <span>Replace the file if it exists</span>
        </label>
      </PathsForm>
    </Modal>
  );
}

function TransferLine({ row }: { row: TransferRow }) {
  const pct = transferPercent(row);
  return (
    <div class={`tr-row ${row.state}`}>
      <div class="tr-top">
        <TIcon name={row.direction === 'upload' ? 'upload' : 'download'} size={13} />
        <span class="tr-name" title={revealHidden(row.name)}>
          {revealHidden(row.name)}
        </span>
        {row.state === 'running' && (
          <>
            {pct !== null && <span class="faint small">{pct}%</span>}
            <button
              class="icon-btn small"
              title="Cancel"
              aria-label="Cancel"
              disabled={isPending(row)}
              onClick={() => api.sftpCancel(row.id).catch(() => {})}
            >
              <TIcon name="x" size={12} />
            </button>
          </>
        )}
        {row.state === 'done' && (
          <>
            <span class="faint small">{formatSize(row.transferred)}</span>
            <TIcon name="check" size={13} class="success-text" />
          </>
        )}
        {(row.state === 'cancelled' || row.state === 'failed') && (
          <span class={`small${row.state === 'failed' ? ' danger-text' : ' faint'}`}>{row.state}</span>
        )}
      </div>
      {row.state === 'running' && (
        <div class={`tr-bar${pct === null ? ' unknown' : ''}`}>
          <div style={{ width: pct === null ? undefined : `${pct}%` }} />
        </div>
      )}
      {row.message && <p class="small danger-text tr-msg">{row.message}</p>}
    </div>
  );
}
