import { describe, expect, it } from 'vitest';
import { buildForward, checkConnectionForm, credentialInput, exactJumpHost, keyFileError, keyFilePath, tagSuggestions } from './forms';
import { paletteEntries } from './palette';
import { conn, items, tag } from '../test/fixtures';

describe('connection editor checks', () => {
  it.each([
    ['db1', '22', null],
    ['   ', '22', 'Host is required'],
    ['', 'x', 'Host is required'],
    ['db1', '0', 'Port must be 1–65535'],
    ['db1', '65536', 'Port must be 1–65535'],
    ['db1', '22.5', 'Port must be 1–65535'],
    ['db1', 'ssh', 'Port must be 1–65535'],
    ['db1', '', 'Port must be 1–65535'],
    ['db1', ' 2222 ', null],
    ['db1', '65535', null],
  ])('host %j port %j', (host, port, want) => expect(checkConnectionForm(host, port)).toBe(want));
});

describe('forward editor', () => {
  const LISTEN = 'Enter a listening port, e.g. 8080 or 0.0.0.0:8080';
  const DEST = 'Enter a destination host and port, e.g. localhost:5432';
  it.each([
    ['local', '8080', 'localhost:80', { kind: 'local', bindHost: '', bindPort: 8080, destHost: 'localhost', destPort: 80 }],
    ['local', '0.0.0.0:8080', 'db:5432', { kind: 'local', bindHost: '0.0.0.0', bindPort: 8080, destHost: 'db', destPort: 5432 }],
    ['remote', '[::1]:8080', '[fe80::1]:22', { kind: 'remote', bindHost: '::1', bindPort: 8080, destHost: 'fe80::1', destPort: 22 }],
    ['dynamic', '1080', 'ignored', { kind: 'dynamic', bindHost: '', bindPort: 1080, destHost: '', destPort: 0 }],
    ['local', '70000', 'localhost:80', LISTEN],
    ['local', '', 'localhost:80', LISTEN],
    ['local', '8080', '5432', DEST],
    ['local', '8080', 'localhost:0', DEST],
  ] as const)('%s %j %j', (kind, listen, dest, want) => expect(buildForward(kind, listen, dest)).toEqual(want));
});

describe('credential input', () => {
  const base = { teamId: 'p', name: 'k', username: '', password: '', privateKey: '', passphrase: '', storedSecret: false };
  it('sends secrets only when typed and keeps a stored passphrase', () => {
    expect(credentialInput({ ...base, credType: 'KEY', storedSecret: true })).toEqual({
      teamId: 'p',
      name: 'k',
      credType: 'KEY',
      username: null,
    });
    expect(credentialInput({ ...base, credType: 'KEY' })).toEqual({
      teamId: 'p',
      name: 'k',
      credType: 'KEY',
      username: null,
      passphrase: '',
    });
    expect(credentialInput({ ...base, credType: 'KEY', privateKey: 'PEM', passphrase: 'pp', username: 'u' })).toEqual({
      teamId: 'p',
      name: 'k',
      credType: 'KEY',
      username: 'u',
      privateKey: 'PEM',
      passphrase: 'pp',
    });
    expect(credentialInput({ ...base, credType: 'PASSWORD', password: 'pw', privateKey: 'stale', passphrase: 'stale' })).toEqual({
      teamId: 'p',
      name: 'k',
      credType: 'PASSWORD',
      username: null,
      password: 'pw',
    });
    expect(credentialInput({ ...base, credType: 'AGENT', password: 'x' })).toEqual({
      teamId: 'p',
      name: 'k',
      credType: 'AGENT',
      username: null,
    });
  });
});

describe('tag suggestions', () => {
  const options = [tag('1', 'env', 'prod'), tag('2', 'env', 'dev'), tag('3', '', 'prodlike'), tag('4', 'app', 'preprod')];
  it('puts prefix matches first, then by label, skipping chosen tags, at most 8', () => {
    expect(tagSuggestions(options, [], 'prod').map((t) => t.id)).toEqual(['3', '4', '1']);
    expect(tagSuggestions(options, [options[2]], 'prod').map((t) => t.id)).toEqual(['4', '1']);
    const many = Array.from({ length: 12 }, (_, i) => tag(`m${i}`, 'k', `v${i}`));
    expect(tagSuggestions(many, [], '')).toHaveLength(8);
  });
});

