// The SSH command line shown for a connection, and the text forms of port forwards.
import type { Connection, PortForward } from '../types';

export function bracketHost(host: string): string {
  return host.includes(':') ? `[${host}]` : host;
}

/** Jump hosts of a connection, the first hop first; stops at a missing host or a loop. */
export function jumpChain(conn: Connection, byId: ReadonlyMap<string, Connection>): Connection[] {
  const chain: Connection[] = [];
  const seen = new Set<string>([conn.id]);
  let next = conn.jumpHostId ? byId.get(conn.jumpHostId) : undefined;
  while (next && !seen.has(next.id)) {
    seen.add(next.id);
    chain.unshift(next);
    next = next.jumpHostId ? byId.get(next.jumpHostId) : undefined;
  }
  return chain;
}

export function forwardSpec(f: PortForward): string {
  const bind = f.bindHost ? `${bracketHost(f.bindHost)}:${f.bindPort}` : String(f.bindPort);
  if (f.kind === 'dynamic') return bind;
  return `${bind}:${bracketHost(f.destHost)}:${f.destPort}`;
}

const FLAGS = { local: '-L', remote: '-R', dynamic: '-D' } as const;

const userAt = (c: Connection) => (c.username ? `${c.username}@` : '');

export function sshCommandLine(conn: Connection, chain: readonly Connection[]): string {
  let line = 'ssh';
  if (chain.length) {
    line += ' -J ' + chain.map((h) => `${userAt(h)}${h.host}${h.port !== 22 ? `:${h.port}` : ''}`).join(',');
  }
  for (const f of conn.portForwards ?? []) line += ` ${FLAGS[f.kind]} ${forwardSpec(f)}`;
  if (conn.port !== 22) line += ` -p ${conn.port}`;
  return `${line} ${userAt(conn)}${conn.host}`;
}

/**
 * The command line as text safe to paste into a POSIX shell: every word that is not plainly
 * safe is single-quoted, so names and hosts from other devices cannot smuggle in shell syntax.
 */
export function shellQuotedSshCommand(conn: Connection, chain: readonly Connection[]): string {
  const words = ['ssh'];
  if (chain.length) {
    words.push('-J', chain.map((h) => `${userAt(h)}${h.host}${h.port !== 22 ? `:${h.port}` : ''}`).join(','));
  }
  for (const f of conn.portForwards ?? []) words.push(FLAGS[f.kind], forwardSpec(f));
  if (conn.port !== 22) words.push('-p', String(conn.port));
  const destination = `${userAt(conn)}${conn.host}`;
  // A destination that looks like an option would be read as one by ssh itself.
  if (destination.startsWith('-')) words.push('--');
  words.push(destination);
  return words.map(shellQuote).join(' ');
}

export function shellQuote(word: string): string {
  // Letters, digits and punctuation that no POSIX shell (nor zsh) expands; "=" only inside.
  if (/^[A-Za-z0-9_@%+:,./-][A-Za-z0-9_@%+=:,./-]*$/.test(word)) return word;
  return `'${word.replaceAll("'", `'\\''`)}'`;
}

export function forwardText(f: PortForward): string {
  const bind = `${f.bindHost ? bracketHost(f.bindHost) : 'localhost'}:${f.bindPort}`;
  const dest = `${bracketHost(f.destHost)}:${f.destPort}`;
  switch (f.kind) {
    case 'local':
      return `${bind} → ${dest}`;
    case 'remote':
      return `server ${bind} → ${dest}`;
    case 'dynamic':
      return `SOCKS proxy on ${bind}`;
  }
}

export interface Endpoint {
  host: string;
  port: number;
}

/** "8080", "host:8080", ":8080" or "[::1]:8080"; null when it is none of these. */
export function parseEndpoint(text: string): Endpoint | null {
  const t = text.trim();
  let host: string;
  let port: string;
  const bracketed = /^\[([^\]]*)\]:(\d+)$/.exec(t);
  if (bracketed) {
    [, host, port] = bracketed;
  } else {
    const plain = /^(?:(.*):)?(\d+)$/.exec(t);
    if (!plain) return null;
    host = plain[1] ?? '';
    port = plain[2];
  }
  const n = Number(port);
  if (!Number.isInteger(n) || n < 1 || n > 65535) return null;
  return { host: host.trim(), port: n };
}
