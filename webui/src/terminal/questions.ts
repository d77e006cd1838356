// The texts of the host-key question, decided by whether a key was trusted before.
import type { SessionEvent } from '../types';
import { hostLabel, keyTypeLabel } from './format';

export type HostKeyEvent = Extract<SessionEvent, { type: 'hostKey' }>;

export interface HostKeyView {
  changed: boolean;
  title: string;
  text: string;
  keyLabel: string;
  fingerprint: string;
  known: string[];
  confirm: string;
  refuse: string;
}

export function hostKeyView(q: HostKeyEvent): HostKeyView {
  const host = hostLabel(q.host, q.port);
  const type = keyTypeLabel(q.keyType);
  const known = q.knownFingerprints ?? [];
  if (known.length === 0) {
    return {
      changed: false,
      title: 'Trust this host?',
      text: `This is the first connection to ${host}. Check that the fingerprint matches the server before trusting it.`,
      keyLabel: `${type} key`,
      fingerprint: q.fingerprint,
      known,
      confirm: 'Trust and connect',
      refuse: 'Cancel',
    };
  }
  return {
    changed: true,
    title: 'Host key changed',
    text:
      `The key presented by ${host} doesn't match the one you trusted before. Someone may be intercepting ` +
      'this connection, or the server was reinstalled. Only continue if you know why the key changed.',
    keyLabel: `New ${type} key`,
    fingerprint: q.fingerprint,
    known,
    confirm: 'Replace key and connect',
    refuse: 'Disconnect',
  };
}
