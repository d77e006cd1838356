// Where the connection list's search runs. Queries with free text or filters go to a worker, so a
// keystroke only hands its text over and the page keeps drawing frames while the worker
// searches; the worker keeps its copy of the search records patched change by change. Without a
// worker (tests, or one that failed) every query runs here.
import { parseQuery } from '../lib/query';
import type { SearchItem } from '../lib/query';
import { searchList, type ListQuery } from '../lib/scope';
import { newSearchMemo, searchConnections } from '../lib/search';
import type { IndexChange, SearchIndex } from '../lib/searchIndex';
import type { FromWorker, ToWorker } from './searchProtocol';

type Done = (items: SearchItem[]) => void;
type Asked = { seq: number; index: SearchIndex; query: ListQuery; done: Done };

/** A query that only lists (no filter, no free text) costs a copy: never worth a round trip. */
export const onlyLists = (q: ListQuery) => {
  const { filters, text } = parseQuery(`${q.scopeQuery} ${q.filterText}`);
  return !filters.length && !text && !q.recent;
};

export class ListSearch {
  private worker: Worker | null;
  private sent: SearchIndex | null = null;
  private seq = 0;
  private inFlight = false;
  private next: Asked | null = null;
  private asked = new Map<number, Asked>();
  private current: SearchIndex | null = null;
  private answered = false;
  private memo = newSearchMemo();
  private finds = new Map<number, { index: SearchIndex; text: string; limit: number; resolve: Done }>();
  private findSeq = 0;

  constructor(worker: Worker | null) {
    this.worker = worker;
    if (!worker) return;
    worker.onmessage = (e: MessageEvent<FromWorker>) => this.answer(e.data);
    worker.onerror = () => this.fallBack();
  }

  /** Shows the list of `query` over `change`'s index through `done` (at once, or when found). */
  run(change: IndexChange, query: ListQuery, done: Done): void {
    this.current = change.index;
    ++this.seq; // answers to earlier queries are stale from now on
    if (!this.worker || !this.answered || onlyLists(query)) {
      // The first list is drawn at once: an empty list must not flash before the first answer.
      this.answered = true;
      this.next = null;
      this.send(change);
      done(searchList(change.index.items, query, { memo: this.memo }));
      return;
    }
    this.send(change);
    this.next = { seq: this.seq, index: change.index, query, done };
    this.pump();
  }

  /** The best `limit` records for `text` over `change`'s index (the command palette). */
  find(change: IndexChange, text: string, limit: number): Promise<SearchItem[]> {
    if (!this.worker) return Promise.resolve(searchConnections(change.index.items, text, { limit }));
    this.send(change);
    const seq = ++this.findSeq;
    return new Promise((resolve) => {
      this.finds.set(seq, { index: change.index, text, limit, resolve });
      this.post({ type: 'find', seq, version: change.index.version, text, limit });
    });
  }

  private send(change: IndexChange): void {
    if (!this.worker || this.sent === change.index) return;
    let m: ToWorker;
    if (this.sent && change.base === this.sent) {
      m = {
        type: 'patch',
        version: change.index.version,
        changed: change.changed,
        order: change.reordered ? change.index.items.map((i) => i.conn.id) : null,
      };
    } else {
      m = { type: 'reset', version: change.index.version, items: change.index.items as SearchItem[] };
    }
    this.post(m);
    this.sent = change.index;
  }

  // One query at a time: while one runs, only the newest of those typed since waits.
  private pump(): void {
    if (this.inFlight || !this.next || !this.worker) return;
    const asked = this.next;
    this.next = null;
    this.inFlight = true;
    this.asked.set(asked.seq, asked);
    this.post({ type: 'search', seq: asked.seq, version: asked.index.version, query: asked.query });
  }

  private answer(a: FromWorker): void {
    if (a.type === 'find') {
      const asked = this.finds.get(a.seq);
      this.finds.delete(a.seq);
      if (asked) asked.resolve(a.version === asked.index.version ? Array.from(a.positions, (p) => asked.index.items[p]) : []);
      return;
    }
    this.inFlight = false;
    const asked = this.asked.get(a.seq);
    this.asked.delete(a.seq);
    const latest = a.seq === this.seq && !this.next;
    if (asked && latest && asked.index === this.current && a.version === asked.index.version) {
      const items = asked.index.items;
      const found: SearchItem[] = new Array(a.positions.length);
      for (let i = 0; i < found.length; i++) found[i] = items[a.positions[i]];
      asked.done(found);
    }
    this.pump();
  }

  private post(m: ToWorker): void {
    try {
      this.worker?.postMessage(m);
    } catch {
      this.fallBack();
    }
  }

  // The worker is gone: the query waiting, if any, runs here, and so do all later ones.
  private fallBack(): void {
    this.worker?.terminate();
    this.worker = null;
    this.inFlight = false;
    const waiting = this.next ?? this.asked.get(this.seq);
    this.asked.clear();
    this.next = null;
    if (waiting && waiting.index === this.current) waiting.done(searchList(waiting.index.items, waiting.query));
    for (const f of this.finds.values()) f.resolve(searchConnections(f.index.items, f.text, { limit: f.limit }));
    this.finds.clear();
  }
}

/** The page's worker, or none where workers cannot run. */
export function startSearchWorker(): Worker | null {
  if (typeof Worker === 'undefined') return null;
  try {
    return new Worker(new URL('./search.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    return null;
  }
}
