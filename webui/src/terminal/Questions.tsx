// The overlays over the terminal for the session's questions: trusting a host key, and typing
// an answer (user name, password, passphrase). Server-provided texts are shown as text only.
import { useEffect, useRef, useState } from 'preact/hooks';
import { promptView } from './prompt';
import { confirmInstruction, hostKeyAnswer, hostKeyView } from './questions';
import type { Question } from './session';

export function QuestionOverlay({ question, onAnswer }: { question: Question; onAnswer: (value: string | null, save: boolean) => void }) {
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      onAnswer(null, false);
    }
  };
  return (
    <div class="term-overlay" onKeyDown={onKeyDown}>
      {question.type === 'hostKey' ? (
        <HostKeyCard question={question} onAnswer={onAnswer} />
      ) : (
        <PromptCard question={question} onAnswer={onAnswer} />
      )}
    </div>
  );
}

function HostKeyCard({
  question,
  onAnswer,
}: {
  question: Extract<Question, { type: 'hostKey' }>;
  onAnswer: (value: string | null, save: boolean) => void;
}) {
  const v = hostKeyView(question);
  const [typed, setTyped] = useState('');
  const confirm = useRef<HTMLButtonElement>(null);
  const refuse = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    setTyped('');
    (v.warns ? refuse : confirm).current?.focus();
  }, [question]);
  // Null while a warning is not confirmed: nothing is sent until then.
  const answer = hostKeyAnswer(question, typed);
  const send = () => {
    if (answer !== null) onAnswer(answer, false);
  };
  if (!v.warns) {
    return (
      <div class="term-card" role="alertdialog" aria-labelledby="hk-title">
        <h2 id="hk-title">{v.title}</h2>
        {v.text.map((t) => (
          <p key={t}>{t}</p>
        ))}
        <div class="fp-box">
          <div class="fp-label">{v.keyLabel}</div>
          <div class="fp mono">{v.fingerprint}</div>
        </div>
        <p class="small muted">Trusted keys are saved to this workspace's known hosts.</p>
        <div class="row-actions">
          <button ref={refuse} class="btn" onClick={() => onAnswer(null, false)}>
            {v.refuse}
          </button>
          <button ref={confirm} class="btn primary" onClick={send}>
            {v.confirm}
          </button>
        </div>
      </div>
    );
  }
  return (
    <div class="term-card wide" role="alertdialog" aria-labelledby="hk-title">
      <h2 id="hk-title" class="danger-text">
        {v.title}
      </h2>
      {v.text.map((t) => (
        <p key={t}>{t}</p>
      ))}
      <div class="fp-compare">
        <div class="fp-box">
          <div class="fp-label">{v.expectedLabel}</div>
          {v.expected.map((f) => (
            <div class={v.kind === 'changed' ? 'fp mono' : 'fp'} key={f}>
              {f}
            </div>
          ))}
        </div>
        <div class="fp-box danger">
          <div class="fp-label">{v.keyLabel}</div>
          <div class="fp mono">{v.fingerprint}</div>
        </div>
      </div>
      <form
        class="hk-step"
        onSubmit={(e) => {
          e.preventDefault();
          send();
        }}
      >
        <label class="field">
          <span class="field-label">{confirmInstruction()}</span>
          <input
            class="mono"
            type="text"
            value={typed}
            autocomplete="off"
            autoCapitalize="off"
            spellcheck={false}
            aria-label="First characters of the presented fingerprint"
            onInput={(e) => setTyped(e.currentTarget.value)}
          />
        </label>
        <p class="small muted">Trusted keys are saved to this workspace's known hosts.</p>
        <div class="row-actions">
          <button type="submit" ref={confirm} class="btn danger" disabled={answer === null}>
            {v.confirm}
          </button>
          <button type="button" ref={refuse} class="btn" onClick={() => onAnswer(null, false)}>
            {v.refuse}
          </button>
        </div>
      </form>
    </div>
  );
}

// The answer is not a document: no autocomplete, capitalisation or spell check.
const NO_ASSIST = { autocomplete: 'off', autoCapitalize: 'off', spellcheck: false } as const;

function PromptCard({
  question,
  onAnswer,
}: {
  question: Extract<Question, { type: 'prompt' }>;
  onAnswer: (value: string | null, save: boolean) => void;
}) {
  const [value, setValue] = useState('');
  const [save, setSave] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    setValue('');
    setSave(false);
    field.current?.focus();
  }, [question]);
  const view = promptView(question);
  return (
    <form
      class="term-card"
      aria-label={view.message}
      onSubmit={(e) => {
        e.preventDefault();
        onAnswer(value, save);
      }}
    >
      {view.origin && <p class="prompt-origin small">{view.origin}</p>}
      <label class="field">
        <span class={`prompt-message${view.origin ? ' from-server' : ''}`}>{view.message}</span>
        {question.echo ? (
          <input ref={field} type="text" value={value} {...NO_ASSIST} onInput={(e) => setValue(e.currentTarget.value)} />
        ) : (
          <input ref={field} type="password" value={value} {...NO_ASSIST} onInput={(e) => setValue(e.currentTarget.value)} />
        )}
      </label>
      {question.saveLabel && (
        <label class="check">
          <input type="checkbox" checked={save} onChange={(e) => setSave(e.currentTarget.checked)} />
          <span>{question.saveLabel}</span>
        </label>
      )}
      {question.saveLabel && save && <p class="small muted">Stored encrypted in the vault, and only if it works.</p>}
      <div class="row-actions">
        <button type="button" class="btn" onClick={() => onAnswer(null, false)}>
          Cancel
        </button>
        <button type="submit" class="btn primary">
          Continue
        </button>
      </div>
    </form>
  );
}
