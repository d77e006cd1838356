import { describe, expect, it } from 'vitest';
import type { KnownHost } from '../types';
import { filterKnownHosts, knownHostTitle, splitAuthorityLine } from './logic';

const host = (h: Partial<KnownHost>): KnownHost => ({
  id: 'k',
  teamId: 't',
  host: 'web.example.com',
  port: 22,
  keyType: 'ssh-ed25519',
  fingerprint: 'SHA256:AbCdEf',
  isCertAuthority: false,
  createdAt: 0,
  ...h,
});

describe('known hosts', () => {
  const list = [
    host({ id: '1' }),
    host({ id: '2', host: 'DB', port: 2222, fingerprint: 'SHA256:zzz' }),
    host({ id: '3', host: '*.example.com,!legacy.example.com', port: 0, isCertAuthority: true, fingerprint: 'SHA256:ca' }),
  ];
  it.each([
    ['', ['1', '2', '3']],
    ['  db:2222 ', ['2']],
    ['abcdef', ['1']],
    ['web.example.com:22 sha256:ab', ['1']],
    ['LEGACY', ['3']],
    ['nothing', []],
  ])('filter %j', (f, ids) => expect(filterKnownHosts(list, f).map((h) => h.id)).toEqual(ids));

  it('titles: the port only for plain keys off 22', () => {
    expect(list.map(knownHostTitle)).toEqual(['web.example.com', 'DB:2222', '*.example.com,!legacy.example.com']);
  });

  it('splits a pasted authority line', () => {
    const line = '@cert-authority *.example.com,!legacy.example.com ssh-ed25519 AAAAC3Nz ca@corp\n';
    expect(splitAuthorityLine(line, '')).toEqual({
      hosts: '*.example.com,!legacy.example.com',
      key: 'ssh-ed25519 AAAAC3Nz ca@corp',
    });
    expect(splitAuthorityLine(`  ${line}`, 'mine.example.com')).toEqual({
      hosts: 'mine.example.com',
      key: 'ssh-ed25519 AAAAC3Nz ca@corp',
    });
    expect(splitAuthorityLine('ssh-ed25519 AAAAC3Nz', '')).toEqual({ hosts: '', key: 'ssh-ed25519 AAAAC3Nz' });
    expect(splitAuthorityLine('@cert-authority', 'x')).toEqual({ hosts: 'x', key: '@cert-authority' });
  });
});
