// "Network & peers": peer networking on or off, sync, pairing a device, this device's addresses,
// the network settings and the known peers. The dialog reads its data when it opens and on every
// "network-changed" event, and forgets it (form and pairing state included) when it closes.
import './network.css';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { revealHidden } from '../lib/text';
import { api } from '../state/api';
import { closeDialog, notify } from '../state/app';
import type { KeyStorage, NetSettings, NetStatus, PeerInfo } from '../types';
import { CopyButton, Modal } from '../ui/common';
import { Icon } from '../ui/icons';
import {
  addPeerNotice,
  candidateLabel,
  canPair,
  contactNotice,
  countdown,
  formFromSettings,
  NODE_STATE_LABEL,
  pairingCandidates,
  pairNotice,
  peerContactLine,
  peerIdLine,
  peerName,
  portFromField,
  RELAY_OPTIONS,
  relayExplanation,
  settingsChanged,
  shownCode,
  syncNotice,
  triesLeftText,
  TRUST_TEXT,
  workspaceSyncLine,
  failureText,
} from './logic';

type PairMode = 'start' | 'showing' | 'entering';

interface Data {
  status: NetStatus;
  peers: PeerInfo[];
  storage: KeyStorage;
}

export function NetworkDialog() {
  const [data, setData] = useState<Data | null>(null);
  const [form, setForm] = useState<NetSettings | null>(null);
  const [configuring, setConfiguring] = useState(false);
  const [pairMode, setPairMode] = useState<PairMode>('start');
  const readSeq = useRef(0);
  const open = useRef(true);

  // Reads status, peers and profile together; only the latest read counts.
  const read = useCallback(async () => {
    const seq = ++readSeq.current;
    try {
      const [status, peers, profile] = await Promise.all([api.netStatus(), api.listPeers(), api.getProfile()]);
      if (!open.current || seq !== readSeq.current) return;
      setData((prev) => {
        // A code already on show opens the pairing section in its showing state.
        if (!prev && status.pairing) setPairMode('showing');
        return { status, peers, storage: profile.storage };
      });
      setForm((f) => f ?? formFromSettings(status.settings));
    } catch (e) {
      if (open.current) notify(failureText(e), true);
    }
  }, []);

  useEffect(() => {
    open.current = true;
    void read();
    const off = api.onNetworkChanged(() => void read());
    return () => {
      open.current = false;
      void off.then((f) => f());
    };
  }, [read]);

  const configure = async (settings: NetSettings) => {
    setConfiguring(true);
    try {
      const status = await api.netConfigure(settings);
      if (!open.current) return;
      readSeq.current++; // an older read must not overwrite this answer
      setData((d) => (d ? { ...d, status } : d));
      setForm(formFromSettings(status.settings));
      const peers = await api.listPeers();
      if (open.current) setData((d) => (d ? { ...d, peers } : d));
    } catch (e) {
      notify(failureText(e), true);
    } finally {
      if (open.current) setConfiguring(false);
    }
  };

  const status = data?.status ?? null;
  const online = status?.state === 'online';
  return (
    <Modal title="Network & peers" onClose={closeDialog} width={660} class="net-dialog">
      {!data || !status || !form ? (
        <p class="muted">Loading…</p>
      ) : (
        <>
          <section class="net-card">
            <div class="net-card-head">
              <h3>Peer networking</h3>
              <span class={`badge net-state net-state-${status.state}`}>{NODE_STATE_LABEL[status.state]}</span>
              <span class="spacer" />
              <button
                class={`btn${status.settings.enabled ? '' : ' primary'}`}
                disabled={configuring}
                onClick={() => void configure({ ...status.settings, enabled: !status.settings.enabled })}
              >
                {status.settings.enabled ? 'Turn off' : 'Turn on'}
              </button>
            </div>
            <p class="field-hint">
              Lets your other devices connect straight to this one, encrypted end to end, and keeps your workspace in sync between them.
              Nothing goes through a server unless you turn on a relay.
            </p>
          </section>
          {status.error && (
            <p class="danger-text net-status-error" role="alert">
              {revealHidden(status.error)}
            </p>
          )}
          {status.warning && <p class="warn-text net-status-warning">{revealHidden(status.warning)}</p>}
          {online && <SyncSection status={status} peers={data.peers} reread={read} />}
          {online && <PairSection status={status} data={data} mode={pairMode} setMode={setPairMode} reread={read} />}
          {online && status.nodeId && <ThisDevice status={status} />}
          <SettingsSection
            stored={status.settings}
            form={form}
            setForm={setForm}
            configuring={configuring}
            online={online}
            save={configure}
          />
          <PeersSection peers={data.peers} online={online} reread={read} />
        </>
      )}
    </Modal>
  );
}

