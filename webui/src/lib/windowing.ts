// Fixed-height row windowing: which rows of a long list exist in the document.

export const OVERSCAN = 12;

/** Offsets of each row's top edge; offsets[n] is the total height. */
export function rowOffsets(heights: ArrayLike<number>): Float64Array {
  const out = new Float64Array(heights.length + 1);
  for (let i = 0; i < heights.length; i++) out[i + 1] = out[i] + heights[i];
  return out;
}

/** rowOffsets of each row's height, without an array of the heights in between. */
export function rowOffsetsOf<T>(rows: readonly T[], height: (row: T) => number): Float64Array {
  const out = new Float64Array(rows.length + 1);
  for (let i = 0; i < rows.length; i++) out[i + 1] = out[i] + height(rows[i]);
  return out;
}

/**
 * The key of the element that draws row `index` while `count` rows are drawn: one of a fixed set
 * of slots (a power of two, at least `count`), so that a row scrolled out hands its element to the
 * row scrolled in, and a new list over the same window redraws the elements it finds in place of
 * making new ones. Keys stay distinct within any run of `count` consecutive rows.
 */
export function slotKey(index: number, count: number): number {
  let slots = 64;
  while (slots < count) slots *= 2;
  return index & (slots - 1);
}

/** Index of the row that contains pixel y (clamped to the rows). */
export function rowAt(offsets: Float64Array, y: number): number {
  let lo = 0;
  let hi = offsets.length - 2;
  if (hi < 0) return 0;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

/** The rows to draw for a viewport: [start, end) with the margin added on both sides. */
export function windowRange(offsets: Float64Array, scrollTop: number, viewport: number, overscan = OVERSCAN): [number, number] {
  const n = offsets.length - 1;
  if (n <= 0) return [0, 0];
  const first = rowAt(offsets, scrollTop);
  const last = rowAt(offsets, scrollTop + Math.max(0, viewport - 1));
  return [Math.max(0, first - overscan), Math.min(n, last + 1 + overscan)];
}
