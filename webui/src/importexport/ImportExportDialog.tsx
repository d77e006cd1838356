// Import and export: bringing connections in from an OpenSSH configuration, a MobaXterm session
// file or this program's own export file (a preview the user reads and chooses from, then the
// import with a report of what was created and skipped), and exporting them to a file. Everything
// shown here was read from a file the user picked: it is rendered as text, with control and
// bidirectional characters written out.
import './importexport.css';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { parseTagText } from '../lib/tags';
import { plural, revealHidden } from '../lib/text';
import { api } from '../state/api';
import { closeDialog, connections, notify, reload } from '../state/app';
import { scope, selection } from '../state/list';
import { chooseFile, chooseSavePath } from '../terminal/shellops';
import type { ExportFormat, ImportPreview, ImportResult } from '../types';
import { Modal, TagChip } from '../ui/common';
import { Icon } from '../ui/icons';
import {
  FORMATS,
  SOURCES,
  baseName,
  buildRequest,
  candidateAddress,
  extraTagParts,
  initialSelection,
  shownTags,
  type SourceInfo,
} from './logic';

const shown = revealHidden;

export function ImportExportDialog({ tab: initialTab, ids }: { tab: 'import' | 'export'; ids?: string[] }) {
  const [tab, setTab] = useState(initialTab);
  const [busy, setBusy] = useState(false);
  return (
    <Modal title="Import / Export" width={680} onClose={closeDialog} locked={busy} class="ie-dialog">
      <div class="segmented ie-tabs" role="tablist">
        {(['import', 'export'] as const).map((t) => (
          <button
            key={t}
            type="button"
            role="tab"
            aria-selected={tab === t}
            class={tab === t ? 'on' : ''}
            disabled={busy}
            onClick={() => setTab(t)}
          >
            <Icon name={t === 'import' ? 'enter' : 'upload'} size={14} /> {t === 'import' ? 'Import' : 'Export'}
          </button>
        ))}
      </div>
      {tab === 'import' ? <ImportTab busy={busy} setBusy={setBusy} /> : <ExportTab ids={ids} busy={busy} setBusy={setBusy} />}
    </Modal>
  );
}

// ---- import ---------------------------------------------------------------------------------

function ImportTab({ busy, setBusy }: { busy: boolean; setBusy: (b: boolean) => void }) {
  const [defaultPath, setDefaultPath] = useState<string | null>(null);
  const [preview, setPreview] = useState<ImportPreview | null>(null);
  const [result, setResult] = useState<ImportResult | null>(null);
  const [typing, setTyping] = useState<SourceInfo | null>(null);
  const [typedPath, setTypedPath] = useState('');

  useEffect(() => {
    api.defaultSshConfigPath().then(setDefaultPath, () => setDefaultPath(null));
  }, []);

  const run = async (source: SourceInfo, path: string) => {
    setBusy(true);
    try {
      const p = await api.previewImport(source.id, path, null, baseName(path));
      setPreview(p);
      setTyping(null);
    } catch (e) {
      notify(errorText(e), true);
    } finally {
      setBusy(false);
    }
  };

  const choose = async (source: SourceInfo) => {
    try {
      const answer = await chooseFile(
        source.title,
        undefined,
        source.extension ? { name: source.extension.toUpperCase(), extension: source.extension } : undefined,
      );
      if (answer.kind === 'chosen') await run(source, answer.value);
      else if (answer.kind === 'unsupported') setTyping(source);
    } catch (e) {
      notify(errorText(e), true);
    }
  };

  if (result) return <ImportDone result={result} />;
  if (preview)
    return (
      <PreviewView
        preview={preview}
        busy={busy}
        setBusy={setBusy}
        onBack={() => setPreview(null)}
        onDone={(r) => {
          setPreview(null);
          setResult(r);
        }}
      />
    );
  return (
    <div class="stack ie-start">
      <p>Bring your existing connections over. You'll review everything before it's imported.</p>
      {SOURCES.map((s) => (
        <div class="ie-source" key={s.id}>
          <div class="ie-source-text">
            <div class="ie-source-title">{s.title}</div>
            <div class="muted small">{s.text}</div>
            {s.id === 'ssh_config' && defaultPath && <div class="mono faint small ie-path">{shown(defaultPath)}</div>}
          </div>
          <div class="ie-source-actions">
            {s.id === 'ssh_config' && defaultPath && (
              <button class="btn small" disabled={busy} onClick={() => void run(s, defaultPath)}>
                Use this file
              </button>
            )}
            <button class="btn small" disabled={busy} onClick={() => void choose(s)}>
              Choose file…
            </button>
          </div>
        </div>
      ))}
      {typing && (
        <form
          class="ie-typed"
          onSubmit={(e) => {
            e.preventDefault();
            if (typedPath.trim()) void run(typing, typedPath.trim());
          }}
        >
          <input
            class="wide-input"
            autoFocus
            aria-label={`${typing.title} file path`}
            placeholder="Path of the file"
            value={typedPath}
            onInput={(e) => setTypedPath(e.currentTarget.value)}
          />
          <button class="btn small" type="submit" disabled={busy || !typedPath.trim()}>
            Preview
          </button>
        </form>
      )}
    </div>
  );
}

