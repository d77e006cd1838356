// The loaded connections and their search records, kept up to date change by change: a change
// rebuilds the records of the rows it touched (and of the rows whose tags or workspace name it
// changed); every other record is kept, with the search targets already prepared for it.
import type { Connection, PortForward, Tag, TeamSummary } from '../types';
import type { SearchItem } from './query';
import { searchItem } from './search';

export interface SearchIndex {
  /** One record per connection, in list order; a record's `pos` is its position here. */
  readonly items: readonly SearchItem[];
  readonly byId: ReadonlyMap<string, SearchItem>;
  /** Grows with every change: whatever was computed from an older index is stale. */
  readonly version: number;
}

export interface IndexChange {
  index: SearchIndex;
  /** The index this one was made from; none when it was built from nothing. */
  base: SearchIndex | null;
  /** The records this change made (new or rebuilt), with their positions. */
  changed: SearchItem[];
  /** Whether the ids by position differ from the previous index's. */
  reordered: boolean;
}

let versions = 0;

/**
 * A map of the same keys as `base` with some values replaced, without copying `base`: a change of
 * a few rows of a long list. Lookups go through at most a few layers; beyond those, or once many
 * values are replaced, the layers are copied into one map.
 */
class Replaced<V> implements ReadonlyMap<string, V> {
  constructor(
    private readonly base: ReadonlyMap<string, V>,
    private readonly over: ReadonlyMap<string, V>,
    readonly depth: number,
  ) {}
  get(key: string): V | undefined {
    const v = this.over.get(key);
    return v !== undefined ? v : this.base.get(key);
  }
  has(key: string): boolean {
    return this.base.has(key);
  }
  get size(): number {
    return this.base.size;
  }
  *entries(): MapIterator<[string, V]> {
    for (const k of this.base.keys()) yield [k, this.get(k)!];
  }
  *keys(): MapIterator<string> {
    yield* this.base.keys();
  }
  *values(): MapIterator<V> {
    for (const k of this.base.keys()) yield this.get(k)!;
  }
  [Symbol.iterator]() {
    return this.entries();
  }
  forEach(fn: (value: V, key: string, map: ReadonlyMap<string, V>) => void): void {
    for (const [k, v] of this.entries()) fn(v, k, this);
  }
}

const MAX_LAYERS = 8;

/** `base` with the records `changed` (whose ids it holds) in place of its own. */
function withReplaced(base: ReadonlyMap<string, SearchItem>, changed: readonly SearchItem[]): ReadonlyMap<string, SearchItem> {
  const depth = base instanceof Replaced ? base.depth + 1 : 1;
  if (depth > MAX_LAYERS || changed.length * 8 > base.size) {
    const next = new Map(base);
    for (const item of changed) next.set(item.conn.id, item);
    return next;
  }
  return new Replaced(base, new Map(changed.map((i) => [i.conn.id, i])), depth);
}

export function buildIndex(
  connections: readonly Connection[],
  tagsById: ReadonlyMap<string, Tag>,
  teamsById: ReadonlyMap<string, TeamSummary>,
): SearchIndex {
  const items = connections.map((c, pos) => searchItem(c, pos, tagsById, teamsById));
  return { items, byId: new Map(items.map((i) => [i.conn.id, i])), version: ++versions };
}

const sameTag = (a: Tag | undefined, b: Tag | undefined) =>
  a === b || (!!a && !!b && a.key === b.key && a.value === b.value && a.color === b.color && a.teamId === b.teamId);

/** Ids whose entry differs between the two maps (added, removed or changed). */
function changedIds<T>(before: ReadonlyMap<string, T>, after: ReadonlyMap<string, T>, same: (a?: T, b?: T) => boolean) {
  const out = new Set<string>();
  if (before === after) return out;
  for (const [id, v] of after) if (!same(before.get(id), v)) out.add(id);
  for (const id of before.keys()) if (!after.has(id)) out.add(id);
  return out;
}

/**
 * The index of `connections` (the whole list after a change). A record is kept when its
 * connection is the very object indexed before and none of its tags nor its workspace's name
 * changed between the maps given; kept records only have their `pos` brought up to date (in
 * place: an index is replaced by the next one, never read again).
 */
export function updateIndex(
  prev: SearchIndex,
  connections: readonly Connection[],
  lists: {
    tagsById: ReadonlyMap<string, Tag>;
    teamsById: ReadonlyMap<string, TeamSummary>;
    prevTagsById: ReadonlyMap<string, Tag>;
    prevTeamsById: ReadonlyMap<string, TeamSummary>;
  },
): IndexChange {
  const tagsChanged = changedIds(lists.prevTagsById, lists.tagsById, sameTag);
  const teamsChanged = changedIds(lists.prevTeamsById, lists.teamsById, (a, b) => a?.name === b?.name);
  const items: SearchItem[] = new Array(connections.length);
  const changed: SearchItem[] = [];
  let reordered = connections.length !== prev.items.length;
  const listsSame = tagsChanged.size === 0 && teamsChanged.size === 0;
  const prevItems = prev.items;
  for (let pos = 0; pos < connections.length; pos++) {
    const conn = connections[pos];
    // Most rows are the very connection at the same place: no lookup by id.
    const here = prevItems[pos];
    if (listsSame && here !== undefined && here.conn === conn) {
      items[pos] = here;
      continue;
    }
    const old = here !== undefined && here.conn.id === conn.id ? here : prev.byId.get(conn.id);
    let item: SearchItem;
    if (
      old &&
      old.conn === conn &&
      !teamsChanged.has(conn.teamId) &&
      (tagsChanged.size === 0 || !conn.tagIds.some((id) => tagsChanged.has(id)))
    ) {
      item = old;
      item.pos = pos;
    } else {
      item = searchItem(conn, pos, lists.tagsById, lists.teamsById);
      changed.push(item);
    }
    if (!reordered && prev.items[pos].conn.id !== conn.id) reordered = true;
    items[pos] = item;
  }
  let byId: ReadonlyMap<string, SearchItem>;
  if (changed.length === 0 && !reordered) byId = prev.byId;
  else if (!reordered) byId = withReplaced(prev.byId, changed);
  else byId = new Map(items.map((i) => [i.conn.id, i]));
  return { index: { items, byId, version: ++versions }, base: prev, changed, reordered };
}

