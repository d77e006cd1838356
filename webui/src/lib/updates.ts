// Texts and figures of the updates screen and prompts.
import type { UpdateProgress } from '../types';

/** The update server's host, named in the explanation of automatic checks. */
export const UPDATE_HOST = 'updates.brindlecrest.app';
/** The product's download page. */
export const DOWNLOAD_PAGE = 'https://brindlecrest.app/download';

/** Bytes as megabytes (1,048,576 bytes) with one decimal: "12.3 MB". */
export function megabytes(bytes: number): string {
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

/** The line and bar of an installation in progress: the bar's fill (0..1) and whether it pulses. */
export function progressView(p: UpdateProgress): { text: string; fill: number; pulsing: boolean } {
  if (p.kind === 'installing') return { text: 'Installing… Brindlecrest will restart.', fill: 1, pulsing: false };
  const known = p.total !== null && p.total > 0;
  return {
    text: `Downloading… ${megabytes(p.downloaded)}${p.total !== null ? ` of ${megabytes(p.total)}` : ''}`,
    fill: known ? Math.min(1, p.downloaded / (p.total as number)) : 1,
    pulsing: !known,
  };
}

const BUNDLE_NAMES: Record<string, string> = { msi: 'MSI installer', deb: '.deb package', rpm: '.rpm package' };

/** Why this copy doesn't install updates itself. */
export function cannotInstallText(bundle: string | null): string {
  const why = bundle
    ? `This copy was installed with the ${BUNDLE_NAMES[bundle] ?? bundle}, so it doesn't update itself.`
    : "Development builds don't install updates.";
  return `${why} Get the new version from the download page.`;
}

/**
 * Text from the update server, shown as it came but with control characters made visible (line
 * breaks and tabs stay).
 */
export function visibleText(text: string): string {
  return text.replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f\u200e\u200f\u202a-\u202e\u2066-\u2069\u2028\u2029]/g, (c) => {
    const code = c.codePointAt(0)!;
    return code < 0x100 ? `\\x${code.toString(16).padStart(2, '0')}` : `\\u{${code.toString(16)}}`;
  });
}
