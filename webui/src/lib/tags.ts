import type { Tag } from '../types';

export const tagPalette = [
  '#818cf8',
  '#22d3ee',
  '#34d399',
  '#fbbf24',
  '#f87171',
  '#f472b6',
  '#a78bfa',
  '#60a5fa',
  '#fb923c',
  '#a3e635',
] as const;

/** key:value, or the value alone for a plain tag. */
export function tagLabel(tag: { key: string; value: string }): string {
  return tag.key === '' ? tag.value : `${tag.key}:${tag.value}`;
}

export type ParsedTag = { key: string; value: string };

/** Reads typed tag text; null when it cannot be a tag (white space, commas, empty parts, two colons). */
export function parseTagText(text: string): ParsedTag | null {
  const t = text.trim();
  if (t === '' || /[\s,]/u.test(t)) return null;
  const colon = t.indexOf(':');
  if (colon < 0) return { key: '', value: t };
  const key = t.slice(0, colon);
  const value = t.slice(colon + 1);
  if (key === '' || value === '' || value.includes(':')) return null;
  return { key, value };
}

/** Index into the palette from a 31-multiplier string hash wrapped to signed 32 bits. */
export function paletteIndex(text: string): number {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0;
  return Math.abs(h) % tagPalette.length; // Math.abs of -2^31 is 2^31 as a double: no overflow
}

// Colours come from other devices through sync: only plain colour values may reach a style.
const HEX_COLOR = /^#(?:[0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const FUNC_COLOR = /^(?:rgb|rgba|hsl|hsla)\(\s*[0-9.%,\s/+-]+\)$/i;
const NAMED_COLOR = /^[a-z]{3,20}$/i;

export function isValidColor(color: string | null | undefined): color is string {
  if (!color) return false;
  const c = color.trim();
  if (HEX_COLOR.test(c) || FUNC_COLOR.test(c)) return true;
  if (!NAMED_COLOR.test(c)) return false;
  // A bare word is a colour only when the engine knows it as one.
  const css = (globalThis as { CSS?: { supports?(p: string, v: string): boolean } }).CSS;
  return css?.supports ? css.supports('color', c) && !/^(inherit|initial|unset|revert|currentcolor|transparent)$/i.test(c) : false;
}

/** The tag's own colour when it is a valid colour value, else the palette colour of its key. */
export function tagColor(tag: { key: string; value: string; color?: string | null }): string {
  if (isValidColor(tag.color)) return tag.color.trim();
  const basis = (tag.key === '' ? tag.value : tag.key).toLowerCase();
  return tagPalette[paletteIndex(basis)];
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });
export const localeCompare = (a: string, b: string) => collator.compare(a, b);

export interface TagGroup {
  /** Lower-cased key; "" for the plain tags. */
  key: string;
  /** One tag per lower-cased value, the first met standing for the others. */
  tags: Tag[];
}

/** Tags grouped by key ignoring case, one per value, sorted; the plain-tag group last. */
export function tagGroups(tags: readonly Tag[]): TagGroup[] {
  const groups = new Map<string, Map<string, Tag>>();
  for (const tag of tags) {
    const key = tag.key.toLowerCase();
    let values = groups.get(key);
    if (!values) groups.set(key, (values = new Map()));
    const value = tag.value.toLowerCase();
    if (!values.has(value)) values.set(value, tag);
  }
  const out: TagGroup[] = [];
  for (const [key, values] of groups) {
    out.push({ key, tags: [...values.values()].sort((a, b) => localeCompare(a.value, b.value)) });
  }
  out.sort((a, b) => {
    if (a.key === '' || b.key === '') return a.key === '' ? (b.key === '' ? 0 : 1) : -1;
    return localeCompare(a.key, b.key);
  });
  return out;
}

/** Number of items carrying each lower-cased tag label. */
export function tagCounts(items: readonly { tags: readonly Tag[] }[]): Map<string, number> {
  const counts = new Map<string, number>();
  for (const item of items) countItem(counts, item, 1);
  return counts;
}

/**
 * `counts` (of tagCounts) with some items replaced: each `[before, after]` pair takes `before`'s
 * tags away (when there is one) and adds `after`'s (when there is one). `counts` is not changed.
 */
export function recountTags<T extends { tags: readonly Tag[] }>(
  counts: ReadonlyMap<string, number>,
  replaced: Iterable<readonly [T | undefined, T | undefined]>,
): Map<string, number> {
  const next = new Map(counts);
  for (const [before, after] of replaced) {
    if (before) countItem(next, before, -1);
    if (after) countItem(next, after, 1);
  }
  for (const [label, n] of next) if (n <= 0) next.delete(label);
  return next;
}

function countItem(counts: Map<string, number>, item: { tags: readonly Tag[] }, by: number): void {
  const seen: string[] = [];
  for (const tag of item.tags) {
    const label = tagLabel(tag).toLowerCase();
    if (seen.includes(label)) continue;
    seen.push(label);
    counts.set(label, (counts.get(label) ?? 0) + by);
  }
}
