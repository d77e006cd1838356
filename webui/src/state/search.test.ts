// The list's search through the worker, against a stand-in worker that runs the real worker
// module in this process: messages are copied as structured clones and delivered only when the
// test says, so that typing ahead of the answers and changes between them can be played out.
// Whatever the order, the list shown must be the one a direct search of the newest index gives.
import { describe, expect, it, vi } from 'vitest';
import type { SearchItem } from '../lib/query';
import { listQuery, searchList, type ListQuery } from '../lib/scope';
import { searchConnections } from '../lib/search';
import { buildIndex, replaceRows, updateIndex, type IndexChange } from '../lib/searchIndex';
import { conn, tag, teams } from '../test/fixtures';
import type { Connection } from '../types';

const tags = [tag('t-prod', 'env', 'prod'), tag('t-dev', 'env', 'dev')];
const tagsById = new Map(tags.map((t) => [t.id, t]));
const teamsById = new Map(teams.map((t) => [t.teamId, t]));
const words = ['web', 'db', 'cache', 'queue', 'edge'];
const fleet = (): Connection[] =>
  Array.from({ length: 60 }, (_, i) =>
    conn({
      id: `n${i}`,
      name: `${words[i % 5]}-${String(i).padStart(2, '0')}`,
      host: `${words[(i * 3) % 5]}${i}.example.com`,
      tagIds: [i % 2 ? 't-prod' : 't-dev'],
      teamId: i % 7 ? 'personal' : 'ops',
    }),
  ).sort((a, b) => a.name.localeCompare(b.name));

async function harness() {
  vi.resetModules();
  const queue: (() => void)[] = [];
  const g = globalThis as unknown as { self: { onmessage?: (e: { data: unknown }) => void; postMessage: (m: unknown) => void } };
  const page = {
    onmessage: null as ((e: MessageEvent) => void) | null,
    onerror: null as (() => void) | null,
    postMessage: (m: unknown) => {
      const data = structuredClone(m);
      queue.push(() => g.self.onmessage!({ data }));
    },
    terminate: () => {},
  };
  g.self = { postMessage: (m) => queue.push(() => page.onmessage?.({ data: structuredClone(m) } as MessageEvent)) };
  await import('./search.worker');
  const { ListSearch } = await import('./search');
  const search = new ListSearch(page as unknown as Worker);
  const shown: (readonly SearchItem[])[] = [];
  /** Delivers every message, both ways, until none is left. */
  const deliver = () => {
    while (queue.length) queue.shift()!();
  };
  return { search, shown, deliver, page, show: (items: readonly SearchItem[]) => shown.push(items), queue };
}

const first = (connections: Connection[]): IndexChange => {
  const index = buildIndex(connections, tagsById, teamsById);
  return { index, base: null, changed: index.items.slice(), reordered: true };
};
const next = (prev: IndexChange, connections: Connection[]) =>
  updateIndex(prev.index, connections, { tagsById, teamsById, prevTagsById: tagsById, prevTeamsById: teamsById });
const query = (filterText: string, workspace: string | null = null): ListQuery => listQuery({ kind: 'all' }, [], filterText, workspace);
const ids = (items: readonly SearchItem[]) => items.map((i) => i.conn.id);

