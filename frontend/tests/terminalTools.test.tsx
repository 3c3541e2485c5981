import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, describe, expect, test, vi } from 'vitest';
import type { App } from '../src/store/actions';
import { resultsText, type Finder, type FindResults } from '../src/terminal/find';
import { openLink, webUrl } from '../src/terminal/links';
import { shortcutOf, terminalKeyHandler, type KeyLike, type ShortcutAction } from '../src/terminal/shortcuts';
import { zoomedFontSize } from '../src/ui/settingsKeys';
import { tabShortcutListener } from '../src/ui/TabBar';
import { runAction, type PaneTerminal } from '../src/ui/terminalActions';
import { AppProvider } from '../src/ui/context';
import { TerminalPane } from '../src/ui/TerminalPane';
import { placeInWindow } from '../src/ui/ContextMenu';
import { FindBar, TerminalMenu } from '../src/ui/TerminalTools';
import { FakeCore, settle, signedInCore, startedApp, typeText } from './fakeBridge';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let core: FakeCore | null = null;
let app: App | null = null;
let root: Root | null = null;
let host: HTMLDivElement | null = null;

async function startApp(c: FakeCore): Promise<App> {
  core = c;
  app = await startedApp(c);
  return app;
}

async function render(view: React.ReactElement) {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root!.render(view));
}

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  host?.remove();
  host = null;
  app?.dispose();
  app = null;
  core?.uninstall();
  core = null;
});

const q = (id: string) => host!.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;

// "Ctrl+Shift+C" -> the key as the browser reports it with those modifiers.
function combo(text: string): KeyLike {
  const parts = text.split('+');
  let key = parts.pop()!;
  if (key === '') key = '+';
  const shiftKey = parts.includes('Shift');
  return {
    key: shiftKey && key.length === 1 ? key.toUpperCase() : key,
    ctrlKey: parts.includes('Ctrl'),
    shiftKey,
    altKey: parts.includes('Alt'),
    metaKey: parts.includes('Meta'),
  };
}

function keydown(target: EventTarget, text: string, type = 'keydown'): KeyboardEvent {
  const k = combo(text);
  // The terminal reads letter keys by their key code.
  const keyCode = /^[a-z]$/i.test(k.key) ? k.key.toUpperCase().charCodeAt(0) : k.key === 'Escape' ? 27 : 0;
  const e = new KeyboardEvent(type, { ...k, keyCode, bubbles: true, cancelable: true });
  target.dispatchEvent(e);
  return e;
}

