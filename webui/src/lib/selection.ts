// The list's selection model: the focused row, the selected set and the range anchor are separate.

export interface Selection {
  focused: string | null;
  selected: ReadonlySet<string>;
  anchor: string | null;
}

export const emptySelection: Selection = { focused: null, selected: new Set(), anchor: null };

export function focusOnly(id: string): Selection {
  return { focused: id, selected: new Set([id]), anchor: id };
}

export function toggle(sel: Selection, id: string): Selection {
  const selected = new Set(sel.selected);
  if (selected.has(id)) selected.delete(id);
  else selected.add(id);
  return { focused: id, selected, anchor: id };
}

/** Selects every visible id between the anchor (else the focused row, else id) and id. */
export function selectRange(sel: Selection, id: string, order: readonly string[]): Selection {
  const from = order.indexOf(sel.anchor ?? sel.focused ?? id);
  const to = order.indexOf(id);
  if (to < 0) return sel;
  const start = from < 0 ? to : from;
  const [lo, hi] = start <= to ? [start, to] : [to, start];
  return { focused: id, selected: new Set(order.slice(lo, hi + 1)), anchor: sel.anchor ?? order[start] };
}

export function selectAll(sel: Selection, order: readonly string[]): Selection {
  return { ...sel, selected: new Set(order) };
}

/** Keyboard movement by delta rows; from no focus (or a focus no longer shown) to the first row. */
export function move(sel: Selection, delta: number, order: readonly string[], extend: boolean): Selection {
  if (!order.length) return sel;
  const at = sel.focused ? order.indexOf(sel.focused) : -1;
  const next = at < 0 ? 0 : Math.max(0, Math.min(order.length - 1, at + delta));
  const id = order[next];
  return extend ? selectRange(sel, id, order) : focusOnly(id);
}

/** Drops ids that are no longer shown; returns the same object when nothing changes. */
export function prune(sel: Selection, visible: ReadonlySet<string>): Selection {
  let changed = false;
  for (const id of sel.selected) if (!visible.has(id)) changed = true;
  if (!changed) return sel;
  return { ...sel, selected: new Set([...sel.selected].filter((id) => visible.has(id))) };
}

/** The ids an action applies to: the selection, else the focused row. */
export function targets(sel: Selection): string[] {
  if (sel.selected.size) return [...sel.selected];
  return sel.focused ? [sel.focused] : [];
}
