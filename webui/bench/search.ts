// Per-keystroke cost of the connection list over 10,000 connections: the query is typed one
// character at a time and the whole list pipeline (parse, filters, fuzzy ranking, frecency,
// grouping and display order) runs for every prefix, narrowing from the previous prefix's matches
// as the search worker does. Goal: under 16 ms per keystroke. (The times in the real window are
// bench/ui_lists_bench.cpp's.) Reference, measured in the same run key by key: the same pipeline
// with fuzzysort's keyed search over every record (no kept scores); the ratio is this one's time
// to the reference's.
import { prepareSome, scoreLettersAhead } from '../src/lib/keyScores';
import { buildSearchItems, cachedMatcher, fuzzysortMatcher, newSearchMemo, type Matcher } from '../src/lib/search';
import { groupRows, listItems, visibleOrder } from '../src/lib/scope';
import type { Connection, Tag, TeamSummary } from '../src/types';

const N = Number(process.env.BENCH_CONNECTIONS ?? 10_000);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 20);

// Deterministic pseudo-random data, so runs compare.
let seed = 42;
const rand = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff;
const pick = <T>(a: readonly T[]) => a[Math.floor(rand() * a.length)];

const teams: TeamSummary[] = [
  { teamId: 'p', name: 'Personal', description: '', isPersonal: true, role: 'ADMIN', members: 1 },
  { teamId: 't', name: 'Platform Team', description: '', isPersonal: false, role: 'EDITOR', members: 5 },
];
const tags: Tag[] = [];
for (const team of ['p', 't']) {
  for (const env of ['prod', 'staging', 'dev', 'qa'])
    tags.push({ id: `${team}-env-${env}`, teamId: team, key: 'env', value: env, color: null });
  for (const role of ['web', 'db', 'cache', 'queue', 'lb', 'worker'])
    tags.push({ id: `${team}-role-${role}`, teamId: team, key: 'role', value: role, color: null });
  for (const region of ['eu-west', 'us-east', 'ap-south'])
    tags.push({ id: `${team}-region-${region}`, teamId: team, key: 'region', value: region, color: null });
  tags.push({ id: `${team}-legacy`, teamId: team, key: '', value: 'legacy', color: null });
}
const roles = ['web', 'db', 'cache', 'queue', 'lb', 'worker'];
const now = Date.now();
const connections: Connection[] = [];
for (let i = 0; i < N; i++) {
  const teamId = rand() < 0.7 ? 'p' : 't';
  const role = pick(roles);
  const env = pick(['prod', 'staging', 'dev', 'qa']);
  const own = tags.filter((t) => t.teamId === teamId);
  const tagIds = [`${teamId}-env-${env}`, `${teamId}-role-${role}`, pick(own.filter((t) => t.key === 'region')).id];
  if (rand() < 0.1) tagIds.push(`${teamId}-legacy`);
  const used = rand() < 0.3;
  connections.push({
    id: `c${i}`,
    teamId,
    name: `${role}-${env}-${String(i).padStart(5, '0')}`,
    host: `${role}${i % 97}.${env}.example.com`,
    port: rand() < 0.9 ? 22 : 2222,
    username: pick(['root', 'deploy', 'ubuntu', 'admin', null]),
    credentialId: null,
    jumpHostId: null,
    notes: rand() < 0.2 ? `Primary ${role} node in ${env}; ticket OPS-${i}` : '',
    portForwards: [],
    tagIds,
    isFavorite: rand() < 0.05,
    lastConnectedAt: used ? now - Math.floor(rand() * 30 * 86_400_000) : null,
    connectCount: used ? Math.floor(rand() * 200) : 0,
    osId: pick(['ubuntu', 'debian', null]),
    osName: null,
    osOverride: null,
    createdAt: 0,
    updatedAt: 0,
  });
}

const items = buildSearchItems(connections, new Map(tags.map((t) => [t.id, t])), new Map(teams.map((t) => [t.teamId, t])));
const typed = ['web prod', 'env:prod role:db', 'env:prod -tag:legacy user:root', 'dpl eu', 'ops-1234', 'host:web1* cache'];

const memo = newSearchMemo();
const refMemo = newSearchMemo();
function keystroke(text: string, matcher: Matcher = cachedMatcher, m = memo): number {
  const t0 = performance.now();
  const list = listItems(items, { kind: 'all' }, [], text, null, { memo: m, matcher });
  groupRows(list, null, new Set());
  visibleOrder(list, null);
  return performance.now() - t0;
}

// What the search worker does while idle after a load: prepare the records, score the letters.
prepareSome(items, 0, Infinity);
scoreLettersAhead(Infinity);
// Warm up (the reference prepares its fuzzy targets once, as its first search after a reload does).
for (const q of typed) {
  keystroke(q);
  keystroke(q, fuzzysortMatcher, refMemo);
}

const times: number[] = [];
const refs: number[] = [];
const firsts: number[] = [];
const refFirsts: number[] = [];
for (let r = 0; r < ROUNDS; r++) {
  for (const q of typed)
    for (let i = 1; i <= q.length; i++) {
      times.push(keystroke(q.slice(0, i)));
      refs.push(keystroke(q.slice(0, i), fuzzysortMatcher, refMemo));
      if (i === 1) {
        firsts.push(times[times.length - 1]);
        refFirsts.push(refs[refs.length - 1]);
      }
    }
}
const quantile = (v: number[], p: number) => {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
};
const q = (p: number) => quantile(times, p);
const mean = times.reduce((a, b) => a + b, 0) / times.length;
console.log(`connections: ${N}, keystrokes: ${times.length}`);
console.log(
  `per keystroke: mean ${mean.toFixed(2)} ms, median ${q(0.5).toFixed(2)} ms, p95 ${q(0.95).toFixed(2)} ms, max ${q(1).toFixed(2)} ms`,
);
const row = (name: string, a: number[], b: number[], p: number) =>
  console.log(
    `${name}: ${quantile(a, p).toFixed(2)} ms, reference ${quantile(b, p).toFixed(2)} ms, ratio ${(quantile(a, p) / quantile(b, p)).toFixed(3)}`,
  );
row('median', times, refs, 0.5);
row('p95', times, refs, 0.95);
row('first letter p95', firsts, refFirsts, 0.95);
console.log(q(0.95) < 16 ? 'goal met: p95 under 16 ms' : 'goal missed: p95 at or over 16 ms');

if (process.env.BENCH_DETAIL) {
  for (const qq of typed) {
    const row: string[] = [];
    for (let i = 1; i <= qq.length; i++) {
      const ts: number[] = [];
      for (let r = 0; r < 5; r++) ts.push(keystroke(qq.slice(0, i)));
      ts.sort((a, b) => a - b);
      row.push(`${JSON.stringify(qq.slice(0, i))}=${ts[2].toFixed(1)}`);
    }
    console.log(row.join(' '));
  }
}
