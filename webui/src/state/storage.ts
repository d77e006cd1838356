// Browser local storage; every failure reads as "no value" and writes are best effort.
export const THEME_KEY = 'brindlecrest.theme';
export const WORKSPACE_FILTER_KEY = 'brindlecrest.allConnections.workspace';

export function readLocal(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeLocal(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    /* storage full or disabled: the value simply is not remembered */
  }
}