describe('the list searched by the worker', () => {
  it('shows the newest query over the newest index, whatever was typed or changed meanwhile', async () => {
    const h = await harness();
    let change = first(fleet());
    h.search.run(change, query(''), h.show);
    expect(ids(h.shown.at(-1)!)).toEqual(ids(change.index.items)); // the first list at once

    // Typing ahead of the answers: only the newest text's list is shown.
    for (const text of ['w', 'we', 'web', 'web 1']) h.search.run(change, query(text), h.show);
    const before = h.shown.length;
    h.deliver();
    expect(h.shown.length).toBe(before + 1);
    expect(ids(h.shown.at(-1)!)).toEqual(ids(searchList(change.index.items, query('web 1'))));

    // A star on a row while the query stands: the worker gets that record alone and the list
    // shows it; the rows are the page's own records.
    const starred = change.index.items[3].conn;
    change = next(
      change,
      replaceRows(
        change.index.items.map((i) => i.conn),
        [starred.id],
        [{ ...starred, isFavorite: true }],
      ),
    );
    h.search.run(change, query('is:fav'), h.show);
    h.deliver();
    expect(ids(h.shown.at(-1)!)).toEqual([starred.id]);
    expect(h.shown.at(-1)![0]).toBe(change.index.byId.get(starred.id));

    // A rename moves a row, a delete drops one, a create adds one: the positions the worker
    // answers with must be those of the page's index.
    const list = () => change.index.items.map((i) => i.conn);
    const [moved, gone] = [change.index.items[0].conn, change.index.items[10].conn];
    change = next(change, replaceRows(list(), [moved.id], [{ ...moved, name: 'zz-web-moved' }]));
    change = next(change, replaceRows(list(), [gone.id, 'new'], [conn({ id: 'new', name: 'web-new', host: 'h', tagIds: ['t-prod'] })]));
    for (const text of ['web', 'env:prod web', 'ws:ops', '-env:prod e']) {
      h.search.run(change, query(text), h.show);
      h.deliver();
      expect(ids(h.shown.at(-1)!), text).toEqual(ids(searchList(change.index.items, query(text))));
      expect(h.shown.at(-1)!.every((i) => change.index.byId.get(i.conn.id) === i)).toBe(true);
    }

    // A workspace in view narrows the candidates.
    h.search.run(change, query('e', 'ops'), h.show);
    h.deliver();
    expect(ids(h.shown.at(-1)!)).toEqual(ids(searchList(change.index.items, query('e', 'ops'))));
    expect(h.shown.at(-1)!.length).toBeGreaterThan(0);
  });

  it('drops an answer that a change made stale, and shows the list of the changed index', async () => {
    const h = await harness();
    let change = first(fleet());
    h.search.run(change, query(''), h.show);
    h.search.run(change, query('web'), h.show);
    // The row changes before the worker answered.
    const row = change.index.byId.get(ids(searchList(change.index.items, query('web')))[0])!.conn;
    change = next(
      change,
      replaceRows(
        change.index.items.map((i) => i.conn),
        [row.id],
        [{ ...row, name: 'renamed' }],
      ),
    );
    h.search.run(change, query('web'), h.show);
    const before = h.shown.length;
    h.deliver();
    expect(h.shown.length).toBe(before + 1);
    expect(h.shown.at(-1)!.find((i) => i.conn.id === row.id)?.name).toBe('renamed'); // still found by its host
    expect(ids(h.shown.at(-1)!)).toEqual(ids(searchList(change.index.items, query('web'))));
  });

  it('sends the whole index again when a change does not follow the one sent', async () => {
    const h = await harness();
    const change = first(fleet());
    h.search.run(change, query(''), h.show);
    const unrelated = first(fleet().slice(0, 20));
    h.search.run(unrelated, query('db'), h.show);
    h.deliver();
    expect(ids(h.shown.at(-1)!)).toEqual(ids(searchList(unrelated.index.items, query('db'))));
  });

  it('a first letter typed while the worker was idle gives the same list, before and after a change', async () => {
    const h = await harness();
    let change = first(fleet());
    h.search.run(change, query(''), h.show);
    h.deliver();
    const idle = () => new Promise((resolve) => setTimeout(resolve, 300)); // the letters are searched ahead
    await idle();
    const typed = (text: string) => {
      h.search.run(change, query(text), h.show);
      h.deliver();
      expect(ids(h.shown.at(-1)!), text).toEqual(ids(searchList(change.index.items, query(text))));
    };
    for (const text of ['w', 'we', 'web', 'c', 'q', '5']) typed(text);

    // A change: the letters' lists searched before it must not be shown after it.
    const row = change.index.items[7].conn;
    change = next(
      change,
      replaceRows(
        change.index.items.map((i) => i.conn),
        [row.id],
        [{ ...row, name: 'zz-renamed' }],
      ),
    );
    h.search.run(change, query(''), h.show);
    for (const text of ['z', 'zz', 'c']) typed(text);
    expect(ids(h.shown.at(-2)!)).toContain(row.id);
    await idle();
    for (const text of ['z', 'w', 'we']) typed(text);
  });

  it('finds the palette connections over the current index', async () => {
    const h = await harness();
    const change = first(fleet());
    h.search.run(change, query(''), h.show);
    const found = h.search.find(change, 'cache', 5);
    h.deliver();
    expect(ids(await found)).toEqual(ids(searchConnections(change.index.items, 'cache', { limit: 5 })));
  });

  it('answers here once the worker fails, the waiting query included', async () => {
    const h = await harness();
    const change = first(fleet());
    h.search.run(change, query(''), h.show);
    h.search.run(change, query('queue'), h.show);
    h.page.onerror!();
    expect(ids(h.shown.at(-1)!)).toEqual(ids(searchList(change.index.items, query('queue'))));
    h.search.run(change, query('edge'), h.show);
    expect(ids(h.shown.at(-1)!)).toEqual(ids(searchList(change.index.items, query('edge'))));
  });
});
