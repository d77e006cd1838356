// The connection list's search, off the page's thread: it keeps a copy of the search records,
// patched change by change, prepares their search targets while idle, and answers each query
// with the positions of the records found.
import type { SearchItem } from '../lib/query';
import { searchList } from '../lib/scope';
import { newSearchMemo, prepareSome, searchConnections } from '../lib/search';
import type { FromWorker, ToWorker } from './searchProtocol';

let items: SearchItem[] = [];
let version = 0;
const memo = newSearchMemo();

// Preparing the targets of a fresh index runs in slices between messages, so that a query never
// waits for the whole list and the first letter typed finds them ready.
let prepared = 0;
let preparing = false;
function prepareWhileIdle() {
  if (preparing) return;
  preparing = true;
  const slice = () => {
    prepared = prepareSome(items, prepared, performance.now() + 8);
    if (prepared < items.length) setTimeout(slice, 0);
    else preparing = false;
  };
  setTimeout(slice, 0);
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
      answer(m, m.version === version ? searchList(items, m.query, { memo }) : []);
      break;
    case 'find':
      answer(m, m.version === version ? searchConnections(items, m.text, { limit: m.limit }) : []);
      break;
  }
};
