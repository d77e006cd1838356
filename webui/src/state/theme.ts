import { signal } from '@preact/signals';
import { themeById, UI_SLOTS, type Theme } from '../lib/themes';
import { THEME_KEY, writeLocal } from './storage';

export const currentTheme = signal<Theme>(themeById(null));
const subscribers = new Set<(t: Theme) => void>();

/** The one theme application of the page: colours, colour scheme, tag ink, storage, subscribers. */
export function applyTheme(id: string | null | undefined): void {
  const theme = themeById(id);
  currentTheme.value = theme;
  const root = document.documentElement;
  for (const slot of UI_SLOTS) root.style.setProperty(`--color-${slot}`, theme.ui[slot]);
  root.style.colorScheme = theme.dark ? 'dark' : 'light';
  root.style.setProperty('--tag-ink-mix', theme.dark ? '0%' : '40%');
  writeLocal(THEME_KEY, theme.id);
  for (const fn of [...subscribers]) fn(theme);
}

export function onThemeChange(fn: (t: Theme) => void): () => void {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}
