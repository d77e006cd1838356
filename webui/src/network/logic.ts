// Texts and rules of the network, pairing and team dialogs, kept apart from the screens so they
// can be tested. Every text that came from a peer or another person (names, errors, addresses)
// goes through revealHidden before it is shown.
import { errorText } from '../bridge';
import { relativeTime, revealHidden } from '../lib/text';
import type { ExposureReport, Invite, NetSettings, NetState, NetStatus, PairResult, PeerInfo, Role, SyncSummary } from '../types';

// ---- roles, states, trust -------------------------------------------------------------------

export const ROLES: readonly Role[] = ['ADMIN', 'EDITOR', 'READER'];

export const ROLE_TEXT: Record<Role, { label: string; description: string }> = {
  ADMIN: { label: 'Admin', description: 'Everything, plus members, invites and keys' },
  EDITOR: { label: 'Editor', description: 'Connect, and add or change connections, credentials and tags' },
  READER: { label: 'Reader', description: 'Connect only; changes nothing' },
};

/** A role badge: the role's label, or "Removed" for no role. */
export const roleBadge = (role: Role | null | undefined): string => (role ? ROLE_TEXT[role].label : 'Removed');

export const isRole = (text: unknown): text is Role => typeof text === 'string' && (ROLES as readonly string[]).includes(text);

export const NODE_STATE_LABEL: Record<NetState, string> = { off: 'Off', starting: 'Starting…', online: 'On', error: 'Error' };

export type Trust = NonNullable<PeerInfo['trust']>;

export const TRUST_TEXT: Record<Trust, { label: string; tooltip: string }> = {
  sameUser: { label: 'Your device', tooltip: 'Signed with your own identity' },
  knownUser: { label: 'Known user', tooltip: 'A user this device already knows' },
  unknown: {
    label: 'Not paired',
    tooltip: "Someone else's device, or one of yours that isn't paired yet. It can't see any of your data.",
  },
  keyMismatch: {
    label: 'Key mismatch',
    tooltip: 'It claims to be a user this device knows, but with a different key. It was refused.',
  },
};

/** Invite lifetimes offered, in hours, with their labels; 1 day is the default. */
export const INVITE_VALIDITY: readonly (readonly [number, string])[] = [
  [1, '1 hour'],
  [24, '1 day'],
  [168, '7 days'],
];
export const DEFAULT_INVITE_HOURS = 24;

/** A time still to come: "now", "in 5m", "in 3h", "in 2d". */
export function futureRelativeTime(time: number, now = Date.now()): string {
  const m = Math.round((time - now) / 60_000);
  if (m < 1) return 'now';
  if (m < 60) return `in ${m}m`;
  const h = Math.round(m / 60);
  if (h < 24) return `in ${h}h`;
  return `in ${Math.round(h / 24)}d`;
}

/** A moment as local date and time. */
export const localDateTime = (time: number): string => new Date(time).toLocaleString();

const devices = (n: number) => `${n} device${n === 1 ? '' : 's'}`;

export interface NoticeText {
  text: string;
  error: boolean;
}

// ---- network dialog ---------------------------------------------------------------------------

/** The notice after "Sync now". */
export function syncNotice(s: SyncSummary): NoticeText {
  if (s.peers === 0) return { text: 'No devices to sync with yet. Pair one below.', error: false };
  if (s.errors.length > 0) return { text: `Synced ${s.synced} of ${s.peers} devices: ${revealHidden(s.errors[0])}`, error: true };
  const changes = s.pulled + s.pushed;
  return { text: `Synced with ${devices(s.synced)}${changes !== 0 ? ` · ${changes} changes` : ''}`, error: false };
}

/** The line under a workspace in the Sync section. */
export function workspaceSyncLine(w: NetStatus['workspaces'][number], peers: readonly PeerInfo[], now = Date.now()): string {
  if (w.lastSyncAt !== null) return `Synced with ${devices(w.devices)} · ${relativeTime(w.lastSyncAt, 'Never', now).toLowerCase()}`;
  return peers.some((p) => p.trust === 'sameUser') ? 'Not synced yet' : 'Only on this device. Pair another device to sync it.';
}

/** The settings form's working copy; the relay address is always text. */
export const formFromSettings = (s: NetSettings): NetSettings => ({ ...s, relayUrl: s.relayUrl ?? '' });

/** The UDP port field's value: a non-number counts as 0, anything outside 0..65535 is clamped. */
export function portFromField(text: string): number {
  const n = Number(text);
  if (text.trim() === '' || !Number.isFinite(n)) return 0;
  return Math.min(65535, Math.max(0, Math.trunc(n)));
}

