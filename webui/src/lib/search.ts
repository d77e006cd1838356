// Fuzzy search over the loaded connections, ranked with a frecency bonus.
import fuzzysort, { type Prepared } from 'fuzzysort';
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
 * Scores each item's five search keys (in SEARCH_KEYS order) from 0 (no match) to 1 (exact).
 * Items left out of the answer score 0 everywhere.
 */
export interface Matcher {
  score(text: string, items: readonly SearchItem[]): Map<SearchItem, readonly number[]>;
}

/** Prepared fuzzysort targets, kept beside each item so a keystroke never re-prepares them. */
const prepared = new WeakMap<SearchItem, Prepared[]>();

function preparedKeys(item: SearchItem): Prepared[] {
  let keys = prepared.get(item);
  if (!keys) {
    keys = SEARCH_KEYS.map((k) => fuzzysort.prepare(item[k]));
    prepared.set(item, keys);
  }
  return keys;
}

export const fuzzysortMatcher: Matcher = {
  score(text, items) {
    const getters = SEARCH_KEYS.map((_, i) => (item: SearchItem) => preparedKeys(item)[i]);
    const results = fuzzysort.go(text, items, { keys: getters, threshold: 0, limit: 0 });
    const out = new Map<SearchItem, readonly number[]>();
    for (const r of results) out.set(r.obj, r.map((k) => k?.score ?? 0));
    return out;
  },
};

export interface SearchOptions {
  limit?: number;
  now?: number;
  matcher?: Matcher;
}

/** Items passing the query's filters; with free text, ranked by weighted fuzzy score plus frecency. */
export function searchConnections(
  items: readonly SearchItem[],
  query: string,
  { limit = 0, now = Date.now(), matcher = fuzzysortMatcher }: SearchOptions = {},
): SearchItem[] {
  const { filters, text } = parseQuery(query);
  const kept = filters.length ? items.filter((it) => matchesAll(it, filters, now)) : items.slice();
  if (!text) return limit > 0 ? kept.slice(0, limit) : kept;

  const keyScores = matcher.score(text, kept);
  let scored: { item: SearchItem; score: number; order: number }[] = [];
  kept.forEach((item, order) => {
    const keys = keyScores.get(item);
    if (!keys) return;
    let best = 0;
    for (let i = 0; i < SEARCH_WEIGHTS.length; i++) best = Math.max(best, (keys[i] ?? 0) * SEARCH_WEIGHTS[i]);
    if (best >= SCORE_THRESHOLD) scored.push({ item, score: best, order });
  });
  // The matcher's order: best weighted score first, ties in list order.
  scored.sort((a, b) => b.score - a.score || a.order - b.order);
  if (limit > 0) scored = scored.slice(0, limit);
  const ranked = scored.map((s, rank) => ({ item: s.item, total: s.score + FRECENCY_WEIGHT * frecency(s.item.conn, now), rank }));
  ranked.sort((a, b) => b.total - a.total || a.rank - b.rank);
  return ranked.map((r) => r.item);
}

/** One search record per connection, in list order. */
export function buildSearchItems(
  connections: readonly Connection[],
  tagsById: ReadonlyMap<string, Tag>,
  teamsById: ReadonlyMap<string, TeamSummary>,
): SearchItem[] {
  return connections.map((conn) => {
    const tags = conn.tagIds
      .map((id) => tagsById.get(id))
      .filter((t): t is Tag => !!t)
      .sort((a, b) => localeCompare(tagLabel(a), tagLabel(b)));
    return {
      conn,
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
