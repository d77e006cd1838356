// The reloads of the page's lists against a recording stand-in for the native side: a change
// reads again only what it touched.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { Connection, Tag } from '../types';
import { conn, tag, teams as fixtureTeams } from '../test/fixtures';

const native = vi.hoisted(() => {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const db = { connections: [] as Connection[], tags: [] as Tag[] };
  /** Runs as each command arrives, before it is answered. */
  const hooks = { onCall: null as ((cmd: string) => void) | null };
  return { calls, db, hooks };
});

vi.mock('./api', async () => {
  const { createApi } = await import('../api');
  const { Dispatcher } = await import('../bridge');
  const dispatcher = new Dispatcher();
  const answer = (cmd: string, args: Record<string, unknown>): unknown => {
    const { db } = native;
    switch (cmd) {
      case 'list_teams':
        return structuredClone(fixtureTeams);
      case 'list_connections': {
        const ids = args.ids as string[] | undefined;
        return structuredClone(ids ? db.connections.filter((c) => ids.includes(c.id)) : db.connections);
      }
      case 'list_tags':
        return structuredClone(db.tags);
      case 'list_smart_views':
      case 'list_credentials':
        return [];
      case 'set_favorites':
        for (const c of db.connections) if ((args.ids as string[]).includes(c.id)) c.isFavorite = args.favorite as boolean;
        return null;
      default:
        throw `unexpected command ${cmd}`;
    }
  };
  const api = createApi({
    invoke: async (cmd, args) => {
      native.calls.push({ cmd, args });
      native.hooks.onCall?.(cmd);
      return answer(cmd, args);
    },
    listen: (e, h) => dispatcher.listen(e, h),
    channel: (m) => dispatcher.channel(m),
  });
  return { api };
});

const { ALL_LISTS, changedByEvent, connections, index, reload } = await import('./app');
const { setFavorites, visibleItems } = await import('./list');

const commands = () => native.calls.map((c) => c.cmd).sort();

beforeEach(async () => {
  native.db.connections = [
    conn({ id: 'a', name: 'alpha', tagIds: ['t1'] }),
    conn({ id: 'b', name: 'beta' }),
    conn({ id: 'c', name: 'gamma', tagIds: ['t1'] }),
  ];
  native.db.tags = [tag('t1', 'env', 'prod')];
  await reload();
  native.calls.length = 0;
  native.hooks.onCall = null;
});

describe('reloading after a change', () => {
  it('a star click reads again only that connection, and only its search record is made again', async () => {
    const before = index.value;
    await setFavorites(['b']);
    expect(native.calls).toEqual([
      { cmd: 'set_favorites', args: { ids: ['b'], favorite: true } },
      { cmd: 'list_connections', args: { teamId: null, ids: ['b'] } },
    ]);
    expect(connections.value.map((c) => [c.id, c.isFavorite])).toEqual([
      ['a', false],
      ['b', true],
      ['c', false],
    ]);
    expect(index.value[0]).toBe(before[0]);
    expect(index.value[1]).not.toBe(before[1]);
    expect(index.value[1].conn.isFavorite).toBe(true);
    expect(index.value[2]).toBe(before[2]);
    // The list on screen shows the new record.
    expect(visibleItems.value.map((i) => i.conn.isFavorite)).toEqual([false, true, false]);
  });

  it('a star is shown as soon as the change is made, and the row read again then changes nothing', async () => {
    const shownWhenRead: (boolean | undefined)[] = [];
    let afterPatch: unknown = null;
    native.hooks.onCall = (cmd) => {
      if (cmd !== 'list_connections') return;
      shownWhenRead.push(visibleItems.value.find((i) => i.conn.id === 'c')?.conn.isFavorite);
      afterPatch = connections.value;
    };
    await setFavorites(['c']);
    expect(shownWhenRead).toEqual([true]);
    // The same list (no new search, no new rows) once the row read again matched.
    expect(connections.value).toBe(afterPatch);
    // A row that changed meanwhile elsewhere is taken as read.
    native.db.connections[0].name = 'alpha2';
    native.hooks.onCall = null;
    await setFavorites(['a']);
    expect(connections.value.map((c) => [c.name, c.isFavorite])).toEqual([
      ['alpha2', true],
      ['beta', false],
      ['gamma', true],
    ]);
  });

  it('a whole list read again without a change leaves the loaded list as it is', async () => {
    const before = connections.value;
    await reload({ lists: ['connections'] });
    expect(connections.value).toBe(before);
  });

  it('a star change that fails shows no star', async () => {
    native.hooks.onCall = (cmd) => {
      if (cmd === 'set_favorites') throw 'database error: disk I/O error';
    };
    const before = connections.value;
    await setFavorites(['b']);
    expect(connections.value).toBe(before);
    expect(commands()).not.toContain('list_connections');
  });

  it.each([
    ['an event naming lists reads those', { lists: ['tags', 'smartViews'] }, ['list_smart_views', 'list_tags']],
    ['an event without lists reads all five', null, ALL_LISTS.map((l) => `list_${l.replace('smartViews', 'smart_views')}`).sort()],
    ['an event naming no list it knows reads all five', { lists: ['elsewhere'] }, 5],
  ])('%s', async (_, payload, want) => {
    await reload(changedByEvent(payload as never));
    if (typeof want === 'number') expect(commands()).toHaveLength(want);
    else expect(commands()).toEqual(want);
  });

  it('a whole list read again keeps the records of unchanged connections', async () => {
    const before = index.value;
    native.db.connections[2].name = 'delta';
    await reload({ lists: ['connections'] });
    expect(commands()).toEqual(['list_connections']);
    expect(index.value[0]).toBe(before[0]);
    expect(index.value[1]).toBe(before[1]);
    expect(index.value[2].name).toBe('delta');
  });
});
