import type { Settings } from '../ipc/types';

// Front-end settings (the core stores them unchanged) and the keys the core itself reads.
export const KEY_FONT_SIZE = 'terminal_font_size';
export const KEY_FONT_FAMILY = 'terminal_font_family';
export const KEY_ALWAYS_ON_TOP = 'always_on_top';
export const KEY_CLOSE_TO_TRAY = 'close_to_tray';
export const KEY_UPDATE_CHANNEL = 'update_channel';
// The system-wide show/hide shortcut ("Ctrl+Alt+T"); empty or unset: none.
export const KEY_GLOBAL_SHORTCUT = 'global_shortcut';

export const DEFAULT_FONT_FAMILY = '"DejaVu Sans Mono", "Liberation Mono", monospace';
export const DEFAULT_FONT_SIZE = 14;
export const MIN_FONT_SIZE = 8;
export const MAX_FONT_SIZE = 32;

export interface FontChoice {
  label: string;
  // The stored setting: a CSS font-family list, as users may also have typed it.
  value: string;
}

// Monospace families a Linux desktop has; the first is the default.
export const FONT_CHOICES: FontChoice[] = [
  { label: 'DejaVu Sans Mono', value: DEFAULT_FONT_FAMILY },
  { label: 'Liberation Mono', value: '"Liberation Mono", monospace' },
  { label: 'Noto Sans Mono', value: '"Noto Sans Mono", monospace' },
  { label: 'Monospace (system default)', value: 'monospace' },
];

const fontKey = (family: string) =>
  family
    .split(',')
    .map((f) => f.trim().replace(/^["']|["']$/g, '').toLowerCase())
    .join(',');

// A family name as one entry of a CSS font-family list, with the generic family behind it.
export const familyValue = (name: string) => `"${name.replace(/["\\]/g, '')}", monospace`;

// The built-in choices, then every installed family none of them already names (`installed` comes from
// the core's font list), each stored in the same CSS form.
export function fontChoiceList(installed: readonly string[] = []): FontChoice[] {
  const named = new Set(FONT_CHOICES.flatMap((c) => [fontKey(c.label), fontKey(c.value).split(',')[0]]));
  const extra = installed
    .filter((name) => name.trim() !== '' && !named.has(fontKey(name)))
    .map((name) => ({ label: name, value: familyValue(name) }));
  return [...FONT_CHOICES, ...extra];
}

// The choices for a stored family and the one to select: a value that is none of them (typed in an
// earlier version) is kept as a choice of its own, "Custom: <value>", so that it is neither lost nor changed.
export function fontChoices(s: Settings, installed: readonly string[] = []): { choices: FontChoice[]; selected: string } {
  const choices = fontChoiceList(installed);
  const family = terminalFont(s).family;
  const key = fontKey(family);
  const known = choices.find((c) => fontKey(c.value) === key || fontKey(c.label) === key);
  if (known) return { choices, selected: known.value };
  return { choices: [...choices, { label: `Custom: ${family}`, value: family }], selected: family };
}

export function terminalFont(s: Settings): { family: string; size: number } {
  const size = Number.parseInt(s[KEY_FONT_SIZE] ?? '', 10);
  const family = (s[KEY_FONT_FAMILY] ?? '').trim();
  return {
    family: family === '' ? DEFAULT_FONT_FAMILY : family,
    size: Number.isFinite(size) && size >= MIN_FONT_SIZE && size <= MAX_FONT_SIZE ? size : DEFAULT_FONT_SIZE,
  };
}

// The font size after a zoom step (+1 or -1) or a reset (0), kept within the bounds above.
export function zoomedFontSize(size: number, step: 1 | -1 | 0): number {
  if (step === 0) return DEFAULT_FONT_SIZE;
  return Math.min(MAX_FONT_SIZE, Math.max(MIN_FONT_SIZE, size + step));
}
