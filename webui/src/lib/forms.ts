// Checks and argument building of the editors' forms (kept apart from the components for tests).
import type { CredentialInput, CredType, ForwardKind, PortForward, Tag } from '../types';
import type { SearchItem } from './query';
import { parseEndpoint } from './ssh';
import { localeCompare, tagLabel } from './tags';

/** The editor's checks, in order; null when the input may be sent. */
export function checkConnectionForm(host: string, port: string): string | null {
  if (host.trim() === '') return 'Host is required';
  const n = Number(port.trim());
  if (!/^\d+$/.test(port.trim()) || !Number.isInteger(n) || n < 1 || n > 65535) return 'Port must be 1–65535';
  return null;
}

/** Reads the editor's fields into a forward, or the message that explains what is wrong. */
export function buildForward(kind: ForwardKind, listen: string, dest: string): PortForward | string {
  const bind = parseEndpoint(listen);
  if (!bind) return 'Enter a listening port, e.g. 8080 or 0.0.0.0:8080';
  if (kind === 'dynamic') return { kind, bindHost: bind.host, bindPort: bind.port, destHost: '', destPort: 0 };
  const to = parseEndpoint(dest);
  if (!to || !to.host) return 'Enter a destination host and port, e.g. localhost:5432';
  return { kind, bindHost: bind.host, bindPort: bind.port, destHost: to.host, destPort: to.port };
}

/**
 * The argument sent for a credential form: secrets only when typed; for a key, an empty
 * passphrase when nothing is typed and nothing is stored, and none (keep it) otherwise.
 */
export function credentialInput(form: {
  teamId: string;
  name: string;
  credType: CredType;
  username: string;
  password: string;
  privateKey: string;
  passphrase: string;
  storedSecret: boolean;
}): CredentialInput {
  const input: CredentialInput = {
    teamId: form.teamId,
    name: form.name,
    credType: form.credType,
    username: form.username === '' ? null : form.username,
  };
  if (form.credType === 'PASSWORD' && form.password) input.password = form.password;
  if (form.credType === 'KEY') {
    if (form.privateKey) input.privateKey = form.privateKey;
    if (form.passphrase) input.passphrase = form.passphrase;
    else if (!form.storedSecret) input.passphrase = '';
  }
  return input;
}

/** Suggestions for a tag field: label contains the text, prefix matches first, at most 8. */
export function tagSuggestions(options: readonly Tag[], chosen: readonly Tag[], text: string): Tag[] {
  const q = text.trim().toLowerCase();
  const chosenIds = new Set(chosen.map((t) => t.id));
  return options
    .filter((t) => !chosenIds.has(t.id) && tagLabel(t).toLowerCase().includes(q))
    .sort((a, b) => {
      const pa = tagLabel(a).toLowerCase().startsWith(q) ? 0 : 1;
      const pb = tagLabel(b).toLowerCase().startsWith(q) ? 0 : 1;
      return pa - pb || localeCompare(tagLabel(a), tagLabel(b));
    })
    .slice(0, 8);
}

/**
 * The file a typed key path names: a leading "~" stands for the home folder (when known); the
 * result must be a full path, since the program's working folder means nothing to the user.
 */
export function keyFilePath(typed: string, home: string | null): { path: string } | { error: string } {
  const text = typed.trim();
  let path = text;
  if (home && (text === '~' || text.startsWith('~/'))) path = home.replace(/\/+$/, '') + text.slice(1);
  if (!path.startsWith('/')) return { error: 'Enter the full path of the key file, e.g. ~/.ssh/id_ed25519' };
  return { path };
}

/**
 * A failure to load a key file in the user's words, naming the file as the user gave it. The
 * reader's own checks of the content (size, key format) are already worded for the user.
 */
export function keyFileError(error: string, shown: string): string {
  const io = /^io error: (.*)$/s.exec(error);
  if (!io) return error;
  const detail = io[1];
  switch (detail) {
    case 'No such file or directory':
    case 'Not a directory':
      return `No file at ${shown}`;
    case 'not a regular file':
    case 'Is a directory':
      return `${shown} is not a regular file`;
    case 'Permission denied':
      return `You don't have permission to read ${shown}`;
    case 'stream did not contain valid UTF-8':
      return `${shown} is not a text file, so it is not a private key`;
    default:
      return `Couldn't read ${shown}: ${detail.charAt(0).toLowerCase()}${detail.slice(1)}`;
  }
}

/**
 * The jump host the typed text names exactly (ignoring case and surrounding blanks): a name
 * first, else a host; none for empty text.
 */
export function exactJumpHost(candidates: readonly SearchItem[], text: string): SearchItem | undefined {
  const t = text.trim().toLowerCase();
  if (!t) return undefined;
  return candidates.find((c) => c.conn.name.toLowerCase() === t) ?? candidates.find((c) => c.conn.host.toLowerCase() === t);
}
