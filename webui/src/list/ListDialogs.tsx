import { batch } from '@preact/signals';
import { useState } from 'preact/hooks';
import { api } from '../state/api';
import { closeDialog, mutate } from '../state/app';
import { chooseScope, filterText, scope } from '../state/list';
import { Kbd, Modal, onEscape } from '../ui/common';

const SHORTCUTS: [string, [string, string][]][] = [
  [
    'Find',
    [
      ['Command palette', 'Ctrl K'],
      ['Focus filter', '/'],
      ['Clear filter / close panel / clear selection', 'Esc'],
    ],
  ],
  [
    'Navigate & select',
    [
      ['Move', '↑ ↓  or  J K'],
      ['Extend selection', 'Shift ↑ ↓'],
      ['Toggle selection', 'X'],
      ['Select all in view', 'Ctrl A'],
      ['Multi-select', 'Ctrl/Shift + click'],
    ],
  ],
  [
    'Act',
    [
      ['Connect (new terminal tab)', 'Enter'],
      ['Open in system terminal', 'Shift Enter'],
      ['New connection', 'Ctrl N'],
      ['Settings', 'Ctrl ,'],
      ['Edit', 'E'],
      ['Tag (single or bulk)', 'T'],
      ['Toggle favorite', 'F'],
      ['Delete', 'Del'],
      ['Undo delete', 'Ctrl Z'],
      ['This help', '?'],
    ],
  ],
  [
    'Terminal',
    [
      ['Next tab (Shift: previous)', 'Ctrl Tab'],
      ['Close tab', 'Ctrl Shift W'],
      ['Command palette', 'Ctrl Shift K'],
      ['Find in terminal', 'Ctrl Shift F'],
      ['Copy / paste', 'Ctrl Shift C / V'],
      ['Zoom in / out / reset', 'Ctrl + / − / 0'],
      ['Reconnect a closed session', 'Enter'],
    ],
  ],
];

export function ShortcutsDialog() {
  return (
    <Modal title="Keyboard shortcuts" onClose={closeDialog} width={640}>
      <div class="shortcut-grid">
        {SHORTCUTS.map(([group, entries]) => (
          <section key={group}>
            <h3>{group}</h3>
            {entries.map(([action, keys]) => (
              <div class="shortcut" key={action}>
                <span>{action}</span>
                <Kbd>{keys}</Kbd>
              </div>
            ))}
          </section>
        ))}
      </div>
    </Modal>
  );
}

export function SaveViewDialog({ query }: { query: string }) {
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const save = async () => {
    const trimmed = name.trim();
    if (!trimmed || busy) return;
    setBusy(true);
    const view = await mutate(() => api.createSmartView({ name: trimmed, query }), { lists: ['smartViews'] });
    setBusy(false);
    if (!view) return;
    batch(() => {
      closeDialog();
      chooseScope({ kind: 'smart', id: view.id });
    });
  };
  return (
    <Modal title="Save smart view" onClose={closeDialog} width={440}>
      <form
        class="stack"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <label class="field">
          <span class="field-label">
            Name for <code>{query}</code>
          </span>
          <input autoFocus value={name} onInput={(e) => setName(e.currentTarget.value)} onKeyDown={onEscape(closeDialog)} />
        </label>
        <div class="row-actions">
          <button type="button" class="btn" onClick={closeDialog}>
            Cancel
          </button>
          <button type="submit" class="btn primary" disabled={busy}>
            Save
          </button>
        </div>
      </form>
    </Modal>
  );
}

export function DeleteViewDialog({ id, name }: { id: string; name: string }) {
  const [busy, setBusy] = useState(false);
  const remove = async () => {
    setBusy(true);
    const ok = await mutate(() => api.deleteSmartView(id).then(() => true), { lists: ['smartViews'] });
    setBusy(false);
    if (!ok) return;
    batch(() => {
      closeDialog();
      const s = scope.value;
      if (s.kind === 'smart' && s.id === id) {
        const text = filterText.value;
        chooseScope({ kind: 'all' });
        filterText.value = text;
      }
    });
  };
  return (
    <Modal title="Delete smart view?" onClose={closeDialog} width={420}>
      <p>“{name}” will be removed. Connections are not affected.</p>
      <div class="row-actions">
        <button class="btn" onClick={closeDialog}>
          Cancel
        </button>
        <button class="btn danger" disabled={busy} onClick={() => void remove()}>
          Delete
        </button>
      </div>
    </Modal>
  );
}
