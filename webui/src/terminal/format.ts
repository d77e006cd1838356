// Texts that the terminal pane writes or shows: terminal lines, host-key labels, file sizes and
// times, permission strings, remote paths and forward addresses. Pure functions, no DOM.
import { bracketHost } from '../lib/ssh';
import { revealHidden } from '../lib/text';
import type { PortForward } from '../types';

const CRLF = '\r\n';

/** A line in the terminal's grey, ended with CR LF. */
export function greyLine(text: string): string {
  return `\x1b[90m${text}\x1b[0m${CRLF}`;
}

/** Text in the terminal's red, without a line end. */
export function redText(text: string): string {
  return `\x1b[31m${text}\x1b[0m`;
}

/** A server banner as the terminal needs it: every line break as CR LF, no colour. */
export function bannerText(message: string): string {
  return message.replace(/\r?\n/g, CRLF);
}

/** What `ssh_open` failing writes. */
export function openFailedText(error: string): string {
  return redText(error) + CRLF + greyLine('Press Enter to retry.');
}

const RECONNECT_OFFER = greyLine('Press Enter to reconnect.');

/** What the session's "closed" event writes. */
export function closedText(error: string | null | undefined, exitStatus: number | null | undefined): string {
  let text: string;
  if (error) {
    text = CRLF + redText(error) + CRLF;
  } else {
    const status = exitStatus != null && exitStatus !== 0 ? ` (exit status ${exitStatus})` : '';
    text = CRLF + greyLine(`Connection closed${status}.`);
  }
  return text + RECONNECT_OFFER;
}

/** What cancelling an attempt that is still connecting writes. */
export function cancelledText(): string {
  return CRLF + greyLine('Connection cancelled.') + RECONNECT_OFFER;
}

/** The host as a host-key question shows it: the port only when it is not 22. */
export function hostLabel(host: string, port: number): string {
  const shown = revealHidden(host);
  return port === 22 ? shown : `${shown}:${port}`;
}

/** "ssh-ed25519" reads "ED25519"; other algorithm names are only upper-cased. */
export function keyTypeLabel(keyType: string): string {
  return keyType.replace(/^ssh-/, '').toUpperCase();
}

const UNITS = ['KB', 'MB', 'GB', 'TB'];

/** "{n} B" below 1,024, else KB to TB by powers of 1,024: one decimal below 10, whole above. */
export function formatSize(bytes: number): string {
  if (!(bytes >= 1024)) return `${Math.max(0, Math.floor(bytes || 0))} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${UNITS[unit]}`;
}

/** A folder's modification time: hours and minutes when it is today, else the date. */
export function formatModified(seconds: number | null | undefined, now: Date = new Date()): string {
  if (seconds == null) return '';
  const d = new Date(seconds * 1000);
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  if (today) return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
  return d.toLocaleDateString();
}

/** The nine-letter form of the permission bits: "rwxr-xr-x". */
export function permissionString(mode: number): string {
  let s = '';
  for (let shift = 6; shift >= 0; shift -= 3) {
    const bits = (mode >> shift) & 7;
    s += (bits & 4 ? 'r' : '-') + (bits & 2 ? 'w' : '-') + (bits & 1 ? 'x' : '-');
  }
  return s;
}

/** A folder and a name with one "/" between; none added when the folder ends in "/". */
export function joinPath(folder: string, name: string): string {
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`;
}

/** The path without its last part; "/" at the top. */
export function parentPath(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  const at = trimmed.lastIndexOf('/');
  return at <= 0 ? '/' : trimmed.slice(0, at);
}

/** The part of a local path after its last "/" or "\". */
export function baseName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

/**
 * Where a local or dynamic forward listens, as an address to copy or open: the bind host unless
 * it is empty or "*" (then "localhost"), ":" and the port. IPv6 hosts are bracketed so the text
 * is a usable address.
 */
export function forwardAddress(f: PortForward): string {
  const host = f.bindHost && f.bindHost !== '*' ? bracketHost(f.bindHost) : 'localhost';
  return `${host}:${f.bindPort}`;
}
