import { useEffect, useRef } from 'react';
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import '@xterm/xterm/css/xterm.css';
import type { Tab } from '../store/state';
import { useApp, useAppState } from './context';
import { terminalFont } from './settingsKeys';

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

export function TerminalPane({ tab, active }: { tab: Tab; active: boolean }) {
  const app = useApp();
  const settings = useAppState((s) => s.settings);
  const host = useRef<HTMLDivElement>(null);
  const term = useRef<Terminal | null>(null);
  const fit = useRef<FitAddon | null>(null);
  const id = tab.id;
  const font = terminalFont(settings);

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
    t.open(host.current!);
    term.current = t;
    fit.current = f;
    const detach = app.hub.attach(id, { write: (data, done) => t.write(data, done) });
    const input = t.onData((data) => void app.hub.input(id, data));
    let last = { cols: 0, rows: 0 };
    const refit = () => {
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
    const observer = new ResizeObserver(() => refit());
    observer.observe(host.current!);
    refit();
    return () => {
      observer.disconnect();
      input.dispose();
      detach();
      t.dispose();
      term.current = null;
    };
    // The terminal lives as long as its tab; font changes are applied below without a new terminal.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);

  useEffect(() => {
    const t = term.current;
    if (!t) return;
    t.options.fontFamily = font.family;
    t.options.fontSize = font.size;
    try {
      fit.current?.fit();
    } catch {
      /* not visible */
    }
  }, [font.family, font.size]);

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

  return <div className="terminal-host" ref={host} data-testid="terminal" data-session-id={id} />;
}
