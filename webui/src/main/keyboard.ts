// The window-wide keyboard map, checked in a fixed order.
import { batch } from '@preact/signals';
import { cycleTab } from '../lib/tabs';
import * as sel from '../lib/selection';
import {
  activeTab,
  canEdit,
  closeDialog,
  closeTab,
  connectionsById,
  dialog,
  openDialog,
  openInSystemTerminal,
  openTerminal,
  page,
  paletteOpen,
  tabs,
} from '../state/app';
import {
  closePane,
  deleteWithUndo,
  editFocused,
  focused,
  hasPendingUndo,
  newConnection,
  order,
  pane,
  requestFocus,
  selection,
  setFavorites,
  undoDelete,
} from '../state/list';

function inTerminal(target: EventTarget | null): boolean {
  return target instanceof Element && !!target.closest('.terminal-pane');
}

function inTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  if (target instanceof HTMLInputElement) {
    return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color'].includes(target.type);
  }
  return false;
}

export function handleKey(e: KeyboardEvent): void {
  if (e.defaultPrevented) return;
  const mod = e.ctrlKey || e.metaKey;
  const key = e.key;
  const lower = key.length === 1 ? key.toLowerCase() : key;
  const terminal = inTerminal(e.target);

  // 1. The palette.
  if (mod && lower === 'k' && (!terminal || e.shiftKey)) {
    e.preventDefault();
    paletteOpen.value = !paletteOpen.value;
    return;
  }
  // 2. The tab bar.
  if (e.ctrlKey && key === 'Tab' && tabs.value.length) {
    e.preventDefault();
    activeTab.value = cycleTab(tabs.value, activeTab.value, e.shiftKey);
    return;
  }
  if (mod && e.shiftKey && lower === 'w' && activeTab.value) {
    e.preventDefault();
    closeTab(activeTab.value);
    return;
  }
  // 3. A terminal keeps every other key.
  if (terminal) return;
  // 4. Settings and a new connection, even from a field.
  if (mod && key === ',' && !dialog.value) {
    e.preventDefault();
    openDialog({ kind: 'settings' });
    return;
  }
  if (mod && lower === 'n' && !e.shiftKey && !e.altKey) {
    e.preventDefault();
    batch(() => {
      closeDialog();
      paletteOpen.value = false;
      newConnection();
    });
    return;
  }
  // 5. Everything else leaves fields, dialogs and the palette alone.
  if (paletteOpen.value || dialog.value || inTextField(e.target) || e.altKey) return;
  // 6. Undo the last delete.
  if (mod && lower === 'z' && !e.shiftKey) {
    if (hasPendingUndo()) {
      e.preventDefault();
      void undoDelete();
    }
    return;
  }
  // 7. Help.
  if (key === '?') {
    e.preventDefault();
    openDialog({ kind: 'shortcuts' });
    return;
  }
  // 8. The rest belongs to the connection list page.
  if (page.value !== 'connections' || activeTab.value) return;
  // 9. Select all; other modified keys do nothing here.
  if (mod) {
    if (lower === 'a') {
      e.preventDefault();
      selection.value = sel.selectAll(selection.value, order.value);
    }
    return;
  }
  // 10. List keys.
  const s = selection.value;
  const single = focused.value && s.selected.size < 2 ? focused.value : null;
  switch (lower) {
    case '/':
      e.preventDefault();
      requestFocus('filter');
      return;
    case 'ArrowDown':
    case 'j':
    case 'ArrowUp':
    case 'k': {
      e.preventDefault();
      const delta = lower === 'ArrowDown' || lower === 'j' ? 1 : -1;
      const next = sel.move(s, delta, order.value, e.shiftKey);
      batch(() => {
        selection.value = next;
        if (!e.shiftKey && pane.value.mode !== 'edit' && pane.value.mode !== 'create') pane.value = { mode: 'view' };
      });
      return;
    }
    case 'x':
      if (s.focused) {
        e.preventDefault();
        selection.value = sel.toggle(s, s.focused);
      }
      return;
    case 'Enter':
      if (single) {
        e.preventDefault();
        if (e.shiftKey) void openInSystemTerminal(single.id);
        else openTerminal(single);
      }
      return;
    case 'e':
      if (single && canEdit(single.teamId)) {
        e.preventDefault();
        editFocused();
      }
      return;
    case 't':
      if (s.selected.size >= 2) {
        e.preventDefault();
        requestFocus('bulkTags');
      } else if (single && canEdit(single.teamId)) {
        e.preventDefault();
        editFocused(true);
      }
      return;
    case 'f': {
      const ids = sel.targets(s).filter((id) => connectionsById.value.has(id));
      if (ids.length) {
        e.preventDefault();
        void setFavorites(ids);
      }
      return;
    }
    case 'Delete': {
      const ids = sel.targets(s);
      if (ids.length) {
        e.preventDefault();
        void deleteWithUndo(ids);
      }
      return;
    }
    case 'Escape':
      batch(() => {
        if (s.selected.size > 1) selection.value = { ...s, selected: s.focused ? new Set([s.focused]) : new Set() };
        closePane();
      });
      return;
  }
}
