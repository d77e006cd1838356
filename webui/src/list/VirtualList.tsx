// Fixed-height row windowing: only the rows in the viewport and a margin beyond each edge exist
// in the document, so a list of any length costs the same to draw. The rows' elements are keyed
// by slot, not by what they show: a new list (a letter typed) redraws the elements already there
// with other rows, far cheaper than taking them out and making new ones.
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { rowOffsetsOf, slotKey, windowRange } from '../lib/windowing';

export function VirtualList<T>({
  rows,
  height,
  render,
  scrollTo,
  class: cls,
}: {
  rows: readonly T[];
  height: (row: T) => number;
  render: (row: T, index: number) => ComponentChildren;
  /** A row index to bring into view (just enough), whenever it changes. */
  scrollTo?: number | null;
  class?: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(600);
  const offsets = useMemo(() => rowOffsetsOf(rows, height), [rows, height]);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    setViewport(el.clientHeight);
    const ro = new ResizeObserver(() => setViewport(el.clientHeight));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  useEffect(() => {
    const el = box.current;
    if (!el || scrollTo == null || scrollTo < 0 || scrollTo >= rows.length) return;
    const top = offsets[scrollTo];
    const bottom = offsets[scrollTo + 1];
    if (top < el.scrollTop) el.scrollTop = top;
    else if (bottom > el.scrollTop + el.clientHeight) el.scrollTop = bottom - el.clientHeight;
  }, [scrollTo, offsets]);

  const [start, end] = windowRange(offsets, scrollTop, viewport);
  const items: ComponentChildren[] = [];
  for (let i = start; i < end; i++) {
    items.push(
      <div key={slotKey(i, end - start)} class="vrow" style={{ top: `${offsets[i]}px`, height: `${offsets[i + 1] - offsets[i]}px` }}>
        {render(rows[i], i)}
      </div>,
    );
  }
  return (
    <div class={`vlist${cls ? ` ${cls}` : ''}`} ref={box} onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}>
      <div class="vlist-inner" style={{ height: `${offsets[rows.length]}px` }}>
        {items}
      </div>
    </div>
  );
}
