// The messages between the page and the search worker.
import type { SearchItem } from '../lib/query';
import type { ListQuery } from '../lib/scope';

/** The first letters whose lists the worker searches ahead, and how long such a list is kept. */
export const AHEAD_TEXTS = 'abcdefghijklmnopqrstuvwxyz0123456789';
export const AHEAD_KEEP_MS = 60_000;

/** The letter of a query that only types one of those into the empty box of the whole list. */
export function aheadLetter(q: ListQuery): string | null {
  return !q.scopeQuery && !q.workspace && !q.recent && q.filterText.length === 1 && AHEAD_TEXTS.includes(q.filterText)
    ? q.filterText
    : null;
}

export type ToWorker =
  /** The whole index. */
  | { type: 'reset'; version: number; items: SearchItem[] }
  /**
   * The records a change made; `order` (the ids by position) only when the order changed,
   * else each record replaces the one at its position.
   */
  | { type: 'patch'; version: number; changed: SearchItem[]; order: string[] | null }
  /** The list for a query over the index of `version`. */
  | { type: 'search'; seq: number; version: number; query: ListQuery }
  /** The best `limit` records for a text (the command palette). */
  | { type: 'find'; seq: number; version: number; text: string; limit: number };

/** The positions of the records found, in result order. */
export type FromWorker = { type: 'search' | 'find'; seq: number; version: number; positions: Int32Array };
