// The team dialog: a team's details, members and roles, invites, key rotation, leaving, and the
// credentials exposed by members who left. It reads its data when it opens and on every
// "data-changed" event; the created invite link lives only while the dialog is open.
import './network.css';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { relativeTime, revealHidden } from '../lib/text';
import { api } from '../state/api';
import { activeTab, closeDialog, notify, page, reload, teamsById } from '../state/app';
import type { CreatedInvite, ExposureReport, Invite, Role, TeamMember, TeamSummary } from '../types';
import { copyText, Modal } from '../ui/common';
import { Icon } from '../ui/icons';
import {
  DEFAULT_INVITE_HOURS,
  detailsChanged,
  exposureText,
  INVITE_VALIDITY,
  inviteState,
  localDateTime,
  ROLE_TEXT,
  roleBadge,
  ROLES,
  showExposure,
  failureText,
} from './logic';

interface TeamData {
  members: TeamMember[];
  exposure: ExposureReport;
  invites: Invite[];
}

type Confirm = { kind: 'removeMember'; member: TeamMember } | { kind: 'leave' } | { kind: 'removeFromDevice' } | { kind: 'rotate' };

export function TeamDialog({ teamId }: { teamId: string }) {
  const team = teamsById.value.get(teamId);
  // The team went away (removed from this device elsewhere): nothing left to show.
  useEffect(() => {
    if (!team) closeDialog();
  }, [team]);
  return team ? <TeamDialogBody team={team} /> : null;
}

function TeamDialogBody({ team }: { team: TeamSummary }) {
  const teamId = team.teamId;
  const isAdmin = team.role === 'ADMIN';
  const [data, setData] = useState<TeamData | null>(null);
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const [busy, setBusy] = useState(false);
  const open = useRef(true);
  const readSeq = useRef(0);

  const read = useCallback(async () => {
    const seq = ++readSeq.current;
    try {
      const [members, exposure, invites] = await Promise.all([
        api.listTeamMembers(teamId),
        api.teamExposure(teamId),
        isAdmin ? api.listInvites(teamId) : Promise.resolve([] as Invite[]),
      ]);
      if (open.current && seq === readSeq.current) setData({ members, exposure, invites });
    } catch (e) {
      if (open.current) notify(failureText(e), true);
    }
  }, [teamId, isAdmin]);

  useEffect(() => {
    open.current = true;
    void read();
    const off = api.onDataChanged(() => void read());
    return () => {
      open.current = false;
      void off.then((f) => f());
    };
  }, [read]);

  /** An action: run it, reload every list, read the dialog again, then say it worked. */
  const act = async (run: () => Promise<unknown>, success: string, after?: () => void): Promise<boolean> => {
    setBusy(true);
    try {
      await run();
      await reload();
      if (after) after();
      else await read();
      notify(success);
      return true;
    } catch (e) {
      notify(failureText(e), true);
      return false;
    } finally {
      if (open.current) setBusy(false);
    }
  };

  const name = revealHidden(team.name);
  const member = team.role !== null;
  return (
    <Modal
      title={
        <span class="team-title">
          {name} <span class={`badge role-${team.role ?? 'none'}`}>{roleBadge(team.role)}</span>
        </span>
      }
      onClose={closeDialog}
      width={640}
      locked={confirm !== null}
      class="team-dialog"
    >
      {!member && (
        <section class="team-gone">
          <p>
            <strong>You're no longer a member of this team.</strong>
          </p>
          <p class="muted">Its connections stay on this device, read-only, and no longer sync. Remove them when you don't need them.</p>
          <div class="row-actions start">
            <button class="btn danger-ghost" onClick={() => setConfirm({ kind: 'removeFromDevice' })}>
              <Icon name="trash" size={13} /> Remove from this device
            </button>
          </div>
        </section>
      )}
      {data && showExposure(data.exposure) && <Exposure teamId={teamId} report={data.exposure} act={act} />}
      {isAdmin ? (
        <About team={team} act={act} />
      ) : (
        team.description.trim() !== '' && <p class="team-description">{revealHidden(team.description)}</p>
      )}
      {!data ? (
        <p class="muted">Loading…</p>
      ) : (
        <>
          <Members
            team={team}
            members={data.members}
            act={act}
            busy={busy}
            onRemove={(m) => setConfirm({ kind: 'removeMember', member: m })}
          />
          {isAdmin && <Invites teamId={teamId} invites={data.invites} reread={read} />}
        </>
      )}
      {member && (
        <section class="team-security">
          <h3>Security</h3>
          <div class="row-actions start">
            {isAdmin && (
              <button class="btn" title="Seal new changes with a fresh workspace key" onClick={() => setConfirm({ kind: 'rotate' })}>
                <Icon name="key" size={13} /> Rotate workspace key
              </button>
            )}
            <button class="btn danger-ghost" onClick={() => setConfirm({ kind: 'leave' })}>
              <Icon name="external" size={13} /> Leave team
            </button>
          </div>
          <p class="field-hint">
            Removing a member rotates the key automatically. Each change in this team is signed by its author and checked against their role
            on every device.
          </p>
        </section>
      )}
      {confirm && <ConfirmBox confirm={confirm} team={team} busy={busy} act={act} close={() => setConfirm(null)} />}
    </Modal>
  );
}

