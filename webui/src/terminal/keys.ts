// What a key press inside the terminal means: kept from the remote side, handled by the pane,
// or given to the emulator as usual. Pure, so the key map can be tested without a terminal.

export type KeyAction =
  /** Not for the remote side: the main window's handler takes it (palette, tab bar). */
  | 'window'
  | 'find'
  | 'panel'
  /** Copy the selection and keep it (with Shift). */
  | 'copy'
  /** Copy the selection, then clear it. */
  | 'copyClear'
  /** Left to the web view's paste, whose text the terminal sends as input. */
  | 'paste'
  | 'zoomIn'
  | 'zoomOut'
  | 'zoomReset'
  /** The emulator handles it (sent to the remote side). */
  | 'terminal';

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export function isMacPlatform(): boolean {
  return typeof navigator !== 'undefined' && /Mac|iPhone|iPad/.test(navigator.platform || navigator.userAgent);
}

export function terminalKeyAction(e: KeyLike, mac: boolean, hasSelection: boolean): KeyAction {
  const mod = e.ctrlKey || e.metaKey;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;

  if (mod && e.shiftKey && (key === 'k' || key === 'w')) return 'window';
  if (e.ctrlKey && key === 'Tab') return 'window';
  if (mod && e.shiftKey && key === 'f') return 'find';
  if (mod && e.shiftKey && key === 'e') return 'panel';

  if (mod && e.shiftKey && key === 'c') return 'copy';
  if (mac && e.metaKey && !e.shiftKey && key === 'c') return 'copyClear';
  if (!mac && e.ctrlKey && !e.shiftKey && !e.altKey && key === 'c' && hasSelection) return 'copyClear';

  if (mac ? e.metaKey && key === 'v' : e.ctrlKey && key === 'v') return 'paste';

  if (mod && !e.shiftKey) {
    if (key === '=' || key === '+') return 'zoomIn';
    if (key === '-') return 'zoomOut';
    if (key === '0') return 'zoomReset';
  }
  return 'terminal';
}

export const DEFAULT_FONT_SIZE = 13;
export const MIN_FONT_SIZE = 8;
export const MAX_FONT_SIZE = 28;

/** The font size after a zoom key, kept within 8 to 28. */
export function zoomedFontSize(size: number, action: 'zoomIn' | 'zoomOut' | 'zoomReset'): number {
  if (action === 'zoomReset') return DEFAULT_FONT_SIZE;
  const next = size + (action === 'zoomIn' ? 1 : -1);
  return Math.min(MAX_FONT_SIZE, Math.max(MIN_FONT_SIZE, next));
}