/** Whether the form differs from the stored settings in what saving would change. */
export function settingsChanged(form: NetSettings, stored: NetSettings): boolean {
  if (form.discovery !== stored.discovery || form.relay !== stored.relay || form.port !== stored.port) return true;
  return form.relay === 'custom' && (form.relayUrl ?? '').trim() !== (stored.relayUrl ?? '').trim();
}

/** The name of the organisation that runs the public relays and address lookup. */
export const RELAY_OPERATOR = 'Brindlecrest';

export const RELAY_OPTIONS: readonly (readonly [NetSettings['relay'], string])[] = [
  ['off', 'Off (recommended)'],
  ['public', `Public relays (${RELAY_OPERATOR})`],
  ['custom', 'My own relay'],
];

export function relayExplanation(mode: NetSettings['relay']): string {
  switch (mode) {
    case 'off':
      return 'Direct connections only: devices on this network, on a VPN, or at an address you enter. Nothing is sent to anyone else.';
    case 'public':
      return (
        `The public relays and address lookup run by ${RELAY_OPERATOR} help your devices reach each other behind NATs and firewalls. ` +
        `Traffic stays end-to-end encrypted, but ${RELAY_OPERATOR}'s servers see which devices connect. ` +
        'This version lists no public relays yet: until it does, devices connect directly.'
      );
    case 'custom':
      return 'Uses a relay you run yourself. Every device that should reach this one needs the same relay.';
  }
}

/** A peer's name in notices: its display name, else the start of its node id. */
export const peerName = (p: Pick<PeerInfo, 'displayName' | 'nodeId'>): string =>
  p.displayName ? revealHidden(p.displayName) : `${p.nodeId.slice(0, 10)}…`;

/** A peer row's identity line: device id, the start of the node id, the addresses. */
export function peerIdLine(p: PeerInfo): string {
  const parts: string[] = [];
  if (p.deviceId) parts.push(revealHidden(p.deviceId));
  parts.push(`${p.nodeId.slice(0, 16)}…`);
  if (p.addresses.length > 0) parts.push(revealHidden(p.addresses.join(', ')));
  return parts.join(' · ');
}

/** A peer row's contact line: last contact and, for devices of known users, the last sync. */
export function peerContactLine(p: PeerInfo, now = Date.now()): string {
  let line = p.lastSeen ? `Last contact ${relativeTime(p.lastSeen, 'Never', now).toLowerCase()}` : 'Not contacted yet';
  if (p.trust === 'sameUser' || p.trust === 'knownUser')
    line += p.lastSyncAt ? ` · synced ${relativeTime(p.lastSyncAt, 'Never', now).toLowerCase()}` : ' · not synced yet';
  return line;
}

/** The notice after adding a peer. */
export function addPeerNotice(p: PeerInfo, online: boolean): NoticeText {
  if (p.lastError) return { text: `Saved, but it couldn't be reached: ${revealHidden(p.lastError)}`, error: true };
  return { text: online ? `Connected to ${peerName(p)}` : 'Peer saved', error: false };
}

/** The notice after contacting a peer now. */
export function contactNotice(p: PeerInfo): NoticeText {
  return p.lastError
    ? { text: `${peerName(p)}: ${revealHidden(p.lastError)}`, error: true }
    : { text: `${peerName(p)} is reachable`, error: false };
}

/** The devices a code can be entered for: not paired, and no error on the last contact. */
export const pairingCandidates = (peers: readonly PeerInfo[]): PeerInfo[] => peers.filter((p) => p.trust === 'unknown' && !p.lastError);

export function candidateLabel(p: PeerInfo): string {
  return `${peerName(p)}${p.deviceId ? ` (${revealHidden(p.deviceId)})` : ''}${p.nearby ? ' · on this network' : ''}`;
}

