import { describe, expect, it } from 'vitest';
import { clip, promptView, SERVER_NAME_LIMIT, SERVER_TEXT_LIMIT, type PromptEvent } from './prompt';

const prompt = (message: string, server: string | null): PromptEvent => ({
  type: 'prompt',
  message,
  echo: false,
  saveLabel: null,
  server,
});

describe('question card', () => {
  it("says which questions are the server's, with the exchange's name when it has one", () => {
    expect(promptView(prompt("ann@web's password:", null))).toEqual({ origin: null, message: "ann@web's password:" });
    expect(promptView(prompt('Password:', ''))).toEqual({ origin: 'Asked by the server', message: 'Password:' });
    expect(promptView(prompt('Code:', ' Duo two-factor '))).toEqual({
      origin: 'Asked by the server (Duo two-factor)',
      message: 'Code:',
    });
  });

  it("bounds the length of the server's texts, never the program's own", () => {
    const long = 'Password for ' + 'x'.repeat(5000) + ':';
    const view = promptView(prompt(long, 'n'.repeat(500)));
    expect(Array.from(view.message)).toHaveLength(SERVER_TEXT_LIMIT);
    expect(view.message.endsWith('…')).toBe(true);
    expect(view.origin).toBe(`Asked by the server (${'n'.repeat(SERVER_NAME_LIMIT - 1)}…)`);
    expect(promptView(prompt(long, null)).message).toBe(long);
  });

  it('cuts by characters, never inside one', () => {
    expect(clip('🙂🙂🙂', 3)).toBe('🙂🙂🙂');
    expect(clip('🙂🙂🙂🙂', 3)).toBe('🙂🙂…');
  });
});
