// The agreement gate and the vault gate shown before the main window.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { eulaVersion } from '../lib/text';
import { api } from '../state/api';
import type { KeyStatus } from '../types';
import { ErrorBox } from '../ui/common';

function Card({ title, children, wide = false }: { title: string; children: ComponentChildren; wide?: boolean }) {
  return (
    <div class="gate">
      <div class={`gate-card${wide ? ' wide' : ''}`}>
        <img class="gate-logo" src="/logo.svg" alt="" width={40} height={40} />
        <h1>{title}</h1>
        {children}
      </div>
    </div>
  );
}

type EulaState =
  { kind: 'loading' } | { kind: 'error'; message: string } | { kind: 'show'; text: string; version: string } | { kind: 'accepted' };

export function AgreementGate({ children }: { children: ComponentChildren }) {
  const [state, setState] = useState<EulaState>({ kind: 'loading' });
  const [ticked, setTicked] = useState(false);
  const [declined, setDeclined] = useState(false);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    Promise.all([import('../EULA').then((m) => m.default), api.getEulaAcceptance()]).then(
      ([text, accepted]) => {
        const version = eulaVersion(text);
        setState(accepted === version ? { kind: 'accepted' } : { kind: 'show', text, version });
      },
      (e) => setState({ kind: 'error', message: errorText(e) }),
    );
  }, []);

  if (state.kind === 'loading') return null;
  if (state.kind === 'accepted') return <>{children}</>;
  if (state.kind === 'error') {
    return (
      <Card title="Couldn't load the license agreement">
        <ErrorBox text={state.message} />
      </Card>
    );
  }

  const accept = async () => {
    setBusy(true);
    try {
      await api.acceptEula(state.version);
      setState({ kind: 'accepted' });
    } catch (e) {
      setState({ kind: 'error', message: errorText(e) });
    }
  };

  return (
    <Card title="Brindlecrest license agreement" wide>
      <p class="muted">Please read the agreement below before you start using Brindlecrest.</p>
      <pre class="eula-text" tabIndex={0}>
        {state.text}
      </pre>
      {declined ? (
        <>
          <p class="warn-text">Brindlecrest can only be used under this agreement. You can close the app now, or go back and accept it.</p>
          <div class="gate-actions">
            <button class="btn" onClick={() => setDeclined(false)}>
              Back
            </button>
          </div>
        </>
      ) : (
        <>
          <label class="check">
            <input type="checkbox" checked={ticked} onChange={(e) => setTicked(e.currentTarget.checked)} />I have read and accept the End
            User License Agreement
          </label>
          <div class="gate-actions">
            <button class="btn" onClick={() => setDeclined(true)}>
              Decline
            </button>
            <button class="btn primary" disabled={!ticked || busy} onClick={accept}>
              Continue
            </button>
          </div>
        </>
      )}
    </Card>
  );
}

export function VaultGate({ children }: { children: ComponentChildren }) {
  const [status, setStatus] = useState<KeyStatus | null>(null);
  const [bypassed, setBypassed] = useState(false);

  useEffect(() => {
    api.keyStatus().then(setStatus, (e) => setStatus({ state: 'error', message: errorText(e) }));
  }, []);

  if (!status) return null;
  if (status.state === 'unlocked' || bypassed) return <>{children}</>;
  if (status.state === 'locked') return <UnlockCard onStatus={setStatus} />;
  if (status.state === 'needsSetup') return <SetupCard onStatus={setStatus} />;
  return (
    <Card title="Your identity keys can't be loaded">
      <ErrorBox text={status.message ?? ''} />
      <p>
        Your connections and tags are safe. Saved passwords and keys stay encrypted until the identity key is back, for example by restoring
        the entry of this app in the OS keychain. Changes you make meanwhile are signed once it is.
      </p>
      <div class="gate-actions">
        <button class="btn primary" onClick={() => setBypassed(true)}>
          Continue without saved secrets
        </button>
      </div>
    </Card>
  );
}

function UnlockCard({ onStatus }: { onStatus: (s: KeyStatus) => void }) {
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);

  const submit = async (e: Event) => {
    e.preventDefault();
    if (!password || busy) return;
    setBusy(true);
    setError(null);
    try {
      onStatus(await api.unlock(password));
    } catch (err) {
      setError(errorText(err));
      setPassword('');
      field.current?.focus();
    } finally {
      setBusy(false);
    }
  };

  return (
    <Card title="Brindlecrest is locked">
      <p>Enter your master password to unlock your identity and saved secrets.</p>
      <form onSubmit={submit} class="stack">
        <label class="field">
          <span class="field-label">Master password</span>
          <input
            ref={field}
            type="password"
            placeholder="Master password"
            aria-label="Master password"
            value={password}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
        </label>
        <ErrorBox text={error} />
        <button class="btn primary" type="submit" disabled={!password || busy}>
          {busy ? 'Unlocking…' : 'Unlock'}
        </button>
      </form>
      <p class="footnote">There's no way to recover a forgotten master password: your keys never leave this device unencrypted.</p>
    </Card>
  );
}

function SetupCard({ onStatus }: { onStatus: (s: KeyStatus) => void }) {
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);

  const mismatch = confirm !== '' && confirm !== password;
  const canSet = password.length >= 8 && password === confirm && !busy;

  const run = async (pw: string | null) => {
    setBusy(true);
    setError(null);
    try {
      onStatus(await api.setupIdentity(pw));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Card title="Protect your identity">
      <p>
        Brindlecrest creates a signing and encryption key for you on first launch. There's no system keychain on this machine to keep them
        in, so choose a master password to encrypt them. You'll enter it each time the app starts.
      </p>
      <form
        class="stack"
        onSubmit={(e) => {
          e.preventDefault();
          if (canSet) void run(password);
        }}
      >
        <label class="field">
          <span class="field-label">Master password</span>
          <input
            ref={field}
            type="password"
            placeholder="Master password (8+ characters)"
            value={password}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
        </label>
        <label class="field">
          <span class="field-label">Confirm master password</span>
          <input type="password" placeholder="Confirm" value={confirm} onInput={(e) => setConfirm(e.currentTarget.value)} />
        </label>
        {mismatch && <p class="danger-text">The passwords don't match.</p>}
        <ErrorBox text={error} />
        <button class="btn primary" type="submit" disabled={!canSet}>
          Set master password
        </button>
      </form>
      <hr />
      <button class="btn" disabled={busy} onClick={() => void run(null)}>
        Continue without a master password
      </button>
      <p class="footnote">
        The keys are then stored unencrypted in the app's data folder, readable by anything running as your user. You can add a master
        password later in Profile &amp; security.
      </p>
    </Card>
  );
}
