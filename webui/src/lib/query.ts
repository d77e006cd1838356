// The smart-view query language shared by the filter box, saved smart views and the palette.
import type { Connection, Tag } from '../types';
import { effectiveOs } from './os';
import { tagLabel } from './tags';

export const FIELDS = ['tag', 'user', 'host', 'port', 'name', 'is', 'ws', 'os'] as const;
export type Field = (typeof FIELDS)[number];

export interface QueryFilter {
  field: Field | 'kv';
  /** Only for kv filters: the key, lower-cased. */
  key?: string;
  /** Lower-cased, double quotes removed. */
  value: string;
  negate: boolean;
  raw: string;
}

export interface ParsedQuery {
  filters: QueryFilter[];
  text: string;
}

/** The fields of one connection that the filters and the fuzzy search read. */
export interface SearchItem {
  conn: Connection;
  /** Position in the list as loaded: the order of equal search scores. */
  pos: number;
  tags: Tag[];
  teamName: string;
  name: string;
  host: string;
  user: string;
  tagText: string;
  notes: string;
}

// Optional "-", a run without white space or quotes, a quote, anything up to the closing quote
// (or the end of the text). Sticky so it only matches at the current position.
const QUOTED = /-?[^\s"]*"[^"]*"?/y;
const PLAIN = /\S+/y;

export function tokenizeQuery(text: string): string[] {
  const tokens: string[] = [];
  let i = 0;
  while (i < text.length) {
    if (/\s/.test(text[i])) {
      i++;
      continue;
    }
    QUOTED.lastIndex = i;
    let m = QUOTED.exec(text);
    if (!m) {
      PLAIN.lastIndex = i;
      m = PLAIN.exec(text)!;
    }
    tokens.push(m[0]);
    i += m[0].length;
  }
  return tokens;
}

export function parseQuery(text: string): ParsedQuery {
  const filters: QueryFilter[] = [];
  const words: string[] = [];
  for (const raw of tokenizeQuery(text)) {
    const negate = raw.startsWith('-') && raw.length > 1;
    const rest = negate ? raw.slice(1) : raw;
    const colon = rest.indexOf(':');
    if (colon > 0 && colon < rest.length - 1) {
      const field = rest.slice(0, colon).toLowerCase();
      const value = rest
        .slice(colon + 1)
        .replaceAll('"', '')
        .toLowerCase();
      if ((FIELDS as readonly string[]).includes(field)) {
        filters.push({ field: field as Field, value, negate, raw });
      } else {
        filters.push({ field: 'kv', key: field, value, negate, raw });
      }
    } else {
      words.push(raw.replaceAll('"', ''));
    }
  }
  return { filters, text: words.join(' ').trim() };
}

export function removeQueryToken(text: string, raw: string): string {
  const tokens = tokenizeQuery(text);
  const i = tokens.indexOf(raw);
  if (i >= 0) tokens.splice(i, 1);
  return tokens.join(' ');
}

/** Whole-text glob where "*" is any run and everything else, "?" included, is literal. */
const globCache = new Map<string, RegExp>();

export function globMatch(pattern: string, text: string): boolean {
  let re = globCache.get(pattern);
  if (!re) {
    const body = pattern
      .split('*')
      .map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'))
      .join('[\\s\\S]*');
    re = new RegExp(`^${body}$`, 'i');
    if (globCache.size > 256) globCache.clear();
    globCache.set(pattern, re);
  }
  return re.test(text);
}

export function matchExact(value: string, text: string | null | undefined): boolean {
  if (text == null) return false;
  if (value.includes('*')) return globMatch(value, text);
  return text.toLowerCase() === value;
}

export function matchContains(value: string, text: string | null | undefined): boolean {
  if (text == null) return false;
  if (value.includes('*')) return globMatch(value, text);
  return text.toLowerCase().includes(value);
}

export const RECENT_MS = 604_800_000;

export function matchesFilter(item: SearchItem, f: QueryFilter, now: number): boolean {
  const c = item.conn;
  switch (f.field) {
    case 'kv':
      return item.tags.some((t) => t.key.toLowerCase() === f.key && matchExact(f.value, t.value));
    case 'tag':
      return item.tags.some(
        (t) => matchExact(f.value, tagLabel(t)) || (t.key === '' ? matchExact(f.value, t.value) : matchExact(f.value, t.key)),
      );
    case 'user':
      return matchExact(f.value, c.username);
    case 'host':
      return matchContains(f.value, c.host);
    case 'name':
      return matchContains(f.value, c.name);
    case 'port':
      return String(c.port) === f.value;
    case 'ws':
      return matchContains(f.value, item.teamName);
    case 'os': {
      const tagged = item.tags.filter((t) => t.key.toLowerCase() === 'os');
      if (tagged.some((t) => matchExact(f.value, t.value))) return true;
      const os = effectiveOs(c);
      return !!os && (matchExact(f.value, os.kind.id) || matchExact(f.value, os.kind.family));
    }
    case 'is':
      switch (f.value) {
        case 'fav':
        case 'favorite':
        case 'starred':
          return c.isFavorite;
        case 'untagged':
          return item.tags.length === 0;
        case 'recent':
          return !!c.lastConnectedAt && now - c.lastConnectedAt < RECENT_MS;
        default:
          return false;
      }
  }
}

export function matchesAll(item: SearchItem, filters: readonly QueryFilter[], now: number): boolean {
  for (const f of filters) if (matchesFilter(item, f, now) === f.negate) return false;
  return true;
}
