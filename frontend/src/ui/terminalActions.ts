import type { Terminal } from '@xterm/xterm';
import { errorText } from '../ipc/bridge';
import { call } from '../ipc/commands';
import type { App } from '../store/actions';
import type { ShortcutAction } from '../terminal/shortcuts';
import { KEY_FONT_SIZE, zoomedFontSize } from './settingsKeys';
import type { TerminalMenuAction } from './TerminalTools';

// The part of a terminal the actions use.
export type PaneTerminal = Pick<Terminal, 'getSelection' | 'paste' | 'selectAll' | 'clear'>;

export type PaneAction = TerminalMenuAction | ShortcutAction;

const ZOOM_STEP: Partial<Record<PaneAction, 1 | -1 | 0>> = { zoomIn: 1, zoomOut: -1, zoomReset: 0 };

// Runs a menu or shortcut action on one terminal. Clipboard failures are shown with the core's text.
export function runAction(app: App, t: PaneTerminal, action: PaneAction, fontSize: number, openFind: () => void): void {
  const failed = (what: string) => (e: unknown) => app.notify(`${what}: ${errorText(e)}`);
  const zoom = ZOOM_STEP[action];
  if (zoom !== undefined) {
    const size = zoomedFontSize(fontSize, zoom);
    if (size !== fontSize) void app.setSetting(KEY_FONT_SIZE, String(size)).then((e) => e && app.notify(`Could not change the font size: ${e}`));
    return;
  }
  switch (action) {
    case 'copy': {
      const text = t.getSelection();
      if (text) call('clipboard_write_text', { text }).catch(failed('Could not copy to the clipboard'));
      return;
    }
    case 'paste':
      // paste() brackets the text when the shell asked for it, then hands it on like typed input.
      call('clipboard_read_text')
        .then((text) => t.paste(text))
        .catch(failed('Could not paste from the clipboard'));
      return;
    case 'selectAll':
      t.selectAll();
      return;
    case 'clear':
      t.clear();
      return;
    case 'find':
      openFind();
      return;
  }
}

// A middle click pastes the X11 primary selection, as terminals on Linux do: through paste(), so a shell that
// asked for bracketed paste gets it bracketed. With nothing selected (or no primary selection at all) the click
// does nothing.
export async function pastePrimary(t: Pick<Terminal, 'paste'>): Promise<void> {
  const text = await call('clipboard_read_primary_text').catch(() => '');
  if (text) t.paste(text);
}
