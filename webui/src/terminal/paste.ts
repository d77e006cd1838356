// Pasted text on its way to the remote shell. The emulator wraps a paste in the bracketed-paste
// markers (ESC [200~ ... ESC [201~) when the shell asked for them, so that the shell takes it as
// text and runs nothing; a clipboard holding its own ESC [201~ would end the paste early and the
// rest, Enter included, would run as typed. So ESC and the other controls are taken out first.

/** The text without C0 controls other than TAB, LF and CR, without DEL and without C1 controls. */
export function pasteSafeText(text: string): string {
  return text.replace(/[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]/g, '');
}

export interface PasteSink {
  /** The emulator's own paste: line ends as CR, brackets when the shell asked for them. */
  paste(text: string): void;
}

/**
 * Takes every paste inside `container` before the emulator's own handler (capture phase) and
 * hands the emulator the filtered text instead. Returns the function that stops it.
 */
export function filterPastes(container: EventTarget, sink: PasteSink): () => void {
  const onPaste = (e: Event) => {
    e.preventDefault();
    e.stopPropagation();
    const data = (e as ClipboardEvent).clipboardData;
    if (data) sink.paste(pasteSafeText(data.getData('text/plain')));
  };
  container.addEventListener('paste', onPaste, { capture: true });
  return () => container.removeEventListener('paste', onPaste, { capture: true });
}
