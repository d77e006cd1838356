import { describe, expect, it } from 'vitest';
import { activeAfterClose, cycleTab, hiddenTabs, scrollToShow, tabTitle, type Span, type TerminalTab } from './tabs';
import { emptySelection, focusOnly, move, prune, selectAll, selectRange, toggle } from './selection';
import { groupRows, listItems, scopeQuery, visibleOrder, type ListScope } from './scope';
import { activityText } from './activity';
import { eulaVersion, plural, relativeTime } from './text';
import { effectiveOs, osDisplayText } from './os';
import { themeById } from './themes';
import { conn, items, tag } from '../test/fixtures';

describe('selection', () => {
  const order = ['a', 'b', 'c', 'd', 'e'];
  const ids = (s: { selected: ReadonlySet<string> }) => [...s.selected].sort();

  it('focuses a single row', () => {
    expect(focusOnly('c')).toEqual({ focused: 'c', selected: new Set(['c']), anchor: 'c' });
  });

  it('toggles rows and moves focus and anchor', () => {
    let s = toggle(focusOnly('a'), 'c');
    expect(ids(s)).toEqual(['a', 'c']);
    expect(s.anchor).toBe('c');
    s = toggle(s, 'a');
    expect(ids(s)).toEqual(['c']);
    expect(s.focused).toBe('a');
  });

  it('selects ranges from the anchor in either direction without moving it', () => {
    let s = selectRange(focusOnly('b'), 'd', order);
    expect(ids(s)).toEqual(['b', 'c', 'd']);
    expect(s).toMatchObject({ focused: 'd', anchor: 'b' });
    s = selectRange(s, 'a', order);
    expect(ids(s)).toEqual(['a', 'b']);
    expect(selectRange(emptySelection, 'c', order).selected).toEqual(new Set(['c']));
  });

  it('moves with clamping, from no focus to the first row, and extends with shift', () => {
    expect(move(emptySelection, 1, order, false).focused).toBe('a');
    expect(move(emptySelection, -1, order, false).focused).toBe('a');
    expect(move(focusOnly('e'), 1, order, false).focused).toBe('e');
    expect(move(focusOnly('a'), -1, order, false).focused).toBe('a');
    const s = move(move(focusOnly('b'), 1, order, true), 1, order, true);
    expect(ids(s)).toEqual(['b', 'c', 'd']);
    expect(move(focusOnly('b'), 1, [], false)).toEqual(focusOnly('b'));
  });

  it('selects all and prunes what is no longer visible', () => {
    const s = selectAll(focusOnly('a'), order);
    expect(s.selected.size).toBe(5);
    expect(ids(prune(s, new Set(['a', 'c'])))).toEqual(['a', 'c']);
    const same = focusOnly('a');
    expect(prune(same, new Set(['a']))).toBe(same);
  });
});

describe('terminal tabs', () => {
  const t = (id: string, connectionId = 'web'): TerminalTab => ({ id, connectionId, title: id, status: 'connecting' });

  it('numbers titles by the open tabs of the connection', () => {
    expect(tabTitle([], 'web', 'web')).toBe('web');
    expect(tabTitle([t('1')], 'web', 'web')).toBe('web (2)');
    expect(tabTitle([t('1'), t('2')], 'web', 'web')).toBe('web (3)');
    expect(tabTitle([t('1'), t('3')], 'web', 'web')).toBe('web (3)');
    expect(tabTitle([t('1', 'db')], 'web', 'web')).toBe('web');
  });

  it('activates the right neighbour, else the last, else the page', () => {
    const tabs = [t('1'), t('2'), t('3')];
    expect(activeAfterClose(tabs, '2', '2')).toBe('3');
    expect(activeAfterClose(tabs, '3', '3')).toBe('2');
    expect(activeAfterClose(tabs, '1', '3')).toBe('3');
    expect(activeAfterClose([t('1')], '1', '1')).toBeNull();
  });

  it('cycles through the page and the tabs, wrapping', () => {
    const tabs = [t('1'), t('2')];
    expect(cycleTab(tabs, '2', false)).toBeNull();
    expect(cycleTab(tabs, null, false)).toBe('1');
    expect(cycleTab(tabs, null, true)).toBe('2');
    expect(cycleTab(tabs, '1', true)).toBeNull();
  });

  // A strip 500 wide showing 300..800 of nine tabs 200 wide: 0-200, 200-400, ..., 1600-1800.
  const nine = Array.from({ length: 9 }, (_, i) => t(String(i)));
  const spans = new Map<string, Span>(nine.map((x, i) => [x.id, { start: i * 200, width: 200 }]));
  const view: Span = { start: 300, width: 500 };

  it.each([
    ['a tab in view stays put', 400, 300],
    ['the last tab scrolls in from the right', 1600, 1300],
    ['a tab to the left scrolls in from the left', 0, 0],
    ['a tab cut at the right edge is brought in', 700, 400],
    ['a tab cut at the left edge is brought in', 200, 200],
  ])('scrolls to the active tab: %s', (_, start, want) => {
    const item = { start, width: 200 };
    expect(scrollToShow(view, item)).toBe(want);
    const after = { start: want, width: view.width };
    expect(item.start).toBeGreaterThanOrEqual(after.start);
    expect(item.start + item.width).toBeLessThanOrEqual(after.start + after.width);
  });

  it('a tab wider than the strip shows its start', () => {
    expect(scrollToShow({ start: 0, width: 150 }, { start: 400, width: 200 })).toBe(400);
  });

  it('lists the tabs not fully in view, in tab order', () => {
    // 300..800 shows tabs 2 and 3 whole; tab 1 (200-400) only in part.
    expect(hiddenTabs(nine, spans, view).map((x) => x.id)).toEqual(['0', '1', '4', '5', '6', '7', '8']);
    expect(hiddenTabs(nine, spans, { start: 0, width: 1800 })).toEqual([]);
    // Sub-pixel layout: a tab ending 0.4 px past the edge counts as shown.
    expect(hiddenTabs(nine, spans, { start: 400, width: 399.6 }).map((x) => x.id)).toEqual(['0', '1', '4', '5', '6', '7', '8']);
  });
});

