import { describe, expect, it } from 'vitest';
import type { Connection, Tag, TeamSummary } from '../types';
import { conn, tag, teams as fixtureTeams } from '../test/fixtures';
import { searchConnections } from './search';
import { buildIndex, keepUnchanged, nameOrder, replaceRows, updateIndex, type SearchIndex } from './searchIndex';

const now = 1_700_000_000_000;
const byId = <T>(list: readonly T[], key: (x: T) => string) => new Map(list.map((x) => [key(x), x]));
const sortByName = (list: Connection[]) => list.slice().sort((a, b) => nameOrder(a.name, b.name));

/** The loaded lists as the page holds them, changed step by step like the reloads do. */
class Lists {
  connections: Connection[];
  tags: Tag[];
  teams: TeamSummary[];
  index: SearchIndex;
  constructor(connections: Connection[], tags: Tag[], teams: TeamSummary[]) {
    this.connections = sortByName(connections);
    this.tags = tags;
    this.teams = teams;
    this.index = buildIndex(this.connections, this.tagMap(), this.teamMap());
  }
  tagMap = () => byId(this.tags, (t) => t.id);
  teamMap = () => byId(this.teams, (t) => t.teamId);

  /** One change: new lists, then the index brought up to date from the previous one. */
  apply(next: { connections?: Connection[]; tags?: Tag[]; teams?: TeamSummary[] }) {
    const prevTagsById = this.tagMap();
    const prevTeamsById = this.teamMap();
    if (next.connections) this.connections = next.connections;
    if (next.tags) this.tags = next.tags;
    if (next.teams) this.teams = next.teams;
    const change = updateIndex(this.index, this.connections, {
      tagsById: this.tagMap(),
      teamsById: this.teamMap(),
      prevTagsById,
      prevTeamsById,
    });
    const before = this.index;
    this.index = change.index;
    return { change, before };
  }

  /** Rows read again after a change to them, as the native side answers them (a copy). */
  reread(ids: string[], edit: (c: Connection) => Connection | null = (c) => c) {
    const fresh = this.connections
      .filter((c) => ids.includes(c.id))
      .map((c) => edit(structuredClone(c)))
      .filter((c): c is Connection => !!c);
    return replaceRows(this.connections, ids, fresh);
  }
}

const QUERIES = ['', 'web', 'we', 'db prod', 'env:prod', '-env:prod', 'is:fav', 'ws:ops', 'tag:legacy', 'env:prod web', 'ops'];

/** The incremental index must equal the index built from scratch from the same lists. */
function expectSameAsRebuild(lists: Lists) {
  const rebuilt = buildIndex(lists.connections, lists.tagMap(), lists.teamMap());
  const shape = (idx: SearchIndex) =>
    idx.items.map(({ conn, pos, tags, teamName, name, host, user, tagText, notes }) => ({
      conn,
      pos,
      tags,
      teamName,
      name,
      host,
      user,
      tagText,
      notes,
    }));
  expect(shape(lists.index)).toEqual(shape(rebuilt));
  expect([...lists.index.byId.keys()].sort()).toEqual([...rebuilt.byId.keys()].sort());
  for (const item of lists.index.items) expect(lists.index.byId.get(item.conn.id)).toBe(item);
  for (const q of QUERIES) {
    const ids = (idx: SearchIndex) => searchConnections(idx.items, q, { now }).map((i) => i.conn.id);
    expect(ids(lists.index), q).toEqual(ids(rebuilt));
  }
}

function fixture() {
  const tags = [
    tag('t-prod', 'env', 'prod'),
    tag('t-dev', 'env', 'dev'),
    tag('t-old', '', 'legacy'),
    tag('o-prod', 'env', 'prod', { teamId: 'ops' }),
  ];
  const connections = [
    conn({ id: 'a', name: 'web-1', host: 'web1.example.com', tagIds: ['t-prod'] }),
    conn({ id: 'b', name: 'Web-2', host: 'web2.example.com', tagIds: ['t-dev', 't-old'], username: 'root' }),
    conn({ id: 'c', name: 'db-primary', host: 'db.example.com', tagIds: ['t-prod'], notes: 'web tier database' }),
    conn({ id: 'd', name: 'cache', host: 'cache.example.com', isFavorite: true }),
    conn({ id: 'e', teamId: 'ops', name: 'ops-bastion', host: 'bastion.ops', tagIds: ['o-prod'] }),
    conn({ id: 'f', name: 'web-3', host: 'web3.example.com', lastConnectedAt: now - 1000, connectCount: 5 }),
  ];
  return new Lists(
    connections,
    tags,
    fixtureTeams.map((t) => ({ ...t })),
  );
}

