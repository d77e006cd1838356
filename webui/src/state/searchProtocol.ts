// The messages between the page and the search worker.
import type { SearchItem } from '../lib/query';
import type { ListQuery } from '../lib/scope';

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
