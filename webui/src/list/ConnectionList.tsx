import { batch } from '@preact/signals';
import { memo } from 'preact/compat';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef } from 'preact/hooks';
import { parseQuery, removeQueryToken } from '../lib/query';
import type { ListRow } from '../lib/scope';
import * as sel from '../lib/selection';
import { plural } from '../lib/text';
import { connections, index, openDialog, openTerminal, teams, teamsById } from '../state/app';
import {
  collapsedGroups,
  compact,
  effectiveScopeQuery,
  filterText,
  focusRequest,
  groupKey,
  newConnection,
  order,
  pane,
  rows,
  scope,
  selection,
  setFavorites,
  setWorkspaceFilter,
  title,
  visibleItems,
  workspace,
} from '../state/list';
import { Kbd, OsIcon, TagChip } from '../ui/common';
import { Icon } from '../ui/icons';
import { VirtualList } from './VirtualList';
import { tagGroups } from '../state/app';
import type { Tag } from '../types';

const ROW_COMFORTABLE = 52;
const ROW_COMPACT = 34;
const ROW_HEADER = 34;

function workspaceDescription(teamId: string): string | null {
  const t = teamsById.value.get(teamId);
  if (!t) return null;
  if (t.isPersonal) return 'Your private workspace';
  if (!t.role) return "You're no longer a member: read-only, not syncing";
  const role = t.role === 'ADMIN' ? 'an admin' : t.role === 'EDITOR' ? 'an editor' : 'a reader';
  return `${plural(t.members, 'member')} · you're ${role}`;
}

function Header() {
  const shown = visibleItems.value.length;
  const ws = workspace.value;
  const total = ws ? index.value.filter((i) => i.conn.teamId === ws).length : connections.value.length;
  const s = scope.value;
  return (
    <div class="list-head">
      <div class="list-title">
        <h1>{title.value}</h1>
        <div class="list-sub">
          <span>{shown === total ? plural(total, 'connection') : `${shown} of ${total} connections`}</span>
          {s.kind === 'smart' && <code class="scope-query">{effectiveScopeQuery.value}</code>}
          {s.kind === 'workspace' && <span class="muted">{workspaceDescription(s.teamId)}</span>}
        </div>
      </div>
      <button class="btn primary" title="New connection (Ctrl+N)" onClick={newConnection}>
        <Icon name="plus" size={15} /> New
      </button>
    </div>
  );
}

function FilterBar() {
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const req = focusRequest.value;
    if (req?.target === 'filter') input.current?.focus();
  }, [focusRequest.value]);
  const text = filterText.value;
  const chips = parseQuery(text).filters;
  const keys = tagGroups.value.filter((g) => g.key !== '').map((g) => g.key);
  const saveQuery = `${effectiveScopeQuery.value} ${text}`.trim();
  return (
    <div class="filter-area">
      <div class="filter-row">
        <div class="filter-box">
          <Icon name="search" size={15} />
          <input
            ref={input}
            value={text}
            placeholder="Filter…  try  env:prod  role:db  -tag:legacy  user:root"
            aria-label="Filter connections"
            onInput={(e) => (filterText.value = e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === 'Escape') {
                e.preventDefault();
                e.stopPropagation();
                if (text) filterText.value = '';
                else e.currentTarget.blur();
              } else if (e.key === 'ArrowDown') {
                // Back to list navigation: the list keys work again once the box lets go.
                e.preventDefault();
                e.currentTarget.blur();
              }
            }}
          />
          {!text && <Kbd>/</Kbd>}
          {text && (
            <button class="btn small" onClick={() => openDialog({ kind: 'saveView', query: saveQuery })}>
              Save as smart view
            </button>
          )}
        </div>
        {scope.value.kind === 'all' && teams.value.length > 1 && (
          <select title="Show one workspace" value={workspace.value ?? ''} onChange={(e) => setWorkspaceFilter(e.currentTarget.value)}>
            <option value="">All workspaces</option>
            {teams.value.map((t) => (
              <option key={t.teamId} value={t.teamId}>
                {t.name}
              </option>
            ))}
          </select>
        )}
        <select
          title="Group by tag key"
          value={groupKey.value ?? ''}
          onChange={(e) => {
            groupKey.value = e.currentTarget.value || null;
            collapsedGroups.value = new Set();
          }}
        >
          <option value="">No grouping</option>
          {keys.map((k) => (
            <option key={k} value={k}>
              Group by {k}
            </option>
          ))}
        </select>
        <button
          class="icon-btn"
          title={compact.value ? 'Comfortable rows' : 'Compact rows'}
          aria-label={compact.value ? 'Comfortable rows' : 'Compact rows'}
          onClick={() => (compact.value = !compact.value)}
        >
          <Icon name="rows" />
        </button>
      </div>
      {chips.length > 0 && (
        <div class="filter-chips">
          {chips.map((f, i) => (
            <span key={`${f.raw}-${i}`} class={`filter-chip${f.negate ? ' negate' : ''}`}>
              {f.raw}
              <button
                aria-label={`Remove filter ${f.raw}`}
                title={`Remove filter ${f.raw}`}
                onClick={() => (filterText.value = removeQueryToken(filterText.value, f.raw))}
              >
                ×
              </button>
            </span>
          ))}
        </div>
      )}
    </div>
  );
}

// A row's tag chip draws again only when its tag changes: a row drawn again with another
// connection (a letter typed) mostly shows the same tags in the same places.
const RowTag = memo(function RowTag({ tag }: { tag: Tag }) {
  return <TagChip tag={tag} />;
});