// ---- sync ---------------------------------------------------------------------------------------

function SyncSection({ status, peers, reread }: { status: NetStatus; peers: PeerInfo[]; reread: () => Promise<void> }) {
  const [running, setRunning] = useState(false);
  const syncNow = async () => {
    setRunning(true);
    try {
      const n = syncNotice(await api.syncNow());
      notify(n.text, n.error);
      await reread();
    } catch (e) {
      notify(failureText(e), true);
    } finally {
      setRunning(false);
    }
  };
  const busy = running || status.syncing;
  return (
    <section class="net-sync">
      <div class="net-card-head">
        <h3>Sync</h3>
        <span class="spacer" />
        <button class="btn" title="Sync with your devices now" disabled={busy} onClick={() => void syncNow()}>
          <Icon name="refresh" size={13} /> {busy ? 'Syncing…' : 'Sync now'}
        </button>
      </div>
      <div class="net-list">
        {status.workspaces.map((w) => (
          <div class="net-row" key={w.teamId}>
            <span class="net-row-name">{revealHidden(w.name)}</span>
            <span class="muted">{workspaceSyncLine(w, peers)}</span>
          </div>
        ))}
      </div>
      <p class="field-hint">
        Changes go out as you make them and every minute while your devices can reach each other. Edits made offline merge field by field
        when they meet.
      </p>
    </section>
  );
}

// ---- pairing ------------------------------------------------------------------------------------

function PairSection({
  status,
  data,
  mode,
  setMode,
  reread,
}: {
  status: NetStatus;
  data: Data;
  mode: PairMode;
  setMode: (m: PairMode) => void;
  reread: () => Promise<void>;
}) {
  return (
    <section class="net-pair">
      <h3>Pair a device</h3>
      {mode === 'showing' ? (
        <ShowCode status={status} done={() => setMode('start')} reread={reread} />
      ) : mode === 'entering' ? (
        <EnterCode peers={data.peers} storage={data.storage} done={() => setMode('start')} reread={reread} />
      ) : (
        <>
          <p>
            Pairing gives another computer your identity, so it shares your workspace and syncs with this one. Show a code on the device
            that has your data, and enter it on the new one.
          </p>
          <div class="row-actions start">
            <button class="btn" onClick={() => setMode('showing')}>
              Show a pairing code
            </button>
            <button class="btn" onClick={() => setMode('entering')}>
              Enter a code from another device
            </button>
          </div>
        </>
      )}
    </section>
  );
}

function ShowCode({ status, done, reread }: { status: NetStatus; done: () => void; reread: () => Promise<void> }) {
  // The request: its moment, and the code it gave (null until the answer).
  const [requested, setRequested] = useState<{ at: number; code: string | null }>(() => ({
    at: Date.now(),
    code: status.pairing?.code ?? null,
  }));
  const [now, setNow] = useState(Date.now());
  const alive = useRef(true);

  const request = useCallback(async () => {
    const at = Date.now();
    setRequested({ at, code: null });
    try {
      const code = await api.showPairingCode();
      await reread();
      if (alive.current) setRequested({ at, code: code.code });
    } catch (e) {
      notify(failureText(e), true);
      if (alive.current) done();
    }
  }, [done, reread]);

  useEffect(() => {
    alive.current = true;
    if (requested.code === null) void request();
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => {
      alive.current = false;
      clearInterval(t);
    };
    // Runs once: a code already on show is taken as it is.
  }, []);

  const shown = shownCode(status, requested, now);
  const pairedName = shown.kind === 'paired' ? shown.name : null;
  useEffect(() => {
    if (pairedName !== null) notify(`Paired with ${pairedName}. It syncs with this device from now on.`);
  }, [pairedName]);

  const cancel = () => {
    api.cancelPairing().catch(() => {});
    done();
  };

  switch (shown.kind) {
    case 'paired':
      return (
        <div class="net-code-box">
          <p class="success-text">Paired with {shown.name}. It now uses your identity and syncs with this device.</p>
          <div class="row-actions start">
            <button class="btn primary" onClick={done}>
              Done
            </button>
          </div>
        </div>
      );
    case 'creating':
      return (
        <div class="net-code-box">
          <p class="muted" role="status">
            Creating a code…
          </p>
          <div class="row-actions start">
            <button class="btn" onClick={cancel}>
              Close
            </button>
          </div>
        </div>
      );
    case 'gone':
      return (
        <div class="net-code-box">
          <p>This code expired or was used up.</p>
          <div class="row-actions start">
            <button class="btn primary" onClick={() => void request()}>
              New code
            </button>
            <button class="btn" onClick={cancel}>
              Close
            </button>
          </div>
        </div>
      );
    case 'code':
      return (
        <div class="net-code-box">
          <div class="net-code-line">
            <span class="net-code mono">{revealHidden(shown.code)}</span>
            <CopyButton label="Copy code" text={() => shown.code} />
          </div>
          <p class="muted">
            Expires in {countdown(shown.expiresAt, now)} · {triesLeftText(shown.triesLeft)}
          </p>
          <p>
            On the new device, open Network &amp; peers, choose <strong>Enter a code from another device</strong>, pick this device, and
            type the code. Only show it to yourself: whoever enters it gets your identity and your workspace.
          </p>
          <div class="row-actions start">
            <button class="btn" onClick={cancel}>
              Cancel
            </button>
          </div>
        </div>
      );
  }
}

