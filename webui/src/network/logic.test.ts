import { describe, expect, it } from 'vitest';
import type { Invite, NetSettings, PeerInfo } from '../types';
import {
  addPeerNotice,
  candidateLabel,
  canPair,
  contactNotice,
  countdown,
  detailsChanged,
  exposureText,
  futureRelativeTime,
  inviteState,
  inviteSummaryText,
  joiningText,
  pairingCandidates,
  pairNotice,
  peerContactLine,
  peerIdLine,
  peerName,
  portFromField,
  readInviteLink,
  settingsChanged,
  showExposure,
  shownCode,
  syncNotice,
  workspaceSyncLine,
} from './logic';

const NOW = 1_800_000_000_000;
const MIN = 60_000;
const NODE = 'a'.repeat(16) + 'b'.repeat(48);

const peer = (over: Partial<PeerInfo> = {}): PeerInfo => ({
  nodeId: NODE,
  displayName: 'Laptop',
  userId: null,
  deviceId: null,
  fingerprint: null,
  trust: 'unknown',
  addresses: [],
  isManual: false,
  nearby: false,
  discoveredAt: null,
  lastSeen: null,
  lastError: null,
  lastSyncAt: null,
  syncError: null,
  ...over,
});

const settings = (over: Partial<NetSettings> = {}): NetSettings => ({
  enabled: true,
  discovery: true,
  relay: 'off',
  relayUrl: '',
  port: 47474,
  ...over,
});

const invite = (over: Partial<Invite> = {}): Invite => ({
  id: 'i1',
  teamId: 't',
  role: 'EDITOR',
  createdAt: NOW - 10 * MIN,
  expiresAt: NOW + 90 * MIN,
  revoked: false,
  usedByName: null,
  usedAt: null,
  ...over,
});

describe('sync and workspace lines', () => {
  it.each([
    [{ peers: 0, synced: 0, pulled: 0, pushed: 0, errors: [] }, 'No devices to sync with yet. Pair one below.', false],
    [{ peers: 1, synced: 1, pulled: 3, pushed: 2, errors: [] }, 'Synced with 1 device · 5 changes', false],
    [{ peers: 2, synced: 2, pulled: 0, pushed: 0, errors: [] }, 'Synced with 2 devices', false],
    [
      { peers: 3, synced: 1, pulled: 4, pushed: 0, errors: ['timed out\u001b[2J', 'other'] },
      'Synced 1 of 3 devices: timed out\\u{001B}[2J',
      true,
    ],
  ])('sync summary %j reads "%s"', (summary, text, error) => {
    expect(syncNotice(summary)).toEqual({ text, error });
  });

  it('names the last sync, else whether another own device exists', () => {
    const ws = { teamId: 'p', name: 'Personal', lastSyncAt: NOW - 5 * MIN, devices: 1 };
    expect(workspaceSyncLine(ws, [], NOW)).toBe('Synced with 1 device · 5m ago');
    expect(workspaceSyncLine({ ...ws, devices: 2, lastSyncAt: NOW }, [], NOW)).toBe('Synced with 2 devices · just now');
    const never = { ...ws, lastSyncAt: null, devices: 0 };
    expect(workspaceSyncLine(never, [peer({ trust: 'knownUser' })], NOW)).toBe('Only on this device. Pair another device to sync it.');
    expect(workspaceSyncLine(never, [peer({ trust: 'sameUser' })], NOW)).toBe('Not synced yet');
  });
});

describe('settings form', () => {
  it.each([
    ['70000', 65535],
    ['', 0],
    ['abc', 0],
    ['-5', 0],
    ['8080', 8080],
    ['47474.9', 47474],
  ])('port field %j gives %d', (text, port) => {
    expect(portFromField(text)).toBe(port);
  });

  it('offers saving only for what saving changes', () => {
    const stored = settings({ relayUrl: 'https://old.example' });
    expect(settingsChanged(settings({ relayUrl: 'https://other.example' }), stored)).toBe(false); // relay is off
    expect(settingsChanged(settings({ relayUrl: 'https://old.example', enabled: false }), stored)).toBe(false);
    expect(settingsChanged(settings({ relayUrl: 'https://old.example', port: 1 }), stored)).toBe(true);
    expect(settingsChanged(settings({ relayUrl: 'https://old.example', discovery: false }), stored)).toBe(true);
    const custom = settings({ relay: 'custom', relayUrl: 'https://old.example' });
    expect(settingsChanged({ ...custom, relayUrl: '  https://old.example ' }, custom)).toBe(false);
    expect(settingsChanged({ ...custom, relayUrl: 'https://new.example' }, custom)).toBe(true);
    expect(settingsChanged(settings({ relay: 'public', relayUrl: 'https://old.example' }), stored)).toBe(true);
  });
});

