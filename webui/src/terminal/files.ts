// The Files pane's bookkeeping: which entries show, which uploads would replace files, and the
// transfer rows as their channel messages arrive. Pure functions over plain values.
import { hasHiddenChars } from '../lib/text';
import type { SftpEntry, SftpListing, TransferDirection, TransferEvent } from '../types';
import { baseName } from './format';

export function visibleEntries(entries: readonly SftpEntry[], showDotfiles: boolean): SftpEntry[] {
  return showDotfiles ? [...entries] : entries.filter((e) => !e.name.startsWith('.'));
}

/** The line saying how many entries the server listed under names that are not file names; null when none. */
export function hiddenNamesNotice(listing: Pick<SftpListing, 'hiddenNames'>): string | null {
  const n = listing.hiddenNames;
  if (!(n > 0)) return null;
  return n === 1
    ? "1 entry is hidden: its name can't be used as a file name."
    : `${n} entries are hidden: their names can't be used as file names.`;
}

/**
 * The name the save dialog starts with: the entry's name when it is a plain file name, else none
 * (a name that is ".", "..", holds "/" or NUL, or hides characters that change how it reads).
 */
export function saveName(name: string): string {
  if (name === '' || name === '.' || name === '..' || name.includes('/') || hasHiddenChars(name)) return '';
  return name;
}

export interface LocalFile {
  localPath: string;
  name: string;
}

export function localFiles(paths: readonly string[]): LocalFile[] {
  return paths.filter((p) => p !== '').map((p) => ({ localPath: p, name: baseName(p) }));
}

/** How many of the files would replace an entry of the folder (hidden entries count too). */
export function conflictCount(files: readonly LocalFile[], entries: readonly SftpEntry[]): number {
  const names = new Set(entries.map((e) => e.name));
  return files.filter((f) => names.has(f.name)).length;
}

export type TransferState = 'running' | 'done' | 'cancelled' | 'failed';

export interface TransferRow {
  /** Stable while the row lives: the pending id it started with. */
  key: string;
  /** "pending-…" until `sftp_transfer` answers, then the transfer id. */
  id: string;
  name: string;
  direction: TransferDirection;
  /** The remote folder the file goes to or comes from. */
  folder: string;
  transferred: number;
  total: number;
  state: TransferState;
  message?: string;
}

export const isPending = (row: TransferRow) => row.id.startsWith('pending-');

export function newTransferRow(pendingId: string, name: string, direction: TransferDirection, folder: string): TransferRow {
  return { key: pendingId, id: pendingId, name, direction, folder, transferred: 0, total: 0, state: 'running' };
}

function update(rows: readonly TransferRow[], key: string, change: (r: TransferRow) => TransferRow): TransferRow[] {
  return rows.map((r) => (r.key === key ? change(r) : r));
}

/** `sftp_transfer` answered with the transfer id. */
export function transferStarted(rows: readonly TransferRow[], key: string, id: string): TransferRow[] {
  return update(rows, key, (r) => ({ ...r, id }));
}

/** `sftp_transfer` itself failed. */
export function transferNotStarted(rows: readonly TransferRow[], key: string, message: string): TransferRow[] {
  return update(rows, key, (r) => ({ ...r, state: 'failed', message }));
}

/** A message of the row's transfer channel. Messages after the final one change nothing. */
export function applyTransferEvent(rows: readonly TransferRow[], key: string, event: TransferEvent): TransferRow[] {
  return update(rows, key, (r) => {
    if (r.state !== 'running') return r;
    switch (event.type) {
      case 'progress':
        return { ...r, transferred: event.transferred, total: event.total };
      case 'done':
        return { ...r, transferred: event.transferred, total: event.transferred, state: 'done' };
      case 'cancelled':
        return { ...r, state: 'cancelled' };
      case 'failed':
        return { ...r, state: 'failed', message: event.message };
      default:
        return r;
    }
  });
}

export function clearFinished(rows: readonly TransferRow[]): TransferRow[] {
  return rows.filter((r) => r.state === 'running');
}

/** The whole percentage, rounded down; null while the total is unknown. */
export function transferPercent(row: Pick<TransferRow, 'transferred' | 'total'>): number | null {
  if (!(row.total > 0)) return null;
  return Math.min(100, Math.floor((row.transferred / row.total) * 100));
}
