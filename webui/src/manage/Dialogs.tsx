// Profile & security, Settings with the themes, and the activity log.
import { Fragment } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { activityText } from '../lib/activity';
import { plural } from '../lib/text';
import { themes, type Theme } from '../lib/themes';
import { api } from '../state/api';
import { closeDialog, notify } from '../state/app';
import { applyTheme, currentTheme } from '../state/theme';
import type { ActivityEntry, IdentityInfo, Settings } from '../types';
import { ActivityLine } from '../ui/ActivityLine';
import { CopyButton, ErrorBox, Modal, onEscape } from '../ui/common';
import { Icon } from '../ui/icons';

// ---- profile and security ------------------------------------------------------------------

type PwMode = 'set' | 'change' | 'remove';

function MasterPasswordForm({ mode, onDone, onCancel }: { mode: PwMode; onDone: (p: IdentityInfo) => void; onCancel: () => void }) {
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [confirm, setConfirm] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const needsCurrent = mode !== 'set';
  const needsNew = mode !== 'remove';
  const mismatch = needsNew && confirm !== '' && confirm !== next;
  const canSend = !busy && (!needsCurrent || current !== '') && (!needsNew || (next.length >= 8 && next === confirm));

  const submit = async () => {
    if (!canSend) return;
    setBusy(true);
    setError(null);
    try {
      if (mode === 'remove') {
        const p = await api.removeMasterPassword(current);
        notify(
          p.storage === 'keychain'
            ? 'Master password off; your keys are back in the OS keychain'
            : 'Master password off; your keys are now unprotected',
        );
        onDone(p);
      } else {
        const p = await api.setMasterPassword(next, mode === 'change' ? current : null);
        notify(mode === 'change' ? 'Master password changed' : 'Master password set');
        onDone(p);
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form
      class="stack pw-form"
      onKeyDown={onEscape(onCancel)}
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      {needsCurrent && (
        <input
          type="password"
          autoFocus
          aria-label="Current master password"
          placeholder="Current master password"
          value={current}
          onInput={(e) => setCurrent(e.currentTarget.value)}
        />
      )}
      {needsNew && (
        <>
          <input
            type="password"
            autoFocus={!needsCurrent}
            aria-label="New master password"
            placeholder="New master password (8+ characters)"
            value={next}
            onInput={(e) => setNext(e.currentTarget.value)}
          />
          <input
            type="password"
            aria-label="Confirm new master password"
            placeholder="Confirm"
            value={confirm}
            onInput={(e) => setConfirm(e.currentTarget.value)}
          />
        </>
      )}
      {mismatch && <p class="danger-text">The passwords don't match.</p>}
      {mode === 'set' && <p class="field-hint">You'll need it every time Brindlecrest starts. It can't be recovered if you forget it.</p>}
      <ErrorBox text={error} />
      <div class="row-actions">
        <button type="button" class="btn" onClick={onCancel}>
          Cancel
        </button>
        <button type="submit" class={`btn ${mode === 'remove' ? 'danger' : 'primary'}`} disabled={!canSend}>
          {busy ? 'Working…' : mode === 'remove' ? 'Turn off' : mode === 'set' ? 'Set password' : 'Change password'}
        </button>
      </div>
    </form>
  );
}

const STORAGE_TEXT = {
  keychain: ['OS keychain', 'Your private keys are in the system keychain and unlock when you sign in to this computer.'],
  password: ['Master password', 'Your private keys are encrypted with your master password (Argon2id). The app asks for it at startup.'],
  file: [
    'Unprotected key file',
    "There's no system keychain, so your private keys are stored unencrypted in the app's data folder. Set a master password to protect them.",
  ],
} as const;

export function ProfileDialog() {
  const [profile, setProfile] = useState<IdentityInfo | null>(null);
  const [name, setName] = useState('');
  const [pwMode, setPwMode] = useState<PwMode | null>(null);

  useEffect(() => {
    api.getProfile().then(
      (p) => {
        setProfile(p);
        setName(p.displayName);
      },
      (e) => notify(errorText(e), true),
    );
  }, []);

  const saveName = async () => {
    if (!profile || name.trim() === profile.displayName.trim()) return;
    try {
      const p = await api.updateProfile(name);
      setProfile(p);
      setName(p.displayName);
      notify('Display name saved');
    } catch (e) {
      notify(errorText(e), true);
      setName(profile.displayName);
    }
  };

  const ids: [string, keyof IdentityInfo, string?][] = [
    ['Fingerprint', 'fingerprint'],
    ['Signing key', 'signingKey', 'Ed25519 public key (hex)'],
    ['Encryption key', 'encryptionKey', 'X25519 public key (hex)'],
    ['User ID', 'userId'],
    ['This device', 'deviceId'],
  ];

  return (
    <Modal title="Profile & security" onClose={closeDialog} width={600}>
      {profile && (
        <div class="stack">
          <section>
            <h3>Display name</h3>
            <input
              maxLength={64}
              value={name}
              aria-label="Display name"
              onInput={(e) => setName(e.currentTarget.value)}
              onBlur={() => void saveName()}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  void saveName();
                }
              }}
            />
            <p class="field-hint">Shown to teammates and on the changes you make.</p>
          </section>
          <section>
            <h3>Identity</h3>
            <dl class="facts ids">
              {ids.map(([label, key, tip]) => (
                <Fragment key={key}>
                  <dt title={tip}>{label}</dt>
                  <dd class="mono id-value">
                    <span title={tip}>{profile[key]}</span>
                    <CopyButton label={`Copy ${label.toLowerCase()}`} text={() => String(profile[key])} />
                  </dd>
                </Fragment>
              ))}
            </dl>
            <p class="field-hint">
              Every change you make is signed with this key. Teammates can compare the fingerprint with you to make sure they have your real
              key.
            </p>
          </section>
          <section>
            <h3>Key protection</h3>
            <p class={profile.storage === 'file' ? 'warn-text' : ''}>
              <strong>{STORAGE_TEXT[profile.storage][0]}</strong>
              <br />
              {STORAGE_TEXT[profile.storage][1]}
            </p>
            {pwMode ? (
              <MasterPasswordForm
                mode={pwMode}
                onCancel={() => setPwMode(null)}
                onDone={(p) => {
                  setProfile(p);
                  setPwMode(null);
                }}
              />
            ) : profile.storage === 'password' ? (
              <div class="row-actions start">
                <button class="btn" onClick={() => setPwMode('change')}>
                  Change master password
                </button>
                <button class="btn" onClick={() => setPwMode('remove')}>
                  Turn off master password
                </button>
              </div>
            ) : (
              <div class="row-actions start">
                <button class={`btn${profile.storage === 'file' ? ' primary' : ''}`} onClick={() => setPwMode('set')}>
                  Set a master password
                </button>
              </div>
            )}
          </section>
          <section>
            <h3>Diagnostics</h3>
            <button class="btn" onClick={() => api.openLogsFolder().catch((e) => notify(errorText(e), true))}>
              <Icon name="folder" size={14} /> Open logs folder
            </button>
            <p class="field-hint">Errors, connections, sync and team events. Passwords, keys and invite links are never written there.</p>
          </section>
        </div>
      )}
    </Modal>
  );
}

