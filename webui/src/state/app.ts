// Application data and the shell's services: the one reload, the mutation wrapper, notices,
// dialogs, pages and terminal tabs.
import { batch, computed, signal } from '@preact/signals';
import { errorText, notBuiltYet } from '../bridge';
import type { SearchItem } from '../lib/query';
import { buildSearchItems } from '../lib/search';
import { tagCounts as countTags, tagGroups as groupTags } from '../lib/tags';
import { activeAfterClose, tabTitle, type TabStatus, type TerminalTab } from '../lib/tabs';
import type { Connection, Credential, SmartView, Tag, TeamSummary, UpdateStatus } from '../types';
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
export const connectionsById = computed(() => byId(connections.value, 'id'));
export const tagsById = computed(() => byId(tags.value, 'id'));
export const credentialsById = computed(() => byId(credentials.value, 'id'));
export const personalTeam = computed(() => teams.value.find((t) => t.isPersonal) ?? teams.value[0] ?? null);
export const editableTeams = computed(() => teams.value.filter((t) => t.role === 'ADMIN' || t.role === 'EDITOR'));
export const canEdit = (teamId: string | null | undefined) => !!teamId && editableTeams.value.some((t) => t.teamId === teamId);

export const index = computed<SearchItem[]>(() => buildSearchItems(connections.value, tagsById.value, teamsById.value));
export const itemsById = computed(() => new Map(index.value.map((i) => [i.conn.id, i])));
export const tagCounts = computed(() => countTags(index.value));
export const tagGroups = computed(() => groupTags(tags.value));

/** Re-reads all five lists at once; a failure changes nothing and is thrown to the caller. */
export async function reload(): Promise<void> {
  const [t, c, g, v, k] = await Promise.all([
    api.listTeams(),
    api.listConnections(),
    api.listTags(),
    api.listSmartViews(),
    api.listCredentials(),
  ]);
  batch(() => {
    teams.value = t;
    connections.value = c;
    tags.value = g;
    smartViews.value = v;
    credentials.value = k;
    loading.value = false;
  });
}

/** Runs a change, then reloads; on failure shows the error notice and answers undefined. */
export async function mutate<T>(run: () => Promise<T>): Promise<T | undefined> {
  try {
    const result = await run();
    await reload();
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
    await reload();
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
    // Until the updater is built its status is not available: the shell shows no update, quietly.
    if (!notBuiltYet(e, 'update_status')) api.log('warn', `update status: ${errorText(e)}`);
  }
}
