import type { Settings } from '../ipc/types';

// Front-end settings (the core stores them unchanged) and the keys the core itself reads.
export const KEY_FONT_SIZE = 'terminal_font_size';
export const KEY_FONT_FAMILY = 'terminal_font_family';
export const KEY_ALWAYS_ON_TOP = 'always_on_top';
export const KEY_CLOSE_TO_TRAY = 'close_to_tray';
export const KEY_UPDATE_CHANNEL = 'update_channel';

export const DEFAULT_FONT_FAMILY = '"DejaVu Sans Mono", "Liberation Mono", monospace';
export const DEFAULT_FONT_SIZE = 14;
export const MIN_FONT_SIZE = 8;
export const MAX_FONT_SIZE = 32;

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
