import { createApi, type Api } from '../api';
import { errorText, nativeTransport } from '../bridge';

/** The page's one call wrapper, talking to the native side only. */
export const api: Api = createApi(nativeTransport());

/** Window-wide handlers: uncaught errors and unhandled rejections go to the log. */
export function installErrorLogging(): void {
  window.addEventListener('error', (e) => {
    api.log('error', `${e.message} (${e.filename}:${e.lineno})`);
  });
  window.addEventListener('unhandledrejection', (e) => {
    const r = e.reason as { stack?: string } | undefined;
    const text = r && typeof r === 'object' && r.stack ? r.stack : errorText(e.reason);
    api.log('error', `unhandled rejection: ${text}`);
  });
}
