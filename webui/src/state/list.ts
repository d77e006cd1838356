// State of the connection list page: scope, filter, grouping, selection and the right-hand pane.
import { batch, computed, effect, signal, type ReadonlySignal } from '@preact/signals';
import type { SearchItem } from '../lib/query';
import { groupRows, listQuery, scopeQuery, scopeTitle, visibleOrder, workspaceInView, type ListScope } from '../lib/scope';
import * as sel from '../lib/selection';
import { plural } from '../lib/text';
import { api } from './api';
import {
  connectionsById,
  loading,
  mutate,
  notify,
  page,
  patchConnections,
  smartViews,
  teams,
  indexChange,
  activeTab,
  teamsById,
  type Changed,
} from './app';
import { ListSearch, startSearchWorker } from './search';
import { readLocal, WORKSPACE_FILTER_KEY, writeLocal } from './storage';

export const scope = signal<ListScope>({ kind: 'all' });
export const filterText = signal('');
export const groupKey = signal<string | null>(null);
export const compact = signal(false);
export const collapsedGroups = signal<ReadonlySet<string>>(new Set());
export const selection = signal<sel.Selection>(sel.emptySelection);
export const workspaceFilter = signal(readLocal(WORKSPACE_FILTER_KEY) ?? '');

export type PaneMode = 'none' | 'view' | 'edit' | 'create';
export const pane = signal<{ mode: PaneMode; focusTags?: boolean }>({ mode: 'none' });

/** Asks the filter box (or a pane's tag field) to take the keyboard focus. */
export const focusRequest = signal<{ target: 'filter' | 'bulkTags'; seq: number } | null>(null);
let focusSeq = 0;
export const requestFocus = (target: 'filter' | 'bulkTags') => (focusRequest.value = { target, seq: ++focusSeq });

export function setWorkspaceFilter(id: string): void {
  workspaceFilter.value = id;
  writeLocal(WORKSPACE_FILTER_KEY, id);
}

export const workspace = computed(() => workspaceInView(scope.value, workspaceFilter.value, teams.value));
export const effectiveScopeQuery = computed(() => scopeQuery(scope.value, smartViews.value));
export const title = computed(() => scopeTitle(scope.value, smartViews.value, teams.value));

/** The list's query, as plain data. */
export const shownQuery = computed(() => listQuery(scope.value, smartViews.value, filterText.value, workspace.value));

// The list for the query over the loaded index. It follows a change to either; with free text or
// filters it is found by the search worker and arrives a little later, the previous list staying
// on screen meanwhile (a keystroke never waits for the search).
const listSearch = new ListSearch(startSearchWorker());
const found = signal<readonly SearchItem[]>([]);
export const visibleItems: ReadonlySignal<readonly SearchItem[]> = found;
effect(() => {
  const change = indexChange.value;
  const query = shownQuery.value;
  listSearch.run(change, query, (items) => (found.value = items));
});

/** The best `limit` connections for a text (the command palette), found off the page's thread. */
export const findConnections = (text: string, limit: number) => listSearch.find(indexChange.peek(), text, limit);
export const rows = computed(() => groupRows(visibleItems.value, groupKey.value, collapsedGroups.value));
export const order = computed(() => visibleOrder(visibleItems.value, groupKey.value));

// Connections that are no longer shown leave the selection. Grouping only arranges the records
// found, so the records found are the ones shown; with nothing selected there is nothing to do.
effect(() => {
  const current = selection.value;
  if (current.selected.size === 0) return;
  const items = visibleItems.value;
  const visible = new Set<string>();
  for (const item of items) if (current.selected.has(item.conn.id)) visible.add(item.conn.id);
  const next = sel.prune(current, visible);
  if (next !== current) selection.value = next;
});

// A workspace scope whose workspace disappeared falls back to all connections.
effect(() => {
  const s = scope.value;
  if (!loading.value && s.kind === 'workspace' && !teamsById.value.has(s.teamId)) scope.value = { kind: 'all' };
});

