// Pure rules of the import and export dialog: the extra-tag field, the first selection, how a
// candidate's address reads, and the request that apply receives.
import { parseTagText } from '../lib/tags';
import type { ExportFormat, ImportCandidate, ImportRequest, ImportSource } from '../types';

export interface SourceInfo {
  id: ImportSource;
  title: string;
  text: string;
  /** The file extension the open dialog filters by; none for OpenSSH configuration. */
  extension: string | null;
}

export const SOURCES: readonly SourceInfo[] = [
  { id: 'ssh_config', title: 'OpenSSH config', text: 'Hosts from ~/.ssh/config, including Include files and ProxyJump.', extension: null },
  { id: 'mobaxterm', title: 'MobaXterm', text: 'A .mxtsessions export. Folders become tags.', extension: 'mxtsessions' },
  { id: 'json', title: 'Brindlecrest JSON', text: 'A file exported from Brindlecrest.', extension: 'json' },
];

export interface FormatInfo {
  id: ExportFormat;
  title: string;
  text: string;
  defaultName: string;
  extension: string;
}

export const FORMATS: readonly FormatInfo[] = [
  {
    id: 'json',
    title: 'Brindlecrest JSON',
    text: 'Full fidelity: tags, notes and jump hosts. Re-importable.',
    defaultName: 'brindlecrest-export.json',
    extension: 'json',
  },
  {
    id: 'ssh_config',
    title: 'OpenSSH config',
    text: 'Host blocks usable by plain ssh. Tags kept as comments.',
    defaultName: 'brindlecrest.ssh_config',
    extension: 'ssh_config',
  },
];

/** The parts of the extra-tag field (split at white space and commas) and whether all are tags. */
export function extraTagParts(text: string): { valid: string[]; allValid: boolean } {
  const parts = text.split(/[\s,]+/u).filter((p) => p !== '');
  const valid = parts.filter((p) => parseTagText(p) !== null);
  return { valid, allValid: valid.length === parts.length };
}

/** The candidates chosen at first: every one that is not a duplicate (by index). */
export function initialSelection(candidates: readonly ImportCandidate[]): Set<number> {
  const out = new Set<number>();
  candidates.forEach((c, i) => {
    if (!c.duplicateOf) out.add(i);
  });
  return out;
}

/** "user@host:port via jump": the user and "@" when set, ":port" when not 22. */
export function candidateAddress(c: ImportCandidate): string {
  let s = (c.username ? `${c.username}@` : '') + c.host + (c.port !== 22 ? `:${c.port}` : '');
  if (c.proxyJump) s += ` via ${c.proxyJump}`;
  return s;
}

/** The tags a row shows: at most three that read as tags. */
export function shownTags(c: ImportCandidate): string[] {
  return c.tags.filter((t) => parseTagText(t) !== null).slice(0, 3);
}

export function buildRequest(
  candidates: readonly ImportCandidate[],
  selected: ReadonlySet<number>,
  extraTags: string,
  importKeys: boolean,
): ImportRequest {
  const chosen = candidates.filter((_, i) => selected.has(i));
  return {
    candidates: chosen,
    extraTags: extraTagParts(extraTags).valid,
    importIdentityFiles: importKeys && chosen.some((c) => !!c.identityFile),
  };
}

/** The last path component ("" for none). */
export function baseName(path: string): string {
  return path.split('/').filter(Boolean).pop() ?? '';
}