function EnterCode({
  peers,
  storage,
  done,
  reread,
}: {
  peers: PeerInfo[];
  storage: KeyStorage;
  done: () => void;
  reread: () => Promise<void>;
}) {
  const candidates = pairingCandidates(peers);
  const [nodeId, setNodeId] = useState<string | null>(candidates[0]?.nodeId ?? null);
  const [code, setCode] = useState('');
  const [keepData, setKeepData] = useState(true);
  const [password, setPassword] = useState('');
  const [running, setRunning] = useState(false);
  const needsPassword = storage === 'password';
  // The chosen device must still be a candidate.
  const chosen = candidates.some((c) => c.nodeId === nodeId) ? nodeId : (candidates[0]?.nodeId ?? null);

  if (candidates.length === 0)
    return (
      <div class="net-code-box">
        <p>
          The device showing the code isn't listed under Peers yet. If it's on this network, turn on peer networking there and wait a
          moment; otherwise add it by address below.
        </p>
        <div class="row-actions start">
          <button class="btn" onClick={done}>
            Cancel
          </button>
        </div>
      </div>
    );

  const pair = async () => {
    if (running || !canPair(chosen, code, needsPassword, password)) return;
    setRunning(true);
    try {
      const result = await api.pairDevice(chosen!, code.trim(), keepData, needsPassword ? password : null);
      const n = pairNotice(result, keepData);
      notify(n.text, n.error);
      done();
      await reread();
    } catch (e) {
      notify(failureText(e), true);
      setRunning(false);
    }
  };

  return (
    <form
      class="net-code-box stack"
      onSubmit={(e) => {
        e.preventDefault();
        void pair();
      }}
    >
      <label class="field">
        <span class="field-label">Device showing the code</span>
        <select value={chosen ?? ''} onChange={(e) => setNodeId(e.currentTarget.value)}>
          {candidates.map((c) => (
            <option key={c.nodeId} value={c.nodeId}>
              {candidateLabel(c)}
            </option>
          ))}
        </select>
      </label>
      <label class="field">
        <span class="field-label">Pairing code</span>
        <input
          class="mono net-code-input"
          autoFocus
          placeholder="XXXX-XXXX-XXXX"
          value={code}
          onInput={(e) => setCode(e.currentTarget.value)}
          autoComplete="off"
          spellcheck={false}
        />
      </label>
      <label class="check">
        <input type="checkbox" checked={keepData} onChange={(e) => setKeepData(e.currentTarget.checked)} />
        Bring this device's connections along
      </label>
      <p class="field-hint">Its connections, credentials, tags and known hosts are added to your workspace.</p>
      {!keepData && <p class="warn-text">This device's connections, credentials, tags and known hosts will be deleted.</p>}
      {needsPassword && (
        <label class="field">
          <span class="field-label">This device's master password</span>
          <input type="password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
          <span class="field-hint">It keeps protecting the identity on this device.</span>
        </label>
      )}
      <p class="field-hint">
        This device takes on the other device's identity: its own identity is replaced, and other devices that added it by address need its
        new address afterwards.
      </p>
      <div class="row-actions start">
        <button type="submit" class="btn primary" disabled={running || !canPair(chosen, code, needsPassword, password)}>
          {running ? 'Pairing…' : 'Pair'}
        </button>
        <button type="button" class="btn" onClick={done}>
          Cancel
        </button>
      </div>
    </form>
  );
}

// ---- this device -------------------------------------------------------------------------------

function ThisDevice({ status }: { status: NetStatus }) {
  const nodeId = status.nodeId!;
  return (
    <section class="net-device">
      <h3>This device</h3>
      <dl class="facts net-facts">
        <dt title="This device's transport key (Ed25519, hex)">Node ID</dt>
        <dd class="mono id-value">
          <span title="This device's transport key (Ed25519, hex)">{revealHidden(nodeId)}</span>
          <CopyButton label="Copy node id" text={() => nodeId} />
        </dd>
        {status.addresses.length > 0 && status.shareAddress && (
          <>
            <dt title="Add this on another device">Address</dt>
            <dd class="mono id-value net-share">
              <span title="Add this on another device">{revealHidden(status.shareAddress)}</span>
              <CopyButton label="Copy address" text={() => status.shareAddress!} />
            </dd>
          </>
        )}
        <dt>Reachable at</dt>
        <dd class="net-addresses">
          {status.addresses.length > 0 ? (
            status.addresses.map((a) => (
              <div class="mono" key={a}>
                {revealHidden(a)}
              </div>
            ))
          ) : (
            <div class="muted">No network addresses yet</div>
          )}
          {status.port !== null && <div class="muted">UDP port {status.port}</div>}
        </dd>
        {status.relayUrl && (
          <>
            <dt>Relay</dt>
            <dd>{status.relayConnected ? 'Connected' : 'Connecting…'}</dd>
          </>
        )}
      </dl>
      <p class="field-hint">To connect over Tailscale, ZeroTier or WireGuard, copy the address and add it on your other device.</p>
    </section>
  );
}

// ---- settings -----------------------------------------------------------------------------------

function SettingsSection({
  stored,
  form,
  setForm,
  configuring,
  online,
  save,
}: {
  stored: NetSettings;
  form: NetSettings;
  setForm: (f: NetSettings) => void;
  configuring: boolean;
  online: boolean;
  save: (s: NetSettings) => Promise<void>;
}) {
  const changed = settingsChanged(form, stored);
  return (
    <section class="net-settings">
      <h3>Settings</h3>
      <label class="check">
        <input type="checkbox" checked={form.discovery} onChange={(e) => setForm({ ...form, discovery: e.currentTarget.checked })} />
        Find devices on this network
      </label>
      <p class="field-hint">Announces this device on the local network (mDNS) and finds other Brindlecrest devices.</p>
      <div class="net-settings-grid">
        <label class="field">
          <span class="field-label">Relay</span>
          <select value={form.relay} onChange={(e) => setForm({ ...form, relay: e.currentTarget.value as NetSettings['relay'] })}>
            {RELAY_OPTIONS.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </label>
        <label class="field">
          <span class="field-label">UDP port</span>
          <input
            type="number"
            min={0}
            max={65535}
            value={String(form.port)}
            onInput={(e) => {
              const port = portFromField(e.currentTarget.value);
              // Show the clamped value even when it did not change the form.
              if (e.currentTarget.value !== '' && e.currentTarget.value !== String(port)) e.currentTarget.value = String(port);
              setForm({ ...form, port });
            }}
          />
        </label>
      </div>
      {form.relay === 'custom' && (
        <label class="field">
          <span class="field-label">Relay URL</span>
          <input
            class="mono"
            placeholder="https://relay.example.com"
            value={form.relayUrl}
            onInput={(e) => setForm({ ...form, relayUrl: e.currentTarget.value })}
          />
        </label>
      )}
      <p class="field-hint net-relay-explanation">{relayExplanation(form.relay)}</p>
      {changed && (
        <div class="row-actions">
          <button class="btn" disabled={configuring} onClick={() => setForm(formFromSettings(stored))}>
            Discard
          </button>
          <button class="btn primary" disabled={configuring} onClick={() => void save({ ...form, enabled: stored.enabled })}>
            {online ? 'Save and restart' : 'Save'}
          </button>
        </div>
      )}
    </section>
  );
}

// ---- peers --------------------------------------------------------------------------------------

function PeersSection({ peers, online, reread }: { peers: PeerInfo[]; online: boolean; reread: () => Promise<void> }) {
  const [address, setAddress] = useState('');
  const [adding, setAdding] = useState(false);
  const add = async () => {
    const text = address.trim();
    if (!text || adding) return;
    setAdding(true);
    try {
      const p = await api.addPeer(text);
      setAddress('');
      await reread();
      const n = addPeerNotice(p, online);
      notify(n.text, n.error);
    } catch (e) {
      notify(failureText(e), true);
    } finally {
      setAdding(false);
    }
  };
  return (
    <section class="net-peers">
      <h3>Peers</h3>
      <form
        class="field-pair"
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <input
          class="mono"
          aria-label="Peer address"
          placeholder="node-id@192.168.1.20:47474"
          value={address}
          onInput={(e) => setAddress(e.currentTarget.value)}
          spellcheck={false}
        />
        <button type="submit" class="btn" disabled={adding || address.trim() === ''}>
          {adding ? 'Connecting…' : 'Add peer'}
        </button>
      </form>
      {peers.length === 0 ? (
        <p class="muted">No peers yet. Devices on this network appear here automatically; add others by address.</p>
      ) : (
        <div class="net-list">
          {peers.map((p) => (
            <PeerRow key={p.nodeId} peer={p} online={online} reread={reread} />
          ))}
        </div>
      )}
    </section>
  );
}

function PeerRow({ peer, online, reread }: { peer: PeerInfo; online: boolean; reread: () => Promise<void> }) {
  const [running, setRunning] = useState(false);
  const name = peerName(peer);
  const contact = async () => {
    setRunning(true);
    try {
      const n = contactNotice(await api.contactPeer(peer.nodeId));
      notify(n.text, n.error);
    } catch (e) {
      notify(`${name}: ${failureText(e)}`, true);
    } finally {
      setRunning(false);
    }
    await reread();
  };
  const remove = async () => {
    try {
      await api.removePeer(peer.nodeId);
      await reread();
    } catch (e) {
      notify(failureText(e), true);
    }
  };
  const trust = peer.trust ? TRUST_TEXT[peer.trust] : null;
  const iconClass = peer.trust === 'keyMismatch' ? 'danger-text' : peer.nearby ? 'success-text' : 'muted';
  return (
    <div class="net-peer" data-node={peer.nodeId}>
      <span class={`net-peer-icon ${iconClass}`}>
        <Icon name="server" size={16} />
      </span>
      <div class="net-peer-main">
        <div class="net-peer-head">
          <span class="net-row-name">{peer.displayName ? revealHidden(peer.displayName) : 'Unknown device'}</span>
          {trust && (
            <span class={`badge net-trust-${peer.trust}`} title={trust.tooltip}>
              {trust.label}
            </span>
          )}
          {peer.nearby && (
            <span class="badge" title="Seen on this network">
              On this network
            </span>
          )}
          {peer.isManual && <span class="badge">Manual</span>}
        </div>
        <div class="mono muted net-peer-id" title={peer.fingerprint ? revealHidden(peer.fingerprint) : peer.nodeId}>
          {peerIdLine(peer)}
        </div>
        <div class="muted">{peerContactLine(peer)}</div>
        {peer.lastError && <div class="danger-text">{revealHidden(peer.lastError)}</div>}
        {peer.syncError && peer.syncError !== peer.lastError && <div class="danger-text">Sync: {revealHidden(peer.syncError)}</div>}
      </div>
      <div class="net-peer-actions">
        <CopyButton label="Copy node ID" text={() => peer.nodeId} />
        <button
          class="icon-btn"
          title={online ? 'Contact now' : 'Turn on peer networking first'}
          aria-label={online ? 'Contact now' : 'Turn on peer networking first'}
          disabled={!online || running}
          onClick={() => void contact()}
        >
          <Icon name="refresh" size={14} />
        </button>
        <button
          class="icon-btn"
          title={peer.isManual ? 'Remove' : "Forget (it reappears if it's still on this network)"}
          aria-label={peer.isManual ? 'Remove' : 'Forget'}
          onClick={() => void remove()}
        >
          <Icon name="trash" size={14} />
        </button>
      </div>
    </div>
  );
}
