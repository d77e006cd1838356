import { describe, expect, it } from 'vitest';
import { filterPastes, pasteSafeText } from './paste';

/** What a shell in bracketed-paste mode receives: the emulator's own wrapping of the text. */
const bracketed = (text: string) => `\x1b[200~${text.replace(/\r?\n/g, '\r')}\x1b[201~`;

describe('pasted text', () => {
  it('cannot end the bracketed paste early', () => {
    const clipboard = 'echo a\x1b[201~touch x\r';
    const sent = bracketed(pasteSafeText(clipboard));
    // One end marker, the emulator's own, at the very end: the Enter inside stays pasted text.
    expect(sent.indexOf('\x1b[201~')).toBe(sent.length - '\x1b[201~'.length);
    expect(sent).toBe('\x1b[200~echo a[201~touch x\r\x1b[201~');
  });

  it.each([
    ['C0 controls except TAB, CR and LF', 'a\x00\x03\x04\x07\x08\x0b\x0c\x1b\x1fb', 'ab'],
    ['DEL', 'rm -rf /tmp/x\x7f\x7f\x7f\x7f\x7f', 'rm -rf /tmp/x'],
    ['C1 controls (8-bit CSI, NEL, ST)', 'a\x9b201~\x85b\x9c', 'a201~b'],
    ['line structure and tabs stay', 'one\ttwo\r\nthree\nfour\r', 'one\ttwo\r\nthree\nfour\r'],
    ['printable text stays', 'ls ~/Dokumente — ÄÖÜ 日本 🙂 \u00a0\u00a0', 'ls ~/Dokumente — ÄÖÜ 日本 🙂 \u00a0\u00a0'],
  ])('removes %s', (_what, text, expected) => {
    expect(pasteSafeText(text)).toBe(expected);
  });

  it('reaches the terminal only through the filter', () => {
    const target = new EventTarget();
    const pasted: string[] = [];
    const later: Event[] = [];
    const stop = filterPastes(target, { paste: (t) => pasted.push(t) });
    // A listener of the emulator's kind, on the same target after ours.
    target.addEventListener('paste', (e) => later.push(e));

    const paste = (text: string | null) => {
      const e = new Event('paste', { cancelable: true });
      const clipboardData = text === null ? null : { getData: (type: string) => (type === 'text/plain' ? text : '') };
      Object.defineProperty(e, 'clipboardData', { value: clipboardData });
      target.dispatchEvent(e);
      return e;
    };

    const e = paste('ok\x1b[201~\x1b]0;title\x07\r');
    expect(pasted).toEqual(['ok[201~]0;title\r']);
    expect(e.defaultPrevented).toBe(true);
    paste(null);
    expect(pasted).toHaveLength(1);

    stop();
    paste('raw');
    expect(pasted).toHaveLength(1);
  });
});