describe('keyboard shortcuts', () => {
  const TABLE: [string, ShortcutAction | null][] = [
    ['Ctrl+Shift+C', 'copy'],
    ['Ctrl+Shift+V', 'paste'],
    ['Ctrl+Shift+F', 'find'],
    ['Ctrl+=', 'zoomIn'],
    ['Ctrl+Shift++', 'zoomIn'],
    ['Ctrl+-', 'zoomOut'],
    ['Ctrl+0', 'zoomReset'],
    ['Ctrl+Shift+T', 'newTab'],
    ['Ctrl+Shift+W', 'closeTab'],
    ['Ctrl+Tab', 'nextTab'],
    ['Ctrl+Shift+Tab', 'previousTab'],
    ['Ctrl+PageDown', 'nextTab'],
    ['Ctrl+PageUp', 'previousTab'],
    // The shell's own keys.
    ['Ctrl+c', null],
    ['Ctrl+v', null],
    ['Ctrl+w', null],
    ['Ctrl+t', null],
    ['Ctrl+f', null],
    ['Ctrl+d', null],
    ['Shift+PageUp', null],
    ['Tab', null],
    ['c', null],
    ['Shift+C', null],
    ['Ctrl+Alt+Shift+C', null],
    ['Meta+Shift+V', null],
    ['Ctrl+Alt+=', null],
  ];

  test.each(TABLE)('%s -> %s', (text, action) => {
    expect(shortcutOf(combo(text))).toBe(action);
  });

  test('the terminal filter lets shell keys through and acts once, on key-down, on its own shortcuts', () => {
    const run = vi.fn();
    const filter = terminalKeyHandler(run);
    const check = (text: string, type: string) => {
      const e = new KeyboardEvent(type, { ...combo(text), cancelable: true });
      return { passes: filter(e), prevented: e.defaultPrevented };
    };
    // Every shortcut of the table is held from the shell, every other key passes untouched.
    for (const [text, action] of TABLE) {
      expect(check(text, 'keyup')).toEqual({ passes: action === null, prevented: false });
    }
    expect(run).not.toHaveBeenCalled();
    // Held from the shell on every event, acted on once; the web view's own paste is stopped too.
    for (const type of ['keydown', 'keypress', 'keyup']) expect(check('Ctrl+Shift+V', type).passes).toBe(false);
    expect(check('Ctrl+Shift+V', 'keydown').prevented).toBe(true);
    expect(run.mock.calls).toEqual([['paste'], ['paste']]);
    // Tab shortcuts are held from the shell but left to the workspace.
    run.mockClear();
    expect(check('Ctrl+Shift+T', 'keydown').passes).toBe(false);
    expect(check('Ctrl+Tab', 'keydown').passes).toBe(false);
    expect(run).not.toHaveBeenCalled();
  });

  test('tab shortcuts work the tabs and never reach the terminal; other keys do', async () => {
    const a = await startApp(signedInCore().on('pty_spawn', () => null).on('pty_get_cwd', () => null).on('pty_kill', () => null).on('recents_add', () => null).on('recents_load', () => []));
    const listener = tabShortcutListener(a);
    window.addEventListener('keydown', listener, true);
    const terminal = document.createElement('textarea');
    document.body.appendChild(terminal);
    const reached: string[] = [];
    terminal.addEventListener('keydown', (e) => reached.push(`${e.ctrlKey ? 'Ctrl+' : ''}${e.shiftKey ? 'Shift+' : ''}${e.key}`));
    const ids = () => a.store.getState().tabs.map((t) => t.id);
    const active = () => a.store.getState().activeTabId;
    try {
      for (let i = 0; i < 3; i++) {
        expect(keydown(terminal, 'Ctrl+Shift+T').defaultPrevented).toBe(true);
        await settle();
      }
      expect(core!.callsOf('pty_spawn')).toHaveLength(3);
      const [t1, t2, t3] = ids();
      expect(active()).toBe(t3);
      keydown(terminal, 'Ctrl+Tab');
      expect(active()).toBe(t1);
      keydown(terminal, 'Ctrl+Shift+Tab');
      expect(active()).toBe(t3);
      keydown(terminal, 'Ctrl+PageUp');
      expect(active()).toBe(t2);
      keydown(terminal, 'Ctrl+PageDown');
      expect(active()).toBe(t3);
      keydown(terminal, 'Ctrl+Shift+W');
      await settle();
      expect(core!.callsOf('pty_kill')).toEqual([{ sessionId: t3 }]);
      expect(ids()).toEqual([t1, t2]);
      expect(reached).toEqual([]);

      for (const text of ['Ctrl+c', 'Ctrl+w', 'Ctrl+v', 'Ctrl+t', 'Ctrl+Shift+C']) expect(keydown(terminal, text).defaultPrevented).toBe(false);
      expect(reached).toEqual(['Ctrl+c', 'Ctrl+w', 'Ctrl+v', 'Ctrl+t', 'Ctrl+Shift+C']);
      expect(ids()).toEqual([t1, t2]);
    } finally {
      window.removeEventListener('keydown', listener, true);
      terminal.remove();
    }
  });

  test('tab shortcuts with no tabs: a new tab opens, the rest do nothing', async () => {
    const a = await startApp(signedInCore().on('pty_spawn', () => null));
    const listener = tabShortcutListener(a);
    for (const text of ['Ctrl+Shift+W', 'Ctrl+Tab', 'Ctrl+PageUp']) listener(new KeyboardEvent('keydown', combo(text)));
    await settle();
    expect(a.store.getState().tabs).toEqual([]);
    listener(new KeyboardEvent('keydown', combo('Ctrl+Shift+T')));
    await settle();
    expect(a.store.getState().tabs).toHaveLength(1);
  });
});

function fakeTerminal(selection = ''): PaneTerminal & { pasted: string[] } {
  const pasted: string[] = [];
  return {
    pasted,
    getSelection: () => selection,
    paste: (text: string) => void pasted.push(text),
    selectAll: vi.fn(),
    clear: vi.fn(),
  };
}

