// Fuzzy search over the loaded connections, ranked with a frecency bonus.
import fuzzysort from 'fuzzysort';
import type { Connection, Tag, TeamSummary } from '../types';
import { matchesAll, parseQuery, type SearchItem } from './query';
import { localeCompare, tagLabel } from './tags';

export const SEARCH_KEYS = ['name', 'host', 'user', 'tagText', 'notes'] as const;
export const SEARCH_WEIGHTS = [1, 0.95, 0.8, 0.75, 0.5] as const;
export const SCORE_THRESHOLD = 0.3;
export const FRECENCY_WEIGHT = 0.15;
const DAY_MS = 86_400_000;

export function frecency(c: Pick<Connection, 'lastConnectedAt' | 'connectCount'>, now: number): number {
  if (!c.lastConnectedAt || !c.connectCount) return 0;
  const days = Math.max(0, (now - c.lastConnectedAt) / DAY_MS);
  const recency = 1 / (1 + days / 3);
  const frequency = Math.min(1, Math.log10(1 + c.connectCount) / 2);
  return 0.6 * recency + 0.4 * frequency;
}

/**
 * The fuzzy matcher: calls `found` once for every item of `items` that matches the text in some
 * key, with that item's five key scores (in SEARCH_KEYS order) from 0 (no match) to 1 (exact).
 * `universe` is the whole list the items were taken from (the loaded index), so a matcher may
 * keep prepared data per universe. `found` must not keep the scores array: it is reused.
 */
export interface Matcher {
  match(
    text: string,
    items: readonly SearchItem[],
    universe: readonly SearchItem[],
    found: (item: SearchItem, keyScores: ArrayLike<number>) => void,
  ): void;
}

// One fuzzysort snapshot per loaded index: the targets are prepared once per reload, not per
// keystroke, and consecutive keystrokes that extend the text only re-check earlier matches.
const snapshotOf = (items: readonly SearchItem[]) => fuzzysort.snapshot(items, { keys: SEARCH_KEYS as unknown as string[] });
const snapshots = new WeakMap<readonly SearchItem[], ReturnType<typeof snapshotOf>>();

export const fuzzysortMatcher: Matcher = {
  match(text, items, universe, found) {
    let snap = snapshots.get(universe);
    if (!snap) snapshots.set(universe, (snap = snapshotOf(universe)));
    // With a single word fuzzysort's combined score is at least its best key's score, so the
    // 0.3 cut-off can be applied inside the matcher without losing an item that would pass it.
    const singleWord = !/\s/.test(text.trim());
    const results = fuzzysort.go(text, snap, { threshold: singleWord ? SCORE_THRESHOLD : 1e-9, limit: 0 });
    const wanted = items === universe ? null : new Set(items);
    const scores = new Float64Array(SEARCH_KEYS.length);
    for (const r of results) {
      if (wanted && !wanted.has(r.obj)) continue;
      for (let k = 0; k < scores.length; k++) scores[k] = r[k].score;
      found(r.obj, scores);
    }
  },
};

export interface SearchOptions {
  limit?: number;
  now?: number;
  matcher?: Matcher;
  /** The whole list `items` was taken from (see Matcher). */
  universe?: readonly SearchItem[];
}

interface Scored {
  item: SearchItem;
  score: number;
  total: number;
}

/** Items passing the query's filters; with free text, ranked by weighted fuzzy score plus frecency. */
export function searchConnections(
  items: readonly SearchItem[],
  query: string,
  { limit = 0, now = Date.now(), matcher = fuzzysortMatcher, universe = items }: SearchOptions = {},
): SearchItem[] {
  const { filters, text } = parseQuery(query);
  const kept = filters.length ? items.filter((it) => matchesAll(it, filters, now)) : items;
  if (!text) return limit > 0 ? kept.slice(0, limit) : kept.slice();

  let scored: Scored[] = [];
  matcher.match(text, kept, universe, (item, keys) => {
    let best = 0;
    for (let i = 0; i < SEARCH_WEIGHTS.length; i++) {
      const s = keys[i] * SEARCH_WEIGHTS[i];
      if (s > best) best = s;
    }
    if (best >= SCORE_THRESHOLD) scored.push({ item, score: best, total: best });
  });
  // The matcher's order: best weighted score first, equal scores in list order.
  const matcherOrder = (a: Scored, b: Scored) => b.score - a.score || a.item.pos - b.item.pos;
  if (limit > 0 && scored.length > limit) scored = scored.sort(matcherOrder).slice(0, limit);
  for (const s of scored) s.total = s.score + FRECENCY_WEIGHT * frecency(s.item.conn, now);
  // Highest sum first; equal sums keep the matcher's order.
  scored.sort((a, b) => b.total - a.total || matcherOrder(a, b));
  return scored.map((s) => s.item);
}

/** One search record per connection, in list order. */
export function buildSearchItems(
  connections: readonly Connection[],
  tagsById: ReadonlyMap<string, Tag>,
  teamsById: ReadonlyMap<string, TeamSummary>,
): SearchItem[] {
  return connections.map((conn, pos) => {
    const tags = conn.tagIds
      .map((id) => tagsById.get(id))
      .filter((t): t is Tag => !!t)
      .sort((a, b) => localeCompare(tagLabel(a), tagLabel(b)));
    return {
      conn,
      pos,
      tags,
      teamName: teamsById.get(conn.teamId)?.name ?? '',
      name: conn.name,
      host: conn.host,
      user: conn.username ?? '',
      tagText: tags.map(tagLabel).join(' '),
      notes: conn.notes ?? '',
    };
  });
}