// A row draws again only when its record or its props change, or a signal it reads does: a list
// that changes around it (a star elsewhere, a letter typed) leaves it alone.
const Row = memo(function Row({ row, multi }: { row: Extract<ListRow, { type: 'item' }>; multi: boolean }) {
  const it = row.item;
  const c = it.conn;
  // A row element drawn again for another connection (rows are kept by slot) lets go of the
  // keyboard focus that one of its buttons held: a key pressed next must not act on the other
  // connection.
  const element = useRef<HTMLDivElement>(null);
  const shownId = useRef(c.id);
  useLayoutEffect(() => {
    if (shownId.current === c.id) return;
    shownId.current = c.id;
    const active = document.activeElement;
    if (active instanceof HTMLElement && element.current?.contains(active)) active.blur();
  }, [c.id]);
  const s = selection.value;
  const selected = s.selected.has(c.id);
  const isFocused = s.focused === c.id;
  const showWorkspace = teams.value.length > 1 && !workspace.value;
  const maxTags = compact.value ? 3 : 4;
  const onClick = (e: MouseEvent) => {
    if (e.ctrlKey || e.metaKey) selection.value = sel.toggle(s, c.id);
    else if (e.shiftKey) selection.value = sel.selectRange(s, c.id, order.value);
    else {
      batch(() => {
        selection.value = sel.focusOnly(c.id);
        if (pane.value.mode !== 'create') pane.value = { mode: 'view' };
      });
    }
  };
  return (
    <div
      ref={element}
      class={`conn-row${selected ? ' selected' : ''}${isFocused ? ' focused' : ''}${multi ? ' multi' : ''}`}
      onClick={onClick}
      onDblClick={() => openTerminal(c)}
      data-id={c.id}
      role="row"
      aria-selected={selected}
    >
      <input
        type="checkbox"
        class="row-check"
        checked={selected}
        aria-label={selected ? 'Deselect' : 'Select'}
        title={selected ? 'Deselect' : 'Select'}
        onClick={(e) => {
          e.stopPropagation();
          selection.value = sel.toggle(s, c.id);
        }}
      />
      <button
        class={`row-star${c.isFavorite ? ' on' : ''}`}
        aria-label={c.isFavorite ? 'Unfavorite' : 'Favorite'}
        title={c.isFavorite ? 'Unfavorite' : 'Favorite'}
        onClick={(e) => {
          e.stopPropagation();
          void setFavorites([c.id]);
        }}
      >
        <Icon name="star" size={14} filled={c.isFavorite} />
      </button>
      <OsIcon conn={c} />
      <div class="row-text">
        <span class="row-name">{c.name}</span>
        <span class="row-addr">
          {c.username ? `${c.username}@` : ''}
          {c.host}
          {c.port !== 22 ? `:${c.port}` : ''}
        </span>
      </div>
      {showWorkspace && (
        <span class="badge" title={`Workspace: ${it.teamName}`}>
          {it.teamName}
        </span>
      )}
      <div class="row-tags">
        {it.tags.slice(0, maxTags).map((t) => (
          <RowTag tag={t} />
        ))}
        {it.tags.length > maxTags && <span class="more">+{it.tags.length - maxTags}</span>}
      </div>
    </div>
  );
});

function GroupHeader({ row }: { row: Extract<ListRow, { type: 'header' }> }) {
  return (
    <button
      class="group-head"
      onClick={() => {
        const next = new Set(collapsedGroups.value);
        if (next.has(row.groupKey)) next.delete(row.groupKey);
        else next.add(row.groupKey);
        collapsedGroups.value = next;
      }}
    >
      <Icon name={row.collapsed ? 'chevronRight' : 'chevronDown'} size={13} />
      {row.color && <span class="swatch" style={{ background: row.color }} />}
      <span>{row.label}</span>
      <span class="side-count">{row.count}</span>
    </button>
  );
}

export function ConnectionList() {
  const list = rows.value;
  const isCompact = compact.value;
  const height = useCallback((r: ListRow) => (r.type === 'header' ? ROW_HEADER : isCompact ? ROW_COMPACT : ROW_COMFORTABLE), [isCompact]);
  const focusedId = selection.value.focused;
  const focusIndex = useMemo(
    () => (focusedId ? list.findIndex((r) => r.type === 'item' && r.item.conn.id === focusedId) : -1),
    [list, focusedId],
  );
  const multi = selection.value.selected.size > 1;

  return (
    <section class={`conn-list${isCompact ? ' compact' : ''}`}>
      <Header />
      <FilterBar />
      {list.length === 0 ? (
        filterText.value ? (
          <div class="empty">
            <h2>No matching connections</h2>
            <p>Try a broader search, or remove a filter.</p>
            <button class="btn" onClick={() => (filterText.value = '')}>
              Clear filter
            </button>
          </div>
        ) : (
          <div class="empty">
            <h2>No connections yet</h2>
            <p>Add your first server. Tag it with things like env:prod or role:db to keep large lists organized.</p>
            <button class="btn primary" onClick={newConnection}>
              <Icon name="plus" size={15} /> New connection
            </button>
          </div>
        )
      ) : (
        <VirtualList
          rows={list}
          height={height}
          scrollTo={focusIndex}
          render={(r) => (r.type === 'header' ? <GroupHeader row={r} /> : <Row row={r} multi={multi} />)}
        />
      )}
    </section>
  );
}