describe('palette entries', () => {
  const now = 1_700_000_000_000;
  const acts = ['New connection', 'Show favorites', 'Manage tags', 'Settings'].map((label) => ({ label, run() {} }));
  it('lists favourites first, then by frecency, at most 8, then every action', () => {
    const list = items([
      ...Array.from({ length: 9 }, (_, i) => conn({ name: `used${i}`, lastConnectedAt: now - i * 86_400_000, connectCount: 1 })),
      conn({ name: 'fav', isFavorite: true }),
      conn({ name: 'never' }),
    ]);
    const entries = paletteEntries('  ', list, acts, now);
    const names = entries.map((e) => (e.type === 'conn' ? e.item.name : e.action.label));
    expect(names).toEqual(['fav', 'used0', 'used1', 'used2', 'used3', 'used4', 'used5', 'used6', ...acts.map((a) => a.label)]);
  });
  it('searches with filters and a limit of 50, and matches action labels', () => {
    const list = items(Array.from({ length: 60 }, (_, i) => conn({ name: `web${i}` })));
    const entries = paletteEntries('web', list, acts, now);
    expect(entries.filter((e) => e.type === 'conn')).toHaveLength(50);
    const actions = paletteEntries('settings', list, acts, now).filter((e) => e.type === 'action');
    expect(actions.map((e) => e.type === 'action' && e.action.label)).toEqual(['Settings']);
  });
});

describe('private key files', () => {
  it.each([
    ['~/.ssh/id_ed25519', '/home/ann', '/home/ann/.ssh/id_ed25519'],
    ['  ~/.ssh/id_rsa  ', '/home/ann/', '/home/ann/.ssh/id_rsa'],
    ['~', '/home/ann', '/home/ann'],
    ['/etc/ssh/key', '/home/ann', '/etc/ssh/key'],
    ['/tmp/~/key', '/home/ann', '/tmp/~/key'],
  ])('typed %j with home %j reads %j', (typed, home, path) => expect(keyFilePath(typed, home)).toEqual({ path }));

  it.each([
    ['~bob/.ssh/id', '/home/ann'],
    ['.ssh/id_ed25519', '/home/ann'],
    ['~/.ssh/id', null],
  ])('typed %j with home %j is refused in words', (typed, home) =>
    expect(keyFilePath(typed, home)).toEqual({ error: 'Enter the full path of the key file, e.g. ~/.ssh/id_ed25519' }),
  );

  it.each([
    ['io error: No such file or directory', 'No file at ~/.ssh/id_x'],
    ['io error: Not a directory', 'No file at ~/.ssh/id_x'],
    ['io error: not a regular file', '~/.ssh/id_x is not a regular file'],
    ['io error: Permission denied', "You don't have permission to read ~/.ssh/id_x"],
    ['io error: stream did not contain valid UTF-8', '~/.ssh/id_x is not a text file, so it is not a private key'],
    ['io error: Too many levels of symbolic links', "Couldn't read ~/.ssh/id_x: too many levels of symbolic links"],
    // The reader's own checks of the content are already written for the user.
    ['File is too large to be a private key', 'File is too large to be a private key'],
    ['Invalid OpenSSH private key: bad padding', 'Invalid OpenSSH private key: bad padding'],
  ])('%j reads %j', (error, want) => {
    expect(keyFileError(error, '~/.ssh/id_x')).toBe(want);
    expect(keyFileError(error, '~/.ssh/id_x')).not.toMatch(/io error/);
  });
});

describe('jump host typed by name', () => {
  const list = items([
    conn({ id: 'b1', name: 'bastion', host: '10.0.0.1' }),
    conn({ id: 'b2', name: 'bastion-eu', host: 'bastion' }),
    conn({ id: 'w', name: 'web', host: 'web.example.com' }),
  ]);
  it.each([
    ['bastion', 'b1'],
    ['  Bastion ', 'b1'],
    ['bastion-eu', 'b2'],
    ['web.example.com', 'w'],
    ['bast', undefined],
    ['', undefined],
  ])('%j picks %j', (text, id) => expect(exactJumpHost(list, text)?.conn.id).toBe(id));
});
