// What the terminal screens need of the desktop shell beyond the command table: opening web
// addresses, the native file dialogs, and files dropped onto the window.
//
// File dialogs are shell operations, not commands: they are asked for through the bridge as
// "dialog_open" {title, multiple, directory, folder, filter} (answer: a list of absolute paths, or
// null when cancelled) and "dialog_save" {title, defaultName, filter} (answer: an absolute path or
// null); `filter` {name, extension} (optional) offers the files with that extension first;
// "home_folder" answers the user's home folder (for typed "~/..." paths). A shell that does not
// offer one answers "Command … not found"; the screens then ask for the path in a form.
//
// Files dragged onto the window: the page's own drag events carry no local paths, so the shell
// reports native drags as window.__bcDragDrop({type, paths, position}), type "enter", "over",
// "drop" or "leave", position {x, y} in device pixels from the view's top left corner.
import { errorText, nativeBridge } from '../bridge';

/** Opens an http(s) address with the desktop's default handler; anything else is ignored. */
export function openUrl(address: string): void {
  if (!/^https?:\/\//i.test(address)) return;
  // The window never navigates away: the shell hands new-window requests to the desktop opener.
  window.open(address, '_blank', 'noopener,noreferrer');
}

export type DialogAnswer<T> = { kind: 'chosen'; value: T } | { kind: 'cancelled' } | { kind: 'unsupported' };

const missingOperations = new Set<string>();

async function shellOperation<T>(op: string, args: Record<string, unknown>): Promise<DialogAnswer<T>> {
  const bridge = nativeBridge();
  if (!bridge || missingOperations.has(op)) return { kind: 'unsupported' };
  try {
    const value = (await bridge.postMessage({ cmd: op, args })) as T | null;
    return value == null ? { kind: 'cancelled' } : { kind: 'chosen', value };
  } catch (e) {
    const text = errorText(e);
    if (text === `Command ${op} not found`) {
      missingOperations.add(op);
      return { kind: 'unsupported' };
    }
    throw text;
  }
}

/** A file-type filter of the native dialogs: files whose names end in ".{extension}". */
export interface FileFilter {
  name: string;
  extension: string;
}

/** The "open" dialog for one file, starting in `folder` when that folder exists. */
export async function chooseFile(title: string, folder?: string, filter?: FileFilter): Promise<DialogAnswer<string>> {
  const answer = await shellOperation<string[] | string>('dialog_open', {
    title,
    multiple: false,
    directory: false,
    ...(folder ? { folder } : {}),
    ...(filter ? { filter } : {}),
  });
  if (answer.kind !== 'chosen') return answer;
  const path = Array.isArray(answer.value) ? answer.value[0] : answer.value;
  return path ? { kind: 'chosen', value: path } : { kind: 'cancelled' };
}

let home: Promise<string | null> | null = null;

/** The user's home folder, or null when the shell cannot tell (asked once). */
export function homeFolder(): Promise<string | null> {
  home ??= shellOperation<string>('home_folder', {}).then(
    (a) => (a.kind === 'chosen' ? a.value : null),
    () => {
      home = null; // asked again next time
      return null;
    },
  );
  return home;
}

/** The "open" dialog for several files (no folders). */
export async function chooseFiles(title: string): Promise<DialogAnswer<string[]>> {
  const answer = await shellOperation<string[] | string>('dialog_open', { title, multiple: true, directory: false });
  if (answer.kind !== 'chosen') return answer;
  const paths = Array.isArray(answer.value) ? answer.value : [answer.value];
  return paths.length ? { kind: 'chosen', value: paths } : { kind: 'cancelled' };
}

/** The "save" dialog with a default file name (it asks itself about replacing a file). */
export function chooseSavePath(title: string, defaultName: string, filter?: FileFilter): Promise<DialogAnswer<string>> {
  return shellOperation<string>('dialog_save', { title, defaultName, ...(filter ? { filter } : {}) });
}

export interface NativeDrag {
  type: 'enter' | 'over' | 'drop' | 'leave';
  paths?: string[];
  position?: { x: number; y: number };
}

declare global {
  interface Window {
    __bcDragDrop?: (event: NativeDrag) => void;
  }
}

const dragListeners = new Set<(e: NativeDrag) => void>();
let nativeDrags = false;

/** Once the shell has reported a drag, the page's own drop events are left alone. */
export const shellReportsDrags = () => nativeDrags;

/** Follows the shell's drag-and-drop events; returns the unsubscribe function. */
export function onNativeDrag(listener: (e: NativeDrag) => void): () => void {
  if (typeof window !== 'undefined' && !window.__bcDragDrop) {
    window.__bcDragDrop = (e) => {
      nativeDrags = true;
      for (const l of [...dragListeners]) l(e);
    };
  }
  dragListeners.add(listener);
  return () => dragListeners.delete(listener);
}

/** Whether a native drag position (device pixels) lies inside an element's rectangle. */
export function dragInside(
  position: { x: number; y: number } | undefined,
  rect: { left: number; top: number; right: number; bottom: number },
  pixelRatio: number,
): boolean {
  if (!position) return false;
  const x = position.x / (pixelRatio || 1);
  const y = position.y / (pixelRatio || 1);
  return x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
}

/** Paths typed into the fallback form: one per line, surrounding blanks ignored. */
export function typedPaths(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

/** Local paths of files dropped onto the page, from their file: addresses. */
export function droppedPaths(data: DataTransfer | null): string[] {
  if (!data) return [];
  const paths: string[] = [];
  for (const line of (data.getData('text/uri-list') || '').split(/\r?\n/)) {
    const path = fileUriPath(line.trim());
    if (path) paths.push(path);
  }
  return paths;
}

/** "file:///tmp/a%20b" reads "/tmp/a b"; other addresses give null. */
export function fileUriPath(uri: string): string | null {
  const m = /^file:\/\/(?:localhost)?(\/[^?#]*)$/i.exec(uri);
  if (!m) return null;
  try {
    return decodeURIComponent(m[1]);
  } catch {
    return null;
  }
}
