// The page side of the native command bridge. The shell injects
// window.webkit.messageHandlers.bridge; postMessage({cmd, args}) answers with a Promise.
export interface NativeBridge {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { bridge?: NativeBridge } };
    __bcEvent?: (name: string, payload: unknown) => void;
    __bcChannel?: (id: number, message: unknown) => void;
  }
}

export type Invoker = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export function nativeBridge(): NativeBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.bridge;
}

/** Calls one native command; rejects with the error's display text. */
export const invokeNative: Invoker = async (cmd, args = {}) => {
  const bridge = nativeBridge();
  if (!bridge) throw 'the application bridge is not available';
  try {
    return await bridge.postMessage({ cmd, args });
  } catch (e) {
    throw errorText(e);
  }
};

/** The display text of whatever a failed call rejected with. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}
