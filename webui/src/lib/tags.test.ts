import { describe, expect, it } from 'vitest';
import { isValidColor, paletteIndex, parseTagText, recountTags, tagColor, tagCounts, tagGroups, tagLabel, tagPalette } from './tags';
import { tag } from '../test/fixtures';

describe('parseTagText', () => {
  it.each([
    ['env:prod', { key: 'env', value: 'prod' }],
    ['  legacy  ', { key: '', value: 'legacy' }],
    ['', null],
    ['   ', null],
    ['a b', null],
    ['a,b', null],
    ['a\u00a0b', null],
    [':prod', null],
    ['env:', null],
    ['a:b:c', null],
  ])('%j', (text, want) => expect(parseTagText(text)).toEqual(want));
});

describe('tag colours', () => {
  it('hashes like a signed 32-bit string hash', () => {
    // Reference values computed with 32-bit wrapping h = h*31 + c.
    const javaHash = (s: string) => {
      let h = 0n;
      for (const ch of s) h = BigInt.asIntN(32, h * 31n + BigInt(ch.charCodeAt(0)));
      return h;
    };
    for (const s of ['env', 'role', 'os', 'legacy', 'a-much-longer-key-that-overflows', 'ü']) {
      const h = javaHash(s);
      expect(paletteIndex(s)).toBe(Number((h < 0n ? -h : h) % 10n));
    }
  });

  it('gives the most negative hash palette entry 8', () => {
    // "polygenelubricants" hashes to -2^31.
    expect(paletteIndex('polygenelubricants')).toBe(8);
  });

  it('colours all values of a key alike, plain tags by value, own colours first', () => {
    expect(tagColor(tag('1', 'role', 'db'))).toBe(tagColor(tag('2', 'Role', 'web')));
    expect(tagColor(tag('3', '', 'legacy'))).toBe(tagPalette[paletteIndex('legacy')]);
    expect(tagColor(tag('4', 'env', 'prod', { color: '#123456' }))).toBe('#123456');
  });

  it('ignores colours that are not colour values', () => {
    for (const bad of ['red; background: url(x)', 'url(javascript:alert(1))', '#12345', 'expression(alert(1))', '']) {
      expect(isValidColor(bad)).toBe(false);
      expect(tagColor(tag('5', 'env', 'x', { color: bad }))).toBe(tagPalette[paletteIndex('env')]);
    }
    expect(isValidColor('rgb(1, 2, 3)')).toBe(true);
    expect(isValidColor('#AbC')).toBe(true);
  });
});

describe('tag groups and counts', () => {
  const tags = [
    tag('1', 'env', 'prod'),
    tag('2', 'Env', 'PROD', { teamId: 'ops' }),
    tag('3', 'env', 'dev'),
    tag('4', '', 'legacy'),
    tag('5', 'app', 'x'),
  ];
  it('groups by key ignoring case, one tag per value, plain tags last', () => {
    const groups = tagGroups(tags);
    expect(groups.map((g) => g.key)).toEqual(['app', 'env', '']);
    expect(groups[1].tags.map((t) => t.id)).toEqual(['3', '1']);
  });
  it('counts items per lower-cased label across workspaces', () => {
    const counts = tagCounts([{ tags: [tags[0]] }, { tags: [tags[1]] }, { tags: [tags[3], tags[0]] }]);
    expect(counts.get('env:prod')).toBe(3);
    expect(counts.get('legacy')).toBe(1);
    expect(tagLabel(tags[3])).toBe('legacy');
  });
  it('recounts replaced items to the counts of the list after the change', () => {
    const a = { tags: [tags[0], tags[3]] };
    const b = { tags: [tags[1]] };
    const c = { tags: [tags[4]] };
    const before = [a, b, c];
    const cases: [string, typeof before, [typeof a | undefined, typeof a | undefined][]][] = [
      ['a tag removed from a row', [{ tags: [tags[0]] }, b, c], [[a, { tags: [tags[0]] }]]],
      ['the last row of a label changed', [a, b, { tags: [tags[2]] }], [[c, { tags: [tags[2]] }]]],
      ['a same-label duplicate added', [a, { tags: [tags[1], tags[0]] }, c], [[b, { tags: [tags[1], tags[0]] }]]],
      [
        'rows gone and new',
        [a, { tags: [tags[2]] }],
        [
          [b, undefined],
          [c, undefined],
          [undefined, { tags: [tags[2]] }],
        ],
      ],
    ];
    for (const [what, after, replaced] of cases) {
      const counts = tagCounts(before);
      const next = recountTags(counts, replaced);
      expect([...next].sort(), what).toEqual([...tagCounts(after)].sort());
      expect(counts, what).toEqual(tagCounts(before)); // the counts given are left as they were
    }
  });
});
