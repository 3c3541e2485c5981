import type { Settings } from '../ipc/types';

// Front-end settings (the core stores them unchanged) and the keys the core itself reads.
export const KEY_FONT_SIZE = 'terminal_font_size';
export const KEY_FONT_FAMILY = 'terminal_font_family';
export const KEY_ALWAYS_ON_TOP = 'always_on_top';
export const KEY_CLOSE_TO_TRAY = 'close_to_tray';
export const KEY_UPDATE_CHANNEL = 'update_channel';

export const DEFAULT_FONT_FAMILY = '"DejaVu Sans Mono", "Liberation Mono", monospace';
export const DEFAULT_FONT_SIZE = 14;

export function terminalFont(s: Settings): { family: string; size: number } {
  const size = Number.parseInt(s[KEY_FONT_SIZE] ?? '', 10);
  const family = (s[KEY_FONT_FAMILY] ?? '').trim();
  return {
    family: family === '' ? DEFAULT_FONT_FAMILY : family,
    size: Number.isFinite(size) && size >= 8 && size <= 32 ? size : DEFAULT_FONT_SIZE,
  };
}
