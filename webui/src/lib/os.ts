import type { Connection } from '../types';

export type OsFamily = 'linux' | 'macos' | 'bsd' | 'windows';
export interface OsKind {
  id: string;
  label: string;
  family: OsFamily;
}

const L: OsFamily = 'linux';
export const osKinds: readonly OsKind[] = [
  ['ubuntu', 'Ubuntu', L],
  ['debian', 'Debian', L],
  ['rhel', 'Red Hat Enterprise Linux', L],
  ['fedora', 'Fedora', L],
  ['centos', 'CentOS', L],
  ['rocky', 'Rocky Linux', L],
  ['almalinux', 'AlmaLinux', L],
  ['oracle', 'Oracle Linux', L],
  ['amazon', 'Amazon Linux', L],
  ['opensuse', 'openSUSE', L],
  ['suse', 'SUSE Linux Enterprise', L],
  ['arch', 'Arch Linux', L],
  ['manjaro', 'Manjaro', L],
  ['endeavouros', 'EndeavourOS', L],
  ['alpine', 'Alpine Linux', L],
  ['gentoo', 'Gentoo', L],
  ['nixos', 'NixOS', L],
  ['void', 'Void Linux', L],
  ['slackware', 'Slackware', L],
  ['linuxmint', 'Linux Mint', L],
  ['pop', 'Pop!_OS', L],
  ['elementary', 'elementary OS', L],
  ['zorin', 'Zorin OS', L],
  ['kali', 'Kali Linux', L],
  ['raspbian', 'Raspberry Pi OS', L],
  ['linux', 'Linux (other)', L],
  ['macos', 'macOS', 'macos'],
  ['freebsd', 'FreeBSD', 'bsd'],
  ['openbsd', 'OpenBSD', 'bsd'],
  ['netbsd', 'NetBSD', 'bsd'],
  ['windows', 'Windows', 'windows'],
].map(([id, label, family]) => ({ id, label, family: family as OsFamily }));

const byId = new Map(osKinds.map((k) => [k.id, k]));
export const osKind = (id: string | null | undefined) => (id ? byId.get(id) : undefined);

export interface EffectiveOs {
  kind: OsKind;
  detected: boolean;
  /** The detected name when it describes this OS. */
  detail: string | null;
}

type OsFields = Pick<Connection, 'osId' | 'osName' | 'osOverride'>;

export function effectiveOs(c: OsFields): EffectiveOs | null {
  const override = c.osOverride ?? null;
  if (override === 'none') return null;
  const kind = osKind(override ?? c.osId);
  if (!kind) return null;
  const detected = override === null;
  const detail = detected || override === c.osId ? (c.osName ?? null) : null;
  return { kind, detected, detail };
}

export function osDisplayText(os: EffectiveOs): string {
  return (os.detail || os.kind.label) + (os.detected ? ' (detected)' : '');
}
