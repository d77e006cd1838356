// The host-key question: its texts, decided by whether a key was trusted before and whether a
// certificate was expected, and the second step that a warning needs before any answer is sent.
import type { SessionEvent } from '../types';
import { hostLabel, keyTypeLabel } from './format';

export type HostKeyEvent = Extract<SessionEvent, { type: 'hostKey' }>;

/** new: first connection; changed: another key than the trusted one; uncertified: a plain key where a trusted authority's certificate was expected. */
export type HostKeyKind = 'new' | 'changed' | 'uncertified';

export interface HostKeyView {
  kind: HostKeyKind;
  /** The key may belong to an attacker: trusting it takes a second, deliberate step. */
  warns: boolean;
  title: string;
  text: string[];
  keyLabel: string;
  fingerprint: string;
  /** What the presented key is compared with, shown beside it: the trusted fingerprints, or the certificate that was expected. */
  expectedLabel: string;
  expected: string[];
  confirm: string;
  refuse: string;
}

/** How many characters of the new fingerprint (after "SHA256:") the user types to confirm it. */
export const CONFIRM_CHARS = 6;
const FP_PREFIX = 'SHA256:';

const NOTHING_SENT = 'No password or key has been sent to this server yet.';

export function hostKeyView(q: HostKeyEvent): HostKeyView {
  const host = hostLabel(q.host, q.port);
  const type = keyTypeLabel(q.keyType);
  const known = q.knownFingerprints ?? [];
  if (known.length > 0) {
    return {
      kind: 'changed',
      warns: true,
      title: 'Host key changed',
      text: [
        `The key presented by ${host} doesn't match the one you trusted before. This can be an attack: someone ` +
          'may be intercepting this connection to capture your password or your session. It can also mean the ' +
          'server was reinstalled.',
        ...(q.certificateMissing
          ? ['A certificate authority is also trusted for this host, and the server presented no certificate from it.']
          : []),
        `${NOTHING_SENT} Only replace the key if the server's owner confirmed the new fingerprint to you.`,
      ],
      keyLabel: `Presented now (${type})`,
      fingerprint: q.fingerprint,
      expectedLabel: 'Previously trusted',
      expected: known,
      confirm: 'Replace key and connect',
      refuse: 'Disconnect',
    };
  }
  if (q.certificateMissing) {
    return {
      kind: 'uncertified',
      warns: true,
      title: 'Host certificate missing',
      text: [
        `A certificate authority is trusted for ${host}, but the server presented no certificate from it, only a ` +
          'plain key. This can be an attack: leaving out the certificate is how someone intercepting this ' +
          "connection would get you to trust their own key. It can also mean the server's certificate was removed.",
        `${NOTHING_SENT} Only trust this key if the server's owner confirmed its fingerprint to you.`,
      ],
      keyLabel: `Presented now (${type})`,
      fingerprint: q.fingerprint,
      expectedLabel: 'Expected',
      expected: ['A host certificate from a trusted authority'],
      confirm: 'Trust and connect',
      refuse: 'Disconnect',
    };
  }
  return {
    kind: 'new',
    warns: false,
    title: 'Trust this host?',
    text: [`This is the first connection to ${host}. Check that the fingerprint matches the server before trusting it.`],
    keyLabel: `${type} key`,
    fingerprint: q.fingerprint,
    expectedLabel: '',
    expected: [],
    confirm: 'Trust and connect',
    refuse: 'Cancel',
  };
}

/** The instruction of the confirmation field of a warning. */
export function confirmInstruction(): string {
  return `To continue, type the first ${CONFIRM_CHARS} characters of the fingerprint presented now (after "${FP_PREFIX}").`;
}

const body = (fp: string) => (fp.startsWith(FP_PREFIX) ? fp.slice(FP_PREFIX.length) : fp);

/** Whether the typed text confirms the fingerprint: at least its first characters, exactly (fingerprints are case-sensitive), or more of it. */
export function fingerprintConfirmed(fingerprint: string, typed: string): boolean {
  const want = body(fingerprint);
  const got = body(typed.trim());
  return got.length >= Math.min(CONFIRM_CHARS, want.length) && want.startsWith(got);
}

/**
 * The answer the card may send, or null while it may not: a new host is trusted with "yes"; a
 * warning only once the typed text confirms the fingerprint, and then with the fingerprint itself,
 * which the session checks against the key it asked about.
 */
export function hostKeyAnswer(q: HostKeyEvent, typed: string): string | null {
  if (!hostKeyView(q).warns) return 'yes';
  return fingerprintConfirmed(q.fingerprint, typed) ? q.fingerprint : null;
}
