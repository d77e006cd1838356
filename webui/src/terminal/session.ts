// The session side of one terminal pane: connection attempts, the session's events, typed input
// and answers to the session's questions. Independent of the emulator and the DOM: the pane
// hands it a view to write to, which keeps it testable with a fake.
//
// Every attempt carries a number. A handler of an older attempt (output, events, a late answer
// of `ssh_open`) finds the pane's number changed and drops what it got, and a session that
// opens after its attempt was superseded is closed at once.
import { errorText } from '../bridge';
import type { ChannelCall, SessionHandlers } from '../api';
import type { TabStatus } from '../lib/tabs';
import type { ForwardStatus, SessionEvent, TermSize } from '../types';
import { OutputAcks } from './acks';
import { bannerText, cancelledText, closedText, greyLine, openFailedText } from './format';

export type Question = Extract<SessionEvent, { type: 'hostKey' } | { type: 'prompt' }>;

export interface SessionApi {
  sshOpen(connectionId: string, size: TermSize, handlers: SessionHandlers): ChannelCall<string>;
  sshWrite(sessionId: string, data: string): Promise<unknown>;
  sshResize(sessionId: string, size: TermSize): Promise<unknown>;
  sshReply(sessionId: string, value: string | null, save: boolean): Promise<unknown>;
  sshClose(sessionId: string): Promise<unknown>;
  sshAck(sessionId: string, parsed: number): Promise<unknown>;
}

/** What the session reports to the pane. */
export interface SessionView {
  /** Writes to the emulator; `parsed` runs once the emulator has parsed `data`. */
  write(data: string | Uint8Array, parsed?: () => void): void;
  size(): TermSize;
  status(status: TabStatus): void;
  question(q: Question | null): void;
  forwards(list: ForwardStatus[]): void;
  /** The session id while the status is "connected", else null (what the side panel uses). */
  connectedSession(id: string | null): void;
  /** The connection's last use or OS changed: the shell's data is re-read. */
  reload(): void;
  focus(): void;
}

export class TerminalSession {
  private attempt = 0;
  private sessionId: string | null = null;
  private state: TabStatus = 'connecting';
  private buffer = '';
  private sending = false;
  private channel: ChannelCall<string> | null = null;
  /** The current attempt's acknowledgements of parsed output (see acks.ts). */
  private acks: OutputAcks | null = null;
  /** An answer given before `ssh_open` told the session id; sent once it does. */
  private heldReply: { value: string | null; save: boolean } | null = null;
  private disposed = false;

  constructor(
    private readonly api: SessionApi,
    private readonly connectionId: string,
    private readonly view: SessionView,
  ) {}

  get status(): TabStatus {
    return this.state;
  }

  get currentSession(): string | null {
    return this.sessionId;
  }

  /** Starts a new attempt; output and events of every earlier one are dropped from now on. */
  connect(): void {
    if (this.disposed) return;
    const attempt = ++this.attempt;
    this.channel?.close();
    this.channel = null;
    this.sessionId = null;
    this.heldReply = null;
    this.buffer = '';
    this.view.connectedSession(null);
    this.view.question(null);
    this.view.forwards([]);
    this.setStatus('connecting');

    const current = () => attempt === this.attempt && !this.disposed;
    // Output of this attempt counts from 0; what the emulator parsed goes to this attempt's
    // session once its id is known.
    const acks = new OutputAcks((parsed) => {
      const id = this.sessionId;
      if (!current() || !id) return false;
      this.api.sshAck(id, parsed).catch(() => {});
      return true;
    });
    this.acks = acks;
    let channel: ChannelCall<string>;
    try {
      channel = this.api.sshOpen(this.connectionId, this.view.size(), {
        onOutput: (data, size) => {
          if (!current()) return;
          this.view.write(data, () => acks.parsedBytes(size));
        },
        onEvent: (event) => {
          if (current()) this.onEvent(event);
        },
      });
    } catch (e) {
      this.openFailed(errorText(e));
      return;
    }
    this.channel = channel;
    channel.result.then(
      (id) => {
        if (!current()) {
          channel.close();
          this.api.sshClose(id).catch(() => {});
          return;
        }
        // A "closed" event may already have come: the session is over then.
        if (this.channel !== channel) return;
        this.sessionId = id;
        this.acks?.flush();
        if (this.state === 'connected') this.view.connectedSession(id);
        if (this.heldReply) {
          const { value, save } = this.heldReply;
          this.heldReply = null;
          this.api.sshReply(id, value, save).catch(() => {});
        }
        void this.pump();
      },
      (e) => {
        if (current()) this.openFailed(errorText(e));
      },
    );
  }

