// Mounts one terminal pane per open tab inside the main window's content area. The panes and
// the terminal emulator are a chunk of their own, loaded when the first tab opens, so the main
// bundle stays free of them.
import type { FunctionComponent } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { api } from '../state/api';
import { activeTab, connectionsById, notify, reloadConnections, setTabStatus, tabs } from '../state/app';
import type { PortForward } from '../types';
import type { TerminalPaneProps } from './TerminalPane';

type PaneModule = { TerminalPane: FunctionComponent<TerminalPaneProps> };

let loaded: Promise<PaneModule> | null = null;
const loadPanes = () => (loaded ??= import('./TerminalPane'));

/**
 * Appends a forward to the saved forwards of its connection, keeping every other member as
 * loaded (tags are not sent, so they stay as they are), then reloads the lists.
 */
export async function saveForwardToConnection(connectionId: string, forward: PortForward): Promise<void> {
  const c = connectionsById.value.get(connectionId);
  if (!c) throw 'The connection no longer exists';
  await api.updateConnection(c.id, {
    teamId: c.teamId,
    name: c.name,
    host: c.host,
    port: c.port,
    username: c.username,
    credentialId: c.credentialId,
    jumpHostId: c.jumpHostId,
    notes: c.notes,
    portForwards: [...c.portForwards, forward],
  });
  await reloadConnections([c.id]);
}

// A session changes only its own connection's row: its last use, its detected OS.
const reloadQuietly = (connectionId: string) => {
  reloadConnections([connectionId]).catch(() => {});
};

export function TerminalTabs() {
  const list = tabs.value;
  const [panes, setPanes] = useState<PaneModule | null>(null);
  const [failed, setFailed] = useState<string | null>(null);

  useEffect(() => {
    if (!list.length || panes) return;
    loadPanes().then(setPanes, (e) => {
      loaded = null;
      setFailed(errorText(e));
      api.log('error', `terminal: ${errorText(e)}`);
    });
  }, [list.length > 0]);

  if (!list.length) return null;
  if (!panes) {
    return failed && activeTab.value ? <div class="terminal-loading danger-text">{failed}</div> : null;
  }
  const Pane = panes.TerminalPane;
  return (
    <>
      {list.map((t) => (
        <Pane
          key={t.id}
          tab={t}
          active={activeTab.value === t.id}
          onStatus={(s) => setTabStatus(t.id, s)}
          reload={() => reloadQuietly(t.connectionId)}
          saveForward={saveForwardToConnection}
          notify={notify}
        />
      ))}
    </>
  );
}
