/** "1 connection", "2 connections". */
export function plural(n: number, singular: string, pluralForm = `${singular}s`): string {
  return `${n} ${n === 1 ? singular : pluralForm}`;
}

export function relativeTime(time: number | null | undefined, fallback = 'Never', now = Date.now()): string {
  if (!time) return fallback;
  const m = Math.round((now - time) / 60_000);
  if (m < 1) return 'Just now';
  if (m < 60) return `${m}m ago`;
  const h = Math.round(m / 60);
  if (h < 24) return `${h}h ago`;
  const d = Math.round(h / 24);
  if (d < 30) return `${d}d ago`;
  return new Date(time).toLocaleDateString(undefined, { dateStyle: 'short' });
}

/** The agreement's version: the run after the first line that begins with "Version:". */
export function eulaVersion(text: string): string {
  const m = /^Version:\s*(\S+)/m.exec(text);
  return m ? m[1] : 'unknown';
}

// Control characters, and the bidirectional formatting characters that reorder what follows them
// (U+202E makes "txt.exe" read as "exe.txt").
const HIDDEN_CHAR = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/u;
const HIDDEN_CHARS = new RegExp(HIDDEN_CHAR.source, 'gu');

/** Whether text holds characters that `revealHidden` writes out. */
export const hasHiddenChars = (text: string): boolean => HIDDEN_CHAR.test(text);

/** Text from elsewhere, shown as it is: each control or bidirectional formatting character written out as "\u{202E}". */
export function revealHidden(text: string): string {
  return text.replace(HIDDEN_CHARS, (c) => `\\u{${c.codePointAt(0)!.toString(16).toUpperCase().padStart(4, '0')}}`);
}

/** As `revealHidden`, for text of several lines: its line feeds stay. */
export function revealHiddenLines(text: string): string {
  return text.split('\n').map(revealHidden).join('\n');
}