type Act = (run: () => Promise<unknown>, success: string, after?: () => void) => Promise<boolean>;

// ---- exposed credentials ------------------------------------------------------------------------

function Exposure({ teamId, report, act }: { teamId: string; report: ExposureReport; act: Act }) {
  return (
    <section class="team-exposure">
      <h3 class="warn-text">
        <Icon name="alert" size={13} /> Rotate exposed credentials
      </h3>
      <p>{exposureText(report)}</p>
      <ul class="team-exposed-list">
        {report.credentials.map((c) => (
          <li key={c.id}>
            <Icon name={c.credType === 'KEY' ? 'key' : c.credType === 'AGENT' ? 'agent' : 'password'} size={13} />
            <span class={c.rotated ? 'struck' : ''}>{revealHidden(c.name)}</span>
            {c.rotated ? (
              <span class="success-text">
                <Icon name="check" size={12} /> Changed
              </span>
            ) : (
              <span class="muted">Not changed yet</span>
            )}
          </li>
        ))}
      </ul>
      <div class="row-actions start">
        <button
          class="btn"
          onClick={() => {
            page.value = 'credentials';
            activeTab.value = null;
            closeDialog();
          }}
        >
          <Icon name="key" size={13} /> Open credentials
        </button>
        <button
          class="btn"
          title="Hide this list on this device until someone else leaves"
          onClick={() => void act(() => api.dismissExposure(teamId), 'Marked as handled')}
        >
          Mark as handled
        </button>
      </div>
    </section>
  );
}

// ---- about --------------------------------------------------------------------------------------

function About({ team, act }: { team: TeamSummary; act: Act }) {
  const [name, setName] = useState(team.name);
  const [description, setDescription] = useState(team.description);
  const changed = detailsChanged(name, description, team);
  return (
    <section class="team-about">
      <h3>About</h3>
      <label class="field">
        <span class="field-label">Name</span>
        <input maxLength={64} value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      <label class="field">
        <span class="field-label">Description (optional)</span>
        <input value={description} onInput={(e) => setDescription(e.currentTarget.value)} />
      </label>
      {changed && (
        <div class="row-actions">
          <button
            class="btn"
            onClick={() => {
              setName(team.name);
              setDescription(team.description);
            }}
          >
            Cancel
          </button>
          <button
            class="btn primary"
            disabled={name.trim() === ''}
            onClick={() => void act(() => api.updateTeam(team.teamId, name, description), 'Team details saved')}
          >
            Save
          </button>
        </div>
      )}
    </section>
  );
}

// ---- members ------------------------------------------------------------------------------------

