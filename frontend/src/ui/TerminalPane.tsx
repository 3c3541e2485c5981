import { useEffect, useRef, useState } from 'react';
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { SearchAddon } from '@xterm/addon-search';
import { WebLinksAddon } from '@xterm/addon-web-links';
import '@xterm/xterm/css/xterm.css';
import { errorText } from '../ipc/bridge';
import { call } from '../ipc/commands';
import type { App } from '../store/actions';
import type { Tab } from '../store/state';
import { addonFinder, type Finder } from '../terminal/find';
import { openLink } from '../terminal/links';
import { shortcutOf, TAB_ACTIONS, type ShortcutAction } from '../terminal/shortcuts';
import { useApp, useAppState } from './context';
import { KEY_FONT_SIZE, terminalFont, zoomedFontSize } from './settingsKeys';
import { FindBar, TerminalMenu, type TerminalMenuAction } from './TerminalTools';

const THEME = {
  background: '#14161a',
  foreground: '#d8dee9',
  cursor: '#e5e9f0',
  selectionBackground: '#3b4252',
  black: '#2e3440',
  red: '#e06c75',
  green: '#98c379',
  yellow: '#e5c07b',
  blue: '#61afef',
  magenta: '#c678dd',
  cyan: '#56b6c2',
  white: '#dcdfe4',
  brightBlack: '#5c6370',
  brightRed: '#f07178',
  brightGreen: '#b5e890',
  brightYellow: '#f2d58f',
  brightBlue: '#82c4ff',
  brightMagenta: '#dd9ef2',
  brightCyan: '#7fd4df',
  brightWhite: '#ffffff',
};

type PaneAction = TerminalMenuAction | ShortcutAction;

const ZOOM_STEP: Partial<Record<PaneAction, 1 | -1 | 0>> = { zoomIn: 1, zoomOut: -1, zoomReset: 0 };

// Runs a menu or shortcut action on one terminal. Clipboard failures are shown with the core's text.
function runAction(app: App, t: Terminal, action: PaneAction, fontSize: number, openFind: () => void): void {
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

export function TerminalPane({ tab, active }: { tab: Tab; active: boolean }) {
  const app = useApp();
  const settings = useAppState((s) => s.settings);
  const host = useRef<HTMLDivElement>(null);
  const term = useRef<Terminal | null>(null);
  const fit = useRef<FitAddon | null>(null);
  const refit = useRef<() => void>(() => undefined);
  const finder = useRef<Finder | null>(null);
  const [finding, setFinding] = useState(false);
  const [menu, setMenu] = useState<{ x: number; y: number; canCopy: boolean } | null>(null);
  const id = tab.id;
  const font = terminalFont(settings);
  // The key handler outlives renders; it reads the size the terminal shows now.
  const fontSize = useRef(font.size);
  fontSize.current = font.size;

  const act = (action: PaneAction) => {
    const t = term.current;
    if (t) runAction(app, t, action, fontSize.current, () => setFinding(true));
  };

  useEffect(() => {
    const t = new Terminal({
      fontFamily: font.family,
      fontSize: font.size,
      cursorBlink: true,
      scrollback: 10000,
      allowProposedApi: false,
      theme: THEME,
    });
    const f = new FitAddon();
    t.loadAddon(f);
    const search = new SearchAddon();
    t.loadAddon(search);
    t.loadAddon(new WebLinksAddon((_event, uri) => void openLink(uri).catch((e) => app.notify(`Could not open the link: ${errorText(e)}`))));
    t.open(host.current!);
    term.current = t;
    fit.current = f;
    finder.current = addonFinder(search);
    // Shortcuts never reach the shell; the tab ones are the workspace's, the rest act on this terminal.
    t.attachCustomKeyEventHandler((e) => {
      const action = shortcutOf(e);
      if (!action) return true;
      if (e.type === 'keydown' && !TAB_ACTIONS.has(action)) {
        e.preventDefault();
        act(action);
      }
      return false;
    });
    const detach = app.hub.attach(id, { write: (data, done) => t.write(data, done) });
    const input = t.onData((data) => void app.hub.input(id, data));
    let last = { cols: 0, rows: 0 };
    refit.current = () => {
      if (!host.current || host.current.offsetParent === null) return;
      try {
        f.fit();
      } catch {
        return;
      }
      if (t.cols !== last.cols || t.rows !== last.rows) {
        last = { cols: t.cols, rows: t.rows };
        void app.resizeTab(id, last);
      }
    };
    const observer = new ResizeObserver(() => refit.current());
    observer.observe(host.current!);
    refit.current();
    return () => {
      observer.disconnect();
      input.dispose();
      detach();
      t.dispose();
      term.current = null;
      finder.current = null;
      refit.current = () => undefined;
    };
    // The terminal lives as long as its tab; font changes are applied below without a new terminal.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);

  useEffect(() => {
    const t = term.current;
    if (!t) return;
    t.options.fontFamily = font.family;
    t.options.fontSize = font.size;
    // A new cell size changes the columns and rows the shell should know about.
    refit.current();
  }, [font.family, font.size]);

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && close();
    window.addEventListener('click', close);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('click', close);
      window.removeEventListener('keydown', onKey);
    };
  }, [menu]);

  useEffect(() => {
    if (!active) return;
    const t = term.current;
    requestAnimationFrame(() => {
      try {
        fit.current?.fit();
      } catch {
        /* not visible yet */
      }
      if (t && t === term.current) {
        void app.resizeTab(id, { cols: t.cols, rows: t.rows });
        t.focus();
      }
    });
  }, [active, app, id]);

  return (
    <>
      <div
        className="terminal-host"
        ref={host}
        data-testid="terminal"
        data-session-id={id}
        onContextMenu={(e) => {
          e.preventDefault();
          setMenu({ x: e.clientX, y: e.clientY, canCopy: term.current?.hasSelection() ?? false });
        }}
      />
      {menu && (
        <TerminalMenu
          x={menu.x}
          y={menu.y}
          canCopy={menu.canCopy}
          onAction={(action) => {
            setMenu(null);
            act(action);
            if (action !== 'find') term.current?.focus();
          }}
        />
      )}
      {finding && finder.current && (
        <FindBar
          finder={finder.current}
          onClose={() => {
            setFinding(false);
            term.current?.focus();
          }}
        />
      )}
    </>
  );
}
