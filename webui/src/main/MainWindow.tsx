import { useEffect } from 'preact/hooks';
import { ConnectionList } from '../list/ConnectionList';
import { CommandPalette } from '../list/CommandPalette';
import { DeleteViewDialog, SaveViewDialog, ShortcutsDialog } from '../list/ListDialogs';
import { Sidebar } from '../list/Sidebar';
import { CredentialsPage } from '../manage/CredentialsPage';
import { ActivityLogDialog, ProfileDialog, SettingsDialog } from '../manage/Dialogs';
import { TagManager } from '../manage/TagManager';
import { UpdatePrompts, UpdatesDialog } from '../manage/UpdatesDialog';
import { ImportExportDialog } from '../importexport/ImportExportDialog';
import { KnownHostsDialog } from '../knownhosts/KnownHostsDialog';
import { DocumentDialog } from '../about/DocumentDialog';
import { NetworkDialog } from '../network/NetworkDialog';
import { TeamDialog } from '../network/TeamDialog';
import { JoinTeamDialog, NewTeamDialog } from '../network/TeamFormDialogs';
import { TerminalTabs } from '../terminal/TerminalTabs';
import { RightPane } from '../pane/Pane';
import { api } from '../state/api';
import {
  activeTab,
  dialog,
  dismissNotice,
  loading,
  notice,
  page,
  paletteOpen,
  refreshUpdateStatus,
  changedByEvent,
  reload,
  tabs,
  type DialogState,
} from '../state/app';
import { applyTheme } from '../state/theme';
import { Kbd } from '../ui/common';
import { revealHidden } from '../lib/text';
import { handleKey } from './keyboard';
import { TabBar } from './TabBar';

function DialogHost() {
  const d: DialogState | null = dialog.value;
  if (!d) return null;
  switch (d.kind) {
    case 'shortcuts':
      return <ShortcutsDialog />;
    case 'saveView':
      return <SaveViewDialog query={d.query} />;
    case 'deleteView':
      return <DeleteViewDialog id={d.id} name={d.name} />;
    case 'tags':
      return <TagManager />;
    case 'profile':
      return <ProfileDialog />;
    case 'settings':
      return <SettingsDialog />;
    case 'activity':
      return <ActivityLogDialog />;
    case 'knownHosts':
      return <KnownHostsDialog />;
    case 'document':
      return <DocumentDialog doc={d.doc} />;
    case 'updates':
      return <UpdatesDialog />;
    case 'importExport':
      return <ImportExportDialog tab={d.tab} ids={d.ids} />;
    case 'network':
      return <NetworkDialog />;
    case 'team':
      return <TeamDialog key={d.teamId} teamId={d.teamId} />;
    case 'newTeam':
      return <NewTeamDialog />;
    case 'joinTeam':
      return <JoinTeamDialog />;
    default:
      // Screens this build does not have yet are never opened (their entries stay hidden).
      return null;
  }
}

function NoticeBar() {
  const n = notice.value;
  if (!n) return null;
  return (
    <div class={`notice${n.error ? ' error' : ''}`} role="status">
      <span>{revealHidden(n.text)}</span>
      {n.action && (
        <button
          class="btn small"
          onClick={() => {
            const run = n.action!.run;
            dismissNotice();
            run();
          }}
        >
          {n.action.label} <Kbd>Ctrl Z</Kbd>
        </button>
      )}
    </div>
  );
}

export function MainWindow() {
  useEffect(() => {
    void reload();
    api.getSettings().then(
      (s) => applyTheme(s.theme),
      () => {},
    );
    const offs: Promise<() => void>[] = [
      api.onDataChanged((e) => void reload(changedByEvent(e))),
      api.onUpdateAvailable(() => void refreshUpdateStatus()),
    ];
    void refreshUpdateStatus();
    window.addEventListener('keydown', handleKey);
    return () => {
      window.removeEventListener('keydown', handleKey);
      for (const off of offs) void off.then((f) => f());
    };
  }, []);

  if (loading.value) {
    return <div class="loading">Loading…</div>;
  }
  const showingTerminal = activeTab.value !== null;
  return (
    <div class="app">
      <Sidebar />
      <div class="main">
        {tabs.value.length > 0 && <TabBar />}
        <div class="content">
          <div class="page" hidden={showingTerminal}>
            {page.value === 'credentials' ? (
              <CredentialsPage />
            ) : (
              <div class="page-with-pane">
                <ConnectionList />
                <RightPane />
              </div>
            )}
          </div>
          {/* Terminal panes, one per tab, kept alive while hidden. */}
          <TerminalTabs />
        </div>
      </div>
      {paletteOpen.value && <CommandPalette />}
      <DialogHost />
      <NoticeBar />
      <UpdatePrompts />
    </div>
  );
}
