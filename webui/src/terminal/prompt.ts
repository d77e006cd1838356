// What the question card shows of a prompt. A question the server wrote (keyboard-interactive) is
// marked as the server's and cut to a bounded length, so a server can neither pass its words off
// as the program's nor push the card's buttons out of reach. (The native side has already made
// its control characters visible.)
import type { SessionEvent } from '../types';

export type PromptEvent = Extract<SessionEvent, { type: 'prompt' }>;

/** Characters shown of a server's question, and of the name it gives its exchange. */
export const SERVER_TEXT_LIMIT = 300;
export const SERVER_NAME_LIMIT = 60;

export interface PromptView {
  /** For a server's question: the line that says where it comes from; else null. */
  origin: string | null;
  message: string;
}

/** At most `limit` characters (code points, never half a pair), "…" when cut. */
export function clip(text: string, limit: number): string {
  const chars = Array.from(text);
  return chars.length <= limit ? text : `${chars.slice(0, limit - 1).join('')}…`;
}

export function promptView(q: PromptEvent): PromptView {
  if (q.server === null) return { origin: null, message: q.message };
  const name = clip(q.server.trim(), SERVER_NAME_LIMIT);
  return {
    origin: name ? `Asked by the server (${name})` : 'Asked by the server',
    message: clip(q.message, SERVER_TEXT_LIMIT),
  };
}
