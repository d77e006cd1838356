// Fixed-height row windowing: which rows of a long list exist in the document.

export const OVERSCAN = 12;

/** Offsets of each row's top edge; offsets[n] is the total height. */
export function rowOffsets(heights: ArrayLike<number>): Float64Array {
  const out = new Float64Array(heights.length + 1);
  for (let i = 0; i < heights.length; i++) out[i + 1] = out[i] + heights[i];
  return out;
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
