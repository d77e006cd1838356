// The read-only viewers of the license agreement (the same text the first-launch gate shows) and
// of the third-party notices. Both texts are chunks of their own, loaded when a viewer opens.
import './about.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { closeDialog, type DocumentKind } from '../state/app';
import { ErrorBox, Modal } from '../ui/common';

const DOCUMENTS: Record<DocumentKind, { title: string; load: () => Promise<string>; mono: boolean }> = {
  agreement: { title: 'License agreement', load: () => import('../EULA').then((m) => m.default), mono: false },
  notices: { title: 'Third-party notices', load: () => import('../THIRD-PARTY-NOTICES').then((m) => m.default), mono: true },
};

export function DocumentDialog({ doc }: { doc: DocumentKind }) {
  const { title, load, mono } = DOCUMENTS[doc];
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const box = useRef<HTMLPreElement>(null);

  useEffect(() => {
    let live = true;
    setText(null);
    setError(null);
    load().then(
      (t) => live && setText(t),
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [doc]);
  // Once the text is there it takes the focus, so the arrow and page keys scroll it.
  useEffect(() => {
    if (text !== null) box.current?.focus();
  }, [text]);

  return (
    <Modal title={title} onClose={closeDialog} width={820} class="document-dialog">
      <ErrorBox text={error} />
      {text === null && !error && <p class="muted">Loading…</p>}
      {text !== null && (
        <pre class={`document-text${mono ? ' mono' : ''}`} tabIndex={0} ref={box} aria-label={title}>
          {text}
        </pre>
      )}
    </Modal>
  );
}
