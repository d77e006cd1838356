// "New team" and "Join a team".
import './network.css';
import { useState } from 'preact/hooks';
import { revealHidden } from '../lib/text';
import { api } from '../state/api';
import { closeDialog, notify, openDialog, reload } from '../state/app';
import { chooseScope } from '../state/list';
import { Modal } from '../ui/common';
import { failureText, inviteSummaryText, joiningText, readInviteLink } from './logic';

export function NewTeamDialog() {
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [running, setRunning] = useState(false);
  const create = async () => {
    if (running || name.trim() === '') return;
    setRunning(true);
    try {
      const team = await api.createTeam(name, description);
      await reload();
      chooseScope({ kind: 'workspace', teamId: team.teamId });
      openDialog({ kind: 'team', teamId: team.teamId });
      notify(`Created ${revealHidden(team.name)}. Invite people to share it.`);
    } catch (e) {
      notify(failureText(e), true);
      setRunning(false);
    }
  };
  return (
    <Modal title="New team" onClose={closeDialog} width={480}>
      <form
        class="stack"
        onSubmit={(e) => {
          e.preventDefault();
          void create();
        }}
      >
        <p class="muted">
          A team shares connections, credentials, tags and known hosts with the people you invite. Its data syncs directly between members'
          devices, end-to-end encrypted.
        </p>
        <label class="field">
          <span class="field-label">Team name</span>
          <input autoFocus maxLength={64} value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </label>
        <label class="field">
          <span class="field-label">Description (optional)</span>
          <input value={description} onInput={(e) => setDescription(e.currentTarget.value)} />
        </label>
        <div class="row-actions">
          <button type="submit" class="btn primary" disabled={running || name.trim() === ''}>
            {running ? 'Creating…' : 'Create team'}
          </button>
        </div>
      </form>
    </Modal>
  );
}

export function JoinTeamDialog() {
  const [text, setText] = useState('');
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const summary = readInviteLink(text);
  const line = summary ? inviteSummaryText(summary) : null;
  const join = async () => {
    if (running || text.trim() === '') return;
    setRunning(true);
    setError(null);
    try {
      const team = await api.joinTeam(text);
      notify(`You joined ${revealHidden(team.name)}`);
      closeDialog();
      await reload();
      chooseScope({ kind: 'workspace', teamId: team.teamId });
    } catch (e) {
      setError(failureText(e));
      setRunning(false);
    }
  };
  return (
    <Modal title="Join a team" onClose={closeDialog} width={520}>
      <form
        class="stack"
        onSubmit={(e) => {
          e.preventDefault();
          void join();
        }}
      >
        <p class="muted">Paste the invite link a team admin sent you. Peer networking must be on, and their device reachable.</p>
        <textarea
          class="mono join-link"
          rows={3}
          autoFocus
          aria-label="Invite link"
          placeholder="brindlecrest://invite?…"
          value={text}
          spellcheck={false}
          onInput={(e) => setText(e.currentTarget.value)}
        />
        {line && <p class={line.expired ? 'danger-text join-summary' : 'join-summary'}>{line.text}</p>}
        {running && (
          <p class="muted" role="status">
            {joiningText(summary)}
          </p>
        )}
        {error && (
          <p class="danger-text join-error" role="alert">
            {error}
          </p>
        )}
        <div class="row-actions">
          <button type="submit" class="btn primary" disabled={running || text.trim() === ''}>
            {running ? 'Joining…' : 'Join'}
          </button>
        </div>
      </form>
    </Modal>
  );
}
