import { memo, useEffect, useRef, useState } from 'react';
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { SearchAddon } from '@xterm/addon-search';
import { WebLinksAddon } from '@xterm/addon-web-links';
import '@xterm/xterm/css/xterm.css';
import { errorText } from '../ipc/bridge';
import type { Tab } from '../store/state';
import { cursorBlink } from '../terminal/cursorBlink';
import { terminalShowDelay } from '../terminal/showDelay';
import { mayTakeFocus } from '../terminal/showFocus';
import { addonFinder, type Finder } from '../terminal/find';
import { openLink } from '../terminal/links';
import { terminalKeyHandler } from '../terminal/shortcuts';
import { useApp, useAppState } from './context';
import { terminalFont } from './settingsKeys';
import { pastePrimary, runAction, type PaneAction } from './terminalActions';
import { ShareTerminalDialog } from './ShareTerminal';
import { FindBar, TerminalMenu } from './TerminalTools';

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

// A pane draws only its own tab's terminal: other tabs' changes (a status, a new tab beside it) leave it alone.
export const TerminalPane = memo(TerminalPaneView, (a, b) => a.tab.id === b.tab.id && a.active === b.active);

function TerminalPaneView({ tab, active }: { tab: Tab; active: boolean }) {
  const app = useApp();
  const settings = useAppState((s) => s.settings);
  const host = useRef<HTMLDivElement>(null);
  const term = useRef<Terminal | null>(null);
  const fit = useRef<FitAddon | null>(null);
  const refit = useRef<() => void>(() => undefined);
  const finder = useRef<Finder | null>(null);
  const [finding, setFinding] = useState(false);
  const [menu, setMenu] = useState<{ x: number; y: number; canCopy: boolean } | null>(null);
  const [sharing, setSharing] = useState(false);
  const id = tab.id;
  const font = terminalFont(settings);
  // The key handler outlives renders; it reads the size the terminal shows now.
  const fontSize = useRef(font.size);
  fontSize.current = font.size;

  const act = (action: PaneAction) => {
    if (action === 'share') return setSharing(true);
    const t = term.current;
    if (t) runAction(app, t, action, fontSize.current, () => setFinding(true));
  };

  // The terminal is made once its tab is in front (a frame later, or once a burst of tab changes stops), so
  // tabs opened one after another faster than that cost nothing until shown; their output waits in the hub.
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (!active || shown) return;
    let frame = 0;
    const atFrame = () => (frame = requestAnimationFrame(() => setShown(true)));
    const delay = terminalShowDelay(app, performance.now());
    const timer = delay > 0 ? setTimeout(atFrame, delay) : (atFrame(), undefined);
    return () => {
      clearTimeout(timer);
      cancelAnimationFrame(frame);
    };
  }, [active, shown]);

  useEffect(() => {
    if (!shown) return;
    const t = new Terminal({
      fontFamily: font.family,
      fontSize: font.size,
      cursorBlink: false,
      scrollback: 10000,
      // The search marks (and with them the find bar's match count) use the terminal's decorations.
      allowProposedApi: true,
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
    t.attachCustomKeyEventHandler(terminalKeyHandler(act));
    const detach = app.hub.attach(id, { write: (data, done) => t.write(data, done) });
    const blink = cursorBlink((on) => (t.options.cursorBlink = on));
    const input = t.onData((data) => {
      blink.wake();
      void app.hub.input(id, data);
    });
    const wake = () => blink.wake();
    t.textarea?.addEventListener('focus', wake);
    let last = { cols: 0, rows: 0 };
    refit.current = () => {
      if (!host.current || host.current.offsetParent === null) return;
      try {
        f.fit();
      } catch {
        return;
      }
      if (t.cols !== last.cols || t.rows !== last.rows) {
        // A selection is kept by buffer position, which a reflow moves under it: it would mark other text.
        if (last.cols !== 0 && t.cols !== last.cols) t.clearSelection();
        last = { cols: t.cols, rows: t.rows };
        void app.resizeTab(id, last);
      }
    };
    const observer = new ResizeObserver(() => refit.current());
    observer.observe(host.current!);
    refit.current();
    return () => {
      observer.disconnect();
      t.textarea?.removeEventListener('focus', wake);
      blink.dispose();
      input.dispose();
      detach();
      t.dispose();
      term.current = null;
      finder.current = null;
      refit.current = () => undefined;
    };
    // The terminal lives as long as its tab; font changes are applied below without a new terminal.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id, shown]);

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
    // Caught before the terminal, which would send the key to the shell and keep it from the page: Escape
    // only closes the menu.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      close();
    };
    window.addEventListener('click', close);
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('click', close);
      window.removeEventListener('keydown', onKey, true);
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
        if (mayTakeFocus(document.activeElement)) t.focus();
      }
    });
  }, [active, app, id, shown]);

  return (
    <>
      <div
        className="terminal-host"
        ref={host}
        data-testid="terminal"
        data-session-id={id}
        onMouseDown={(e) => {
          const t = term.current;
          // A program that tracks the mouse gets the middle button itself; Shift pastes anyway.
          if (e.button !== 1 || !t || (t.modes.mouseTrackingMode !== 'none' && !e.shiftKey)) return;
          e.preventDefault();
          t.focus();
          void pastePrimary(t);
        }}
        onMouseUp={(e) => {
          // The web view's own middle-click paste into the field under the pointer is not wanted twice.
          if (e.button === 1) e.preventDefault();
        }}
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
            if (action !== 'find' && action !== 'share') term.current?.focus();
          }}
        />
      )}
      {sharing && (
        <ShareTerminalDialog
          sessionId={id}
          sessionLabel={tab.customLabel ?? tab.label}
          hostLabel={tab.label}
          cols={term.current?.cols ?? 80}
          rows={term.current?.rows ?? 24}
          onClose={() => {
            setSharing(false);
            term.current?.focus();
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
