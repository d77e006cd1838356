// The page side of the native command bridge.
//
// The shell injects window.webkit.messageHandlers.bridge; postMessage({cmd, args}) answers with a
// Promise that resolves to the command's JSON answer or rejects with the error's display text.
// Broadcast events arrive as window.__bcEvent(name, payload) and per-call channel messages as
// window.__bcChannel(id, message); a channel travels in the arguments as {"__channel": id}. A
// binary message (terminal output) is a Uint8Array, or, when its bytes are whole UTF-8 text, that
// text as a string with the number of bytes it stands for: window.__bcChannel(id, text, bytes).

export interface NativeBridge {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { bridge?: NativeBridge } };
    __bcEvent?: (name: string, payload: unknown) => void;
    __bcChannel?: (id: number, message: unknown, bytes?: number) => void;
  }
}

export interface ChannelRef {
  __channel: number;
}

export type ChannelMessage = unknown;
/** `bytes`: with terminal output given as text, how many bytes of output it stands for. */
export type ChannelHandler = (message: ChannelMessage, bytes?: number) => void;

export interface OpenChannel {
  ref: ChannelRef;
  /** Stops delivering messages to the handler. */
  close(): void;
}

/** What the call wrapper needs of the native side; tests give their own. */
export interface Transport {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  channel(onMessage: ChannelHandler): OpenChannel;
}

/** The display text of whatever a failed call rejected with. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}

/**
 * Whether a call failed only because its command is not built into this version yet (the native
 * side answers "{cmd} is not available in this version yet"): expected, so not a fault to log.
 */
export function notBuiltYet(e: unknown, cmd: string): boolean {
  return errorText(e) === `${cmd} is not available in this version yet`;
}

/** Routes events and channel messages by name and id; shared by the native transport and tests. */
export class Dispatcher {
  private listeners = new Map<string, Set<(payload: unknown) => void>>();
  private channels = new Map<number, ChannelHandler>();
  private nextChannel = 1;

  listen(event: string, handler: (payload: unknown) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    // Wrap so that subscribing the same function twice gives two independent subscriptions.
    const entry = (payload: unknown) => handler(payload);
    set.add(entry);
    return () => {
      set!.delete(entry);
    };
  }

  channel(onMessage: ChannelHandler): OpenChannel {
    const id = this.nextChannel++;
    this.channels.set(id, onMessage);
    return { ref: { __channel: id }, close: () => this.channels.delete(id) };
  }

  /** Listeners get the event's payload (null for most events). */
  emit(event: string, payload: unknown = null): void {
    const set = this.listeners.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(payload);
      } catch (e) {
        reportError(e);
      }
    }
  }

  deliver(id: number, message: ChannelMessage, bytes?: number): void {
    const handler = this.channels.get(id);
    if (handler) handler(message, bytes);
  }
}

function reportError(e: unknown) {
  // Surfaces through the window-wide handler, which logs it.
  setTimeout(() => {
    throw e;
  });
}

export function nativeBridge(): NativeBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.bridge;
}

/**
 * The transport of the application window. There is deliberately no fallback backend: outside
 * the window every call fails, so nothing ever runs against imitation data by accident.
 */
export function nativeTransport(): Transport {
  const dispatcher = new Dispatcher();
  if (typeof window !== 'undefined') {
    window.__bcEvent = (name, payload) => dispatcher.emit(name, payload);
    window.__bcChannel = (id, message, bytes) => dispatcher.deliver(id, message, bytes);
  }
  return {
    async invoke(cmd, args) {
      const bridge = nativeBridge();
      if (!bridge) throw 'the application bridge is not available';
      try {
        return await bridge.postMessage({ cmd, args });
      } catch (e) {
        throw errorText(e);
      }
    },
    listen: (event, handler) => dispatcher.listen(event, handler),
    channel: (onMessage) => dispatcher.channel(onMessage),
  };
}
