// The kept scores must give what matching every record afresh gives: the same records, in the same
// order, with the same key scores, whatever was searched or changed before.
import { describe, expect, it } from 'vitest';
import { conn, items, tag } from '../test/fixtures';
import type { Connection } from '../types';
import { cachedText, matchCached, scoreLettersAhead, trimKeyTexts } from './keyScores';
import type { SearchItem } from './query';
import { cachedMatcher, fuzzysortMatcher, newSearchMemo, searchConnections, type Matcher } from './search';

const now = 1_700_000_000_000;
const tags = [tag('p', 'env', 'prod'), tag('d', 'env', 'dev'), tag('l', '', 'legacy'), tag('r', 'region', 'eu-west')];
const roles = ['web', 'db', 'cache', 'queue', 'lb'];
const fleet = (n: number, salt = ''): Connection[] =>
  Array.from({ length: n }, (_, i) =>
    conn({
      id: `f${i}`,
      name: `${roles[i % 5]}-${i % 3 ? 'prod' : 'dev'}-${String(i).padStart(3, '0')}${salt}`,
      host: `${roles[(i * 2) % 5]}${i % 7}.example.com`,
      username: [null, 'root', 'deploy', 'Admin'][i % 4],
      notes: i % 4 ? '' : `Primary ${roles[i % 5]} node; ticket OPS-${i}`,
      tagIds: [i % 3 ? 'p' : 'd', ...(i % 5 ? [] : ['l']), ...(i % 2 ? ['r'] : [])],
      lastConnectedAt: i % 6 ? null : now - i * 3_600_000,
      connectCount: i % 6 ? 0 : i,
    }),
  );

/** Every match with its key scores, in the matcher's order. */
function matches(matcher: Matcher, text: string, list: readonly SearchItem[]) {
  const out: [string, number[]][] = [];
  matcher.match(text, list, list, (item, s) => out.push([item.conn.id, Array.from(s)]));
  return out;
}
const ids = (r: readonly SearchItem[]) => r.map((i) => i.conn.id);

const texts = [
  ...'aewpdo0129z',
  'W',
  'we',
  'web',
  'web ',
  'web p',
  'web prod',
  'prod web',
  'prod prod',
  'db eu',
  'dpl e',
  'ops-1',
  'OPS-12',
  'root db prod',
  'node; ticket',
  'a b c d',
  'xyz',
  'e.x',
  'café', // not kept: matched afresh
  'web  prod',
  "o'",
];

describe('kept key scores', () => {
  const list = items(fleet(120), tags);

  it.each(texts)('%j matches and scores like matching every record', (text) => {
    expect(matches(cachedMatcher, text, list)).toEqual(matches(fuzzysortMatcher, text, list));
    // Asked again (now from what was kept), the same.
    expect(matches(cachedMatcher, text, list)).toEqual(matches(fuzzysortMatcher, text, list));
  });

  it('keeps only texts it can score itself', () => {
    expect(['web', 'web prod', 'OPS-12', "o'"].filter(cachedText)).toEqual(['web', 'web prod', 'OPS-12', "o'"]);
    expect(['café', 'web  prod', ' web', 'a"b', 'a\\b', 'a`b', 'a\tb'].filter(cachedText)).toEqual([]);
  });

  it('gives the same list while typing, with narrowing and letters scored ahead', () => {
    scoreLettersAhead(Infinity);
    for (const typed of ['web prod', 'db eu west', 'root db', 'ops-12']) {
      const memo = newSearchMemo();
      for (let i = 1; i <= typed.length; i++) {
        const text = typed.slice(0, i);
        expect(ids(searchConnections(list, text, { now, memo })), text).toEqual(
          ids(searchConnections(list, text, { now, matcher: fuzzysortMatcher })),
        );
      }
    }
  });

  it('gives the same list when letters are taken back and typed again', () => {
    // Each text matched only the key texts its shorter text matched; taking letters back must
    // still give every record the shorter text matches.
    scoreLettersAhead(Infinity);
    const memo = newSearchMemo();
    for (const text of ['w', 'we', 'web', 'we', 'w', 'wo', 'wor', 'w', 'web', 'webx', 'web', 'd', 'de', 'dev', 'de', 'db', 'd']) {
      expect(ids(searchConnections(list, text, { now, memo })), text).toEqual(
        ids(searchConnections(list, text, { now, matcher: fuzzysortMatcher })),
      );
    }
  });

  it('matches afresh the key texts that a shorter text was never asked about', () => {
    // The shorter text was searched over some records only (a workspace, or the records left by
    // a filter); the longer one over all of them must still find the others.
    const some = list.filter((_, i) => i % 3 === 0);
    for (const [short, long] of [
      ['ca', 'cac'],
      ['pr', 'prod'],
      ['ops', 'ops-1'],
    ]) {
      expect(matches(cachedMatcher, short, some)).toEqual(matches(fuzzysortMatcher, short, some));
      expect(matches(cachedMatcher, long, list)).toEqual(matches(fuzzysortMatcher, long, list));
    }
  });

  it('is never stale after records change: renamed, retagged, new and gone', () => {
    scoreLettersAhead(Infinity);
    for (const text of texts) matchCached(text, list, () => {});
    // Every record replaced by a changed one: other names, hosts, tags and users.
    const changed = items(
      fleet(120, 'x').map((c, i) => ({
        ...c,
        host: i % 2 ? `cache-${i}.west.example.net` : c.host,
        username: i % 3 ? 'zed' : c.username,
        tagIds: i % 4 ? ['d'] : [],
      })),
      tags,
    );
    const fewer = changed.filter((_, i) => i % 5 !== 0);
    for (const l of [changed, fewer]) {
      for (const text of texts) expect(matches(cachedMatcher, text, l), text).toEqual(matches(fuzzysortMatcher, text, l));
      for (const text of ['w', 'x', 'z', 'cache w']) {
        expect(ids(searchConnections(l, text, { now })), text).toEqual(ids(searchConnections(l, text, { now, matcher: fuzzysortMatcher })));
      }
    }
    // A change of one record: only that record's texts are new.
    const one = list.slice();
    one[7] = items([{ ...list[7].conn, name: 'zebra-web', notes: 'web prod' }], tags)[0];
    for (const text of ['z', 'web', 'web prod', 'zeb w']) {
      expect(matches(cachedMatcher, text, one), text).toEqual(matches(fuzzysortMatcher, text, one));
    }
  });

  it('starts over when far more texts are kept than records use, and still scores right', () => {
    for (let round = 0; round < 3; round++) matchCached('w', items(fleet(400, `r${round}`), tags), () => {});
    expect(trimKeyTexts(1000)).toBe(false);
    expect(trimKeyTexts(10, 0)).toBe(true);
    const small = items(fleet(10, 'small'), tags);
    for (const text of ['w', 'web p', 'small']) expect(matches(cachedMatcher, text, small)).toEqual(matches(fuzzysortMatcher, text, small));
    // Records indexed before the trim get their texts again.
    for (const text of ['w', 'db eu']) expect(matches(cachedMatcher, text, list)).toEqual(matches(fuzzysortMatcher, text, list));
  });
});