function Members({
  team,
  members,
  act,
  busy,
  onRemove,
}: {
  team: TeamSummary;
  members: TeamMember[];
  act: Act;
  busy: boolean;
  onRemove: (m: TeamMember) => void;
}) {
  const canManage = team.role === 'ADMIN';
  return (
    <section class="team-members">
      <h3>Members ({members.length})</h3>
      <div class="net-list">
        {members.map((m) => {
          const name = revealHidden(m.displayName);
          return (
            <div class="team-member" key={m.userId}>
              <span class="team-avatar">{Array.from(name)[0]?.toUpperCase() ?? '?'}</span>
              <div class="team-member-main">
                <div>
                  <span class="net-row-name">{name}</span>
                  {m.isMe && <span class="muted"> (you)</span>}
                </div>
                <div class="muted small-text">
                  <span class="mono" title="Compare with them to be sure it's really their key">
                    {revealHidden(m.fingerprint)}
                  </span>
                  {m.addedByName && <span> · added by {revealHidden(m.addedByName)}</span>}
                </div>
              </div>
              {canManage ? (
                <>
                  <select
                    class="team-role"
                    aria-label={`Role of ${name}`}
                    title={ROLE_TEXT[m.role].description}
                    value={m.role}
                    disabled={busy}
                    onChange={(e) => {
                      const role = e.currentTarget.value as Role;
                      e.currentTarget.value = m.role; // the list shows the stored role until it changed
                      void act(() => api.setMemberRole(team.teamId, m.userId, role), `${name} is now ${ROLE_TEXT[role].label}`);
                    }}
                  >
                    {ROLES.map((r) => (
                      <option key={r} value={r}>
                        {ROLE_TEXT[r].label}
                      </option>
                    ))}
                  </select>
                  {!m.isMe ? (
                    <button class="icon-btn" title={`Remove ${name}`} aria-label={`Remove ${name}`} onClick={() => onRemove(m)}>
                      <Icon name="trash" size={14} />
                    </button>
                  ) : (
                    <span class="team-remove-placeholder" />
                  )}
                </>
              ) : (
                <span class="badge" title={ROLE_TEXT[m.role].description}>
                  {ROLE_TEXT[m.role].label}
                </span>
              )}
            </div>
          );
        })}
      </div>
    </section>
  );
}

// ---- invites ------------------------------------------------------------------------------------

function Invites({ teamId, invites, reread }: { teamId: string; invites: Invite[]; reread: () => Promise<void> }) {
  const [role, setRole] = useState<Role>('EDITOR');
  const [hours, setHours] = useState(DEFAULT_INVITE_HOURS);
  const [creating, setCreating] = useState(false);
  const [created, setCreated] = useState<CreatedInvite | null>(null);
  const create = async () => {
    setCreating(true);
    try {
      setCreated(await api.createInvite(teamId, role, hours));
      await reread();
    } catch (e) {
      notify(failureText(e), true);
    } finally {
      setCreating(false);
    }
  };
  const revoke = async (id: string) => {
    try {
      await api.revokeInvite(id);
    } catch {
      // Not shown: the list read next tells what happened.
    }
    await reread();
  };
  const now = Date.now();
  return (
    <section class="team-invites">
      <h3>Invite someone</h3>
      <div class="team-invite-form">
        <select aria-label="Role of the invited person" value={role} onChange={(e) => setRole(e.currentTarget.value as Role)}>
          {ROLES.map((r) => (
            <option key={r} value={r}>
              as {ROLE_TEXT[r].label}
            </option>
          ))}
        </select>
        <select aria-label="Validity" value={String(hours)} onChange={(e) => setHours(Number(e.currentTarget.value))}>
          {INVITE_VALIDITY.map(([h, label]) => (
            <option key={h} value={String(h)}>
              valid for {label}
            </option>
          ))}
        </select>
        <button class="btn primary" disabled={creating} onClick={() => void create()}>
          <Icon name="link" size={13} /> Create invite link
        </button>
      </div>
      <p class="field-hint">{ROLE_TEXT[role].description}.</p>
      {created && (
        <div class="team-link-box">
          <div class="field-pair">
            <input
              class="mono team-link"
              readOnly
              value={created.token}
              onFocus={(e) => e.currentTarget.select()}
              aria-label="Invite link"
            />
            <button
              class="btn"
              onClick={async () => {
                if (await copyText(created.token)) notify('Invite link copied');
              }}
            >
              <Icon name="copy" size={13} /> Copy
            </button>
          </div>
          <p class="field-hint">
            Send it to one person over a channel you trust; they paste it in <strong>Join a team</strong>. It works once, until{' '}
            {localDateTime(created.invite.expiresAt)}, and only while this device is on with peer networking turned on. This is the only
            time the link is shown.
          </p>
        </div>
      )}
      {invites.length > 0 && (
        <div class="net-list team-invite-list">
          {invites.map((i) => {
            const s = inviteState(i, now);
            return (
              <div class="net-row team-invite" key={i.id}>
                <span class="badge">{roleBadge(i.role)}</span>
                <span class={s.kind === 'used' ? 'success-text' : s.kind === 'waiting' ? '' : 'muted'}>
                  {s.kind === 'used' || s.kind === 'waiting' ? s.text : s.kind === 'revoked' ? 'Revoked' : 'Expired'}
                </span>
                <span class="spacer" />
                <span class="muted">{relativeTime(i.createdAt)}</span>
                {s.kind === 'waiting' && (
                  <button class="btn small" onClick={() => void revoke(i.id)}>
                    Revoke
                  </button>
                )}
              </div>
            );
          })}
        </div>
      )}
    </section>
  );
}

