import { describe, expect, it } from 'vitest';
import { frecency, fuzzysortMatcher, newSearchMemo, searchConnections, type Matcher } from './search';
import type { SearchItem } from './query';
import { conn, items, tag } from '../test/fixtures';

const now = 1_700_000_000_000;
const DAY = 86_400_000;

describe('frecency', () => {
  it.each([
    ['never used', { lastConnectedAt: null, connectCount: 0 }, 0],
    ['time without count', { lastConnectedAt: now, connectCount: 0 }, 0],
    ['count without time', { lastConnectedAt: 0, connectCount: 5 }, 0],
    ['once, just now', { lastConnectedAt: now, connectCount: 1 }, 0.6 + (0.4 * Math.log10(2)) / 2],
    ['99 uses, 3 days ago', { lastConnectedAt: now - 3 * DAY, connectCount: 99 }, 0.6 * 0.5 + 0.4],
    ['1000 uses caps frequency', { lastConnectedAt: now - 3 * DAY, connectCount: 1000 }, 0.6 * 0.5 + 0.4],
    ['future time counts as now', { lastConnectedAt: now + DAY, connectCount: 1 }, 0.6 + (0.4 * Math.log10(2)) / 2],
  ])('%s', (_, c, want) => expect(frecency(c, now)).toBeCloseTo(want, 10));

  it('once a moment ago is about 0.660', () => {
    expect(frecency({ lastConnectedAt: now, connectCount: 1 }, now)).toBeCloseTo(0.66, 3);
  });
});

/** A matcher whose per-key scores are given by name: deterministic ranking checks. */
function fakeMatcher(scores: Record<string, number[]>): Matcher {
  return {
    match(_text, list, _universe, found) {
      // Report in reverse list order: the ranking must not depend on the matcher's own order.
      for (const it of [...list].reverse()) if (scores[it.name]) found(it, scores[it.name]);
    },
  };
}

describe('searchConnections ranking', () => {
  const list = items([
    conn({ name: 'a' }),
    conn({ name: 'b' }),
    conn({ name: 'c', lastConnectedAt: now, connectCount: 99 }),
    conn({ name: 'd' }),
    conn({ name: 'e' }),
    conn({ name: 'f' }),
  ]);
  const names = (r: SearchItem[]) => r.map((i) => i.name);

  it('weights keys and takes the best weighted key', () => {
    const m = fakeMatcher({
      a: [0, 0, 0, 0, 1], // notes only: 0.5
      b: [0, 0.9, 0, 0, 0], // host: 0.855
      d: [0.6, 0, 0, 0, 0], // name: 0.6
      e: [0, 0, 0, 0.5, 0.9], // tagText 0.375 vs notes 0.45: 0.45
    });
    expect(names(searchConnections(list, 'x', { matcher: m, now }))).toEqual(['b', 'd', 'a', 'e']);
  });

  it('drops weighted scores under 0.3 and zero scores', () => {
    const m = fakeMatcher({ a: [0.29, 0, 0, 0, 0], b: [0.3, 0, 0, 0, 0], d: [0, 0, 0, 0, 0], e: [0, 0, 0, 0, 0.59] });
    expect(names(searchConnections(list, 'x', { matcher: m, now }))).toEqual(['b']);
  });

  it('keeps list order for equal scores', () => {
    const m = fakeMatcher({ f: [0.5, 0, 0, 0, 0], a: [0.5, 0, 0, 0, 0], e: [0.5, 0, 0, 0, 0] });
    expect(names(searchConnections(list, 'x', { matcher: m, now }))).toEqual(['a', 'e', 'f']);
  });

  it('adds 0.15 x frecency after the limit was applied', () => {
    // c has frecency 1 (bonus 0.15); it beats a (0.9) but only when it survives the limit.
    const m = fakeMatcher({ a: [0.9, 0, 0, 0, 0], b: [0.85, 0, 0, 0, 0], c: [0.8, 0, 0, 0, 0] });
    expect(names(searchConnections(list, 'x', { matcher: m, now }))).toEqual(['c', 'a', 'b']);
    expect(names(searchConnections(list, 'x', { matcher: m, now, limit: 2 }))).toEqual(['a', 'b']);
    expect(names(searchConnections(list, 'x', { matcher: m, now, limit: 3 }))).toEqual(['c', 'a', 'b']);
  });

  it('without free text returns the filtered items in list order, limited', () => {
    const tagged = items(
      [conn({ name: 'x', tagIds: ['t'] }), conn({ name: 'y' }), conn({ name: 'z', tagIds: ['t'] })],
      [tag('t', 'env', 'prod')],
    );
    expect(names(searchConnections(tagged, 'env:prod', { now }))).toEqual(['x', 'z']);
    expect(names(searchConnections(tagged, '', { now, limit: 2 }))).toEqual(['x', 'y']);
  });
});

