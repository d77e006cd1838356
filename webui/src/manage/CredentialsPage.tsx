import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { plural } from '../lib/text';
import { api } from '../state/api';
import { canEdit, credentials, editableTeams, mutate, notify, personalTeam, reload, teams, teamsById } from '../state/app';
import { workspace } from '../state/list';
import { credentialInput, keyFileError, keyFilePath } from '../lib/forms';
import { chooseFile, homeFolder } from '../terminal/shellops';
import type { Credential, CredType } from '../types';
import { ErrorBox, Field, Modal, onEscape } from '../ui/common';
import { Icon } from '../ui/icons';

export const CRED_LABELS: Record<CredType, string> = { PASSWORD: 'Password', KEY: 'Private key', AGENT: 'SSH agent' };
const CRED_ICONS = { PASSWORD: 'password', KEY: 'key', AGENT: 'agent' } as const;

function baseName(path: string): string {
  return path.split('/').filter(Boolean).pop() ?? '';
}

function CredentialEditor({ cred, onClose }: { cred: Credential | null; onClose: () => void }) {
  const creating = cred === null;
  const defaultTeam = (() => {
    const ws = workspace.value;
    if (ws && canEdit(ws)) return ws;
    const personal = personalTeam.value?.teamId;
    if (personal && canEdit(personal)) return personal;
    return editableTeams.value[0]?.teamId ?? personal ?? '';
  })();
  const [teamId, setTeamId] = useState(cred?.teamId ?? defaultTeam);
  const [credType, setCredType] = useState<CredType>(cred?.credType ?? 'KEY');
  const [name, setName] = useState(cred?.name ?? '');
  const [username, setUsername] = useState(cred?.username ?? '');
  const [password, setPassword] = useState('');
  const [privateKey, setPrivateKey] = useState('');
  const [passphrase, setPassphrase] = useState('');
  const [keyPath, setKeyPath] = useState<string | null>(null);
  const [revealed, setRevealed] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const nameField = useRef<HTMLInputElement>(null);
  useEffect(() => nameField.current?.focus(), []);

  const storedSecret = !creating && credType === cred.credType && cred.hasSecret;

  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      const input = credentialInput({ teamId, name, credType, username, password, privateKey, passphrase, storedSecret });
      if (creating) await api.createCredential(input);
      else await api.updateCredential(cred.id, input);
      await reload().catch(() => {});
      onClose();
      notify(creating ? 'Credential saved' : 'Credential updated');
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  // The text is read by the native side (regular files only, size-limited, inspected); `shown`
  // names the file in messages the way the user gave it.
  const loadKey = async (path: string, shown: string) => {
    try {
      const text = await api.loadPrivateKeyFile(path);
      setPrivateKey(text);
      if (!name.trim()) setName(baseName(path));
      setKeyPath(null);
      setError(null);
    } catch (e) {
      setError(keyFileError(errorText(e), shown));
    }
  };

  const chooseKeyFile = async () => {
    try {
      const home = await homeFolder();
      const answer = await chooseFile('Private key', home ? `${home.replace(/\/+$/, '')}/.ssh` : undefined);
      if (answer.kind === 'unsupported') setKeyPath(keyPath ?? '');
      else if (answer.kind === 'chosen') await loadKey(answer.value, answer.value);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const loadTypedKey = async () => {
    const typed = (keyPath ?? '').trim();
    if (!typed) return;
    const file = keyFilePath(typed, await homeFolder());
    if ('error' in file) setError(file.error);
    else await loadKey(file.path, typed);
  };

  const reveal = async () => {
    if (revealed !== null) {
      setRevealed(null);
      return;
    }
    try {
      const secret = await api.revealCredential(cred!.id);
      setRevealed(secret.password ?? secret.privateKey ?? '');
    } catch (e) {
      notify(errorText(e), true);
    }
  };

  const remove = async () => {
    if (!cred) return;
    const ok = await mutate(() => api.deleteCredential(cred.id).then(() => true));
    if (!ok) return;
    setConfirmDelete(false);
    onClose();
    notify(`Deleted ${cred.name}`);
  };

  return (
    <aside class="pane cred-pane" style={{ width: '380px' }}>
      <div class="pane-head">
        <h2>{creating ? 'New credential' : 'Edit credential'}</h2>
        <div class="pane-buttons">
          <button class="icon-btn" title="Close (Esc)" aria-label="Close (Esc)" onClick={onClose}>
            <Icon name="x" />
          </button>
        </div>
      </div>
      <form
        class="pane-body stack"
        onKeyDown={onEscape(onClose)}
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <div class="segmented" role="radiogroup" aria-label="Credential type">
          {(Object.keys(CRED_LABELS) as CredType[]).map((t) => (
            <button
              type="button"
              key={t}
              role="radio"
              aria-checked={credType === t}
              class={credType === t ? 'on' : ''}
              onClick={() => setCredType(t)}
            >
              <Icon name={CRED_ICONS[t]} size={14} /> {CRED_LABELS[t]}
            </button>
          ))}
        </div>
        {creating && editableTeams.value.length > 1 && (
          <Field label="Workspace" hint="Everyone in a team can use its credentials.">
            <select value={teamId} onChange={(e) => setTeamId(e.currentTarget.value)}>
              {editableTeams.value.map((t) => (
                <option key={t.teamId} value={t.teamId}>
                  {t.name}
                </option>
              ))}
            </select>
          </Field>
        )}
        <Field label="Name">
          <input ref={nameField} value={name} placeholder="e.g. prod-deploy key" onInput={(e) => setName(e.currentTarget.value)} />
        </Field>
        <Field label="Default username" hint="Used when a connection doesn't set its own.">
          <input value={username} placeholder="optional" onInput={(e) => setUsername(e.currentTarget.value)} />
        </Field>
        {credType === 'PASSWORD' && (
          <Field label="Password" hint={storedSecret ? 'Leave blank to keep the current password.' : undefined}>
            <input
              type="password"
              value={password}
              placeholder={storedSecret ? '••••••••' : ''}
              autoComplete="new-password"
              onInput={(e) => setPassword(e.currentTarget.value)}
            />
          </Field>
        )}
        {credType === 'KEY' && (
          <>
            <Field label="Private key" hint={storedSecret ? 'Leave blank to keep the current key.' : 'OpenSSH or PEM format.'}>
              <textarea
                rows={6}
                class="mono"
                value={privateKey}
                spellcheck={false}
                placeholder={storedSecret ? 'Stored securely' : '-----BEGIN OPENSSH PRIVATE KEY-----'}
                onInput={(e) => setPrivateKey(e.currentTarget.value)}
              />
            </Field>
            <div class="key-file">
              <button type="button" class="btn small" onClick={() => void chooseKeyFile()}>
                <Icon name="folder" size={13} /> Load from file…
              </button>
              {keyPath === null && (
                <button type="button" class="link small" onClick={() => setKeyPath('')}>
                  Type a path
                </button>
              )}
            </div>
            {keyPath !== null && (
              <div class="field-pair">
                <input
                  autoFocus
                  class="mono key-path"
                  aria-label="Key file path"
                  placeholder="~/.ssh/id_ed25519"
                  value={keyPath}
                  onInput={(e) => setKeyPath(e.currentTarget.value)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') {
                      e.preventDefault();
                      void loadTypedKey();
                    } else if (e.key === 'Escape') {
                      e.preventDefault();
                      e.stopPropagation();
                      setKeyPath(null);
                    }
                  }}
                />
                <button type="button" class="btn small" onClick={() => void loadTypedKey()}>
                  Load
                </button>
              </div>
            )}
            <Field
              label="Passphrase"
              hint={
                !creating && cred.credType === 'KEY' && cred.hasPassphrase
                  ? 'Leave blank to keep the current passphrase.'
                  : 'Only if the key is encrypted.'
              }
            >
              <input type="password" value={passphrase} autoComplete="new-password" onInput={(e) => setPassphrase(e.currentTarget.value)} />
            </Field>
            {cred?.fingerprint && <p class="mono small muted">{cred.fingerprint}</p>}
          </>
        )}
        {credType === 'AGENT' && (
          <p class="muted">
            Authenticates with keys loaded in your running SSH agent (ssh-agent, Pageant, 1Password, …). Nothing secret is stored.
          </p>
        )}
        {storedSecret && (
          <div>
            <button type="button" class="btn small" onClick={() => void reveal()}>
              {revealed !== null ? 'Hide secret' : 'Reveal stored secret'}
            </button>
            {revealed !== null && <pre class="secret-block">{revealed}</pre>}
          </div>
        )}
        <ErrorBox text={error} />
        <div class="row-actions">
          {!creating && (
            <button type="button" class="btn danger-ghost" onClick={() => setConfirmDelete(true)}>
              <Icon name="trash" size={14} /> Delete
            </button>
          )}
          <span class="spacer" />
          <button type="button" class="btn" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" class="btn primary" disabled={busy}>
            {creating ? 'Create' : 'Save'}
          </button>
        </div>
      </form>
      {confirmDelete && cred && (
        <Modal title="Delete credential?" onClose={() => setConfirmDelete(false)} width={420}>
          <p>
            {cred.name} will be permanently removed from the vault.
            {cred.usageCount > 0 &&
              ` ${cred.usageCount} ${cred.usageCount === 1 ? 'connection' : 'connections'} will no longer have a credential.`}
          </p>
          <div class="row-actions">
            <button class="btn" onClick={() => setConfirmDelete(false)}>
              Cancel
            </button>
            <button class="btn danger" onClick={() => void remove()}>
              Delete
            </button>
          </div>
        </Modal>
      )}
    </aside>
  );
}

