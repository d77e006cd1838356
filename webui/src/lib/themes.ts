// The seven colour themes: fourteen interface colours and seventeen terminal colours each.

export const UI_SLOTS = [
  'canvas',
  'surface',
  'raised',
  'hover',
  'line',
  'line-strong',
  'fg',
  'muted',
  'faint',
  'accent',
  'accent-strong',
  'danger',
  'success',
  'warn',
] as const;
export const ANSI_SLOTS = [
  'foreground',
  'black',
  'red',
  'green',
  'yellow',
  'blue',
  'magenta',
  'cyan',
  'white',
  'brightBlack',
  'brightRed',
  'brightGreen',
  'brightYellow',
  'brightBlue',
  'brightMagenta',
  'brightCyan',
  'brightWhite',
] as const;

export type UiSlot = (typeof UI_SLOTS)[number];
export type AnsiSlot = (typeof ANSI_SLOTS)[number];

export interface Theme {
  id: string;
  name: string;
  dark: boolean;
  ui: Record<UiSlot, string>;
  ansi: Record<AnsiSlot, string>;
}

const zip = <K extends string>(keys: readonly K[], values: string[]) =>
  Object.fromEntries(keys.map((k, i) => [k, values[i]])) as Record<K, string>;

function theme(id: string, name: string, dark: boolean, ui: string, ansi: string): Theme {
  return { id, name, dark, ui: zip(UI_SLOTS, ui.trim().split(/\s+/)), ansi: zip(ANSI_SLOTS, ansi.trim().split(/\s+/)) };
}

export const themes: readonly Theme[] = [
  theme(
    'midnight',
    'Midnight',
    true,
    '#0a0d13 #10141c #161b26 #1b2130 #222a38 #2e3849 #e6e9f0 #8d96aa #5d667a #818cf8 #6366f1 #f87171 #34d399 #fbbf24',
    '#e6e9f0 #1b2130 #f87171 #34d399 #fbbf24 #60a5fa #c084fc #22d3ee #d1d5db #5d667a #fca5a5 #6ee7b7 #fde68a #93c5fd #d8b4fe #67e8f9 #f9fafb',
  ),
  theme(
    'daylight',
    'Daylight',
    false,
    '#f3f4f7 #fafbfc #ffffff #eaecf1 #e1e4ea #cdd2db #1a1f2b #556075 #868ea0 #4f46e5 #4338ca #dc2626 #047857 #b45309',
    '#24292f #24292f #cf222e #116329 #7d4e00 #0969da #8250df #1b7c83 #6e7781 #57606a #a40e26 #1a7f37 #633c01 #218bff #a475f9 #3192aa #8c959f',
  ),
  theme(
    'solarized-dark',
    'Solarized Dark',
    true,
    '#002b36 #03303c #073642 #0b3f4c #0f4350 #1b5463 #eee8d5 #93a1a1 #657b83 #2aa1d8 #1f78b8 #dc322f #859900 #b58900',
    '#93a1a1 #073642 #dc322f #859900 #b58900 #268bd2 #d33682 #2aa198 #eee8d5 #586e75 #cb4b16 #a3b82a #d3a40a #4ea4e0 #6c71c4 #47c0b5 #fdf6e3',
  ),
  theme(
    'solarized-light',
    'Solarized Light',
    false,
    '#fdf6e3 #fbf3dd #fffbef #eee8d5 #e6dfc9 #d5cdb4 #073642 #586e75 #93a1a1 #268bd2 #1f78b8 #dc322f #6c7d00 #9a7500',
    '#586e75 #073642 #dc322f #859900 #b58900 #268bd2 #d33682 #2aa198 #93a1a1 #657b83 #cb4b16 #6c7d00 #9a7500 #1f78b8 #6c71c4 #1f8a82 #839496',
  ),
  theme(
    'dracula',
    'Dracula',
    true,
    '#21222c #282a36 #2f3241 #383a4a #3a3d4e #4a4d62 #f8f8f2 #a9aecb #6272a4 #bd93f9 #9465e8 #ff5555 #50fa7b #ffb86c',
    '#f8f8f2 #21222c #ff5555 #50fa7b #f1fa8c #bd93f9 #ff79c6 #8be9fd #f8f8f2 #6272a4 #ff6e6e #69ff94 #ffffa5 #d6acff #ff92df #a4ffff #ffffff',
  ),
  theme(
    'nord',
    'Nord',
    true,
    '#2e3440 #333a47 #3b4252 #434c5e #404859 #4c566a #eceff4 #a9b3c4 #727e94 #88c0d0 #5e81ac #bf616a #a3be8c #ebcb8b',
    '#d8dee9 #3b4252 #bf616a #a3be8c #ebcb8b #81a1c1 #b48ead #88c0d0 #e5e9f0 #616e88 #d08770 #b4cf9d #f0d6a2 #9bb5d0 #c4a3bd #8fbcbb #eceff4',
  ),
  theme(
    'gruvbox-dark',
    'Gruvbox Dark',
    true,
    '#1d2021 #282828 #32302f #3c3836 #3c3836 #504945 #ebdbb2 #bdae93 #928374 #fe8019 #d65d0e #fb4934 #b8bb26 #fabd2f',
    '#ebdbb2 #282828 #cc241d #98971a #d79921 #458588 #b16286 #689d6a #a89984 #928374 #fb4934 #b8bb26 #fabd2f #83a598 #d3869b #8ec07c #ebdbb2',
  ),
];

export function themeById(id: string | null | undefined): Theme {
  return themes.find((t) => t.id === id) ?? themes[0];
}
