import { batch } from '@preact/signals';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { paletteEntries, type PaletteAction, type PaletteEntry as Entry } from '../lib/palette';
import { api } from '../state/api';
import {
  activeTab,
  availableDialogs,
  index,
  notify,
  openDialog,
  openInSystemTerminal,
  openTerminal,
  page,
  paletteOpen,
  teams,
  type DialogState,
} from '../state/app';
import { chooseScope, focusConnection, focused, newConnection, requestFocus, selection } from '../state/list';
import { Kbd, TagChip } from '../ui/common';
import { Icon } from '../ui/icons';

type Action = PaletteAction;

const dialogAction = (label: string, state: DialogState, hint?: string): Action | null =>
  availableDialogs.has(state.kind) ? { label, hint, run: () => openDialog(state) } : null;

function actions(): Action[] {
  const list: (Action | null)[] = [
    { label: 'New connection', hint: 'Ctrl N', run: newConnection },
    { label: 'Show all connections', run: () => chooseScope({ kind: 'all' }) },
    { label: 'Show favorites', run: () => chooseScope({ kind: 'favorites' }) },
    { label: 'Show recent', run: () => chooseScope({ kind: 'recent' }) },
    {
      label: 'Focus filter',
      hint: '/',
      run: () => {
        batch(() => {
          page.value = 'connections';
          activeTab.value = null;
        });
        requestFocus('filter');
      },
    },
  ];
  const one = focused.value;
  if (one && selection.value.selected.size < 2) {
    list.push({ label: `Open ${one.name} in system terminal`, hint: 'Shift ↵', run: () => void openInSystemTerminal(one.id) });
  }
  list.push(
    {
      label: 'Manage credentials',
      run: () => {
        page.value = 'credentials';
        activeTab.value = null;
      },
    },
    dialogAction('Known hosts', { kind: 'knownHosts' }),
    dialogAction('Manage tags', { kind: 'tags' }),
    dialogAction('Activity log', { kind: 'activity' }),
    dialogAction('Network & peers', { kind: 'network' }),
    dialogAction('Check for updates', { kind: 'updates' }),
    dialogAction('New team', { kind: 'newTeam' }),
    dialogAction('Join a team (paste invite)', { kind: 'joinTeam' }),
    ...teams.value.filter((t) => !t.isPersonal).map((t) => dialogAction(`Team settings: ${t.name}`, { kind: 'team', teamId: t.teamId })),
    {
      label: 'Open logs folder',
      run: () => {
        api.openLogsFolder().catch((e) => notify(errorText(e), true));
      },
    },
    dialogAction('Profile & security (master password)', { kind: 'profile' }),
    dialogAction('Settings', { kind: 'settings' }, 'Ctrl ,'),
    dialogAction('Import connections', { kind: 'importExport', tab: 'import' }),
    dialogAction('Export connections', { kind: 'importExport', tab: 'export' }),
    dialogAction('Keyboard shortcuts', { kind: 'shortcuts' }, '?'),
    dialogAction('License agreement', { kind: 'document', doc: 'agreement' }),
    dialogAction('Third-party notices', { kind: 'document', doc: 'notices' }),
  );
  return list.filter((a): a is Action => a !== null);
}

export function CommandPalette() {
  const [text, setText] = useState('');
  const [hi, setHi] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const listEl = useRef<HTMLDivElement>(null);
  const acts = useMemo(actions, [focused.value, selection.value, teams.value]);
  const entries = useMemo(() => paletteEntries(text, index.value, acts), [text, index.value, acts]);

  useEffect(() => input.current?.focus(), []);
  useEffect(() => {
    listEl.current?.querySelector('.hi')?.scrollIntoView({ block: 'nearest' });
  }, [hi]);

  const close = () => (paletteOpen.value = false);
  const take = (entry: Entry | undefined, connect: boolean) => {
    if (!entry) return;
    close();
    if (entry.type === 'action') entry.action.run();
    else if (connect) openTerminal(entry.item.conn);
    else {
      batch(() => {
        chooseScope({ kind: 'all' });
        focusConnection(entry.item.conn.id);
      });
    }
  };
  const firstAction = entries.findIndex((e) => e.type === 'action');

  return (
    <div class="palette-backdrop" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div class="palette" role="dialog" aria-label="Command palette">
        <div class="palette-input">
          <Icon name="search" />
          <input
            ref={input}
            value={text}
            placeholder="Search connections, tags, or actions…"
            onInput={(e) => {
              setText(e.currentTarget.value);
              setHi(0);
            }}
            onKeyDown={(e) => {
              if (e.key === 'ArrowDown') {
                e.preventDefault();
                setHi(Math.min(entries.length - 1, hi + 1));
              } else if (e.key === 'ArrowUp') {
                e.preventDefault();
                setHi(Math.max(0, hi - 1));
              } else if (e.key === 'Enter') {
                e.preventDefault();
                take(entries[hi], e.ctrlKey || e.metaKey);
              } else if (e.key === 'Escape') {
                e.preventDefault();
                e.stopPropagation();
                close();
              }
            }}
          />
          <Kbd>Esc</Kbd>
        </div>
        <div class="palette-list" ref={listEl}>
          {entries.length === 0 && <p class="muted palette-empty">No results</p>}
          {entries.map((en, i) => (
            <div key={en.type === 'conn' ? en.item.conn.id : `a:${en.action.label}`}>
              {i === firstAction && i > 0 && <div class="palette-sep" />}
              <button
                class={`palette-item${i === hi ? ' hi' : ''}`}
                onMouseMove={() => i !== hi && setHi(i)}
                onClick={(e) => take(en, e.ctrlKey || e.metaKey)}
              >
                {en.type === 'conn' ? (
                  <>
                    <Icon name={en.item.conn.isFavorite ? 'star' : 'server'} filled={en.item.conn.isFavorite} size={15} />
                    <span class="row-name">{en.item.name}</span>
                    <span class="muted mono small">
                      {en.item.conn.username ? `${en.item.conn.username}@` : ''}
                      {en.item.host}
                    </span>
                    <span class="palette-tags">
                      {en.item.tags.slice(0, 3).map((t) => (
                        <TagChip key={t.id} tag={t} />
                      ))}
                    </span>
                  </>
                ) : (
                  <>
                    <Icon name="chevronRight" size={15} />
                    <span>{en.action.label}</span>
                    {en.action.hint && <Kbd>{en.action.hint}</Kbd>}
                  </>
                )}
                {i === hi && <Icon name="enter" size={14} class="enter-glyph" />}
              </button>
            </div>
          ))}
        </div>
        <div class="palette-foot">
          <span>
            <Kbd>↑↓</Kbd> navigate
          </span>
          <span>
            <Kbd>↵</Kbd> open
          </span>
          <span>
            <Kbd>Ctrl ↵</Kbd> connect
          </span>
          <code class="faint">env:prod user:root -tag:legacy is:fav</code>
        </div>
      </div>
    </div>
  );
}
