// The known-hosts screen's filtering and its reading of pasted certificate-authority lines.
import type { KnownHost } from '../types';

/** Entries whose "{host}:{port} {fingerprint}" contains the filter, without regard to case. */
export function filterKnownHosts(list: readonly KnownHost[], filter: string): KnownHost[] {
  const f = filter.trim().toLowerCase();
  if (!f) return [...list];
  return list.filter((h) => `${h.host}:${h.port} ${h.fingerprint}`.toLowerCase().includes(f));
}

/** The host as an entry shows it: an authority's pattern list, or the host with a port other than 22. */
export function knownHostTitle(h: KnownHost): string {
  if (h.isCertAuthority || h.port === 22) return h.host;
  return `${h.host}:${h.port}`;
}

const CA_LINE = /^\s*@cert-authority\s+(\S+)\s+([\s\S]*)$/;

/**
 * Splits a pasted known_hosts authority line: its patterns go into the hosts field when that is
 * still empty, and the rest stays as the key. Any other text is left as typed.
 */
export function splitAuthorityLine(keyText: string, hosts: string): { hosts: string; key: string } {
  const m = CA_LINE.exec(keyText);
  if (!m) return { hosts, key: keyText };
  return { hosts: hosts.trim() === '' ? m[1] : hosts, key: m[2].trim() };
}
