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

/** A horizontal stretch in the tab strip's scrolled coordinates. */
export interface Span {
  start: number;
  width: number;
}

/** The scroll position that brings `item` fully into `view` with the least movement. */
export function scrollToShow(view: Span, item: Span): number {
  if (item.start < view.start) return item.start;
  if (item.start + item.width > view.start + view.width) return Math.min(item.start, item.start + item.width - view.width);
  return view.start;
}

/** The tabs not fully inside `view` (half a pixel of rounding allowed), in tab order. */
export function hiddenTabs<T extends { id: string }>(tabs: readonly T[], spans: ReadonlyMap<string, Span>, view: Span): T[] {
  return tabs.filter((t) => {
    const s = spans.get(t.id);
    return !!s && (s.start < view.start - 0.5 || s.start + s.width > view.start + view.width + 0.5);
  });
}