// ---- the connection list ---------------------------------------------------------------

const sameForward = (a: PortForward, b: PortForward) =>
  a.kind === b.kind && a.bindHost === b.bindHost && a.bindPort === b.bindPort && a.destHost === b.destHost && a.destPort === b.destPort;

/** Whether two answers for one connection carry the same values. */
export function sameConnection(a: Connection, b: Connection): boolean {
  return (
    a.id === b.id &&
    a.teamId === b.teamId &&
    a.name === b.name &&
    a.host === b.host &&
    a.port === b.port &&
    a.username === b.username &&
    a.credentialId === b.credentialId &&
    a.jumpHostId === b.jumpHostId &&
    a.notes === b.notes &&
    a.isFavorite === b.isFavorite &&
    a.lastConnectedAt === b.lastConnectedAt &&
    a.connectCount === b.connectCount &&
    a.osId === b.osId &&
    a.osName === b.osName &&
    a.osOverride === b.osOverride &&
    a.createdAt === b.createdAt &&
    a.updatedAt === b.updatedAt &&
    a.tagIds.length === b.tagIds.length &&
    a.tagIds.every((id, i) => id === b.tagIds[i]) &&
    a.portForwards.length === b.portForwards.length &&
    a.portForwards.every((f, i) => sameForward(f, b.portForwards[i]))
  );
}

/**
 * A freshly read whole list with every connection that did not change replaced by the object
 * already loaded, so that its search record (and everything else keyed by it) is kept; the loaded
 * list itself when nothing in it changed.
 */
export function keepUnchanged(loaded: readonly Connection[], fresh: Connection[]): Connection[] {
  const byId = new Map(loaded.map((c) => [c.id, c]));
  let same = loaded.length === fresh.length;
  const out = fresh.map((c, i) => {
    const old = byId.get(c.id);
    const kept = old && sameConnection(old, c) ? old : c;
    if (kept !== loaded[i]) same = false;
    return kept;
  });
  return same ? (loaded as Connection[]) : out;
}

/**
 * The list's order of names (the native side's): ASCII letters without regard to case, then by
 * code point (the order of UTF-8 bytes), a name before the longer names it begins.
 */
export function nameOrder(a: string, b: string): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    let x = a.charCodeAt(i);
    let y = b.charCodeAt(i);
    if (x === y) continue;
    if (x >= 65 && x <= 90) x += 32;
    if (y >= 65 && y <= 90) y += 32;
    if (x === y) continue;
    // UTF-16 units order like code points except that a surrogate (a code point above U+FFFF)
    // comes after every other unit.
    const sx = x >= 0xd800 && x <= 0xdfff;
    const sy = y >= 0xd800 && y <= 0xdfff;
    if (sx !== sy) return sx ? 1 : -1;
    return x - y;
  }
  return a.length - b.length;
}

/**
 * The list after some of its rows were read again: the rows of `ids` are replaced by their fresh
 * answers (`fresh`, the live ones among them), or dropped when they are gone; a row whose name
 * is new or changed moves to its place in name order. Other rows keep their objects and order.
 * The list itself when every row read again is unchanged.
 */
export function replaceRows(list: readonly Connection[], ids: readonly string[], fresh: readonly Connection[]): Connection[] {
  const freshById = new Map(fresh.map((c) => [c.id, c]));
  const touched = new Set(ids);
  const moving: Connection[] = [];
  const out: Connection[] = [];
  let changed = false;
  for (const c of list) {
    if (!touched.has(c.id)) {
      out.push(c);
      continue;
    }
    const next = freshById.get(c.id);
    freshById.delete(c.id);
    if (!next) {
      changed = true; // gone
      continue;
    }
    const kept = sameConnection(c, next) ? c : next;
    if (kept !== c) changed = true;
    if (next.name === c.name) out.push(kept);
    else moving.push(kept);
  }
  for (const c of freshById.values()) moving.push(c); // rows new to the list
  if (!changed && !moving.length) return list as Connection[];
  for (const c of moving) {
    let lo = 0;
    let hi = out.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (nameOrder(out[mid].name, c.name) <= 0) lo = mid + 1;
      else hi = mid;
    }
    out.splice(lo, 0, c);
  }
  return out;
}
