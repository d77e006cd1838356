import type { ComponentChildren, CSSProperties } from 'preact';
import { useState } from 'preact/hooks';
import { sameScope, type ListScope } from '../lib/scope';
import { tagColor, tagLabel } from '../lib/tags';
import { plural, revealHidden } from '../lib/text';
import {
  activeTab,
  availableDialogs,
  connections,
  credentials,
  index,
  openDialog,
  page,
  paletteOpen,
  personalTeam,
  smartViews,
  tagCounts,
  tagGroups,
  teams,
  updateStatus,
  type DialogState,
} from '../state/app';
import { chooseScope, scope } from '../state/list';
import type { TeamSummary } from '../types';
import { Kbd } from '../ui/common';
import { Icon, type IconName } from '../ui/icons';

function Entry({
  label,
  icon,
  count,
  active,
  onClick,
  swatch,
  title,
  indent = false,
  extra,
  countTitle,
  badge,
}: {
  label: ComponentChildren;
  icon?: IconName;
  count?: number | null;
  active?: boolean;
  onClick: () => void;
  swatch?: string;
  title?: string;
  indent?: boolean;
  extra?: ComponentChildren;
  countTitle?: string;
  badge?: string;
}) {
  return (
    <div class={`side-entry${active ? ' active' : ''}${indent ? ' indent' : ''}`} title={title}>
      <button class="side-main" onClick={onClick}>
        {icon && <Icon name={icon} size={15} />}
        {swatch && <span class="swatch" style={{ background: swatch } as CSSProperties} />}
        <span class="side-label">{typeof label === 'string' ? revealHidden(label) : label}</span>
        {badge && <span class="badge">{badge}</span>}
        {count != null && (
          <span class="side-count" title={countTitle}>
            {count}
          </span>
        )}
      </button>
      {extra}
    </div>
  );
}

function teamTooltip(t: TeamSummary): string {
  if (t.isPersonal) return 'Your private workspace';
  if (!t.role) return "You're no longer a member";
  return `${plural(t.members, 'member')} · you're ${t.role.toLowerCase()}`;
}