describe('terminal actions', () => {
  test('copy puts the selection on the clipboard; without a selection nothing is written', async () => {
    const a = await startApp(signedInCore().on('clipboard_write_text', () => null));
    runAction(a, fakeTerminal(''), 'copy', 14, () => undefined);
    runAction(a, fakeTerminal('ls -la\n/tmp'), 'copy', 14, () => undefined);
    await settle();
    expect(core!.callsOf('clipboard_write_text')).toEqual([{ text: 'ls -la\n/tmp' }]);
  });

  test('paste hands the clipboard text to the terminal unchanged; a failure is shown with the core text', async () => {
    const a = await startApp(signedInCore().on('clipboard_read_text', () => 'echo one\necho two'));
    const t = fakeTerminal();
    runAction(a, t, 'paste', 14, () => undefined);
    await settle();
    expect(t.pasted).toEqual(['echo one\necho two']);

    const empty = 'The clipboard contents were not available in the requested format or the clipboard is empty.';
    core!.fail('clipboard_read_text', empty);
    runAction(a, t, 'paste', 14, () => undefined);
    await settle();
    expect(t.pasted).toHaveLength(1);
    expect(a.store.getState().notices.map((n) => n.text)).toEqual([`Could not paste from the clipboard: ${empty}`]);
  });

  test('zoom stores the new size within its bounds and leaves a size at the bound alone', async () => {
    const a = await startApp(signedInCore().on('settings_set', () => null));
    const t = fakeTerminal();
    runAction(a, t, 'zoomIn', 14, () => undefined);
    runAction(a, t, 'zoomOut', 8, () => undefined);
    runAction(a, t, 'zoomIn', 32, () => undefined);
    runAction(a, t, 'zoomReset', 20, () => undefined);
    await settle();
    expect(core!.callsOf('settings_set')).toEqual([
      { key: 'terminal_font_size', value: '15' },
      { key: 'terminal_font_size', value: '14' },
    ]);
    expect(a.store.getState().settings.terminal_font_size).toBe('14');
  });

  test.each([
    [14, 1, 15],
    [31, 1, 32],
    [32, 1, 32],
    [9, -1, 8],
    [8, -1, 8],
    [27, 0, 14],
  ] as const)('font size %i stepped by %i is %i', (size, step, expected) => {
    expect(zoomedFontSize(size, step)).toBe(expected);
  });
});

describe('terminal context menu', () => {
  test('offers the six actions in order; Copy only with a selection', async () => {
    const chosen: string[] = [];
    await render(<TerminalMenu x={10} y={20} canCopy={false} onAction={(a) => chosen.push(a)} />);
    const items = Array.from(host!.querySelectorAll('[role="menuitem"]')) as HTMLButtonElement[];
    expect(items.map((b) => [b.textContent, b.disabled])).toEqual([
      ['Copy', true],
      ['Paste', false],
      ['Select all', false],
      ['Find', false],
      ['Clear', false],
      ['Share terminal…', false],
    ]);
    for (const b of items) await act(async () => b.click());
    expect(chosen).toEqual(['paste', 'selectAll', 'find', 'clear', 'share']);

    await act(async () => root!.render(<TerminalMenu x={10} y={20} canCopy onAction={(a) => chosen.push(a)} />));
    const copy = q('terminal-menu-copy') as HTMLButtonElement;
    expect(copy.disabled).toBe(false);
    await act(async () => copy.click());
    expect(chosen.at(-1)).toBe('copy');
  });

  // A 200 x 180 menu in an 800 x 600 window.
  test.each([
    ['room below and to the right: at the pointer', 100, 100, { left: 100, top: 100 }],
    ['low in the window: upwards from the pointer', 100, 560, { left: 100, top: 380 }],
    ['at the right edge: to the pointer\'s left', 790, 100, { left: 590, top: 100 }],
    ['in the bottom right corner: up and to the left', 790, 590, { left: 590, top: 410 }],
    ['pointer outside the window: pulled back inside', -30, 900, { left: 4, top: 416 }],
  ] as const)('%s', (_what, x, y, placed) => {
    expect(placeInWindow({ x, y }, { width: 200, height: 180 }, { width: 800, height: 600 })).toEqual(placed);
  });

  test('a menu that fits neither below nor above the pointer is pushed inside; one taller than the window scrolls', () => {
    expect(placeInWindow({ x: 10, y: 150 }, { width: 200, height: 180 }, { width: 800, height: 300 })).toEqual({ left: 10, top: 4 });
    expect(placeInWindow({ x: 10, y: 50 }, { width: 200, height: 700 }, { width: 800, height: 600 })).toEqual({ left: 10, top: 4, maxHeight: 592 });
  });

  test('opened low in a short window, the whole menu, Share terminal… too, stays inside it', async () => {
    const size = vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      const left = parseFloat(this.style.left) || 0;
      const top = parseFloat(this.style.top) || 0;
      return { left, top, x: left, y: top, width: 180, height: 200, right: left + 180, bottom: top + 200, toJSON: () => ({}) } as DOMRect;
    });
    const height = vi.spyOn(window, 'innerHeight', 'get').mockReturnValue(400);
    const width = vi.spyOn(window, 'innerWidth', 'get').mockReturnValue(700);
    try {
      await render(<TerminalMenu x={300} y={380} canCopy={false} onAction={() => {}} />);
      const menu = q('terminal-menu') as HTMLElement;
      expect(menu.dataset.placed).toBe('true');
      expect(menu.style.visibility).toBe('');
      expect([menu.style.left, menu.style.top]).toEqual(['300px', '180px']);
      expect(parseFloat(menu.style.top) + 200).toBeLessThanOrEqual(400);
    } finally {
      size.mockRestore();
      height.mockRestore();
      width.mockRestore();
    }
  });
});