describe('scopes and grouping', () => {
  const tags = [tag('p', 'env', 'prod'), tag('P', 'env', 'Prod', { teamId: 'ops' }), tag('l', '', 'legacy')];
  const list = items(
    [
      conn({ name: 'one', tagIds: ['p'], lastConnectedAt: 10, isFavorite: true }),
      conn({ name: 'two', tagIds: ['P'], teamId: 'ops', lastConnectedAt: 30 }),
      conn({ name: 'three', tagIds: ['l'] }),
    ],
    tags,
  );

  it.each([
    [{ kind: 'all' }, ''],
    [{ kind: 'favorites' }, 'is:fav'],
    [{ kind: 'recent' }, 'is:recent'],
    [{ kind: 'tag', key: 'env', value: 'prod' }, 'env:prod'],
    [{ kind: 'tag', key: '', value: 'legacy' }, 'tag:legacy'],
    [{ kind: 'tagKey', key: 'env' }, 'env:*'],
    [{ kind: 'smart', id: 'v1' }, 'user:root'],
    [{ kind: 'smart', id: 'gone' }, ''],
  ] as [ListScope, string][])('%j', (scope, want) => {
    expect(scopeQuery(scope, [{ id: 'v1', name: 'Roots', query: 'user:root', position: 0 }])).toBe(want);
  });

  it('groups by a key ignoring value case, labelled as first met, with a last "No" group', () => {
    const rows = groupRows(list, 'env', new Set());
    expect(rows.map((r) => (r.type === 'header' ? `[${r.label} ${r.count}]` : r.item.name))).toEqual([
      '[prod 2]',
      'one',
      'two',
      '[No env 1]',
      'three',
    ]);
    const collapsed = groupRows(list, 'env', new Set(['prod']));
    expect(collapsed.filter((r) => r.type === 'item').map((r) => r.type === 'item' && r.item.name)).toEqual(['three']);
    expect(visibleOrder(list, 'env')).toEqual([list[0].conn.id, list[1].conn.id, list[2].conn.id]);
  });

  it('hands a flat list drawn again from the same records the same rows', () => {
    const first = groupRows(list, null, new Set());
    const again = groupRows([list[2], list[0]], null, new Set());
    expect(first.map((r) => r.type === 'item' && r.item.name)).toEqual(['one', 'two', 'three']);
    expect(again[0]).toBe(first[2]);
    expect(again[1]).toBe(first[0]);
    const rebuilt = { ...list[0] };
    expect(groupRows([rebuilt], null, new Set())[0]).not.toBe(first[0]);
  });

  it('restricts to a workspace and sorts Recent by last use without free text', () => {
    expect(listItems(list, { kind: 'all' }, [], '', 'ops').map((i) => i.name)).toEqual(['two']);
    const now = 40 + 1000;
    expect(listItems(list, { kind: 'recent' }, [], '', null, { now }).map((i) => i.name)).toEqual(['two', 'one']);
  });
});