describe('fuzzysortMatcher', () => {
  it('scores each key from 0 to 1 with 1 for an exact match', () => {
    const [item] = items([conn({ name: 'web', host: 'db.example.com', notes: 'primary web node' })]);
    let scores: number[] = [];
    fuzzysortMatcher.match('web', [item], [item], (_, s) => (scores = Array.from(s)));
    expect(scores).toHaveLength(5);
    expect(scores[0]).toBe(1);
    expect(scores[1]).toBe(0);
    expect(scores[4]).toBeGreaterThan(0);
    expect(scores[4]).toBeLessThan(1);
  });

  it('finds connections through filters and free text together', () => {
    const list = items(
      [conn({ name: 'web-prod', tagIds: ['t'] }), conn({ name: 'web-dev' }), conn({ name: 'database', tagIds: ['t'] })],
      [tag('t', 'env', 'prod')],
    );
    expect(searchConnections(list, 'env:prod web', { now }).map((i) => i.name)).toEqual(['web-prod']);
  });
});

describe('narrowing while the text grows', () => {
  const words = ['web', 'db', 'cache', 'prod', 'dev', 'eu', 'west', 'primary', 'replica', 'ops'];
  const list = items(
    Array.from({ length: 300 }, (_, i) =>
      conn({
        name: `${words[i % 10]}-${words[(i * 7) % 10]}-${i}`,
        host: `${words[(i * 3) % 10]}${i}.example.com`,
        username: i % 4 ? null : 'root',
        notes: i % 5 ? '' : `the ${words[(i * 11) % 10]} node`,
        tagIds: i % 3 ? ['t'] : [],
        lastConnectedAt: i % 6 ? null : now - i * 1000,
        connectCount: i % 6 ? 0 : i,
      }),
    ),
    [tag('t', 'env', 'prod')],
  );
  // Counts the records the matcher is asked about.
  const counting = () => {
    const seen: number[] = [];
    const matcher: Matcher = {
      match(text, candidates, universe, found) {
        seen.push(candidates.length);
        fuzzysortMatcher.match(text, candidates, universe, found);
      },
    };
    return { seen, matcher };
  };

  it.each([['web prod'], ['dbrep'], ['env:prod ca'], ['-env:prod the n'], ['root@'], ['"primary ops"']])(
    'typing %s letter by letter gives the results of searching each text afresh',
    (typed) => {
      const memo = newSearchMemo();
      const { seen, matcher } = counting();
      for (let i = 1; i <= typed.length; i++) {
        const text = typed.slice(0, i);
        const ids = (r: SearchItem[]) => r.map((it) => it.conn.id);
        expect(ids(searchConnections(list, text, { now, memo, matcher })), text).toEqual(ids(searchConnections(list, text, { now })));
      }
      // Once the text has a word, later letters are matched against the earlier matches only.
      expect(seen.at(-1)).toBeLessThan(list.length);
    },
  );

  it('starts afresh when the text does not extend the last one, or the records changed', () => {
    const memo = newSearchMemo();
    const { seen, matcher } = counting();
    searchConnections(list, 'web', { now, memo, matcher });
    searchConnections(list, 'db', { now, memo, matcher });
    searchConnections(list.slice(), 'dbp', { now, memo, matcher });
    expect(seen).toEqual([list.length, list.length, list.length]);
  });

  it('the matcher reports a weak match too (it may grow into a strong one)', () => {
    const [item] = items([conn({ name: 'xyz', host: 'h', notes: `${'x'.repeat(30)}w${'x'.repeat(30)}e${'x'.repeat(30)}b` })]);
    const reported: number[][] = [];
    fuzzysortMatcher.match('web', [item], [item], (_, s) => reported.push(Array.from(s)));
    expect(reported).toHaveLength(1);
    expect(Math.max(...reported[0]) * 0.5).toBeLessThan(0.3);
  });
});