function Warnings({ warnings }: { warnings: readonly string[] }) {
  if (!warnings.length) return null;
  return (
    <ul class="ie-warnings" role="list">
      {warnings.map((w, i) => (
        <li key={i}>
          <Icon name="alert" size={13} /> <span>{shown(w)}</span>
        </li>
      ))}
    </ul>
  );
}

function PreviewView({
  preview,
  busy,
  setBusy,
  onBack,
  onDone,
}: {
  preview: ImportPreview;
  busy: boolean;
  setBusy: (b: boolean) => void;
  onBack: () => void;
  onDone: (r: ImportResult) => void;
}) {
  const list = preview.candidates;
  const [selected, setSelected] = useState<Set<number>>(() => initialSelection(list));
  const [extra, setExtra] = useState('');
  const [importKeys, setImportKeys] = useState(true);
  const dupes = useMemo(() => list.filter((c) => c.duplicateOf).length, [list]);
  const anyKey = list.some((c, i) => selected.has(i) && !!c.identityFile);
  const extraOk = extraTagParts(extra).allValid;
  const allSelected = list.length > 0 && selected.size === list.length;

  const toggle = (i: number) =>
    setSelected((s) => {
      const next = new Set(s);
      if (next.has(i)) next.delete(i);
      else next.add(i);
      return next;
    });

  const apply = async () => {
    setBusy(true);
    try {
      const r = await api.applyImport(buildRequest(list, selected, extra, importKeys));
      await reload().catch(() => undefined);
      scope.value = { kind: 'all' };
      notify(`Imported ${plural(r.created, 'connection')}`);
      onDone(r);
    } catch (e) {
      notify(errorText(e), true);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="stack ie-preview">
      <div class="ie-preview-head">
        <button class="btn small" onClick={onBack} disabled={busy}>
          Back
        </button>
        <span>
          {plural(list.length, 'connection')} found
          {dupes > 0 && <span class="muted"> · {dupes} already exist</span>}
        </span>
      </div>
      {preview.path && <div class="mono faint small ie-path">{shown(preview.path)}</div>}
      <label class="check">
        <input
          type="checkbox"
          checked={allSelected}
          disabled={busy || !list.length}
          onChange={() => setSelected(allSelected ? new Set() : new Set(list.map((_, i) => i)))}
        />
        Select all
      </label>
      <div class="ie-list">
        {list.map((c, i) => (
          <label class="ie-row" key={i}>
            <input
              type="checkbox"
              checked={selected.has(i)}
              disabled={busy}
              onChange={() => toggle(i)}
              aria-label={`Import ${shown(c.name)}`}
            />
            <span class="ie-name">{shown(c.name)}</span>
            {c.duplicateOf && <span class="badge ie-exists">exists</span>}
            {c.identityFile && (
              <span title={shown(c.identityFile)} class="ie-key">
                <Icon name="key" size={12} />
              </span>
            )}
            <span class="mono faint small ie-addr">{shown(candidateAddress(c))}</span>
            <span class="ie-tags">
              {shownTags(c).map((t) => {
                const p = parseTagText(t)!;
                return <TagChip key={t} tag={{ key: shown(p.key), value: shown(p.value), color: null }} />;
              })}
            </span>
          </label>
        ))}
      </div>
      <Warnings warnings={preview.warnings} />
      <input
        class={`wide-input${extraOk ? '' : ' invalid'}`}
        aria-label="Add tags to all"
        placeholder="e.g. source:mobaxterm  site:home"
        value={extra}
        disabled={busy}
        onInput={(e) => setExtra(e.currentTarget.value)}
      />
      {anyKey && (
        <label class="check">
          <input type="checkbox" checked={importKeys} disabled={busy} onChange={(e) => setImportKeys(e.currentTarget.checked)} />
          Import referenced private keys into the encrypted vault
        </label>
      )}
      <div class="row-actions">
        <span class="spacer" />
        <button class="btn" onClick={closeDialog} disabled={busy}>
          Cancel
        </button>
        <button class="btn primary" disabled={busy || selected.size === 0} onClick={() => void apply()}>
          Import {selected.size}
        </button>
      </div>
    </div>
  );
}

function ImportDone({ result }: { result: ImportResult }) {
  return (
    <div class="stack ie-done">
      <p class="ie-summary">
        Imported {plural(result.created, 'connection')}
        {result.credentialsCreated > 0 && <>, {plural(result.credentialsCreated, 'private key')} added to the vault</>}
      </p>
      <Warnings warnings={result.warnings} />
      <div class="row-actions">
        <span class="spacer" />
        <button class="btn primary" autoFocus onClick={closeDialog}>
          Done
        </button>
      </div>
    </div>
  );
}

// ---- export ---------------------------------------------------------------------------------

function download(name: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

function ExportTab({ ids, busy, setBusy }: { ids?: string[]; busy: boolean; setBusy: (b: boolean) => void }) {
  const [format, setFormat] = useState<ExportFormat>('json');
  const chosen = ids && ids.length ? ids : [...selection.value.selected];
  const total = connections.value.length;
  const offerSelection = chosen.length > 1;
  const [onlySelected, setOnlySelected] = useState(offerSelection);
  const n = offerSelection && onlySelected ? chosen.length : total;

  const exportNow = async () => {
    const info = FORMATS.find((f) => f.id === format)!;
    try {
      const answer = await chooseSavePath('Export connections', info.defaultName, {
        name: info.extension.toUpperCase(),
        extension: info.extension,
      });
      if (answer.kind === 'cancelled') return;
      const ids = offerSelection && onlySelected ? chosen : null;
      setBusy(true);
      if (answer.kind === 'unsupported') {
        // No native save dialog (the browser preview): the text is handed over as a download.
        download(info.defaultName, await api.renderExport(format, ids));
        notify(`Exported ${plural(n, 'connection')}`);
      } else {
        const count = await api.writeExport(format, answer.value, ids);
        notify(`Exported ${plural(count, 'connection')}`);
      }
      setBusy(false);
      closeDialog();
    } catch (e) {
      setBusy(false);
      notify(errorText(e), true);
    }
  };

  return (
    <div class="stack ie-export">
      <div class="ie-formats" role="radiogroup" aria-label="Export format">
        {FORMATS.map((f) => (
          <label class={`ie-source${format === f.id ? ' on' : ''}`} key={f.id}>
            <input type="radio" name="ie-format" checked={format === f.id} disabled={busy} onChange={() => setFormat(f.id)} />
            <span class="ie-source-text">
              <span class="ie-source-title">{f.title}</span>
              <span class="muted small">{f.text}</span>
            </span>
          </label>
        ))}
      </div>
      {offerSelection && (
        <div class="segmented" role="radiogroup" aria-label="Connections to export">
          <button
            type="button"
            role="radio"
            aria-checked={!onlySelected}
            class={!onlySelected ? 'on' : ''}
            disabled={busy}
            onClick={() => setOnlySelected(false)}
          >
            All connections ({total})
          </button>
          <button
            type="button"
            role="radio"
            aria-checked={onlySelected}
            class={onlySelected ? 'on' : ''}
            disabled={busy}
            onClick={() => setOnlySelected(true)}
          >
            Selected ({chosen.length})
          </button>
        </div>
      )}
      <p class="muted small">Passwords and private keys are never included in exports.</p>
      <div class="row-actions">
        <span class="spacer" />
        <button class="btn primary" disabled={busy || n === 0} onClick={() => void exportNow()}>
          Export {plural(n, 'connection')}
        </button>
      </div>
    </div>
  );
}
