import { describe, expect, it } from 'vitest';
import { forwardSpec, forwardText, jumpChain, parseEndpoint, shellQuote, shellQuotedSshCommand, sshCommandLine } from './ssh';
import { conn } from '../test/fixtures';
import type { Connection } from '../types';

const byId = (list: Connection[]) => new Map(list.map((c) => [c.id, c]));

describe('sshCommandLine', () => {
  it('writes jump hosts, forwards, port and user', () => {
    const bastion = conn({ id: 'b', host: 'bastion', username: 'ops' });
    const db = conn({
      id: 'd',
      host: 'db1',
      port: 2222,
      username: 'root',
      jumpHostId: 'b',
      portForwards: [{ kind: 'local', bindHost: '', bindPort: 5432, destHost: 'localhost', destPort: 5432 }],
    });
    const line = sshCommandLine(db, jumpChain(db, byId([bastion, db])));
    expect(line).toBe('ssh -J ops@bastion -L 5432:localhost:5432 -p 2222 root@db1');
  });

  it('orders hops first-reached first and stops at loops and missing hosts', () => {
    const a = conn({ id: 'a', host: 'ha', jumpHostId: 'b' });
    const b = conn({ id: 'b', host: 'hb', jumpHostId: 'a' });
    expect(sshCommandLine(a, jumpChain(a, byId([a, b])))).toBe('ssh -J hb ha');
    const x = conn({ id: 'x', host: 'hx', jumpHostId: 'y' });
    const y = conn({ id: 'y', host: 'hy', port: 2200, jumpHostId: 'z' });
    const z = conn({ id: 'z', host: 'hz', username: 'u', jumpHostId: 'gone' });
    expect(sshCommandLine(x, jumpChain(x, byId([x, y, z])))).toBe('ssh -J u@hz,hy:2200 hx');
  });

  it('quotes words a shell would read as syntax', () => {
    const evil = conn({ host: 'h; rm -rf ~', username: "o'brien" });
    expect(shellQuotedSshCommand(evil, [])).toBe(`ssh 'o'\\''brien@h; rm -rf ~'`);
    const plain = conn({ host: 'db1', port: 2222, username: 'root' });
    expect(shellQuotedSshCommand(plain, [])).toBe('ssh -p 2222 root@db1');
    expect(shellQuote('$(x)')).toBe(`'$(x)'`);
    expect(shellQuote('')).toBe(`''`);
    expect(shellQuote('[::1]:8080:localhost:80')).toBe(`'[::1]:8080:localhost:80'`);
    expect(shellQuote('=ls')).toBe(`'=ls'`);
    const optionLike = conn({ host: '-oProxyCommand=touch /tmp/x' });
    expect(shellQuotedSshCommand(optionLike, [])).toBe(`ssh -- '-oProxyCommand=touch /tmp/x'`);
  });
});

describe('forwards', () => {
  it.each([
    [
      { kind: 'local', bindHost: '::1', bindPort: 8080, destHost: 'localhost', destPort: 80 },
      '[::1]:8080:localhost:80',
      '[::1]:8080 → localhost:80',
    ],
    [
      { kind: 'remote', bindHost: '', bindPort: 9000, destHost: 'fe80::1', destPort: 22 },
      '9000:[fe80::1]:22',
      'server localhost:9000 → [fe80::1]:22',
    ],
    [{ kind: 'dynamic', bindHost: '0.0.0.0', bindPort: 1080, destHost: '', destPort: 0 }, '0.0.0.0:1080', 'SOCKS proxy on 0.0.0.0:1080'],
  ] as const)('%j', (f, expected, text) => {
    expect(forwardSpec(f)).toBe(expected);
    expect(forwardText(f)).toBe(text);
  });

  it.each([
    ['8080', { host: '', port: 8080 }],
    ['0.0.0.0:8080', { host: '0.0.0.0', port: 8080 }],
    ['[::1]:8080', { host: '::1', port: 8080 }],
    [' localhost:5432 ', { host: 'localhost', port: 5432 }],
    ['70000', null],
    ['0', null],
    ['host:', null],
    ['abc', null],
    ['8080.5', null],
  ])('parseEndpoint %j', (text, want) => expect(parseEndpoint(text)).toEqual(want));
});