// Scrollback lines searched the way the addon does: each step moves to the next line holding the text.
function fakeFinder(lines: string[]) {
  const steps: string[] = [];
  let at = -1;
  const find = (text: string, caseSensitive: boolean, dir: 1 | -1) => {
    steps.push(`${dir === 1 ? 'next' : 'previous'}:${text}:${caseSensitive}`);
    const has = (l: string) => (caseSensitive ? l.includes(text) : l.toLowerCase().includes(text.toLowerCase()));
    for (let i = 1; i <= lines.length; i++) {
      const j = (((at + dir * i) % lines.length) + lines.length) % lines.length;
      if (has(lines[j])) {
        at = j;
        return true;
      }
    }
    return false;
  };
  // Counted as the addon does after each step: the lines holding the text, and the one selected.
  let listener: ((r: FindResults) => void) | null = null;
  const counted = (text: string, caseSensitive: boolean, dir: 1 | -1) => {
    const found = find(text, caseSensitive, dir);
    const has = (l: string) => (caseSensitive ? l.includes(text) : l.toLowerCase().includes(text.toLowerCase()));
    const hits = lines.map((l, i) => (has(l) ? i : -1)).filter((i) => i >= 0);
    listener?.({ index: found ? hits.indexOf(at) : -1, count: hits.length });
    return found;
  };
  const finder: Finder = {
    next: (text, cs) => counted(text, cs, 1),
    previous: (text, cs) => counted(text, cs, -1),
    clear: () => void steps.push('clear'),
    onResults: (l) => {
      listener = l;
      return () => (listener = null);
    },
  };
  return { finder, steps, at: () => at };
}

const type = typeText;

