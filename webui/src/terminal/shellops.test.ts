import { describe, expect, it } from 'vitest';
import { dragInside, fileUriPath, typedPaths } from './shellops';

describe('shell operations', () => {
  it.each([
    ['file:///tmp/a%20b.txt', '/tmp/a b.txt'],
    ['file://localhost/etc/hosts', '/etc/hosts'],
    ['https://example.com/x', null],
    ['file://other-host/x', null],
    ['file:///bad%zz', null],
    ['# comment line', null],
  ])('file address %j', (uri, want) => expect(fileUriPath(uri)).toBe(want));

  it('typed paths: one per line, blanks dropped', () => {
    expect(typedPaths('  /a/b \n\n/c\r\n ')).toEqual(['/a/b', '/c']);
  });

  it('drag positions are device pixels, scaled to the page', () => {
    const rect = { left: 100, top: 50, right: 440, bottom: 650 };
    expect(dragInside({ x: 200, y: 100 }, rect, 2)).toBe(true);
    expect(dragInside({ x: 150, y: 100 }, rect, 2)).toBe(false);
    expect(dragInside({ x: 150, y: 100 }, rect, 1)).toBe(true);
    expect(dragInside({ x: 880, y: 100 }, rect, 2)).toBe(false);
    expect(dragInside(undefined, rect, 1)).toBe(false);
  });
});
