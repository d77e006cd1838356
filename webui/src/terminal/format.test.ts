import { describe, expect, it } from 'vitest';
import { revealHidden } from '../lib/text';
import type { PortForward, SftpEntry } from '../types';
import {
  applyTransferEvent,
  clearFinished,
  conflictCount,
  hiddenNamesNotice,
  localFiles,
  newTransferRow,
  saveName,
  transferNotStarted,
  transferPercent,
  transferStarted,
  visibleEntries,
} from './files';
import {
  baseName,
  bannerText,
  formatModified,
  formatSize,
  forwardAddress,
  hostLabel,
  joinPath,
  keyTypeLabel,
  parentPath,
  permissionString,
} from './format';
import { terminalKeyAction, zoomedFontSize, type KeyLike } from './keys';
import { CONFIRM_CHARS, confirmInstruction, fingerprintConfirmed, hostKeyAnswer, hostKeyView, type HostKeyEvent } from './questions';

describe('remote paths', () => {
  it.each([
    ['/', 'etc', '/etc'],
    ['/home/u', 'x', '/home/u/x'],
    ['/home/u/', 'x', '/home/u/x'],
    ['', 'x', '/x'],
  ])('join %j + %j', (folder, name, want) => expect(joinPath(folder, name)).toBe(want));

  it.each([
    ['/home/u', '/home'],
    ['/home', '/'],
    ['/', '/'],
    ['/home/u/', '/home'],
    ['relative', '/'],
  ])('parent of %j', (path, want) => expect(parentPath(path)).toBe(want));

  it.each([
    ['/home/u/a.txt', 'a.txt'],
    ['C:\\Users\\u\\b.bin', 'b.bin'],
    ['plain', 'plain'],
  ])('base name of %j', (path, want) => expect(baseName(path)).toBe(want));
});

describe('file texts', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10 * 1024, '10 KB'],
    [600_000, '586 KB'],
    [5 * 1024 ** 2 + 1024 ** 2 / 2, '5.5 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
    [2048 * 1024 ** 4, '2048 TB'],
  ])('size %d', (n, want) => expect(formatSize(n)).toBe(want));

  it.each([
    [0o644, 'rw-r--r--'],
    [0o755, 'rwxr-xr-x'],
    [0o4755, 'rwxr-xr-x'],
    [0, '---------'],
  ])('permissions %o', (mode, want) => expect(permissionString(mode)).toBe(want));

  it('modified: time of day today, a date otherwise, nothing when absent', () => {
    const now = new Date(2025, 4, 20, 18, 0);
    expect(formatModified(new Date(2025, 4, 20, 9, 5).getTime() / 1000, now)).toBe('09:05');
    expect(formatModified(new Date(2024, 4, 20, 9, 5).getTime() / 1000, now)).toBe(new Date(2024, 4, 20).toLocaleDateString());
    expect(formatModified(null, now)).toBe('');
  });

  it('host-key labels', () => {
    expect(hostLabel('web', 22)).toBe('web');
    expect(hostLabel('web', 2222)).toBe('web:2222');
    expect(keyTypeLabel('ssh-ed25519')).toBe('ED25519');
    expect(keyTypeLabel('ecdsa-sha2-nistp256')).toBe('ECDSA-SHA2-NISTP256');
  });

  it('banner line breaks become CR LF once', () => {
    expect(bannerText('a\nb\r\nc')).toBe('a\r\nb\r\nc');
  });

  const f = (bindHost: string): PortForward => ({ kind: 'local', bindHost, bindPort: 8080, destHost: 'db', destPort: 80 });
  it.each([
    ['', 'localhost:8080'],
    ['*', 'localhost:8080'],
    ['0.0.0.0', '0.0.0.0:8080'],
    ['::1', '[::1]:8080'],
  ])('forward address with bind host %j', (host, want) => expect(forwardAddress(f(host))).toBe(want));
});

const entry = (name: string, kind: SftpEntry['kind'] = 'file'): SftpEntry => ({
  name,
  path: `/d/${name}`,
  kind,
  size: 1,
  modified: null,
  permissions: null,
});

describe('files pane', () => {
  it('hides dotfiles unless asked; a dotfile-only folder shows nothing', () => {
    const list = [entry('.bashrc'), entry('.ssh', 'dir')];
    expect(visibleEntries(list, false)).toEqual([]);
    expect(visibleEntries(list, true).map((e) => e.name)).toEqual(['.bashrc', '.ssh']);
  });

  it('counts uploads that replace an entry, hidden ones included', () => {
    const files = localFiles(['/tmp/a.txt', '/tmp/.env', '/tmp/new.bin', '']);
    expect(files.map((x) => x.name)).toEqual(['a.txt', '.env', 'new.bin']);
    expect(conflictCount(files, [entry('a.txt'), entry('.env'), entry('other')])).toBe(2);
    expect(conflictCount(files.slice(2), [entry('a.txt')])).toBe(0);
  });
});