/** Minutes and two-digit seconds until `expiresAt`: "4:07"; never below "0:00". */
export function countdown(expiresAt: number, now = Date.now()): string {
  const s = Math.max(0, Math.ceil((expiresAt - now) / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export const triesLeftText = (n: number): string => `${n} ${n === 1 ? 'try' : 'tries'} left`;

export type ShownCode =
  | { kind: 'creating' }
  | { kind: 'paired'; name: string }
  | { kind: 'gone' }
  | { kind: 'code'; code: string; expiresAt: number; triesLeft: number };

/**
 * What the "showing a code" box shows: the status's code while it is the one requested; a pairing
 * reported at or after the request wins over everything.
 */
export function shownCode(
  status: Pick<NetStatus, 'pairing' | 'lastPaired'> | null,
  requested: { at: number; code: string | null },
  now = Date.now(),
): ShownCode {
  if (status?.lastPaired && status.lastPaired.at >= requested.at)
    return { kind: 'paired', name: revealHidden(status.lastPaired.displayName) };
  if (requested.code === null) return { kind: 'creating' };
  const p = status?.pairing;
  if (!p || p.code !== requested.code || p.triesLeft <= 0 || p.expiresAt <= now) return { kind: 'gone' };
  return { kind: 'code', code: p.code, expiresAt: p.expiresAt, triesLeft: p.triesLeft };
}

/** Whether pairing can be sent: a device, a code and, when asked for, the password. */
export function canPair(nodeId: string | null, code: string, needsPassword: boolean, password: string): boolean {
  return !!nodeId && code.trim() !== '' && (!needsPassword || password !== '');
}

/** The notice after pairing this device with another one. */
export function pairNotice(r: PairResult, keepData: boolean): NoticeText {
  let text = `Paired: this device is now ${revealHidden(r.displayName)}'s.`;
  if (keepData && r.connections !== 0) text += ` ${r.connections} connections from this device were added.`;
  if (r.secretsLost > 0) text += ` ${r.secretsLost} saved secrets couldn't be moved.`;
  return { text, error: r.secretsLost > 0 };
}

// ---- team dialog ------------------------------------------------------------------------------

/** Whether the exposed-credentials box shows. */
export const showExposure = (r: ExposureReport | null): r is ExposureReport =>
  !!r && r.removed.length > 0 && r.credentials.length > 0 && !r.dismissed;

export function exposureText(r: ExposureReport): string {
  const names = r.removed.map(revealHidden).join(', ');
  return (
    `${names}${r.removed.length === 1 ? ' is' : ' are'} no longer in the team. New changes are sealed with a fresh key, ` +
    'but they could already decrypt these secrets. Change each one on its server, then update it here.'
  );
}

export type InviteState = { kind: 'used'; text: string } | { kind: 'revoked' } | { kind: 'expired' } | { kind: 'waiting'; text: string };

export function inviteState(i: Invite, now = Date.now()): InviteState {
  if (i.usedAt !== null || i.usedByName !== null) {
    const name = i.usedByName ? revealHidden(i.usedByName) : 'someone';
    return { kind: 'used', text: `Joined: ${name}, ${relativeTime(i.usedAt, 'Never', now)}` };
  }
  if (i.revoked) return { kind: 'revoked' };
  if (now >= i.expiresAt) return { kind: 'expired' };
  return { kind: 'waiting', text: `Waiting · expires ${futureRelativeTime(i.expiresAt, now)}` };
}

/** Whether the team details form differs from the stored values. */
export const detailsChanged = (name: string, description: string, stored: { name: string; description: string }): boolean =>
  name.trim() !== stored.name.trim() || description.trim() !== stored.description.trim();

// ---- joining ------------------------------------------------------------------------------------

export const INVITE_PREFIX = 'brindlecrest://invite?';

export interface InviteSummary {
  /** The inviter, or "someone". */
  from: string;
  /** The team, or "a team". */
  team: string;
  role: Role | null;
  /** Unix ms, or null when the link gives none. */
  expiresAt: number | null;
}

/** What a pasted link says about itself, or null when it is not a readable invite link. */
export function readInviteLink(text: string): InviteSummary | null {
  const t = text.trim();
  if (!t.startsWith(INVITE_PREFIX)) return null;
  const q = new URLSearchParams(t.slice(t.indexOf('?') + 1));
  const role = q.get('role');
  const exp = Number(q.get('exp'));
  return {
    from: revealHidden(q.get('from') ?? 'someone'),
    team: revealHidden(q.get('name') ?? 'a team'),
    role: isRole(role) ? role : null,
    expiresAt: Number.isFinite(exp) && exp > 0 ? exp : null,
  };
}

/** The line the join dialog shows for a readable link. */
export function inviteSummaryText(s: InviteSummary, now = Date.now()): { text: string; expired: boolean } {
  if (s.expiresAt !== null && s.expiresAt <= now) return { text: 'This invite has expired. Ask for a new one.', expired: true };
  let text = `${s.from} invites you to ${s.team}`;
  if (s.role) text += ` as ${ROLE_TEXT[s.role].label}`;
  if (s.expiresAt !== null) text += `, valid until ${localDateTime(s.expiresAt)}`;
  return { text: `${text}.`, expired: false };
}

export const joiningText = (s: InviteSummary | null): string => `Contacting ${s ? s.from : 'the inviting'} device and fetching the team…`;

/** A failed command's text for an error notice; it may carry a peer's words, so hidden characters are written out. */
export const failureText = (e: unknown): string => revealHidden(errorText(e));
