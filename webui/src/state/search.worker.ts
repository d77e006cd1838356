// The connection list's search, off the page's thread: it keeps a copy of the search records,
// patched change by change, prepares their search targets while idle, and answers each query
// with the positions of the records found. The first letter typed into the empty filter box is
// the dearest query (nearly every record matches it) and the one a user feels most: while idle,
// the lists of the single letters and digits are searched ahead.
import type { SearchItem } from '../lib/query';
import { searchList, type ListQuery } from '../lib/scope';
import { prepareSome, scoreLettersAhead, trimKeyTexts } from '../lib/keyScores';
import { newSearchMemo, searchConnections, type SearchMemo } from '../lib/search';
import { AHEAD_KEEP_MS, aheadLetter, AHEAD_TEXTS } from './searchProtocol';
import type { FromWorker, ToWorker } from './searchProtocol';

let items: SearchItem[] = [];
let version = 0;
const memo = newSearchMemo();

// Preparing the targets of a fresh index runs in slices between messages, so that a query never
// waits for the whole list and the first letter typed finds them ready; then every key text is
// scored for each single letter (the first letter typed then matches nothing afresh, only ranks),
// a letter per slice; then the first letters' lists are searched, one letter per slice, only once
// no query came for a while: a letter's search cannot be cut short, and a query waiting behind it
// would wait for all of it.
let prepared = 0;
let lettersScored = false;
let preparing = false;
let lastAsked = 0;
const QUIET_MS = 1000;
function prepareWhileIdle() {
  ahead.clear();
  if (preparing) return;
  preparing = true;
  const slice = () => {
    if (prepared < items.length) {
      prepared = prepareSome(items, prepared, performance.now() + 8);
      lettersScored = false;
    } else if (!lettersScored) {
      lettersScored = scoreLettersAhead(performance.now() + 8);
    } else if (performance.now() - lastAsked < QUIET_MS) {
      setTimeout(slice, QUIET_MS);
      return;
    } else {
      const text = [...AHEAD_TEXTS].find((t) => !ahead.has(t));
      if (!text) {
        preparing = false;
        return;
      }
      searchAhead(text);
    }
    setTimeout(slice, 0);
  };
  setTimeout(slice, 0);
}

// The list of each first letter over the current records, with the records it matched (the next
// letter narrows from them), while fresh: frecency moves with the clock.
const ahead = new Map<string, { found: SearchItem[]; memo: SearchMemo; at: number }>();
function searchAhead(text: string) {
  const memo = newSearchMemo();
  const found = searchList(items, letterQuery(text), { memo });
  ahead.set(text, { found, memo, at: Date.now() });
}
const letterQuery = (text: string): ListQuery => ({ scopeQuery: '', filterText: text, workspace: null, recent: false });

function search(query: ListQuery): readonly SearchItem[] {
  const letter = aheadLetter(query);
  const kept = letter !== null ? ahead.get(letter) : undefined;
  if (kept && Date.now() - kept.at < AHEAD_KEEP_MS) {
    Object.assign(memo, kept.memo);
    return kept.found;
  }
  if (kept) prepareWhileIdle(); // searched too long ago: all of them again, while idle
  return searchList(items, query, { memo });
}

function patch(changed: SearchItem[], order: string[] | null) {
  if (order) {
    const byId = new Map(items.map((i) => [i.conn.id, i]));
    for (const c of changed) byId.set(c.conn.id, c);
    items = order.map((id, pos) => {
      const item = byId.get(id)!;
      item.pos = pos;
      return item;
    });
  } else {
    items = items.slice();
    for (const c of changed) items[c.pos] = c;
  }
  prepared = 0; // the new records are prepared in their turn; the others are found prepared
  prepareWhileIdle();
}

function answer(m: { type: 'search' | 'find'; seq: number }, found: readonly SearchItem[]) {
  const positions = new Int32Array(found.length);
  for (let i = 0; i < found.length; i++) positions[i] = found[i].pos;
  const a: FromWorker = { type: m.type, seq: m.seq, version, positions };
  (self as unknown as Worker).postMessage(a, [positions.buffer]);
}

self.onmessage = (e: MessageEvent<ToWorker>) => {
  const m = e.data;
  switch (m.type) {
    case 'reset':
      items = m.items;
      trimKeyTexts(items.length);
      version = m.version;
      prepared = 0;
      prepareWhileIdle();
      break;
    case 'patch':
      patch(m.changed, m.order);
      version = m.version;
      break;
    // Messages keep their order, so the index is the query's; should it not be, the page finds
    // the answer stale by its version.
    case 'search':
      lastAsked = performance.now();
      answer(m, m.version === version ? search(m.query) : []);
      break;
    case 'find':
      answer(m, m.version === version ? searchConnections(items, m.text, { limit: m.limit }) : []);
      break;
  }
};
