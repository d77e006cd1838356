// What the connection list shows: scopes, the effective query, grouping into rows.
import type { SmartView, TeamSummary } from '../types';
import type { SearchItem } from './query';
import { parseQuery } from './query';
import { searchConnections, type SearchOptions } from './search';
import { localeCompare, tagColor } from './tags';

export type ListScope =
  | { kind: 'all' }
  | { kind: 'favorites' }
  | { kind: 'recent' }
  | { kind: 'smart'; id: string }
  | { kind: 'tag'; key: string; value: string }
  | { kind: 'tagKey'; key: string }
  | { kind: 'workspace'; teamId: string };

export function scopeQuery(scope: ListScope, views: readonly SmartView[]): string {
  switch (scope.kind) {
    case 'all':
    case 'workspace':
      return '';
    case 'favorites':
      return 'is:fav';
    case 'recent':
      return 'is:recent';
    case 'smart':
      return views.find((v) => v.id === scope.id)?.query ?? '';
    case 'tag':
      return scope.key ? `${scope.key}:${quoteValue(scope.value)}` : `tag:${quoteValue(scope.value)}`;
    case 'tagKey':
      return `${scope.key}:*`;
  }
}

// Tag keys and values never hold white space or quotes (the tag rules forbid them), but tags
// arrive from other devices: quote anything that would split the token.
function quoteValue(text: string): string {
  return /[\s"]/.test(text) ? `"${text.replaceAll('"', '')}"` : text;
}

export function scopeTitle(scope: ListScope, views: readonly SmartView[], teams: readonly TeamSummary[]): string {
  switch (scope.kind) {
    case 'all':
      return 'All connections';
    case 'favorites':
      return 'Favorites';
    case 'recent':
      return 'Recent';
    case 'smart':
      return views.find((v) => v.id === scope.id)?.name ?? 'Smart view';
    case 'tag':
      return scope.key ? `${scope.key}:${scope.value}` : `#${scope.value}`;
    case 'tagKey':
      return `All ${scope.key}`;
    case 'workspace':
      return teams.find((t) => t.teamId === scope.teamId)?.name ?? 'Workspace';
  }
}

export const sameScope = (a: ListScope, b: ListScope) => JSON.stringify(a) === JSON.stringify(b);

/** The workspace the list is restricted to, if any. */
export function workspaceInView(scope: ListScope, storedFilter: string, teams: readonly TeamSummary[]): string | null {
  if (scope.kind === 'workspace') return scope.teamId;
  if (scope.kind === 'all' && teams.length > 1 && storedFilter && teams.some((t) => t.teamId === storedFilter)) {
    return storedFilter;
  }
  return null;
}

/** What the list shows, as plain data (the search worker receives it). */
export interface ListQuery {
  /** The scope's query (scopeQuery). */
  scopeQuery: string;
  filterText: string;
  /** The workspace in view, if any. */
  workspace: string | null;
  /** The recent scope: without free text, listed by last connection. */
  recent: boolean;
}

export function listQuery(scope: ListScope, views: readonly SmartView[], filterText: string, workspace: string | null): ListQuery {
  return { scopeQuery: scopeQuery(scope, views), filterText, workspace, recent: scope.kind === 'recent' };
}

// The records of one workspace, kept per loaded index so that consecutive searches see the same
// candidates (and can narrow from the previous result).
const workspaceItems = new WeakMap<readonly SearchItem[], Map<string, SearchItem[]>>();

function candidatesIn(items: readonly SearchItem[], workspace: string | null): readonly SearchItem[] {
  if (!workspace) return items;
  let byWorkspace = workspaceItems.get(items);
  if (!byWorkspace) workspaceItems.set(items, (byWorkspace = new Map()));
  let list = byWorkspace.get(workspace);
  if (!list) byWorkspace.set(workspace, (list = items.filter((it) => it.conn.teamId === workspace)));
  return list;
}

export function searchList(items: readonly SearchItem[], q: ListQuery, options: SearchOptions = {}): SearchItem[] {
  const candidates = candidatesIn(items, q.workspace);
  const result = searchConnections(candidates, `${q.scopeQuery} ${q.filterText}`, { universe: items, ...options });
  if (q.recent && !parseQuery(q.filterText).text) {
    // Stable sort: equal times keep the search order.
    result.sort((a, b) => (b.conn.lastConnectedAt ?? 0) - (a.conn.lastConnectedAt ?? 0));
  }
  return result;
}

export function listItems(
  items: readonly SearchItem[],
  scope: ListScope,
  views: readonly SmartView[],
  filterText: string,
  workspace: string | null,
  options: SearchOptions = {},
): SearchItem[] {
  return searchList(items, listQuery(scope, views, filterText, workspace), options);
}

export type ListRow =
  | { type: 'item'; item: SearchItem; groupKey: string | null }
  | { type: 'header'; groupKey: string; label: string; color: string | null; count: number; collapsed: boolean };

export const NO_GROUP = '\u0000none';

// The row of each record in a flat list, made once per record: a list drawn again from the same
// records hands the same rows to the rows already on screen, which then need no drawing.
const flatRows = new WeakMap<SearchItem, ListRow>();

/** Rows for the list: flat, or one header per value of the grouping key followed by its items. */
export function groupRows(items: readonly SearchItem[], groupKey: string | null, collapsed: ReadonlySet<string>): ListRow[] {
  if (!groupKey) {
    const rows: ListRow[] = new Array(items.length);
    for (let i = 0; i < items.length; i++) {
      const item = items[i];
      let row = flatRows.get(item);
      if (!row) flatRows.set(item, (row = { type: 'item', item, groupKey: null }));
      rows[i] = row;
    }
    return rows;
  }
  const key = groupKey.toLowerCase();
  const groups = new Map<string, { label: string; color: string | null; items: SearchItem[] }>();
  const none: SearchItem[] = [];
  for (const item of items) {
    let placed = false;
    const seen = new Set<string>();
    for (const tag of item.tags) {
      if (tag.key.toLowerCase() !== key) continue;
      const value = tag.value.toLowerCase();
      if (seen.has(value)) continue;
      seen.add(value);
      placed = true;
      let g = groups.get(value);
      if (!g) groups.set(value, (g = { label: tag.value, color: tagColor(tag), items: [] }));
      g.items.push(item);
    }
    if (!placed) none.push(item);
  }
  const ordered = [...groups.entries()].sort(([a], [b]) => localeCompare(a, b));
  const rows: ListRow[] = [];
  const emit = (id: string, label: string, color: string | null, members: SearchItem[]) => {
    const isCollapsed = collapsed.has(id);
    rows.push({ type: 'header', groupKey: id, label, color, count: members.length, collapsed: isCollapsed });
    if (!isCollapsed) for (const item of members) rows.push({ type: 'item', item, groupKey: id });
  };
  for (const [value, g] of ordered) emit(value, g.label, g.color, g.items);
  if (none.length) emit(NO_GROUP, `No ${groupKey}`, null, none);
  return rows;
}

/** Connection ids in display order with grouping applied and collapsing ignored, each once. */
export function visibleOrder(items: readonly SearchItem[], groupKey: string | null): string[] {
  if (!groupKey) return items.map((it) => it.conn.id);
  const rows = groupRows(items, groupKey, new Set());
  const seen = new Set<string>();
  const ids: string[] = [];
  for (const row of rows) {
    if (row.type !== 'item' || seen.has(row.item.conn.id)) continue;
    seen.add(row.item.conn.id);
    ids.push(row.item.conn.id);
  }
  return ids;
}