// ---- settings ----------------------------------------------------------------------------------

function ThemePreview({ theme }: { theme: Theme }) {
  const u = theme.ui;
  const a = theme.ansi;
  const ansiOrder = [
    'black',
    'red',
    'green',
    'yellow',
    'blue',
    'magenta',
    'cyan',
    'white',
    'brightBlack',
    'brightRed',
    'brightGreen',
    'brightYellow',
    'brightBlue',
    'brightMagenta',
    'brightCyan',
    'brightWhite',
  ] as const;
  return (
    <div class="theme-preview" style={{ background: u.canvas, color: u.fg, borderColor: u.line }} aria-hidden="true">
      <div class="tp-side" style={{ background: u.surface, borderColor: u.line }}>
        <div style={{ color: u.muted }}>Workspace</div>
        <div class="tp-item" style={{ background: u.hover, color: u.fg }}>
          All connections
        </div>
        <div class="tp-item" style={{ color: u.muted }}>
          Favorites
        </div>
        <div class="tp-item" style={{ color: u.muted }}>
          Recent
        </div>
      </div>
      <div class="tp-main">
        <div class="tp-row" style={{ background: u.raised, borderColor: u.line }}>
          <span style={{ color: u.accent }}>●</span> web-prod <span style={{ color: u.muted }}>deploy@web1</span>
        </div>
        <div class="tp-row" style={{ borderColor: u.line }}>
          <span style={{ color: u.success }}>●</span> db-primary <span style={{ color: u.muted }}>root@db1</span>
        </div>
        <div class="tp-term" style={{ background: u.surface, color: a.foreground, borderColor: u.line }}>
          <div>
            <span style={{ color: a.green }}>deploy@web1</span>:<span style={{ color: a.blue }}>~/app</span>$ git status
          </div>
          <div>
            <span style={{ color: a.yellow }}>modified:</span> config.yml <span style={{ color: a.red }}>2 errors</span>{' '}
            <span style={{ color: a.magenta }}>v1.1</span> <span style={{ color: a.cyan }}>ok</span>
          </div>
          <div class="tp-strip">
            {ansiOrder.map((k) => (
              <span key={k} style={{ background: a[k] }} />
            ))}
          </div>
        </div>
      </div>
    </div>
  );
}