// ---- confirmations ------------------------------------------------------------------------------

function ConfirmBox({
  confirm,
  team,
  busy,
  act,
  close,
}: {
  confirm: Confirm;
  team: TeamSummary;
  busy: boolean;
  act: Act;
  close: () => void;
}) {
  // Escape closes the confirmation only: taken before any other listener sees it, from the moment
  // the confirmation is on screen (a layout effect, so no key press can come before it).
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !e.defaultPrevented) {
        e.preventDefault();
        close();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [close]);
  const teamName = revealHidden(team.name);
  let title: string, button: string, text: string, danger: boolean;
  let run: () => Promise<unknown>, success: string;
  let after: (() => void) | undefined;
  switch (confirm.kind) {
    case 'removeMember': {
      const name = revealHidden(confirm.member.displayName);
      title = `Remove ${name}?`;
      button = 'Remove';
      danger = true;
      text =
        "Their devices stop receiving this team's changes: the workspace key is rotated now. Anything they already saw, including saved passwords and keys, can't be taken back, so you'll get a list of secrets to change.";
      run = () => api.removeMember(team.teamId, confirm.member.userId);
      success = `${name} was removed`;
      break;
    }
    case 'leave':
      title = `Leave ${teamName}?`;
      button = 'Leave';
      danger = true;
      text =
        "You'll stop receiving its changes once an admin's device hears you left. Its connections stay here, read-only, until you remove them. To come back you'll need a new invite.";
      run = () => api.leaveTeam(team.teamId);
      success = `You left ${teamName}`;
      break;
    case 'removeFromDevice':
      title = `Remove ${teamName} from this device?`;
      button = 'Remove';
      danger = true;
      text =
        'Its connections, credentials, tags and history are deleted from this device. Your other devices keep their copy until you remove it there too.';
      run = () => api.removeTeamFromDevice(team.teamId);
      success = `${teamName} was removed from this device`;
      after = closeDialog;
      break;
    case 'rotate':
      title = 'Rotate the workspace key?';
      button = 'Rotate';
      danger = false;
      text =
        'A new key, given to the current members only, seals secrets from now on. Secrets saved before stay readable for the members who have them. Removing someone already does this.';
      run = () => api.rotateTeamKey(team.teamId);
      success = 'Workspace key rotated';
      break;
  }
  return (
    <Modal title={title} onClose={close} width={440} class="team-confirm">
      <p>{text}</p>
      <div class="row-actions">
        <button class="btn" onClick={close}>
          Cancel
        </button>
        <button
          class={`btn ${danger ? 'danger' : 'primary'}`}
          disabled={busy}
          onClick={async () => {
            await act(run, success, after);
            close();
          }}
        >
          {button}
        </button>
      </div>
    </Modal>
  );
}