  /** Text the emulator produced (typed keys, pasted text). */
  input(text: string): void {
    switch (this.state) {
      case 'connected':
        this.buffer += text;
        void this.pump();
        return;
      case 'closed':
      case 'error':
        if (text === '\r') {
          this.view.write('\r\n');
          this.connect();
        }
        return;
      case 'connecting':
        return;
    }
  }

  resize(size: TermSize): void {
    if (this.sessionId) this.api.sshResize(this.sessionId, size).catch(() => {});
  }

  /** Answers the pending question: null cancels. */
  answer(value: string | null, save = false): void {
    this.view.question(null);
    if (this.sessionId) this.api.sshReply(this.sessionId, value, save).catch(() => {});
    else if (this.state === 'connecting' && this.channel) this.heldReply = { value, save };
    this.view.focus();
  }

  /**
   * Gives up the attempt that is still connecting (a server that never answers): its late
   * answers are dropped, its session is closed, and Enter starts a new attempt. A session
   * `ssh_open` has not told yet is closed when it does, as for any superseded attempt.
   */
  cancel(): void {
    if (this.disposed || this.state !== 'connecting') return;
    this.attempt++;
    this.channel?.close();
    this.channel = null;
    this.view.question(null);
    this.closeCurrent();
    this.view.write(cancelledText());
    this.setStatus('closed');
    this.view.focus();
  }

  /** The pane goes away: late answers are dropped and the session is closed. */
  dispose(): void {
    if (this.disposed) return;
    this.attempt++;
    this.disposed = true;
    this.channel?.close();
    this.channel = null;
    this.closeCurrent();
  }

  /** Closes the current session without ending the pane (the page is being unloaded). */
  closeCurrent(): void {
    const id = this.sessionId;
    this.sessionId = null;
    if (id) this.api.sshClose(id).catch(() => {});
  }

  private setStatus(status: TabStatus): void {
    this.state = status;
    this.view.status(status);
  }

  private openFailed(text: string): void {
    this.channel = null;
    this.view.write(openFailedText(text));
    this.setStatus('error');
  }

  private onEvent(event: SessionEvent): void {
    switch (event.type) {
      case 'status':
        this.view.write(greyLine(event.message));
        return;
      case 'banner':
        this.view.write(bannerText(event.message));
        return;
      case 'hostKey':
      case 'prompt':
        this.view.question(event);
        return;
      case 'connected':
        this.setStatus('connected');
        if (this.sessionId) this.view.connectedSession(this.sessionId);
        this.view.reload();
        this.view.focus();
        return;
      case 'forwards':
        this.view.forwards(event.forwards);
        return;
      case 'osDetected':
        this.view.reload();
        return;
      case 'closed':
        this.view.question(null);
        this.sessionId = null;
        this.heldReply = null;
        this.view.connectedSession(null);
        // "closed" is the session's last message.
        this.channel?.close();
        this.channel = null;
        this.view.write(closedText(event.error, event.exitStatus));
        this.setStatus(event.error ? 'error' : 'closed');
        return;
    }
  }

  /** One send loop at a time: whatever was typed meanwhile goes out together, in order. */
  private async pump(): Promise<void> {
    if (this.sending) return;
    this.sending = true;
    try {
      while (this.buffer && this.sessionId) {
        const text = this.buffer;
        this.buffer = '';
        await this.api.sshWrite(this.sessionId, text);
      }
    } catch {
      // A failed write ends the loop; the next keystroke starts another.
    } finally {
      this.sending = false;
    }
  }
}
