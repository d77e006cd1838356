// Known hosts: the trusted host keys and certificate authorities of every workspace on this
// device, with forgetting an entry and trusting a new authority. Hosts, patterns and
// fingerprints come from servers and other devices and are rendered as text only.
import './knownhosts.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { api } from '../state/api';
import { closeDialog, notify } from '../state/app';
import type { KnownHost } from '../types';
import { ErrorBox, Modal, onEscape } from '../ui/common';
import { Icon } from '../ui/icons';
import { filterKnownHosts, knownHostTitle, splitAuthorityLine } from './logic';

export function KnownHostsDialog() {
  const [hosts, setHosts] = useState<KnownHost[]>([]);
  const [filter, setFilter] = useState('');
  const [formOpen, setFormOpen] = useState(false);

  const load = () => api.listKnownHosts().then(setHosts, (e) => notify(errorText(e), true));
  useEffect(() => {
    void load();
  }, []);

  const forget = async (h: KnownHost) => {
    try {
      await api.deleteKnownHost(h.id);
      notify(h.isCertAuthority ? 'Removed the certificate authority' : `Forgot the key for ${h.host}`);
    } catch (e) {
      notify(errorText(e), true);
    }
    await load();
  };

  const shown = filterKnownHosts(hosts, filter);
  return (
    <Modal
      title="Known hosts"
      width={640}
      onClose={closeDialog}
      header={
        <div class="kh-head">
          <span class="muted">{hosts.length} trusted</span>
          <span class="spacer" />
          <button
            class="btn small"
            title="Trust host certificates signed by a CA (@cert-authority)"
            onClick={() => setFormOpen(true)}
            disabled={formOpen}
          >
            <Icon name="plus" size={13} /> Certificate authority
          </button>
        </div>
      }
    >
      {formOpen && (
        <AuthorityForm
          onClose={() => setFormOpen(false)}
          onAdded={(h) => {
            setFormOpen(false);
            notify(`Trusting host certificates for ${h.host}`);
            void load();
          }}
        />
      )}
      <input
        class="wide-input"
        placeholder="Filter by host or fingerprint"
        value={filter}
        onInput={(e) => setFilter(e.currentTarget.value)}
      />
      <div class="kh-list">
        {hosts.length === 0 && (
          <p class="muted">No trusted host keys yet. You'll be asked to verify each server's key the first time you connect.</p>
        )}
        {shown.map((h) => (
          <div class="kh-row" key={h.id}>
            <div class="kh-main">
              <div class="kh-host">
                {h.isCertAuthority && (
                  <span
                    class="badge kh-ca"
                    title="Certificate authority: hosts matching these patterns are trusted when they present a certificate it signed"
                  >
                    <Icon name="shield" size={11} /> CA
                  </span>
                )}
                <span class="mono kh-name">{knownHostTitle(h)}</span>
              </div>
              <div class="mono faint kh-fp">
                {h.keyType} {h.fingerprint}
              </div>
            </div>
            <span class="faint small kh-date">{new Date(h.createdAt).toLocaleDateString()}</span>
            <button
              class="icon-btn kh-forget"
              title={h.isCertAuthority ? 'Stop trusting this authority' : 'Forget this key'}
              aria-label={h.isCertAuthority ? 'Stop trusting this authority' : 'Forget this key'}
              onClick={() => void forget(h)}
            >
              <Icon name="trash" size={14} />
            </button>
          </div>
        ))}
      </div>
      <p class="footnote">
        Keys are trusted per workspace. Forgetting one means the next connection asks you to verify it again. A certificate authority
        vouches for every matching host that presents a certificate it signed.
      </p>
    </Modal>
  );
}

function AuthorityForm({ onClose, onAdded }: { onClose: () => void; onAdded: (h: KnownHost) => void }) {
  const [hosts, setHosts] = useState('');
  const [key, setKey] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => first.current?.focus(), []);

  const submit = async () => {
    if (busy || !key.trim()) return;
    setBusy(true);
    setError(null);
    try {
      const h = await api.addCertAuthority(hosts, key);
      onAdded(h);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form
      class="kh-form"
      onKeyDown={onEscape(onClose)}
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <p class="small muted">
        Hosts that present a certificate signed by this CA are trusted without a fingerprint prompt, and a certificate that is expired or
        issued for another host is refused.
      </p>
      <label class="field">
        <span class="field-label">Hosts</span>
        <input
          ref={first}
          class="mono"
          value={hosts}
          spellcheck={false}
          placeholder="*.example.com, !legacy.example.com"
          onInput={(e) => setHosts(e.currentTarget.value)}
        />
      </label>
      <label class="field">
        <span class="field-label">CA public key</span>
        <textarea
          class="mono"
          rows={3}
          value={key}
          spellcheck={false}
          placeholder="ssh-ed25519 AAAA… (or paste an @cert-authority line from known_hosts)"
          onInput={(e) => {
            const split = splitAuthorityLine(e.currentTarget.value, hosts);
            setHosts(split.hosts);
            setKey(split.key);
          }}
        />
      </label>
      <ErrorBox text={error} />
      <div class="row-actions">
        <button type="button" class="btn" onClick={onClose}>
          Cancel
        </button>
        <button type="submit" class="btn primary" disabled={busy || !key.trim()}>
          Trust authority
        </button>
      </div>
    </form>
  );
}
