// Application data and the shell's services: the one reload, the mutation wrapper, notices,
// dialogs, pages and terminal tabs.
import { batch, computed, signal } from '@preact/signals';
import { errorText } from '../bridge';
import type { SearchItem } from '../lib/query';
import { buildIndex, keepUnchanged, replaceRows, updateIndex, type IndexChange, type SearchIndex } from '../lib/searchIndex';
import { recountTags, tagCounts as countTags, tagGroups as groupTags } from '../lib/tags';
import { activeAfterClose, tabTitle, type TabStatus, type TerminalTab } from '../lib/tabs';
import type { Connection, Credential, DataChanged, DataList, SmartView, Tag, TeamSummary, UpdateStatus } from '../types';
import { api } from './api';

// ---- loaded lists -----------------------------------------------------------------------
export const loading = signal(true);
export const teams = signal<TeamSummary[]>([]);
export const connections = signal<Connection[]>([]);
export const tags = signal<Tag[]>([]);
export const smartViews = signal<SmartView[]>([]);
export const credentials = signal<Credential[]>([]);

const byId = <T, K extends keyof T>(list: T[], key: K) => new Map(list.map((x) => [x[key] as string, x]));
export const teamsById = computed(() => byId(teams.value, 'teamId'));
/** The loaded connections by id, looked up through the search records (no map of its own). */
export const connectionsById = computed<ReadonlyMap<string, Connection>>(() => connectionsOf(itemsById.value));
export const tagsById = computed(() => byId(tags.value, 'id'));
export const credentialsById = computed(() => byId(credentials.value, 'id'));
export const personalTeam = computed(() => teams.value.find((t) => t.isPersonal) ?? teams.value[0] ?? null);
export const editableTeams = computed(() => teams.value.filter((t) => t.role === 'ADMIN' || t.role === 'EDITOR'));
export const canEdit = (teamId: string | null | undefined) => !!teamId && editableTeams.value.some((t) => t.teamId === teamId);

// The search records follow the lists change by change (see lib/searchIndex): each evaluation
// starts from the index it made last time.
let lastIndex: { change: IndexChange; tagsById: ReadonlyMap<string, Tag>; teamsById: ReadonlyMap<string, TeamSummary> } | null = null;
export const indexChange = computed<IndexChange>(() => {
  const list = connections.value;
  const tagMap = tagsById.value;
  const teamMap = teamsById.value;
  const change = lastIndex
    ? updateIndex(lastIndex.change.index, list, {
        tagsById: tagMap,
        teamsById: teamMap,
        prevTagsById: lastIndex.tagsById,
        prevTeamsById: lastIndex.teamsById,
      })
    : fullIndex(list, tagMap, teamMap);
  lastIndex = { change, tagsById: tagMap, teamsById: teamMap };
  return change;
});
function fullIndex(list: readonly Connection[], tagMap: ReadonlyMap<string, Tag>, teamMap: ReadonlyMap<string, TeamSummary>): IndexChange {
  const index = buildIndex(list, tagMap, teamMap);
  return { index, base: null, changed: index.items.slice(), reordered: true };
}
export const searchIndex = computed<SearchIndex>(() => indexChange.value.index);
export const index = computed<readonly SearchItem[]>(() => searchIndex.value.items);
export const itemsById = computed(() => searchIndex.value.byId);
class ConnectionView implements ReadonlyMap<string, Connection> {
  constructor(private readonly items: ReadonlyMap<string, SearchItem>) {}
  get(id: string): Connection | undefined {
    return this.items.get(id)?.conn;
  }
  has(id: string): boolean {
    return this.items.has(id);
  }
  get size(): number {
    return this.items.size;
  }
  *entries(): MapIterator<[string, Connection]> {
    for (const [id, item] of this.items) yield [id, item.conn];
  }
  *keys(): MapIterator<string> {
    yield* this.items.keys();
  }
  *values(): MapIterator<Connection> {
    for (const item of this.items.values()) yield item.conn;
  }
  [Symbol.iterator]() {
    return this.entries();
  }
  forEach(fn: (value: Connection, key: string, map: ReadonlyMap<string, Connection>) => void): void {
    for (const [id, item] of this.items) fn(item.conn, id, this);
  }
}
const connectionsOf = (items: ReadonlyMap<string, SearchItem>): ReadonlyMap<string, Connection> => new ConnectionView(items);
// The count of each tag follows the index change by change: a change that left the order alone
// recounts only the records it rebuilt.
let lastCounts: { index: SearchIndex; counts: Map<string, number> } | null = null;
export const tagCounts = computed(() => {
  const change = indexChange.value;
  const counts =
    lastCounts && change.base === lastCounts.index && !change.reordered
      ? recountTags(
          lastCounts.counts,
          change.changed.map((item) => [change.base!.byId.get(item.conn.id), item] as const),
        )
      : countTags(change.index.items);
  lastCounts = { index: change.index, counts };
  return counts;
});
export const tagGroups = computed(() => groupTags(tags.value));

