// One terminal tab's pane: the emulator bound to one SSH session of one connection, its
// question overlays, the find bar, the status footer and the session side panel. This module
// and the emulator are loaded as their own chunk when the first tab opens.
import '@xterm/xterm/css/xterm.css';
import './terminal.css';
import { FitAddon } from '@xterm/addon-fit';
import { SearchAddon, type ISearchOptions } from '@xterm/addon-search';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { Terminal, type ITheme } from '@xterm/xterm';
import { useEffect, useRef, useState } from 'preact/hooks';
import type { TabStatus, TerminalTab } from '../lib/tabs';
import type { Theme } from '../lib/themes';
import { api } from '../state/api';
import { currentTheme, onThemeChange } from '../state/theme';
import type { ForwardStatus, PortForward } from '../types';
import { copyText } from '../ui/common';
import { FilesPane } from './FilesPane';
import { TIcon } from './icons';
import { DEFAULT_FONT_SIZE, isMacPlatform, terminalKeyAction, zoomedFontSize } from './keys';
import { filterPastes } from './paste';
import { PortsPane } from './PortsPane';
import { QuestionOverlay } from './Questions';
import { softwareRenderer } from './renderer';
import { TerminalSession, type Question } from './session';
import { openUrl } from './shellops';

export interface TerminalPaneProps {
  tab: TerminalTab;
  active: boolean;
  onStatus: (status: TabStatus) => void;
  reload: () => void;
  saveForward: (connectionId: string, forward: PortForward) => Promise<void>;
  notify: (text: string, error?: boolean) => void;
}

type PanelKind = 'files' | 'ports';

export function terminalTheme(t: Theme): ITheme {
  const a = t.ansi;
  return {
    foreground: a.foreground,
    background: t.ui.canvas,
    cursor: t.ui.accent,
    cursorAccent: t.ui.canvas,
    selectionBackground: `${t.ui['accent-strong']}55`,
    overviewRulerBorder: t.ui.line,
    black: a.black,
    red: a.red,
    green: a.green,
    yellow: a.yellow,
    blue: a.blue,
    magenta: a.magenta,
    cyan: a.cyan,
    white: a.white,
    brightBlack: a.brightBlack,
    brightRed: a.brightRed,
    brightGreen: a.brightGreen,
    brightYellow: a.brightYellow,
    brightBlue: a.brightBlue,
    brightMagenta: a.brightMagenta,
    brightCyan: a.brightCyan,
    brightWhite: a.brightWhite,
  };
}

function searchOptions(incremental: boolean): ISearchOptions {
  const ui = currentTheme.value.ui;
  return {
    incremental,
    decorations: {
      matchBackground: `${ui.warn}44`,
      matchBorder: ui.warn,
      matchOverviewRuler: ui.warn,
      activeMatchBackground: `${ui.accent}88`,
      activeMatchBorder: ui.accent,
      activeMatchColorOverviewRuler: ui.accent,
    },
  };
}

/**
 * Which renderer draws the terminal: the GPU one ("webgl") or the emulator's own ("dom"). By
 * default the GPU one where WebGL runs on a real GPU, and the emulator's own where WebGL is
 * drawn in software (llvmpipe under Xvfb or on a machine without a GPU driver): measured there
 * (bench/terminal_bench.cpp), the DOM renderer paints floods faster, gives Ctrl+C back sooner and
 * takes less memory. Local storage may name either, which is how that benchmark measures both.
 */
function useGpuRenderer(): boolean {
  let chosen: string | null = null;
  try {
    chosen = localStorage.getItem('brindlecrest.terminalRenderer');
  } catch {
    /* no storage: the default */
  }
  if (chosen === 'webgl' || chosen === 'dom') return chosen === 'webgl';
  return hardwareWebgl();
}

let hardwareGl: boolean | undefined;
/** Whether WebGL2 is there and drawn by a GPU (asked once; the probe's context is let go). */
function hardwareWebgl(): boolean {
  if (hardwareGl !== undefined) return hardwareGl;
  hardwareGl = false;
  try {
    const gl = document.createElement('canvas').getContext('webgl2');
    if (gl) {
      const info = gl.getExtension('WEBGL_debug_renderer_info');
      const name = String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER));
      hardwareGl = !softwareRenderer(name);
      gl.getExtension('WEBGL_lose_context')?.loseContext();
    }
  } catch {
    /* no WebGL2 */
  }
  return hardwareGl;
}