/** The focused connection when it is still loaded. */
export const focused = computed(() => {
  const id = selection.value.focused;
  return id ? (connectionsById.value.get(id) ?? null) : null;
});

export function chooseScope(next: ListScope): void {
  batch(() => {
    scope.value = next;
    filterText.value = '';
    page.value = 'connections';
    activeTab.value = null;
    if (next.kind === 'tagKey') groupKey.value = next.key.toLowerCase();
  });
}

export function focusConnection(id: string, openDetail = true): void {
  batch(() => {
    selection.value = sel.focusOnly(id);
    if (openDetail && pane.value.mode !== 'create' && pane.value.mode !== 'edit') pane.value = { mode: 'view' };
  });
}

export function closePane(): void {
  pane.value = { mode: 'none' };
}

export function newConnection(): void {
  batch(() => {
    page.value = 'connections';
    activeTab.value = null;
    pane.value = { mode: 'create' };
  });
}

export function editFocused(focusTags = false): void {
  pane.value = { mode: 'edit', focusTags };
}

// ---- actions shared by rows, keys, the detail and the bulk panel ------------------------
export async function setFavorites(ids: string[]): Promise<void> {
  if (!ids.length) return;
  const conns = ids.map((id) => connectionsById.value.get(id)).filter((c) => !!c);
  const favorite = ids.length === 1 ? !conns[0]?.isFavorite : !conns.every((c) => c.isFavorite);
  // The stars are drawn as soon as the change is made; the rows read again then confirm them.
  await mutate(
    async () => {
      await api.setFavorites(ids, favorite);
      patchConnections(ids, (c) => (c.isFavorite === favorite ? c : { ...c, isFavorite: favorite }));
    },
    { lists: ['connections'], connectionIds: ids },
  );
}

function deletedText(ids: string[], names: string[]): string {
  return ids.length === 1 ? (names[0] ?? '1 connection') : `${ids.length} connections`;
}

/** Deleting or restoring connections changes them and their credentials' usage counts. */
const rowsAndUsage = (ids: string[]): Changed => ({ lists: ['connections', 'credentials'], connectionIds: ids });

let pendingUndo: { ids: string[]; names: string[] } | null = null;
export const hasPendingUndo = () => pendingUndo !== null;

export async function deleteWithUndo(ids: string[]): Promise<void> {
  if (!ids.length) return;
  const names = ids.map((id) => connectionsById.value.get(id)?.name ?? '');
  const done = await mutate(() => api.deleteConnections(ids).then(() => true), rowsAndUsage(ids));
  if (!done) return;
  batch(() => {
    selection.value = sel.emptySelection;
    pane.value = { mode: 'none' };
  });
  pendingUndo = { ids, names };
  notify(`Deleted ${deletedText(ids, names)}`, false, { label: 'Undo', run: () => void undoDelete() });
}

export async function undoDelete(): Promise<void> {
  const undo = pendingUndo;
  if (!undo) return;
  pendingUndo = null;
  const done = await mutate(() => api.restoreConnections(undo.ids).then(() => true), rowsAndUsage(undo.ids));
  if (!done) return;
  batch(() => {
    selection.value = { focused: undo.ids[0], selected: new Set(undo.ids), anchor: undo.ids[0] };
    if (undo.ids.length === 1) pane.value = { mode: 'view' };
  });
  notify(`Restored ${deletedText(undo.ids, undo.names)}`);
}

export async function copyConnections(ids: string[], teamId: string): Promise<void> {
  // The copies' ids are new: the whole list is read (rows already loaded keep their records).
  const result = await mutate(() => api.copyConnections(ids, teamId), { lists: ['connections', 'tags', 'credentials'] });
  if (!result) return;
  const name = teamsById.value.get(teamId)?.name ?? 'workspace';
  notify(`Copied ${plural(result.connections, 'connection')} to ${name}`);
}
