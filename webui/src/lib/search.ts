// Fuzzy search over the loaded connections, ranked with a frecency bonus.
import fuzzysort from 'fuzzysort';
import type { Connection, Tag, TeamSummary } from '../types';
import { cachedText, matchCached, SEARCH_KEYS } from './keyScores';
import { matchesAll, parseQuery, type QueryFilter, type SearchItem } from './query';
import { localeCompare, tagLabel } from './tags';

export { SEARCH_KEYS };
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
 * key, in the order of `items`, with that item's five key scores (in SEARCH_KEYS order) from 0
 * (no match) to 1 (exact). Every item that matches at all is reported, whatever its scores: the
 * items a longer text can match are among them. `universe` is the whole list the items were
 * taken from. `found` must not keep the scores array: it is reused.
 */
export interface Matcher {
  match(
    text: string,
    items: readonly SearchItem[],
    universe: readonly SearchItem[],
    found: (item: SearchItem, keyScores: ArrayLike<number>) => void,
  ): void;
}

type Prepared = ReturnType<typeof fuzzysort.prepare>;

// The prepared targets of each record, made once per record: a record replaced by a change gets
// its own on first use, and the others keep theirs.
const preparedTargets = new WeakMap<SearchItem, (Prepared | null)[]>();

function prepareItem(item: SearchItem): (Prepared | null)[] {
  let p = preparedTargets.get(item);
  if (!p) {
    p = SEARCH_KEYS.map((k) => (item[k] ? fuzzysort.prepare(item[k]) : null));
    preparedTargets.set(item, p);
  }
  return p;
}

// fuzzysort asks for the keys of one record in order, so one lookup serves all five.
let lastItem: SearchItem | null = null;
let lastTargets: (Prepared | null)[] = [];
const targetsOf = (item: SearchItem) => {
  if (item !== lastItem) {
    lastTargets = prepareItem(item);
    lastItem = item;
  }
  return lastTargets;
};
const KEY_GETTERS = SEARCH_KEYS.map((_, k) => (item: SearchItem) => targetsOf(item)[k]);

/** fuzzysort's keyed search over the records themselves: every key of every record is matched. */
export const fuzzysortMatcher: Matcher = {
  match(text, items, _universe, found) {
    const scores = new Float64Array(SEARCH_KEYS.length);
    // The score function sees every matching record; answering 0 keeps fuzzysort from ranking
    // them, which searchConnections does with its own weights.
    fuzzysort.go(text, items as SearchItem[], {
      keys: KEY_GETTERS as unknown as string[],
      limit: 0,
      scoreFn: (r) => {
        for (let k = 0; k < scores.length; k++) scores[k] = r[k].score;
        found(r.obj, scores);
        return 0;
      },
    });
    lastItem = null;
  },
};

/**
 * The same scores and matches as fuzzysortMatcher, each distinct key text scored once per search
 * text and kept (see keyScores); texts outside what the cache follows go to fuzzysortMatcher.
 */
export const cachedMatcher: Matcher = {
  match(text, items, universe, found) {
    if (cachedText(text)) matchCached(text, items, found);
    else fuzzysortMatcher.match(text, items, universe, found);
  },
};

/**
 * What the last search left for the next one: when the next text extends this one over the same
 * candidates and filters, only the records this text matched can match it.
 */
export interface SearchMemo {
  items: readonly SearchItem[] | null;
  filters: string;
  text: string;
  matched: SearchItem[];
}

export const newSearchMemo = (): SearchMemo => ({ items: null, filters: '', text: '', matched: [] });

export interface SearchOptions {
  limit?: number;
  now?: number;
  matcher?: Matcher;
  /** The whole list `items` was taken from (see Matcher). */
  universe?: readonly SearchItem[];
  /** Kept between the keystrokes of one search box (see SearchMemo). */
  memo?: SearchMemo;
}

const filterKey = (filters: readonly QueryFilter[]) => filters.map((f) => f.raw).join('\u0000');

/** Items passing the query's filters; with free text, ranked by weighted fuzzy score plus frecency. */
export function searchConnections(
  items: readonly SearchItem[],
  query: string,
  { limit = 0, now = Date.now(), matcher = cachedMatcher, universe = items, memo }: SearchOptions = {},
): SearchItem[] {
  const { filters, text } = parseQuery(query);
  const key = filterKey(filters);
  const narrowed = !!memo && memo.items === items && memo.filters === key && !!memo.text && text.startsWith(memo.text);
  if (memo && !narrowed) {
    memo.items = items;
    memo.filters = key;
    memo.text = '';
    memo.matched = [];
  }
  if (!text) {
    const kept = filters.length ? items.filter((it) => matchesAll(it, filters, now)) : items;
    return limit > 0 ? kept.slice(0, limit) : kept.slice();
  }
  const candidates = narrowed ? memo!.matched : filters.length ? items.filter((it) => matchesAll(it, filters, now)) : items;

  // The records kept, with their weighted scores, in typed arrays: the ranking of a whole list
  // (the first letter typed) allocates nothing per record.
  const n = candidates.length;
  const kept: SearchItem[] = [];
  const score = new Float64Array(n);
  const pos = new Int32Array(n);
  const matched: SearchItem[] = [];
  matcher.match(text, candidates, universe, (item, keys) => {
    matched.push(item);
    let best = 0;
    for (let i = 0; i < SEARCH_WEIGHTS.length; i++) {
      const s = keys[i] * SEARCH_WEIGHTS[i];
      if (s > best) best = s;
    }
    if (best >= SCORE_THRESHOLD) {
      score[kept.length] = best;
      pos[kept.length] = item.pos;
      kept.push(item);
    }
  });
  if (memo) {
    memo.text = text;
    memo.matched = matched;
  }
  let order = new Int32Array(kept.length);
  for (let i = 0; i < order.length; i++) order[i] = i;
  // The matcher's order: best weighted score first, equal scores in list order.
  const matcherOrder = (a: number, b: number) => score[b] - score[a] || pos[a] - pos[b];
  if (limit > 0 && order.length > limit) order = order.sort(matcherOrder).slice(0, limit);
  const total = new Float64Array(kept.length);
  for (const i of order) {
    const c = kept[i].conn;
    total[i] = c.lastConnectedAt && c.connectCount ? score[i] + FRECENCY_WEIGHT * frecency(c, now) : score[i];
  }
  // Highest sum first; equal sums keep the matcher's order.
  order.sort((a, b) => total[b] - total[a] || score[b] - score[a] || pos[a] - pos[b]);
  const out: SearchItem[] = new Array(order.length);
  for (let i = 0; i < order.length; i++) out[i] = kept[order[i]];
  return out;
}

/** The search record of one connection at position `pos` of the list. */
export function searchItem(
  conn: Connection,
  pos: number,
  tagsById: ReadonlyMap<string, Tag>,
  teamsById: ReadonlyMap<string, TeamSummary>,
): SearchItem {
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
}

/** One search record per connection, in list order. */
export function buildSearchItems(
  connections: readonly Connection[],
  tagsById: ReadonlyMap<string, Tag>,
  teamsById: ReadonlyMap<string, TeamSummary>,
): SearchItem[] {
  return connections.map((conn, pos) => searchItem(conn, pos, tagsById, teamsById));
}