describe('server-provided names', () => {
  const reversed = '\u202Etxt.exe'; // reads as "exe.txt"

  it.each([
    [reversed, '\\u{202E}txt.exe'],
    ['a\u2066b\u2069c', 'a\\u{2066}b\\u{2069}c'],
    ['two\nlines', 'two\\u{000A}lines'],
    ['bell\u0007\u009b', 'bell\\u{0007}\\u{009B}'],
    ['naïve café ✓ 日本', 'naïve café ✓ 日本'],
  ])('%j is shown as %j', (name, shown) => expect(revealHidden(name)).toBe(shown));

  it.each([
    ['report.pdf', 'report.pdf'],
    ['.bashrc', '.bashrc'],
    ['..hidden', '..hidden'],
    ['', ''],
    ['.', ''],
    ['..', ''],
    ['../x', ''],
    ['a/b', ''],
    ['a\u0000b', ''],
    [reversed, ''],
  ])('the save dialog for %j starts with %j', (name, want) => expect(saveName(name)).toBe(want));

  it('says how many entries the listing left out', () => {
    expect(hiddenNamesNotice({ hiddenNames: 0 })).toBeNull();
    expect(hiddenNamesNotice({ hiddenNames: 1 })).toBe("1 entry is hidden: its name can't be used as a file name.");
    expect(hiddenNamesNotice({ hiddenNames: 3 })).toBe("3 entries are hidden: their names can't be used as file names.");
  });
});

describe('transfer rows', () => {
  const start = () => [newTransferRow('pending-1', 'a.bin', 'upload', '/d')];

  it('follows progress, then done with the final size', () => {
    let rows = transferStarted(start(), 'pending-1', 'T1');
    expect(rows[0]).toMatchObject({ id: 'T1', state: 'running', transferred: 0, total: 0 });
    rows = applyTransferEvent(rows, 'pending-1', { type: 'progress', transferred: 262144, total: 600000 });
    expect(transferPercent(rows[0])).toBe(43);
    rows = applyTransferEvent(rows, 'pending-1', { type: 'done', transferred: 600000 });
    expect(rows[0]).toMatchObject({ state: 'done', transferred: 600000, total: 600000 });
    // Nothing changes a finished row.
    rows = applyTransferEvent(rows, 'pending-1', { type: 'failed', message: 'late' });
    expect(rows[0].state).toBe('done');
  });

  it('messages that come before the id still reach the row', () => {
    let rows = applyTransferEvent(start(), 'pending-1', { type: 'done', transferred: 0 });
    rows = transferStarted(rows, 'pending-1', 'T1');
    expect(rows[0]).toMatchObject({ id: 'T1', state: 'done', transferred: 0 });
  });

  it('failure, cancellation and a start that failed', () => {
    expect(applyTransferEvent(start(), 'pending-1', { type: 'failed', message: 'Permission denied' })[0]).toMatchObject({
      state: 'failed',
      message: 'Permission denied',
    });
    expect(applyTransferEvent(start(), 'pending-1', { type: 'cancelled' })[0].state).toBe('cancelled');
    expect(transferNotStarted(start(), 'pending-1', 'session not found')[0]).toMatchObject({
      state: 'failed',
      message: 'session not found',
    });
  });

  it('unknown totals give no percentage; clearing keeps running rows', () => {
    expect(transferPercent({ transferred: 10, total: 0 })).toBeNull();
    const rows = [
      newTransferRow('pending-1', 'a', 'upload', '/'),
      { ...newTransferRow('pending-2', 'b', 'download', '/'), state: 'done' as const },
      { ...newTransferRow('pending-3', 'c', 'download', '/'), state: 'failed' as const },
    ];
    expect(clearFinished(rows).map((r) => r.key)).toEqual(['pending-1']);
  });
});

describe('terminal keys', () => {
  const k = (key: string, mods: Partial<KeyLike> = {}): KeyLike => ({
    key,
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    altKey: false,
    ...mods,
  });
  const ctrl = { ctrlKey: true };
  const ctrlShift = { ctrlKey: true, shiftKey: true };
  it.each([
    [k('K', ctrlShift), false, false, 'window'],
    [k('W', ctrlShift), false, false, 'window'],
    [k('Tab', ctrl), false, false, 'window'],
    [k('Tab', ctrlShift), false, false, 'window'],
    [k('F', ctrlShift), false, false, 'find'],
    [k('E', ctrlShift), false, false, 'panel'],
    [k('e', { metaKey: true, shiftKey: true }), true, false, 'panel'],
    [k('C', ctrlShift), false, true, 'copy'],
    [k('c', ctrl), false, true, 'copyClear'],
    [k('c', ctrl), false, false, 'terminal'],
    [k('c', { metaKey: true }), true, false, 'copyClear'],
    [k('c', ctrl), true, true, 'terminal'],
    [k('v', ctrl), false, false, 'paste'],
    [k('V', ctrlShift), false, false, 'paste'],
    [k('v', { metaKey: true }), true, false, 'paste'],
    [k('v', ctrl), true, false, 'terminal'],
    [k('=', ctrl), false, false, 'zoomIn'],
    [k('+', ctrl), false, false, 'zoomIn'],
    [k('-', ctrl), false, false, 'zoomOut'],
    [k('0', { metaKey: true }), true, false, 'zoomReset'],
    [k('+', ctrlShift), false, false, 'terminal'],
    [k('a'), false, false, 'terminal'],
    [k('k', ctrl), false, false, 'terminal'],
  ])('%j (mac %j, selection %j)', (e, mac, sel, want) => expect(terminalKeyAction(e, mac, sel)).toBe(want));

  it('zoom stops at 28 and at 8; reset is 13', () => {
    expect(zoomedFontSize(28, 'zoomIn')).toBe(28);
    expect(zoomedFontSize(8, 'zoomOut')).toBe(8);
    expect(zoomedFontSize(20, 'zoomReset')).toBe(13);
    expect(zoomedFontSize(13, 'zoomIn')).toBe(14);
  });
});