describe('search index kept up to date change by change', () => {
  it('a sequence of changes gives the index and the results of a rebuild', () => {
    const lists = fixture();
    expectSameAsRebuild(lists);

    // A star on one row: only that row's record is made again.
    const starred = lists.apply({ connections: lists.reread(['b'], (c) => ({ ...c, isFavorite: true })) });
    expect(starred.change.changed.map((i) => i.conn.id)).toEqual(['b']);
    expect(starred.change.reordered).toBe(false);
    for (const item of lists.index.items) if (item.conn.id !== 'b') expect(item).toBe(starred.before.byId.get(item.conn.id));
    expectSameAsRebuild(lists);

    // A rename moves the row to its place by name; the others keep their records.
    const renamed = lists.apply({ connections: lists.reread(['a'], (c) => ({ ...c, name: 'zz-web-1' })) });
    expect(renamed.change.reordered).toBe(true);
    expect(lists.connections.map((c) => c.name)).toEqual(sortByName(lists.connections).map((c) => c.name));
    expect(renamed.change.changed.map((i) => i.conn.id)).toEqual(['a']);
    expectSameAsRebuild(lists);

    // A new row, a deleted row, then the deleted row restored.
    const created = conn({ id: 'g', name: 'API-gateway', host: 'gw.example.com', tagIds: ['t-prod', 't-gone'] });
    lists.apply({ connections: replaceRows(lists.connections, ['g'], [created]) });
    expectSameAsRebuild(lists);
    const deleted = lists.connections.find((c) => c.id === 'c')!;
    lists.apply({ connections: lists.reread(['c'], () => null) });
    expect(lists.index.byId.has('c')).toBe(false);
    expectSameAsRebuild(lists);
    lists.apply({ connections: replaceRows(lists.connections, ['c'], [structuredClone(deleted)]) });
    expectSameAsRebuild(lists);

    // A tag renamed and a tag loaded that a row named before: those rows' records follow.
    const tagged = lists.apply({
      tags: [...lists.tags.map((t) => (t.id === 't-prod' ? { ...t, value: 'production' } : t)), tag('t-gone', 'role', 'gw')],
    });
    expect(tagged.change.changed.map((i) => i.conn.id).sort()).toEqual(['a', 'c', 'g']);
    expectSameAsRebuild(lists);

    // A workspace renamed: its rows' workspace name follows.
    const teamRenamed = lists.apply({ teams: lists.teams.map((t) => (t.teamId === 'ops' ? { ...t, name: 'Platform' } : t)) });
    expect(teamRenamed.change.changed.map((i) => i.conn.id)).toEqual(['e']);
    expectSameAsRebuild(lists);

    // The whole list read again, unchanged but as new objects: every record is kept.
    const reread = lists.apply({ connections: keepUnchanged(lists.connections, structuredClone(lists.connections)) });
    expect(reread.change.changed).toEqual([]);
    expect(reread.change.reordered).toBe(false);
    expectSameAsRebuild(lists);
  });
});

describe('records by id after many small changes', () => {
  it('finds every record of the newest index, through any number of changes', () => {
    const list = Array.from({ length: 40 }, (_, i) => conn({ id: `r${i}`, name: `row-${String(i).padStart(2, '0')}` }));
    const lists = new Lists(list, [], fixtureTeams);
    const snapshots: { index: SearchIndex; ids: string[] }[] = [];
    for (let step = 0; step < 30; step++) {
      // One or two stars at a time, sometimes five rows at once.
      const ids = step % 7 === 6 ? ['r1', 'r3', 'r5', 'r7', 'r9'] : [`r${(step * 13) % 40}`, `r${(step * 5) % 40}`];
      const fresh = ids.map((id) => ({ ...lists.connections.find((c) => c.id === id)!, isFavorite: step % 2 === 0 }));
      lists.apply({ connections: replaceRows(lists.connections, ids, fresh) });
      snapshots.push({ index: lists.index, ids });
      const byId = lists.index.byId;
      expect(byId.size).toBe(40);
      for (const item of lists.index.items) expect(byId.get(item.conn.id)).toBe(item);
      expect([...byId.keys()].sort()).toEqual(list.map((c) => c.id).sort());
      expect(new Map(byId)).toEqual(new Map(lists.index.items.map((i) => [i.conn.id, i])));
    }
    // An earlier index still answers with its own records.
    const early = snapshots[2];
    for (const id of early.ids) expect(early.index.byId.get(id)).toBe(early.index.items.find((i) => i.conn.id === id));
  });
});

describe('rows read again', () => {
  const names = (list: Connection[]) => list.map((c) => c.name);
  const list = sortByName([conn({ id: '1', name: 'alpha' }), conn({ id: '2', name: 'Beta' }), conn({ id: '3', name: 'gamma' })]);

  it.each([
    ['a change in place keeps the order', ['2'], [conn({ id: '2', name: 'Beta', host: 'x' })], ['alpha', 'Beta', 'gamma']],
    ['a rename moves the row', ['1'], [conn({ id: '1', name: 'delta' })], ['Beta', 'delta', 'gamma']],
    ['a row that is gone is dropped', ['2'], [], ['alpha', 'gamma']],
    ['a new row goes to its place, ignoring ASCII case', ['9'], [conn({ id: '9', name: 'BRAVO' })], ['alpha', 'Beta', 'BRAVO', 'gamma']],
    ['an unknown id changes nothing', ['404'], [], ['alpha', 'Beta', 'gamma']],
  ])('%s', (_, ids, fresh, want) => {
    expect(names(replaceRows(list, ids, fresh))).toEqual(want);
  });

  it('keeps the objects of rows it did not touch, and of touched rows that did not change', () => {
    const next = replaceRows(list, ['1', '2'], [structuredClone(list[0]), { ...list[1], isFavorite: true }]);
    expect(next[0]).toBe(list[0]);
    expect(next[1]).not.toBe(list[1]);
    expect(next[2]).toBe(list[2]);
  });
});

describe('name order', () => {
  // The native side sorts names with ASCII letters folded to lower case, then byte by byte.
  const nativeOrder = (a: string, b: string) => {
    const fold = (s: string) => [...new TextEncoder().encode(s)].map((x) => (x >= 65 && x <= 90 ? x + 32 : x));
    const x = fold(a);
    const y = fold(b);
    for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i] - y[i];
    return x.length - y.length;
  };
  const names = ['a', 'B', 'b', 'ab', 'a b', 'Ä', 'ä', 'z', '_x', '~', 'é', '\u{ff5e}', '\u{1f600}', '\u{e000}', 'web-10', 'web-9', ''];

  it('is the native order for every pair', () => {
    for (const a of names) for (const b of names) expect(Math.sign(nameOrder(a, b)), `${a} ${b}`).toBe(Math.sign(nativeOrder(a, b)));
  });
});