describe('texts', () => {
  it('reads the agreement version', () => {
    expect(eulaVersion('Title\nVersion: 1.2\nbody')).toBe('1.2');
    expect(eulaVersion('Version:\n  2.0-beta rest')).toBe('2.0-beta');
    expect(eulaVersion('no version here')).toBe('unknown');
    expect(eulaVersion('x Version: 3')).toBe('unknown');
  });

  it('writes relative times and plurals', () => {
    const now = 1_000_000_000_000;
    expect(relativeTime(null)).toBe('Never');
    expect(relativeTime(now - 20_000, 'Never', now)).toBe('Just now');
    expect(relativeTime(now - 5 * 60_000, 'Never', now)).toBe('5m ago');
    expect(relativeTime(now - 3 * 3_600_000, 'Never', now)).toBe('3h ago');
    expect(relativeTime(now - 3 * 86_400_000, 'Never', now)).toBe('3d ago');
    expect(plural(1, 'connection')).toBe('1 connection');
    expect(plural(0, 'connection')).toBe('0 connections');
  });

  it('describes activity entries', () => {
    expect(activityText({ targetTable: 'connections', action: 'UPDATE', changes: { is_deleted: 0 } }).verb).toBe('Restored');
    const changed = activityText({ targetTable: 'connections', action: 'UPDATE', changes: { host: 'h', notes: 'n', updated_at: 1 } });
    expect(changed.verb).toBe('Changed host, notes, updated at');
    expect(changed.details).toEqual([
      { label: 'host', value: 'h' },
      { label: 'notes', value: null },
      { label: 'updated at', value: null },
    ]);
    expect(activityText({ targetTable: 'connection_tags', action: 'UPDATE', changes: { is_deleted: 1 } }).verb).toBe('Untagged');
    expect(activityText({ targetTable: 'connection_tags', action: 'INSERT', changes: {} })).toEqual({
      kind: 'Tag',
      verb: 'Tagged',
      details: [],
    });
    expect(activityText({ targetTable: 'teams', action: 'UPDATE', changes: { name: 'x'.repeat(41) } }).details[0].value).toBe(
      `${'x'.repeat(39)}…`,
    );
    expect(activityText({ targetTable: 'team_keys', action: 'INSERT', changes: {} })).toMatchObject({ kind: 'team_keys', verb: 'Created' });
  });

  it('works out the effective OS', () => {
    expect(osDisplayText(effectiveOs({ osId: 'debian', osName: 'Debian GNU/Linux 12', osOverride: null })!)).toBe(
      'Debian GNU/Linux 12 (detected)',
    );
    expect(osDisplayText(effectiveOs({ osId: 'debian', osName: 'Debian 12', osOverride: 'ubuntu' })!)).toBe('Ubuntu');
    expect(effectiveOs({ osId: 'debian', osName: null, osOverride: 'none' })).toBeNull();
    expect(effectiveOs({ osId: 'plan9', osName: 'Plan 9', osOverride: null })).toBeNull();
  });

  it('falls back to the first theme', () => {
    expect(themeById('gruvbox-dark').ui.canvas).toBe('#1d2021');
    expect(themeById('nope').id).toBe('midnight');
  });
});

import { OVERSCAN, rowAt, rowOffsets, rowOffsetsOf, slotKey, windowRange } from './windowing';

describe('row windowing', () => {
  const heights = [34, 52, 52, 34, 52]; // offsets 0 34 86 138 172 224
  const offsets = rowOffsets(heights);

  it('finds the row under a pixel', () => {
    expect([...offsets]).toEqual([0, 34, 86, 138, 172, 224]);
    expect([0, 33, 34, 85, 86, 223, 500, -5].map((y) => rowAt(offsets, y))).toEqual([0, 0, 1, 1, 2, 4, 4, 0]);
  });

  it('draws the viewport plus the margin on each side, whatever the list length', () => {
    const big = rowOffsets(new Array(10_000).fill(52));
    for (const top of [0, 52 * 5000 + 10, 52 * 9990]) {
      const [start, end] = windowRange(big, top, 700);
      expect(end - start).toBeLessThanOrEqual(Math.ceil(700 / 52) + 1 + 2 * OVERSCAN);
      expect(start).toBe(Math.max(0, Math.floor(top / 52) - OVERSCAN));
    }
    expect(windowRange(rowOffsets([]), 0, 700)).toEqual([0, 0]);
    expect(windowRange(offsets, 0, 700)).toEqual([0, 5]);
  });

  it('takes the heights from the rows themselves', () => {
    const rows = heights.map((h) => ({ h }));
    expect([...rowOffsetsOf(rows, (r) => r.h)]).toEqual([...offsets]);
    expect([...rowOffsetsOf([], () => 52)]).toEqual([0]);
  });

  it('keys the drawn rows by slot: distinct within a window, the same slot for the same place', () => {
    for (const count of [1, 40, 64, 65, 200]) {
      for (const start of [0, 1, 63, 64, 1000, 9999]) {
        const keys = new Set<number>();
        for (let i = start; i < start + count; i++) keys.add(slotKey(i, count));
        expect(keys.size).toBe(count);
      }
    }
    // Scrolling by one row reuses every slot but one.
    const at = (start: number) => Array.from({ length: 40 }, (_, i) => slotKey(start + i, 40));
    const before = new Set(at(100));
    expect(at(101).filter((k) => !before.has(k))).toHaveLength(1);
  });
});