export const ALL_LISTS: readonly DataList[] = ['teams', 'connections', 'tags', 'smartViews', 'credentials'];

/** What a change touched: the lists to read again; of the connections, only some rows when given. */
export interface Changed {
  lists: readonly DataList[];
  /** The connections a change touched (created, changed, deleted or restored). */
  connectionIds?: readonly string[];
}

/** Beyond this many rows, reading the whole list is cheaper than reading the rows one by one. */
const MAX_ROWS_READ = 500;

/**
 * Re-reads the lists a change touched (all five without `changed`), all at once, and replaces
 * them together; a failure changes nothing and is thrown to the caller. Connections the list
 * already holds unchanged keep their objects, and so their search records.
 */
export async function reload(changed?: Changed): Promise<void> {
  const want = new Set<DataList>(changed?.lists ?? ALL_LISTS);
  const rows = changed?.connectionIds && changed.connectionIds.length <= MAX_ROWS_READ ? changed.connectionIds : null;
  const skip = Promise.resolve(null);
  const [t, c, g, v, k] = await Promise.all([
    want.has('teams') ? api.listTeams() : skip,
    want.has('connections') ? api.listConnections(null, rows ? [...rows] : null) : skip,
    want.has('tags') ? api.listTags() : skip,
    want.has('smartViews') ? api.listSmartViews() : skip,
    want.has('credentials') ? api.listCredentials() : skip,
  ]);
  batch(() => {
    if (t) teams.value = t;
    if (c) connections.value = rows ? replaceRows(connections.peek(), rows, c) : keepUnchanged(connections.peek(), c);
    if (g) tags.value = g;
    if (v) smartViews.value = v;
    if (k) credentials.value = k;
    loading.value = false;
  });
}

/**
 * Shows a change to some loaded connections at once, before they are read again: each row of
 * `ids` becomes `patch` of it (a change that keeps its name, so its place in the list).
 */
export function patchConnections(ids: readonly string[], patch: (c: Connection) => Connection): void {
  const list = connections.peek();
  const byId = itemsById.peek();
  let next: Connection[] | null = null;
  for (const id of ids) {
    const pos = byId.get(id)?.pos;
    if (pos === undefined || list[pos]?.id !== id) continue;
    next ??= list.slice();
    next[pos] = patch(list[pos]);
  }
  if (next) connections.value = next;
}

/** Reads again some connections only (a change to those rows alone); a failure is thrown. */
export const reloadConnections = (ids: readonly string[]) => reload({ lists: ['connections'], connectionIds: ids });

/** The lists a "data-changed" event names; every list when it names none it knows. */
export function changedByEvent(payload: DataChanged | null | undefined): Changed | undefined {
  const named = payload?.lists?.filter((l): l is DataList => ALL_LISTS.includes(l as DataList));
  return named && named.length ? { lists: named } : undefined;
}

/**
 * Runs a change, then reloads what it touched (every list without `changed`); on failure shows
 * the error notice and answers undefined. `changed` may depend on the call's result.
 */
export async function mutate<T>(run: () => Promise<T>, changed?: Changed | ((result: T) => Changed)): Promise<T | undefined> {
  try {
    const result = await run();
    await reload(typeof changed === 'function' ? changed(result) : changed);
    return result;
  } catch (e) {
    notify(errorText(e), true);
    return undefined;
  }
}