function monoFont(): string {
  return getComputedStyle(document.documentElement).getPropertyValue('--font-mono').trim() || 'monospace';
}

interface Parts {
  term: Terminal;
  fit: FitAddon;
  search: SearchAddon;
  session: TerminalSession;
}

export function TerminalPane({ tab, active, onStatus, reload, saveForward, notify }: TerminalPaneProps) {
  const container = useRef<HTMLDivElement>(null);
  const parts = useRef<Parts | null>(null);
  const [status, setStatus] = useState<TabStatus>(tab.status);
  const [question, setQuestion] = useState<Question | null>(null);
  const [forwards, setForwards] = useState<ForwardStatus[]>([]);
  const [connected, setConnected] = useState<string | null>(null);
  const [panel, setPanel] = useState<PanelKind | null>(null);
  const lastPanel = useRef<PanelKind>('files');
  const [findOpen, setFindOpen] = useState(false);
  const [linkHint, setLinkHint] = useState<{ x: number; y: number } | null>(null);
  const [fwFormOpen, setFwFormOpen] = useState(false);
  const [alsoSave, setAlsoSave] = useState(false);

  // Handlers made once read the latest values through these.
  const latest = useRef({ active, panel, findOpen, question, onStatus, reload });
  latest.current = { active, panel, findOpen, question, onStatus, reload };
  const mac = isMacPlatform();

  const togglePanel = (kind?: PanelKind) => {
    const shown = latest.current.panel;
    if (kind === undefined ? shown !== null : shown === kind) {
      setPanel(null);
      requestAnimationFrame(() => parts.current?.term.focus());
    } else {
      const next = kind ?? lastPanel.current;
      lastPanel.current = next;
      setPanel(next);
    }
  };

  useEffect(() => {
    const el = container.current!;
    const term = new Terminal({
      fontFamily: monoFont(),
      fontSize: DEFAULT_FONT_SIZE,
      cursorBlink: true,
      scrollback: 10_000,
      macOptionIsMeta: true,
      allowProposedApi: true,
      overviewRuler: { width: 10 },
      theme: terminalTheme(currentTheme.value),
    });
    const fit = new FitAddon();
    const search = new SearchAddon();
    term.loadAddon(fit);
    term.loadAddon(search);
    term.loadAddon(
      new WebLinksAddon(
        (event, uri) => {
          if (mac ? event.metaKey : event.ctrlKey) openUrl(uri);
        },
        {
          hover: (event) => setLinkHint({ x: event.clientX + 12, y: event.clientY + 14 }),
          leave: () => setLinkHint(null),
        },
      ),
    );
    term.open(el);
    // Automation (the end-to-end tests and benchmarks) reads what the emulator holds from here.
    (el as HTMLElement & { bcTerminal?: Terminal }).bcTerminal = term;
    // The GPU renderer is optional and loaded on its own: until it is there, without it, or
    // once its context is lost, the emulator draws with its own renderer.
    let disposed = false;
    const refit = () => {
      if (!disposed && fit.proposeDimensions()) fit.fit();
    };
    const gpu = useGpuRenderer() ? import('@xterm/addon-webgl') : Promise.reject(new Error('not chosen'));
    gpu.then(
      ({ WebglAddon }) => {
        if (disposed) return;
        try {
          const webgl = new WebglAddon();
          webgl.onContextLoss(() => {
            webgl.dispose();
            refit();
          });
          term.loadAddon(webgl);
          // The renderers measure cells differently: fit the rows and columns again.
          refit();
        } catch {
          /* no WebGL2 here */
        }
      },
      () => {},
    );

    const session = new TerminalSession(api, tab.connectionId, {
      write: (d, parsed) => term.write(d, parsed),
      size: () => ({ cols: term.cols, rows: term.rows }),
      status: (s) => {
        setStatus(s);
        latest.current.onStatus(s);
      },
      question: setQuestion,
      forwards: setForwards,
      connectedSession: setConnected,
      reload: () => latest.current.reload(),
      // A pane in the background never pulls the keyboard away from what is shown.
      focus: () => latest.current.active && term.focus(),
    });
    parts.current = { term, fit, search, session };

    // Pasted text is cleaned before the emulator brackets it (see paste.ts).
    const stopPasteFilter = filterPastes(el, term);
    term.onData((text) => session.input(text));
    term.onResize((size) => session.resize(size));
    term.attachCustomKeyEventHandler((e) => {
      const action = terminalKeyAction(e, mac, term.hasSelection());
      if (action === 'terminal') return true;
      if (e.type !== 'keydown') return false;
      switch (action) {
        case 'window':
        case 'paste':
          // The main window's key map, or the web view's paste, takes it from here.
          return false;
        case 'find':
          setFindOpen(true);
          break;
        case 'panel':
          togglePanel();
          break;
        case 'copy':
        case 'copyClear':
          if (term.hasSelection()) void copyText(term.getSelection());
          if (action === 'copyClear') term.clearSelection();
          break;
        case 'zoomIn':
        case 'zoomOut':
        case 'zoomReset':
          term.options.fontSize = zoomedFontSize(term.options.fontSize ?? DEFAULT_FONT_SIZE, action);
          fit.fit();
          break;
      }
      e.preventDefault();
      return false;
    });

    fit.fit();
    session.connect();

    const observer = new ResizeObserver(refit);
    observer.observe(el);
    const offTheme = onThemeChange((t) => {
      term.options.theme = terminalTheme(t);
    });
    const onUnload = () => session.closeCurrent();
    window.addEventListener('beforeunload', onUnload);

    return () => {
      disposed = true;
      stopPasteFilter();
      session.dispose();
      window.removeEventListener('beforeunload', onUnload);
      observer.disconnect();
      offTheme();
      parts.current = null;
      term.dispose();
    };
  }, []);

  // Refit and take the focus when the tab becomes active and when an overlay closes.
  useEffect(() => {
    if (!active) {
      // A hidden pane must not keep the keyboard: the page or another tab takes it now.
      const focused = document.activeElement;
      if (focused instanceof HTMLElement && container.current?.closest('.terminal-pane')?.contains(focused)) focused.blur();
      return;
    }
    const frame = requestAnimationFrame(() => {
      const p = parts.current;
      if (!p) return;
      if (p.fit.proposeDimensions()) p.fit.fit();
      // Frames can come late (a busy renderer): by then the user may be typing in the side
      // panel, and those keys must not go to the remote shell.
      const inPanel = !!container.current?.closest('.terminal-pane')?.querySelector('.session-panel')?.contains(document.activeElement);
      if (!question && !findOpen && !inPanel) p.term.focus();
    });
    return () => cancelAnimationFrame(frame);
  }, [active, question === null, findOpen]);

  const answer = (value: string | null, save: boolean) => parts.current?.session.answer(value, save);
  const activeCount = forwards.filter((f) => f.state === 'active').length;
  const failedCount = forwards.filter((f) => f.state === 'failed').length;
  const statusLine = connected ? `Connected to ${tab.title}` : status === 'connecting' ? 'Connecting…' : 'Not connected';

  return (
    <div
      class={`terminal-pane${active ? ' active' : ''}`}
      aria-hidden={!active}
      onKeyDown={(e) => {
        // Keys from the footer and the side panel (the emulator handles its own first).
        if (e.defaultPrevented || !(e.ctrlKey || e.metaKey) || !e.shiftKey) return;
        const key = e.key.toLowerCase();
        if (key === 'e') {
          e.preventDefault();
          togglePanel();
        } else if (key === 'f') {
          e.preventDefault();
          setFindOpen(true);
        }
      }}
    >
      <div class="term-main">
        <div class="term-view">
          <div class="term-container" ref={container} />
          {findOpen && parts.current && (
            <FindBar
              search={parts.current.search}
              onClose={() => {
                parts.current?.search.clearDecorations();
                setFindOpen(false);
              }}
            />
          )}
          {question && <QuestionOverlay question={question} onAnswer={answer} />}
          {linkHint && (
            <div class="link-hint" style={{ left: `${linkHint.x}px`, top: `${linkHint.y}px` }}>
              {mac ? '⌘' : 'Ctrl'}+click to open link
            </div>
          )}
        </div>
        <div class="term-footer">
          <span class="term-status">{statusLine}</span>
          {status === 'connecting' && (
            <button class="foot-btn" title="Stop connecting" onClick={() => parts.current?.session.cancel()}>
              <TIcon name="x" size={13} /> Cancel
            </button>
          )}
          <span class="spacer" />
          <button class={`foot-btn${panel === 'ports' ? ' on' : ''}`} title="Port forwards" onClick={() => togglePanel('ports')}>
            <TIcon name="ports" size={13} /> Ports
            {activeCount > 0 && <span class="success-text">{activeCount}</span>}
            {failedCount > 0 && <span class="danger-text">{failedCount} failed</span>}
          </button>
          <button
            class={`foot-btn${panel === 'files' ? ' on' : ''}`}
            title="Browse files over SFTP (Ctrl+Shift+E)"
            onClick={() => togglePanel('files')}
          >
            <TIcon name="folder" size={13} /> Files
          </button>
        </div>
      </div>
      {panel && (
        <aside class="session-panel">
          <div class="sp-head">
            <div class="segmented sp-tabs" role="tablist">
              <button
                role="tab"
                aria-selected={panel === 'files'}
                class={panel === 'files' ? 'on' : ''}
                onClick={() => panel !== 'files' && togglePanel('files')}
              >
                <TIcon name="folder" size={13} /> Files
              </button>
              <button
                role="tab"
                aria-selected={panel === 'ports'}
                class={panel === 'ports' ? 'on' : ''}
                onClick={() => panel !== 'ports' && togglePanel('ports')}
              >
                <TIcon name="ports" size={13} /> Ports
                {activeCount > 0 && <span class="sp-badge">{activeCount}</span>}
              </button>
            </div>
            <button
              class="icon-btn"
              title="Close panel (Ctrl+Shift+E)"
              aria-label="Close panel (Ctrl+Shift+E)"
              onClick={() => togglePanel()}
            >
              <TIcon name="x" size={14} />
            </button>
          </div>
          <div class="sp-body">
            {panel === 'files' &&
              (connected ? (
                <FilesPane key={connected} sessionId={connected} active={active} notify={notify} />
              ) : (
                <p class="muted small side-note">Files are available while the session is connected.</p>
              ))}
            {panel === 'ports' &&
              (connected ? (
                <PortsPane
                  sessionId={connected}
                  forwards={forwards}
                  formOpen={fwFormOpen}
                  setFormOpen={setFwFormOpen}
                  alsoSave={alsoSave}
                  setAlsoSave={setAlsoSave}
                  saveForward={(f) => saveForward(tab.connectionId, f)}
                  notify={notify}
                />
              ) : (
                <p class="muted small side-note">Connect to manage port forwards.</p>
              ))}
          </div>
        </aside>
      )}
    </div>
  );
}

function FindBar({ search, onClose }: { search: SearchAddon; onClose: () => void }) {
  const [text, setText] = useState('');
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  const next = () => text && search.findNext(text, searchOptions(false));
  const previous = () => text && search.findPrevious(text, searchOptions(false));
  return (
    <div class="find-bar" role="search">
      <input
        ref={field}
        value={text}
        placeholder="Find"
        aria-label="Find"
        spellcheck={false}
        onInput={(e) => {
          const t = e.currentTarget.value;
          setText(t);
          if (t) search.findNext(t, searchOptions(true));
          else search.clearDecorations();
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            if (e.shiftKey) previous();
            else next();
          } else if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            onClose();
          }
        }}
      />
      <button class="icon-btn" title="Previous (Shift+Enter)" aria-label="Previous (Shift+Enter)" onClick={previous}>
        <TIcon name="up" size={14} />
      </button>
      <button class="icon-btn" title="Next (Enter)" aria-label="Next (Enter)" onClick={next}>
        <TIcon name="down" size={14} />
      </button>
      <button class="icon-btn" title="Close (Esc)" aria-label="Close (Esc)" onClick={onClose}>
        <TIcon name="x" size={14} />
      </button>
    </div>
  );
}
