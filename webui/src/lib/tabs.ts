// Terminal tabs: titles, closing and the Ctrl+Tab cycle. Pure functions over the tab list.

export type TabStatus = 'connecting' | 'connected' | 'closed' | 'error';

export interface TerminalTab {
  id: string;
  connectionId: string;
  title: string;
  status: TabStatus;
}

/** The connection's name, numbered by how many tabs of it are open: web, web (2), web (3). */
export function tabTitle(tabs: readonly TerminalTab[], connectionId: string, name: string): string {
  const open = tabs.filter((t) => t.connectionId === connectionId).length;
  return open === 0 ? name : `${name} (${open + 1})`;
}

/** The tab to activate after closing `closedId` (null: the page). */
export function activeAfterClose(tabs: readonly TerminalTab[], closedId: string, active: string | null): string | null {
  if (active !== closedId) return active;
  const at = tabs.findIndex((t) => t.id === closedId);
  const rest = tabs.filter((t) => t.id !== closedId);
  if (!rest.length) return null;
  return (rest[at] ?? rest[rest.length - 1]).id;
}

/** Next (or previous) entry of [page, tabs...], wrapping; null stands for the page. */
export function cycleTab(tabs: readonly TerminalTab[], active: string | null, backwards: boolean): string | null {
  const ring: (string | null)[] = [null, ...tabs.map((t) => t.id)];
  const at = Math.max(0, ring.indexOf(active));
  const next = (at + (backwards ? ring.length - 1 : 1)) % ring.length;
  return ring[next];
}