// ---- notices ---------------------------------------------------------------------------
export interface Notice {
  id: number;
  text: string;
  error: boolean;
  action?: { label: string; run: () => void };
}
export const notice = signal<Notice | null>(null);
let noticeSeq = 0;
let noticeTimer: ReturnType<typeof setTimeout> | undefined;

export function notify(text: string, error = false, action?: Notice['action']): void {
  if (error) api.log('warn', text);
  const id = ++noticeSeq;
  notice.value = { id, text, error, action };
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(
    () => {
      if (notice.value?.id === id) notice.value = null;
    },
    action ? 7000 : 3500,
  );
}

export function dismissNotice(): void {
  clearTimeout(noticeTimer);
  notice.value = null;
}

// ---- dialogs and pages -----------------------------------------------------------------
export type DialogState =
  | { kind: 'tags' }
  | { kind: 'importExport'; tab: 'import' | 'export'; ids?: string[] }
  | { kind: 'shortcuts' }
  | { kind: 'knownHosts' }
  | { kind: 'profile' }
  | { kind: 'settings' }
  | { kind: 'activity' }
  | { kind: 'updates' }
  | { kind: 'network' }
  | { kind: 'team'; teamId: string }
  | { kind: 'newTeam' }
  | { kind: 'joinTeam' }
  | { kind: 'saveView'; query: string }
  | { kind: 'deleteView'; id: string; name: string }
  | { kind: 'document'; doc: DocumentKind };
/** The read-only documents: the license agreement and the third-party notices. */
export type DocumentKind = 'agreement' | 'notices';
export type DialogKind = DialogState['kind'];

export const dialog = signal<DialogState | null>(null);
export const paletteOpen = signal(false);
export const openDialog = (d: DialogState) => (dialog.value = d);
export const closeDialog = () => (dialog.value = null);

/** Dialogs this build has screens for; the entries that open the others stay hidden. */
export const availableDialogs = new Set<DialogKind>([
  'tags',
  'shortcuts',
  'profile',
  'settings',
  'activity',
  'saveView',
  'deleteView',
  'knownHosts',
  'document',
  'updates',
  'importExport',
  'network',
  'team',
  'newTeam',
  'joinTeam',
]);

export type Page = 'connections' | 'credentials';
export const page = signal<Page>('connections');

// ---- terminal tabs ---------------------------------------------------------------------
/** A random UUID; getRandomValues also works where randomUUID needs a secure context. */
function randomId(): string {
  if (typeof crypto.randomUUID === 'function') {
    try {
      return crypto.randomUUID();
    } catch {
      /* not a secure context */
    }
  }
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export const tabs = signal<TerminalTab[]>([]);
export const activeTab = signal<string | null>(null);

export function openTerminal(conn: Connection): void {
  const tab: TerminalTab = {
    id: randomId(),
    connectionId: conn.id,
    title: tabTitle(tabs.value, conn.id, conn.name),
    status: 'connecting',
  };
  batch(() => {
    tabs.value = [...tabs.value, tab];
    activeTab.value = tab.id;
  });
}

export function closeTab(id: string): void {
  batch(() => {
    activeTab.value = activeAfterClose(tabs.value, id, activeTab.value);
    tabs.value = tabs.value.filter((t) => t.id !== id);
  });
}

export function setTabStatus(id: string, status: TabStatus): void {
  tabs.value = tabs.value.map((t) => (t.id === id ? { ...t, status } : t));
}

export async function openInSystemTerminal(connectionId: string): Promise<void> {
  try {
    await api.openInSystemTerminal(connectionId);
    await reloadConnections([connectionId]); // its last use changed
  } catch (e) {
    notify(errorText(e), true);
  }
}

// ---- updates ---------------------------------------------------------------------------
export const updateStatus = signal<UpdateStatus | null>(null);

export async function refreshUpdateStatus(): Promise<void> {
  try {
    updateStatus.value = await api.updateStatus();
  } catch (e) {
    api.log('warn', `update status: ${errorText(e)}`);
  }
}