export function CredentialsPage() {
  const [editing, setEditing] = useState<{ cred: Credential | null; seq: number } | null>(null);
  const list = credentials.value;
  const several = teams.value.length > 1;
  const open = (cred: Credential | null) => setEditing({ cred, seq: Date.now() });

  return (
    <div class="page-with-pane">
      <section class="cred-page">
        <div class="list-head">
          <div class="list-title">
            <h1>Credentials</h1>
            <div class="list-sub muted">
              Reusable passwords and keys, encrypted with their workspace's key. Teammates share a team's credentials.
            </div>
          </div>
          <button class="btn primary" onClick={() => open(null)}>
            <Icon name="plus" size={15} /> New credential
          </button>
        </div>
        {list.length === 0 ? (
          <div class="empty">
            <h2>No credentials yet</h2>
            <p>Save a password or private key once and reuse it across many connections. Changing it updates them all.</p>
            <button class="btn primary" onClick={() => open(null)}>
              <Icon name="plus" size={15} /> New credential
            </button>
          </div>
        ) : (
          <div class="cred-list">
            {list.map((c) => {
              const team = teamsById.value.get(c.teamId);
              return (
                <button
                  key={c.id}
                  class={`cred-row${editing?.cred?.id === c.id ? ' selected' : ''}`}
                  onClick={() => {
                    if (canEdit(c.teamId)) open(c);
                    else notify(`You can't change credentials in ${team?.name ?? 'this workspace'}`);
                  }}
                >
                  <Icon name={CRED_ICONS[c.credType]} size={16} />
                  <div class="row-text">
                    <span class="row-name">{c.name}</span>
                    <span class="row-addr">
                      {CRED_LABELS[c.credType]}
                      {c.username && ` · ${c.username}`}
                      {c.fingerprint && ` · ${c.fingerprint}`}
                    </span>
                  </div>
                  {several && team && <span class="badge">{team.name}</span>}
                  <span class="muted small">{c.usageCount === 0 ? 'Unused' : plural(c.usageCount, 'connection')}</span>
                </button>
              );
            })}
          </div>
        )}
      </section>
      {editing && (
        <CredentialEditor
          key={`${editing.cred?.id ?? 'new'}:${editing.seq}`}
          cred={editing.cred ? (credentials.value.find((c) => c.id === editing.cred!.id) ?? editing.cred) : null}
          onClose={() => setEditing(null)}
        />
      )}
    </div>
  );
}