describe('find bar', () => {
  test('searches as the user types, steps with the buttons and Enter, and says when nothing matches', async () => {
    const f = fakeFinder(['Error: one', '$ make', 'error: two', 'error: three']);
    const closed = vi.fn();
    await render(<FindBar finder={f.finder} onClose={closed} />);
    await act(async () => type(q('find-text')!, 'error'));
    expect(f.at()).toBe(0);
    expect(q('find-missing')).toBeNull();
    expect(q('find-count')!.textContent).toBe('1 of 3');
    await act(async () => q('find-next')!.click());
    expect(f.at()).toBe(2);
    expect(q('find-count')!.textContent).toBe('2 of 3');
    await act(async () => q('find-previous')!.click());
    expect(f.at()).toBe(0);
    await act(async () => void keydown(q('find-text')!, 'Shift+Enter'));
    expect(f.at()).toBe(3);
    await act(async () => void keydown(q('find-text')!, 'Enter'));
    expect(f.at()).toBe(0);

    // Match case skips the capitalised line.
    await act(async () => (q('find-case') as HTMLInputElement).click());
    expect(f.at()).toBe(2);
    expect(f.steps.at(-1)).toBe('next:error:true');
    await act(async () => type(q('find-text')!, 'ERROR'));
    expect(q('find-missing')!.textContent).toBe('No matches');
    expect(q('find-count')).toBeNull();
    await act(async () => (q('find-case') as HTMLInputElement).click());
    expect(q('find-missing')).toBeNull();

    // An empty field clears the marks instead of searching.
    await act(async () => type(q('find-text')!, ''));
    expect(f.steps.at(-1)).toBe('clear');
    expect(q('find-missing')).toBeNull();
    expect(q('find-count')).toBeNull();
    expect(closed).not.toHaveBeenCalled();
  });

  test('the count reads "n of m", or "m+ matches" past what the addon counts', () => {
    expect(resultsText(null)).toBeNull();
    expect(resultsText({ index: -1, count: 0 })).toBeNull();
    expect(resultsText({ index: 0, count: 12 })).toBe('1 of 12');
    expect(resultsText({ index: -1, count: 1000 })).toBe('1000+ matches');
  });

  test('Escape and the close button clear the marks and close the bar', async () => {
    for (const how of ['escape', 'button']) {
      const f = fakeFinder(['a']);
      const closed = vi.fn();
      await render(<FindBar finder={f.finder} onClose={closed} />);
      await act(async () => void (how === 'escape' ? keydown(q('find-text')!, 'Escape') : q('find-close')!.click()));
      expect(closed).toHaveBeenCalledTimes(1);
      expect(f.steps).toEqual(['clear']);
      act(() => root?.unmount());
      host?.remove();
    }
    root = null;
  });
});

describe('links in terminal output', () => {
  test.each([
    ['https://example.com/a?b=1', 'https://example.com/a?b=1'],
    ['http://127.0.0.1:8080/', 'http://127.0.0.1:8080/'],
    ['HTTPS://Example.com', 'https://example.com/'],
    ['file:///etc/passwd', null],
    ['javascript:alert(1)', null],
    ['ftp://example.com/x', null],
    ['ssh://user@host', null],
    ['example.com', null],
    ['', null],
  ])('%s -> %s', (uri, expected) => {
    expect(webUrl(uri)).toBe(expected);
  });

  test('only web links reach the opener', async () => {
    await startApp(new FakeCore().on('plugin:opener|open_url', () => null));
    expect(await openLink('file:///etc/passwd')).toBe(false);
    expect(await openLink('javascript:alert(1)')).toBe(false);
    expect(await openLink('https://example.com/docs')).toBe(true);
    expect(core!.callsOf('plugin:opener|open_url')).toEqual([{ url: 'https://example.com/docs' }]);
  });
});

