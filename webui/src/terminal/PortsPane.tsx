// The Ports pane of the session side panel: the session's live forwards as the last "forwards"
// event listed them, with start, stop and remove, and a form to add one on the fly.
import { errorText } from '../bridge';
import { forwardText } from '../lib/ssh';
import { ForwardEditor } from '../pane/Pickers';
import { api } from '../state/api';
import type { ForwardStatus, PortForward } from '../types';
import { copyText } from '../ui/common';
import { forwardAddress } from './format';
import { TIcon } from './icons';
import { openUrl } from './shellops';

const KIND_BADGES = {
  local: ['L', 'Local forward (-L)'],
  remote: ['R', 'Remote forward (-R)'],
  dynamic: ['D', 'SOCKS proxy (-D)'],
} as const;

export function PortsPane({
  sessionId,
  forwards,
  formOpen,
  setFormOpen,
  alsoSave,
  setAlsoSave,
  saveForward,
  notify,
}: {
  sessionId: string;
  forwards: ForwardStatus[];
  formOpen: boolean;
  setFormOpen: (open: boolean) => void;
  alsoSave: boolean;
  setAlsoSave: (on: boolean) => void;
  saveForward: (f: PortForward) => Promise<void>;
  notify: (text: string, error?: boolean) => void;
}) {
  // The cards change only through the next "forwards" event.
  const run = (p: Promise<unknown>) => p.catch((e) => notify(errorText(e), true));

  const add = async (f: PortForward) => {
    setFormOpen(false);
    try {
      await api.sshForwardAdd(sessionId, f);
      if (alsoSave) {
        await saveForward(f);
        notify('Forward saved to the connection');
      }
    } catch (e) {
      notify(errorText(e), true);
    }
  };

  return (
    <div class="ports-pane">
      {forwards.length === 0 && !formOpen && (
        <p class="muted small side-note">
          No port forwards in this session. Saved forwards on the connection start automatically when you connect.
        </p>
      )}
      <div class="fw-list">
        {forwards.map((s) => (
          <ForwardCard key={s.id} status={s} onAction={(which) => run(forwardAction(sessionId, s.id, which))} />
        ))}
      </div>
      {formOpen ? (
        <div class="fw-form">
          <ForwardEditor submitLabel="Start" onSubmit={(f) => void add(f)} onCancel={() => setFormOpen(false)} />
          <label class="check small">
            <input type="checkbox" checked={alsoSave} onChange={(e) => setAlsoSave(e.currentTarget.checked)} />
            <span>Also save to the connection</span>
          </label>
        </div>
      ) : (
        <button class="btn small fw-add" onClick={() => setFormOpen(true)}>
          <TIcon name="plus" size={13} /> Add port forward
        </button>
      )}
    </div>
  );
}

type Action = 'start' | 'stop' | 'remove';

function forwardAction(sessionId: string, forwardId: string, which: Action): Promise<unknown> {
  switch (which) {
    case 'start':
      return api.sshForwardStart(sessionId, forwardId);
    case 'stop':
      return api.sshForwardStop(sessionId, forwardId);
    case 'remove':
      return api.sshForwardRemove(sessionId, forwardId);
  }
}

function ForwardCard({ status, onAction }: { status: ForwardStatus; onAction: (a: Action) => void }) {
  const f = status.forward;
  const [badge, tip] = KIND_BADGES[f.kind] ?? ['?', ''];
  const running = status.state === 'active' || status.state === 'starting';
  const address = forwardAddress(f);
  return (
    <div class={`fw-card ${status.state}`}>
      <div class="fw-top">
        <span class="kind-badge" title={tip}>
          {badge}
        </span>
        <span class="mono fw-text" title={forwardText(f)}>
          {forwardText(f)}
        </span>
      </div>
      <div class="fw-state">
        {status.state === 'starting' ? (
          <span class="spinner" aria-hidden="true" />
        ) : (
          <span class={`dot ${status.state === 'active' ? 'success' : status.state === 'failed' ? 'danger' : 'faint'}`} />
        )}
        <span>{status.state}</span>
      </div>
      {status.error && <p class="danger-text small fw-error">{status.error}</p>}
      <div class="fw-actions">
        {status.saved && <span class="badge">Saved</span>}
        <span class="spacer" />
        {status.state === 'active' && f.kind !== 'remote' && (
          <>
            <button class="icon-btn" title={`Copy ${address}`} aria-label={`Copy ${address}`} onClick={() => void copyText(address)}>
              <TIcon name="copy" size={14} />
            </button>
            {f.kind === 'local' && (
              <button
                class="icon-btn"
                title={`Open http://${address} in your browser`}
                aria-label={`Open http://${address} in your browser`}
                onClick={() => openUrl(`http://${address}`)}
              >
                <TIcon name="external" size={14} />
              </button>
            )}
          </>
        )}
        {running ? (
          <button class="btn small" onClick={() => onAction('stop')}>
            Stop
          </button>
        ) : (
          <button class="btn small" onClick={() => onAction('start')}>
            Start
          </button>
        )}
        {!status.saved && (
          <button
            class="icon-btn"
            title="Remove from this session"
            aria-label="Remove from this session"
            onClick={() => onAction('remove')}
          >
            <TIcon name="trash" size={14} />
          </button>
        )}
      </div>
    </div>
  );
}
