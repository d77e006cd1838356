// What the command palette lists for a text: connections first, then matching actions.
import fuzzysort from 'fuzzysort';
import type { SearchItem } from './query';
import { frecency, searchConnections } from './search';

export interface PaletteAction {
  label: string;
  hint?: string;
  run: () => void;
}

export type PaletteEntry = { type: 'conn'; item: SearchItem } | { type: 'action'; action: PaletteAction };

export const PALETTE_CONNECTIONS = 50;

/** `searched`: the connections already searched for `text` (else they are searched here). */
export function paletteEntries(
  text: string,
  items: readonly SearchItem[],
  acts: readonly PaletteAction[],
  now = Date.now(),
  searched?: readonly SearchItem[],
): PaletteEntry[] {
  if (!text.trim()) {
    const recent = items
      .filter((i) => i.conn.isFavorite || i.conn.lastConnectedAt)
      .map((item, order) => ({ item, order, f: frecency(item.conn, now) }))
      .sort((a, b) => Number(b.item.conn.isFavorite) - Number(a.item.conn.isFavorite) || b.f - a.f || a.order - b.order)
      .slice(0, 8)
      .map(({ item }) => ({ type: 'conn' as const, item }));
    return [...recent, ...acts.map((action) => ({ type: 'action' as const, action }))];
  }
  const conns = (searched ?? searchConnections(items, text, { limit: PALETTE_CONNECTIONS, now })).map((item) => ({
    type: 'conn' as const,
    item,
  }));
  const found = fuzzysort.go(text.trim(), acts as PaletteAction[], { key: 'label', threshold: 0.4, limit: 10 });
  return [...conns, ...found.map((r) => ({ type: 'action' as const, action: r.obj }))];
}