describe('terminal pane', () => {
  const written = () => core!.callsOf('pty_write').map((c) => new TextDecoder().decode(new Uint8Array(c.data)));

  async function mountPane(c: FakeCore) {
    const a = await startApp(c.on('pty_spawn', () => null).on('pty_write', () => null).on('pty_resize', () => null));
    const id = await a.openLocalTab();
    const tab = a.store.getState().tabs.find((t) => t.id === id)!;
    await render(
      <AppProvider value={a}>
        <TerminalPane tab={tab} active />
      </AppProvider>,
    );
    const output = async (data: string) => {
      core!.sendOnTerminalChannel({ event: 'pty_data', sessionId: id, data });
      await act(async () => settle(10));
    };
    const input = host!.querySelector('textarea')!;
    return { a, id, output, input };
  }

  test('shell keys reach the shell; copy, paste and zoom shortcuts do not', async () => {
    const { input, output } = await mountPane(signedInCore().on('clipboard_read_text', () => 'make\nmake install').on('settings_set', () => null));
    for (const text of ['Ctrl+c', 'Ctrl+w', 'Ctrl+v']) await act(async () => void keydown(input, text));
    await act(async () => settle());
    expect(core!.callsOf('pty_write').map((c) => c.data)).toEqual([[3], [23], [22]]);

    // The shell asked for bracketed paste: the pasted text arrives bracketed, with terminal line endings.
    await output('\x1b[?2004h$ ');
    await act(async () => void keydown(input, 'Ctrl+Shift+V'));
    await act(async () => settle());
    expect(written().slice(3)).toEqual(['\x1b[200~make\rmake install\x1b[201~']);

    await act(async () => void keydown(input, 'Ctrl+='));
    await act(async () => void keydown(input, 'Ctrl+Shift+C'));
    await act(async () => settle());
    expect(core!.callsOf('settings_set')).toEqual([{ key: 'terminal_font_size', value: '15' }]);
    expect(core!.callsOf('pty_write')).toHaveLength(4);
  });

  test('the context menu selects all and copies the output; Ctrl+Shift+F finds text in the scrollback', async () => {
    const { input, output } = await mountPane(signedInCore().on('clipboard_write_text', () => null));
    await output('build finished\r\n$ ');
    const terminal = q('terminal')!;
    const openMenu = () => act(async () => void terminal.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: 4, clientY: 4 })));
    await openMenu();
    expect((q('terminal-menu-copy') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => q('terminal-menu-selectAll')!.click());
    expect(q('terminal-menu')).toBeNull();
    await openMenu();
    expect((q('terminal-menu-copy') as HTMLButtonElement).disabled).toBe(false);
    await act(async () => q('terminal-menu-copy')!.click());
    await act(async () => settle());
    expect(core!.callsOf('clipboard_write_text')[0].text).toMatch(/^build finished\n\$/);

    await act(async () => void keydown(input, 'Ctrl+Shift+F'));
    expect(q('find-bar')).not.toBeNull();
    await act(async () => type(q('find-text')!, 'FINISHED'));
    expect(q('find-missing')).toBeNull();
    await act(async () => (q('find-case') as HTMLInputElement).click());
    expect(q('find-missing')!.textContent).toBe('No matches');
    await act(async () => type(q('find-text')!, 'finished'));
    expect(q('find-missing')).toBeNull();
    expect(q('find-count')!.textContent).toBe('1 of 1');
    await act(async () => void keydown(q('find-text')!, 'Escape'));
    expect(q('find-bar')).toBeNull();
    expect(core!.callsOf('pty_write')).toEqual([]);
  });

  test('a middle click pastes the primary selection, bracketed when the shell asked; nothing when it is empty', async () => {
    let primary: string | null = 'git status\ngit diff';
    const c = signedInCore().on('clipboard_read_primary_text', () => {
      if (primary === null) throw new Error('The clipboard contents were not available in the requested format or the clipboard is empty.');
      return primary;
    });
    const { a, output } = await mountPane(c);
    const terminal = q('terminal')!;
    const middle = async (init: MouseEventInit = {}) => {
      const down = new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: 1, ...init });
      const up = new MouseEvent('mouseup', { bubbles: true, cancelable: true, button: 1, ...init });
      await act(async () => void terminal.dispatchEvent(down));
      await act(async () => void terminal.dispatchEvent(up));
      await act(async () => settle());
      return down.defaultPrevented && up.defaultPrevented;
    };
    await output('\x1b[?2004h$ ');
    expect(await middle()).toBe(true);
    expect(written()).toEqual(['\x1b[200~git status\rgit diff\x1b[201~']);
    expect(core!.callsOf('clipboard_read_primary_text')).toHaveLength(1);

    primary = '';
    await middle();
    primary = null;
    await middle();
    expect(written()).toHaveLength(1);
    expect(a.store.getState().notices).toEqual([]);

    // A program that tracks the mouse gets the middle button; with Shift the selection is pasted all the same.
    primary = 'ls';
    await output('\x1b[?1000h');
    await middle();
    expect(core!.callsOf('clipboard_read_primary_text')).toHaveLength(3);
    await middle({ shiftKey: true });
    expect(written().at(-1)).toBe('\x1b[200~ls\x1b[201~');
  });

  test('Escape in the terminal closes its context menu and sends nothing to the shell', async () => {
    const { input } = await mountPane(signedInCore());
    const terminal = q('terminal')!;
    await act(async () => void terminal.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: 4, clientY: 4 })));
    expect(q('terminal-menu')).not.toBeNull();
    const e = await act(async () => keydown(input, 'Escape'));
    expect(q('terminal-menu')).toBeNull();
    expect(e.defaultPrevented).toBe(true);
    await act(async () => settle());
    expect(core!.callsOf('pty_write')).toEqual([]);
    // With the menu closed, keys are the shell's again.
    await act(async () => void keydown(input, 'Ctrl+c'));
    await act(async () => settle());
    expect(core!.callsOf('pty_write').length).toBeGreaterThan(0);
  });
});
