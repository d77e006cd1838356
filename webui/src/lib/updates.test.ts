import { describe, expect, it } from 'vitest';
import { cannotInstallText, megabytes, progressView, visibleText } from './updates';

describe('update progress', () => {
  it.each([
    [{ kind: 'downloading', downloaded: 0, total: 10_485_760 }, 'Downloading… 0.0 MB of 10.0 MB', 0, false],
    [{ kind: 'downloading', downloaded: 5_242_880, total: 10_485_760 }, 'Downloading… 5.0 MB of 10.0 MB', 0.5, false],
    // More than announced: the bar stays full, never beyond.
    [{ kind: 'downloading', downloaded: 12_000_000, total: 10_485_760 }, 'Downloading… 11.4 MB of 10.0 MB', 1, false],
    // No Content-Length: a full, pulsing bar.
    [{ kind: 'downloading', downloaded: 1_572_864, total: null }, 'Downloading… 1.5 MB', 1, true],
    [{ kind: 'installing' }, 'Installing… Brindlecrest will restart.', 1, false],
  ] as const)('%o', (p, text, fill, pulsing) => {
    expect(progressView(p)).toEqual({ text, fill, pulsing });
  });

  it('rounds megabytes to one decimal', () => {
    expect(megabytes(104_857)).toBe('0.1 MB');
    expect(megabytes(1_048_576 * 123.45)).toBe('123.5 MB');
  });
});

describe('update texts', () => {
  it.each([
    ['deb', "This copy was installed with the .deb package, so it doesn't update itself. Get the new version from the download page."],
    ['msi', "This copy was installed with the MSI installer, so it doesn't update itself. Get the new version from the download page."],
    ['rpm', "This copy was installed with the .rpm package, so it doesn't update itself. Get the new version from the download page."],
    ['snap', "This copy was installed with the snap, so it doesn't update itself. Get the new version from the download page."],
    [null, "Development builds don't install updates. Get the new version from the download page."],
  ])('%s', (bundle, text) => expect(cannotInstallText(bundle)).toBe(text));

  it('shows controls in server text and keeps lines', () => {
    expect(visibleText('a\x1b[2Jb\r\nc\td\u202ee\x7f')).toBe('a\\x1b[2Jb\r\nc\td\\u{202e}e\\x7f');
  });
});