export function Sidebar() {
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  const onList = page.value === 'connections' && !activeTab.value;
  const is = (s: ListScope) => onList && sameScope(scope.value, s);
  const counts = tagCounts.value;
  const toggleGroup = (key: string, open?: boolean) => {
    const next = new Set(expanded);
    if (open ?? !next.has(key)) next.add(key);
    else next.delete(key);
    setExpanded(next);
  };
  const groups = tagGroups.value;
  const keyed = groups.filter((g) => g.key !== '');
  const plain = groups.find((g) => g.key === '')?.tags ?? [];
  const teamConnCount = (id: string) => index.value.filter((i) => i.conn.teamId === id).length;
  const update = updateStatus.value?.available;
  const manage = (kind: DialogState['kind'], label: string, icon: IconName, state: DialogState, extra?: ComponentChildren) =>
    availableDialogs.has(kind) ? (
      <Entry
        label={
          <>
            {label}
            {extra}
          </>
        }
        icon={icon}
        onClick={() => openDialog(state)}
      />
    ) : null;

  return (
    <nav class="sidebar">
      <div class="brand">
        <img src="/logo.svg" alt="" width={22} height={22} />
        <span>Brindlecrest</span>
      </div>
      <button class="search-btn" onClick={() => (paletteOpen.value = true)}>
        <Icon name="search" size={15} />
        <span>Search…</span>
        <Kbd>Ctrl K</Kbd>
      </button>

      <div class="side-scroll">
        <div class="side-section">
          <Entry
            label="All connections"
            icon="layers"
            count={connections.value.length}
            active={is({ kind: 'all' })}
            onClick={() => chooseScope({ kind: 'all' })}
          />
          <Entry
            label="Favorites"
            icon="star"
            count={connections.value.filter((c) => c.isFavorite).length}
            active={is({ kind: 'favorites' })}
            onClick={() => chooseScope({ kind: 'favorites' })}
          />
          <Entry label="Recent" icon="clock" active={is({ kind: 'recent' })} onClick={() => chooseScope({ kind: 'recent' })} />
        </div>

        {smartViews.value.length > 0 && (
          <div class="side-section">
            <h3>Smart views</h3>
            {smartViews.value.map((v) => (
              <Entry
                key={v.id}
                label={v.name}
                icon="filter"
                title={v.query}
                active={is({ kind: 'smart', id: v.id })}
                onClick={() => chooseScope({ kind: 'smart', id: v.id })}
                extra={
                  <button
                    class="hover-btn"
                    aria-label={`Delete smart view ${v.name}`}
                    title={`Delete smart view ${v.name}`}
                    onClick={() => openDialog({ kind: 'deleteView', id: v.id, name: v.name })}
                  >
                    <Icon name="x" size={13} />
                  </button>
                }
              />
            ))}
          </div>
        )}

        <div class="side-section">
          <h3>Tags</h3>
          {groups.length === 0 && <p class="side-empty">No tags yet</p>}
          {keyed.map((g) => {
            const open = expanded.has(g.key);
            return (
              <div key={g.key}>
                <Entry
                  label={g.key}
                  swatch={tagColor({ key: g.key, value: '', color: g.tags[0]?.color })}
                  count={g.tags.length}
                  countTitle="values"
                  active={is({ kind: 'tagKey', key: g.key })}
                  onClick={() => {
                    chooseScope({ kind: 'tagKey', key: g.key });
                    toggleGroup(g.key, true);
                  }}
                  extra={
                    <button class="hover-btn chevron" aria-label={open ? 'Collapse' : 'Expand'} onClick={() => toggleGroup(g.key)}>
                      <Icon name={open ? 'chevronDown' : 'chevronRight'} size={13} />
                    </button>
                  }
                />
                {open &&
                  g.tags.map((t) => (
                    <Entry
                      key={t.id}
                      indent
                      label={t.value}
                      swatch={tagColor(t)}
                      count={counts.get(tagLabel(t).toLowerCase()) ?? 0}
                      active={is({ kind: 'tag', key: g.key, value: t.value })}
                      onClick={() => chooseScope({ kind: 'tag', key: g.key, value: t.value })}
                    />
                  ))}
              </div>
            );
          })}
          {plain.map((t) => (
            <Entry
              key={t.id}
              label={t.value}
              icon="tag"
              swatch={tagColor(t)}
              count={counts.get(tagLabel(t).toLowerCase()) ?? 0}
              active={is({ kind: 'tag', key: '', value: t.value })}
              onClick={() => chooseScope({ kind: 'tag', key: '', value: t.value })}
            />
          ))}
        </div>

        <div class="side-section">
          <h3>Manage</h3>
          <Entry
            label="Credentials"
            icon="key"
            count={credentials.value.length}
            active={page.value === 'credentials' && !activeTab.value}
            onClick={() => {
              page.value = 'credentials';
              activeTab.value = null;
            }}
          />
          {manage('tags', 'Tags…', 'tag', { kind: 'tags' })}
          {manage('knownHosts', 'Known hosts…', 'shield', { kind: 'knownHosts' })}
          {manage('importExport', 'Import / Export…', 'upload', { kind: 'importExport', tab: 'import' })}
          {manage('activity', 'Activity log…', 'activity', { kind: 'activity' })}
          {manage('network', 'Network & peers…', 'globe', { kind: 'network' })}
          {manage('profile', 'Profile & security…', 'user', { kind: 'profile' })}
          {manage('settings', 'Settings…', 'settings', { kind: 'settings' })}
          {manage(
            'updates',
            'Updates…',
            'refresh',
            { kind: 'updates' },
            update ? (
              <span class="accent-text" title={`Brindlecrest ${update.version} is available`}>
                {' '}
                {update.version}
              </span>
            ) : null,
          )}
        </div>

        <div class="side-section">
          <h3>Workspaces</h3>
          {teams.value.map((t) => (
            <Entry
              key={t.teamId}
              label={t.name}
              icon={t.isPersonal ? 'user' : 'users'}
              title={teamTooltip(t)}
              count={teamConnCount(t.teamId)}
              badge={!t.isPersonal && !t.role ? 'Removed' : t.role === 'READER' ? 'Reader' : undefined}
              active={is({ kind: 'workspace', teamId: t.teamId })}
              onClick={() => chooseScope({ kind: 'workspace', teamId: t.teamId })}
              extra={
                !t.isPersonal && t.teamId !== personalTeam.value?.teamId && availableDialogs.has('team') ? (
                  <button
                    class="hover-btn"
                    aria-label={`Team settings for ${t.name}`}
                    title="Members, invites and keys"
                    onClick={() => openDialog({ kind: 'team', teamId: t.teamId })}
                  >
                    <Icon name="settings" size={13} />
                  </button>
                ) : null
              }
            />
          ))}
          {availableDialogs.has('newTeam') && <Entry label="New team…" icon="plus" onClick={() => openDialog({ kind: 'newTeam' })} />}
          {availableDialogs.has('joinTeam') && <Entry label="Join a team…" icon="link" onClick={() => openDialog({ kind: 'joinTeam' })} />}
        </div>

        <div class="side-section">
          <h3>About</h3>
          <Entry label="License agreement…" icon="document" onClick={() => openDialog({ kind: 'document', doc: 'agreement' })} />
          <Entry label="Third-party notices…" icon="document" onClick={() => openDialog({ kind: 'document', doc: 'notices' })} />
        </div>
      </div>

      <button class="side-foot" onClick={() => openDialog({ kind: 'shortcuts' })}>
        <Icon name="keyboard" size={15} />
        <span>Keyboard shortcuts</span>
        <Kbd>?</Kbd>
      </button>
    </nav>
  );
}