describe('peers', () => {
  it('names a peer by its display name, else by the start of its node id, with hidden characters written out', () => {
    expect(peerName(peer())).toBe('Laptop');
    expect(peerName(peer({ displayName: null }))).toBe('aaaaaaaaaa…');
    expect(peerName(peer({ displayName: 'evil\u202Etxt' }))).toBe('evil\\u{202E}txt');
  });

  it('builds the identity and contact lines', () => {
    expect(peerIdLine(peer())).toBe('aaaaaaaaaaaaaaaa…');
    expect(peerIdLine(peer({ deviceId: 'dev1', addresses: ['10.0.0.5:47474', 'host:1'] }))).toBe(
      'dev1 · aaaaaaaaaaaaaaaa… · 10.0.0.5:47474, host:1',
    );
    expect(peerContactLine(peer(), NOW)).toBe('Not contacted yet');
    expect(peerContactLine(peer({ lastSeen: NOW - 3 * MIN }), NOW)).toBe('Last contact 3m ago');
    expect(peerContactLine(peer({ trust: 'sameUser', lastSeen: NOW }), NOW)).toBe('Last contact just now · not synced yet');
    expect(peerContactLine(peer({ trust: 'knownUser', lastSyncAt: NOW - 2 * 60 * MIN }), NOW)).toBe('Not contacted yet · synced 2h ago');
  });

  it('reports adding and contacting', () => {
    expect(addPeerNotice(peer({ lastError: 'timed out' }), true)).toEqual({
      text: "Saved, but it couldn't be reached: timed out",
      error: true,
    });
    expect(addPeerNotice(peer(), true)).toEqual({ text: 'Connected to Laptop', error: false });
    expect(addPeerNotice(peer(), false)).toEqual({ text: 'Peer saved', error: false });
    expect(contactNotice(peer())).toEqual({ text: 'Laptop is reachable', error: false });
    expect(contactNotice(peer({ displayName: null, lastError: 'refused' }))).toEqual({ text: 'aaaaaaaaaa…: refused', error: true });
  });
});

describe('pairing', () => {
  it('offers only unpaired devices without a contact error', () => {
    const list = [
      peer({ nodeId: '1'.repeat(64) }),
      peer({ nodeId: '2'.repeat(64), trust: 'sameUser' }),
      peer({ nodeId: '3'.repeat(64), lastError: 'unreachable' }),
      peer({ nodeId: '4'.repeat(64), trust: null }),
      peer({ nodeId: '5'.repeat(64), displayName: null, deviceId: 'D9', nearby: true }),
    ];
    expect(pairingCandidates(list).map((p) => p.nodeId[0])).toEqual(['1', '5']);
    expect(candidateLabel(list[4])).toBe('5555555555… (D9) · on this network');
  });

  it('counts down in minutes and seconds and never below zero', () => {
    expect(countdown(NOW + 4 * MIN + 7_000, NOW)).toBe('4:07');
    expect(countdown(NOW + 4 * MIN + 6_001, NOW)).toBe('4:07');
    expect(countdown(NOW - 1000, NOW)).toBe('0:00');
  });

  it('shows the requested code until it is gone, and a pairing since the request above all', () => {
    const code = { code: 'AAAA-BBBB-CCCC', expiresAt: NOW + 5 * MIN, triesLeft: 5 };
    const at = NOW - 1000;
    expect(shownCode(null, { at, code: null }, NOW)).toEqual({ kind: 'creating' });
    expect(shownCode({ pairing: code, lastPaired: null }, { at, code: code.code }, NOW)).toEqual({ kind: 'code', ...code });
    expect(shownCode({ pairing: { ...code, code: 'OTHER' }, lastPaired: null }, { at, code: code.code }, NOW).kind).toBe('gone');
    expect(shownCode({ pairing: null, lastPaired: null }, { at, code: code.code }, NOW).kind).toBe('gone');
    expect(shownCode({ pairing: code, lastPaired: null }, { at, code: code.code }, code.expiresAt).kind).toBe('gone');
    // A pairing from before the request is an old one.
    expect(shownCode({ pairing: code, lastPaired: { displayName: 'Old', at: at - 1 } }, { at, code: code.code }, NOW).kind).toBe('code');
    expect(shownCode({ pairing: null, lastPaired: { displayName: 'Desk', at } }, { at, code: code.code }, NOW)).toEqual({
      kind: 'paired',
      name: 'Desk',
    });
  });

  it('needs a device, a code and, when asked, the password', () => {
    expect(canPair('n', ' AB ', false, '')).toBe(true);
    expect(canPair(null, 'AB', false, '')).toBe(false);
    expect(canPair('n', '   ', false, '')).toBe(false);
    expect(canPair('n', 'AB', true, '')).toBe(false);
    expect(canPair('n', 'AB', true, 'pw')).toBe(true);
  });

  it('reports a pairing, as an error when secrets were lost', () => {
    const r = { displayName: 'Ana', connections: 4, credentials: 1, secretsLost: 0 };
    expect(pairNotice(r, true)).toEqual({
      text: "Paired: this device is now Ana's. 4 connections from this device were added.",
      error: false,
    });
    expect(pairNotice({ ...r, connections: 0 }, true).text).toBe("Paired: this device is now Ana's.");
    expect(pairNotice({ ...r, connections: 0, secretsLost: 2 }, false)).toEqual({
      text: "Paired: this device is now Ana's. 2 saved secrets couldn't be moved.",
      error: true,
    });
  });
});