export function SettingsDialog() {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [busy, setBusy] = useState(false);
  const [preview, setPreview] = useState<Theme | null>(null);

  useEffect(() => {
    api.getSettings().then(setSettings, (e) => notify(errorText(e), true));
  }, []);

  const save = async (next: Settings, revert?: () => void) => {
    setBusy(true);
    try {
      setSettings(await api.saveSettings(next));
    } catch (e) {
      revert?.();
      notify(errorText(e), true);
    } finally {
      setBusy(false);
    }
  };

  const pickTheme = (t: Theme) => {
    const previous = currentTheme.value.id;
    applyTheme(t.id);
    const base = settings ?? { osDetection: true, theme: previous };
    void save({ osDetection: base.osDetection, theme: t.id }, () => applyTheme(previous));
  };

  const current = currentTheme.value;
  return (
    <Modal title="Settings" onClose={closeDialog} width={640}>
      <section class="stack">
        <h3>Appearance</h3>
        <ThemePreview theme={preview ?? current} />
        <div class="theme-grid" onMouseLeave={() => setPreview(null)}>
          {themes.map((t) => (
            <button
              key={t.id}
              class={`theme-btn${t.id === current.id ? ' on' : ''}`}
              disabled={busy}
              aria-pressed={t.id === current.id}
              onMouseEnter={() => setPreview(t)}
              onFocus={() => setPreview(t)}
              onBlur={() => setPreview(null)}
              onClick={() => pickTheme(t)}
            >
              <span class="theme-swatch" style={{ background: t.ui.canvas, borderColor: t.ui.line }}>
                {[t.ui.accent, t.ansi.green, t.ansi.yellow, t.ansi.red, t.ansi.blue].map((c, i) => (
                  <span key={i} style={{ background: c }} />
                ))}
              </span>
              <span>{t.name}</span>
              {t.id === current.id && <Icon name="check" size={13} />}
            </button>
          ))}
        </div>
        <p class="field-hint">Colors the app and its terminals. Point at a theme to preview it; click to use it.</p>
      </section>
      <section class="stack">
        <h3>Connections</h3>
        <label class="check">
          <input
            type="checkbox"
            disabled={busy || !settings}
            checked={settings?.osDetection ?? true}
            onChange={(e) => settings && void save({ osDetection: e.currentTarget.checked, theme: settings.theme })}
          />
          Detect each server's operating system
        </label>
        <p class="field-hint">
          After connecting, runs <code>uname -s; cat /etc/os-release</code> on the server, at most once a day, to show its OS icon. Like any
          command, it may appear in the server's audit logs. When off, icons already detected stay, and you can still pick an OS for a
          connection in its details.
        </p>
      </section>
      <p class="footnote">Settings apply to this device only.</p>
    </Modal>
  );
}

// ---- activity log ------------------------------------------------------------------------------

export function ActivityLogDialog() {
  const [entries, setEntries] = useState<ActivityEntry[]>([]);
  const [deviceId, setDeviceId] = useState<string | null>(null);
  const [filter, setFilter] = useState('');

  useEffect(() => {
    api.listActivity(null, 500).then(setEntries, (e) => notify(errorText(e), true));
    api.getProfile().then(
      (p) => setDeviceId(p.deviceId),
      () => {},
    );
  }, []);

  const unverified = entries.filter((e) => !e.verified).length;
  const q = filter.trim().toLowerCase();
  const shown = useMemo(
    () =>
      q
        ? entries.filter((e) => {
            const t = activityText(e);
            return `${t.verb} ${t.kind} ${e.label} ${e.authorName ?? ''}`.toLowerCase().includes(q);
          })
        : entries,
    [entries, q],
  );

  return (
    <Modal
      title="Activity log"
      width={680}
      onClose={closeDialog}
      header={
        unverified ? (
          <span class="danger-text">{unverified} not verified</span>
        ) : (
          <span class="muted">{plural(entries.length, 'signed change')}</span>
        )
      }
    >
      <input
        class="wide-input"
        placeholder="Filter by name, kind or author"
        value={filter}
        onInput={(e) => setFilter(e.currentTarget.value)}
      />
      <div class="activity-list">
        {entries.length === 0 && <p class="muted">No changes yet.</p>}
        {shown.map((e) => (
          <ActivityLine key={e.opId} entry={e} showLabel deviceId={deviceId} />
        ))}
      </div>
      <p class="footnote">
        Every change to connections, tags, credentials and known hosts is recorded here and signed with its author's key. This log is what
        sync will exchange between your devices and teammates, and a change whose signature doesn't verify is rejected.
      </p>
    </Modal>
  );
}