describe('host-key question', () => {
  const NEW_FP = 'SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8';
  const OLD_FP = 'SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s';
  const event = (known: string[], certificateMissing = false, port = 22): HostKeyEvent => ({
    type: 'hostKey',
    host: 'web',
    port,
    keyType: 'ssh-ed25519',
    fingerprint: NEW_FP,
    knownFingerprints: known,
    certificateMissing,
  });

  it('a first connection asks to trust the key, in one step', () => {
    const v = hostKeyView(event([]));
    expect(v).toMatchObject({
      kind: 'new',
      warns: false,
      title: 'Trust this host?',
      keyLabel: 'ED25519 key',
      confirm: 'Trust and connect',
      refuse: 'Cancel',
    });
    expect(v.text).toEqual(['This is the first connection to web. Check that the fingerprint matches the server before trusting it.']);
    expect(hostKeyAnswer(event([]), '')).toBe('yes');
  });

  it('a changed key warns of an attack and sets the trusted fingerprints beside the new one', () => {
    const v = hostKeyView(event([OLD_FP, 'SHA256:old2'], false, 2222));
    expect(v).toMatchObject({
      kind: 'changed',
      warns: true,
      title: 'Host key changed',
      keyLabel: 'Presented now (ED25519)',
      fingerprint: NEW_FP,
      expectedLabel: 'Previously trusted',
      expected: [OLD_FP, 'SHA256:old2'],
      confirm: 'Replace key and connect',
      refuse: 'Disconnect',
    });
    expect(v.text[0]).toMatch(/^The key presented by web:2222 doesn't match the one you trusted before\. This can be an attack/);
    expect(v.text.join(' ')).toContain('No password or key has been sent to this server yet.');
  });

  it('a host name with control or direction characters shows them written out', () => {
    const v = hostKeyView({ ...event([OLD_FP], false, 2222), host: 'bank\u202Egro.evil\x1b' });
    expect(v.text[0]).toMatch(/^The key presented by bank\\u\{202E\}gro\.evil\\u\{001B\}:2222 doesn't match/);
  });

  it('a plain key where a certificate was expected is a warning of its own', () => {
    const v = hostKeyView(event([], true));
    expect(v).toMatchObject({ kind: 'uncertified', warns: true, title: 'Host certificate missing', refuse: 'Disconnect' });
    expect(v.text[0]).toMatch(/^A certificate authority is trusted for web, but the server presented no certificate from it/);
    expect(v.expected).toEqual(['A host certificate from a trusted authority']);
    // Changed as well: the changed-key card, which also names the missing certificate.
    const both = hostKeyView(event([OLD_FP], true));
    expect(both.kind).toBe('changed');
    expect(both.text).toContain('A certificate authority is also trusted for this host, and the server presented no certificate from it.');
  });

  // A warning sends nothing until the first characters of the new fingerprint are typed, and then
  // answers with the fingerprint itself.
  it.each([
    ['', null],
    ['nThbg', null],
    ['nthbg6', null],
    ['uNiVzt', null],
    ['nThbg7', null],
    ['SHA256:', null],
    ['nThbg6', NEW_FP],
    ['  nThbg6k ', NEW_FP],
    ['SHA256:nThbg6', NEW_FP],
    [NEW_FP, NEW_FP],
    [NEW_FP + 'x', null],
  ])('typed %j on a warning answers %j', (typed, want) => {
    expect(fingerprintConfirmed(NEW_FP, typed)).toBe(want !== null);
    expect(hostKeyAnswer(event([OLD_FP]), typed)).toBe(want);
    expect(hostKeyAnswer(event([], true), typed)).toBe(want);
  });

  it('the instruction names the number of characters asked for', () => {
    expect(CONFIRM_CHARS).toBe(6);
    expect(confirmInstruction()).toBe('To continue, type the first 6 characters of the fingerprint presented now (after "SHA256:").');
  });
});