describe('team dialog', () => {
  it.each([
    [invite({ usedByName: 'Bo', usedAt: NOW - 2 * MIN }), 'used', 'Joined: Bo, 2m ago'],
    [invite({ usedByName: null, usedAt: NOW - 2 * MIN }), 'used', 'Joined: someone, 2m ago'],
    [invite({ revoked: true }), 'revoked', undefined],
    [invite({ revoked: true, expiresAt: NOW - 1 }), 'revoked', undefined],
    [invite({ expiresAt: NOW }), 'expired', undefined],
    [invite(), 'waiting', 'Waiting · expires in 2h'],
    [invite({ expiresAt: NOW + 30 * MIN }), 'waiting', 'Waiting · expires in 30m'],
  ])('invite %#: %s', (inv, kind, text) => {
    const s = inviteState(inv, NOW);
    expect(s.kind).toBe(kind);
    if (text) expect('text' in s && s.text).toBe(text);
  });

  it('reads future times', () => {
    expect(futureRelativeTime(NOW + 20_000, NOW)).toBe('now');
    expect(futureRelativeTime(NOW + 59 * MIN, NOW)).toBe('in 59m');
    expect(futureRelativeTime(NOW + 23 * 60 * MIN, NOW)).toBe('in 23h');
    expect(futureRelativeTime(NOW + 7 * 24 * 60 * MIN, NOW)).toBe('in 7d');
  });

  it('shows the exposure box only with removed members, credentials and no dismissal', () => {
    const cred = { id: 'c', name: 'db', credType: 'PASSWORD' as const, rotated: false };
    const r = { removed: ['Bo'], since: NOW, credentials: [cred], dismissed: false };
    expect(showExposure(r)).toBe(true);
    expect(showExposure({ ...r, dismissed: true })).toBe(false);
    expect(showExposure({ ...r, credentials: [] })).toBe(false);
    expect(showExposure({ ...r, removed: [] })).toBe(false);
    expect(exposureText(r)).toMatch(/^Bo is no longer in the team\. /);
    expect(exposureText({ ...r, removed: ['Bo', 'Cy'] })).toMatch(/^Bo, Cy are no longer/);
  });

  it('compares the details after trimming', () => {
    const stored = { name: 'Ops', description: '' };
    expect(detailsChanged(' Ops ', '  ', stored)).toBe(false);
    expect(detailsChanged('Ops2', '', stored)).toBe(true);
    expect(detailsChanged('Ops', 'x', stored)).toBe(true);
  });
});

describe('join dialog', () => {
  const link = (q: string) => `brindlecrest://invite?v=1&team=T&id=I&secret=${'a'.repeat(32)}${q}&peer=x`;

  it('summarises a readable link', () => {
    const s = readInviteLink(`  ${link('&role=EDITOR&exp=' + (NOW + 60 * MIN) + '&name=Ops%20Team&from=Ana+B')}  `);
    expect(s).toEqual({ from: 'Ana B', team: 'Ops Team', role: 'EDITOR', expiresAt: NOW + 60 * MIN });
    const text = inviteSummaryText(s!, NOW);
    expect(text.expired).toBe(false);
    expect(text.text.startsWith('Ana B invites you to Ops Team as Editor, valid until ')).toBe(true);
    expect(text.text.endsWith('.')).toBe(true);
    expect(joiningText(s)).toBe('Contacting Ana B device and fetching the team…');
  });

  it('falls back for missing or unusable fields', () => {
    const s = readInviteLink(link('&role=OWNER&exp=-4'))!;
    expect(s).toEqual({ from: 'someone', team: 'a team', role: null, expiresAt: null });
    expect(inviteSummaryText(s, NOW)).toEqual({ text: 'someone invites you to a team.', expired: false });
    expect(readInviteLink(link('&exp=soon'))!.expiresAt).toBeNull();
  });

  it('says an expired link has expired', () => {
    expect(inviteSummaryText(readInviteLink(link(`&exp=${NOW - 1}`))!, NOW)).toEqual({
      text: 'This invite has expired. Ask for a new one.',
      expired: true,
    });
  });

  it('reads nothing from other text, and shows hidden characters of a link written out', () => {
    expect(readInviteLink('https://example.com/?name=x')).toBeNull();
    expect(readInviteLink('v=1&team=T')).toBeNull();
    expect(joiningText(null)).toBe('Contacting the inviting device and fetching the team…');
    expect(readInviteLink(link('&name=a%E2%80%AEb&from=%1B'))).toMatchObject({ team: 'a\\u{202E}b', from: '\\u{001B}' });
  });
});
