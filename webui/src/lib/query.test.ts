import { describe, expect, it } from 'vitest';
import { globMatch, matchesAll, parseQuery, removeQueryToken, tokenizeQuery } from './query';
import { conn, items, tag } from '../test/fixtures';

describe('tokenizeQuery', () => {
  it.each([
    ['', []],
    ['  a   b ', ['a', 'b']],
    ['a"b"c', ['a"b"', 'c']],
    ['name:"two words" x', ['name:"two words"', 'x']],
    ['-name:"db one"', ['-name:"db one"']],
    ['name:"unterminated rest', ['name:"unterminated rest']],
    ['"quoted start" y', ['"quoted start"', 'y']],
    ['env:prod\t-tag:legacy\nuser:root', ['env:prod', '-tag:legacy', 'user:root']],
  ])('%j', (text, want) => expect(tokenizeQuery(text)).toEqual(want));
});

describe('parseQuery', () => {
  it('splits field filters, key:value filters and free text', () => {
    const q = parseQuery('web Env:Prod -tag:legacy user:root "two words" foo: :foo -foo -');
    expect(q.filters).toEqual([
      { field: 'kv', key: 'env', value: 'prod', negate: false, raw: 'Env:Prod' },
      { field: 'tag', value: 'legacy', negate: true, raw: '-tag:legacy' },
      { field: 'user', value: 'root', negate: false, raw: 'user:root' },
    ]);
    expect(q.text).toBe('web two words foo: :foo -foo -');
  });

  it('keeps the inner colons of a value and removes quotes', () => {
    expect(parseQuery('tag:env:prod').filters[0]).toMatchObject({ field: 'tag', value: 'env:prod' });
    expect(parseQuery('name:"DB One"').filters[0]).toMatchObject({ field: 'name', value: 'db one' });
  });

  it('removes the first equal token only', () => {
    expect(removeQueryToken('env:prod  web env:prod', 'env:prod')).toBe('web env:prod');
    expect(removeQueryToken('a b', 'c')).toBe('a b');
  });
});

describe('globMatch', () => {
  it.each([
    ['web*', 'web-01', true],
    ['web*', 'oldweb', false],
    ['*db*', 'MyDB1', true],
    ['a?c*', 'abc', false],
    ['a?c*', 'a?cd', true],
    ['*.example.com', 'x.example.com', true],
    ['*.example.com', 'xexample.com', false],
  ])('%s vs %s', (p, t, want) => expect(globMatch(p, t)).toBe(want));
});

describe('matchesFilter', () => {
  const now = 1_700_000_000_000;
  const DAY = 86_400_000;
  const tags = [
    tag('t1', 'env', 'prod'),
    tag('t2', 'ENV', 'Prod', { teamId: 'ops' }),
    tag('t3', '', 'legacy'),
    tag('t4', 'env', 'staging'),
    tag('t5', 'os', 'debian'),
    tag('t6', 'role', 'db'),
  ];
  const c = {
    prod: conn({ name: 'web-prod', host: 'web1.example.com', tagIds: ['t1'], username: 'root' }),
    prodUpper: conn({ name: 'api', host: 'api.example.com', tagIds: ['t2'], teamId: 'ops', port: 2222 }),
    legacy: conn({ name: 'old db', host: 'oldweb', tagIds: ['t3', 't4'], isFavorite: true }),
    bare: conn({ name: 'bare', host: 'bare', lastConnectedAt: now - 7 * DAY }),
    recent: conn({ name: 'recent', host: 'r', lastConnectedAt: now - 7 * DAY + 3_600_000, osId: 'debian' }),
    osTag: conn({ name: 'tagged-os', host: 't', tagIds: ['t5'] }),
    bsd: conn({ name: 'bsd', host: 'b', osId: 'openbsd' }),
    noneOs: conn({ name: 'none-os', host: 'n', osId: 'debian', osOverride: 'none' }),
  };
  const all = items(Object.values(c), tags);
  const names = (query: string) => all.filter((it) => matchesAll(it, parseQuery(query).filters, now)).map((it) => it.name);

  it.each([
    ['env:prod', ['web-prod', 'api']],
    ['-env:prod', ['old db', 'bare', 'recent', 'tagged-os', 'bsd', 'none-os']],
    ['tag:env', ['web-prod', 'api', 'old db']],
    ['tag:env:prod', ['web-prod', 'api']],
    ['tag:legacy', ['old db']],
    ['host:web', ['web-prod', 'old db']],
    ['host:web*', ['web-prod']],
    ['name:*db*', ['old db']],
    ['name:db', ['old db']],
    ['name:"old db"', ['old db']],
    ['port:2222', ['api']],
    ['port:022', []],
    ['user:root', ['web-prod']],
    ['user:ro', []],
    ['ws:ops', ['api']],
    ['is:fav', ['old db']],
    ['is:untagged', ['bare', 'recent', 'bsd', 'none-os']],
    ['is:recent', ['recent']],
    ['is:bogus', []],
    ['os:debian', ['recent', 'tagged-os']],
    ['os:bsd', ['bsd']],
    ['env:prod -tag:legacy user:root', ['web-prod']],
    ['role:*', []],
  ])('%s', (query, want) => expect(names(query)).toEqual(want));
});
