// The window commands, the global show/hide shortcut and the font list in the real program: the shortcut
// is pressed with xdotool on the Xvfb display, and the window is read back through X11. The machine may be
// busy with other tests, so every wait has a generous deadline and no step relies on the one before it
// having taken effect without checking.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { log, Session, until } from './session.mjs';

const session = new Session();
const invoke = (cmd, args = {}) => session.invoke(cmd, args);
const xdotool = (...args) => {
  try {
    return execFileSync('xdotool', args, { encoding: 'utf8', timeout: 10000 }).trim();
  } catch {
    return '';
  }
};
// The first visible top-level window of the program, or ''.
const visibleWindow = () => xdotool('search', '--onlyvisible', '--name', '^OrvTerminal$').split('\n')[0];
const count = (text) => log().split(text).length - 1;
const DEADLINE_MS = 20000;
const toggleLines = () => log().split('\n').filter((l) => /Toggle|Settings|Shortcut/.test(l)).join('\n');

// Gives the window the input focus until the program itself reports it focused.
async function focus(win) {
  await until(
    async () => {
      xdotool('windowfocus', win);
      return (await invoke('plugin:window|is_focused')).ok === true;
    },
    DEADLINE_MS,
    'the focus',
  );
}

// Presses the combination once and waits until the program has handled it: one more toggle line.
async function pressShortcut(keys) {
  const before = count('[Toggle]');
  xdotool('key', '--clearmodifiers', keys);
  await until(() => count('[Toggle]') > before, DEADLINE_MS, `the toggle after ${keys}`).catch((e) => {
    throw new Error(`${e.message}\n${toggleLines()}`);
  });
}

before(async () => {
  await session.start();
});

after(async () => {
  await session.stop();
});

test('the registered shortcut hides the focused window and brings it back, until it is disabled', async () => {
  assert.deepEqual(await invoke('update_global_shortcut', { shortcut: 'Ctrl+Alt+K' }), { ok: null });
  const win = await until(visibleWindow, DEADLINE_MS, 'the visible window');
  await focus(win);

  await pressShortcut('ctrl+alt+k');
  assert.equal(count('[Toggle] Window focused → hiding'), 1, toggleLines());
  await until(() => visibleWindow() === '', DEADLINE_MS, 'the window to hide');

  await pressShortcut('ctrl+alt+k');
  assert.equal(count('[Toggle] Window not focused → showing and focusing'), 1, toggleLines());
  await until(visibleWindow, DEADLINE_MS, 'the window to come back');
  assert.deepEqual(await invoke('plugin:window|is_always_on_top'), { ok: false });

  // Disabled: the old combination does nothing any more.
  assert.deepEqual(await invoke('update_global_shortcut', { shortcut: '' }), { ok: null });
  xdotool('key', '--clearmodifiers', 'ctrl+alt+k');
  await new Promise((r) => setTimeout(r, 1500));
  assert.notEqual(visibleWindow(), '');
  assert.equal(count('[Toggle]'), 2);
  assert.match(log(), /\[Settings\] Global shortcut disabled/);
});

test('a text that is no accelerator is refused and leaves no shortcut behind', async () => {
  assert.deepEqual(await invoke('update_global_shortcut', { shortcut: 'Ctrl+Alt+J' }), { ok: null });
  assert.deepEqual(await invoke('update_global_shortcut', { shortcut: 'Ctrl+Nonsense' }), {
    error: `Failed to register shortcut 'Ctrl+Nonsense': unknown key "Nonsense"`,
  });
  const before = count('[Toggle]');
  xdotool('key', '--clearmodifiers', 'ctrl+alt+j');
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(count('[Toggle]'), before);
});

test('always on top and the native theme reach the window', async () => {
  assert.deepEqual(await invoke('set_always_on_top', { value: true }), { ok: null });
  assert.deepEqual(await invoke('plugin:window|is_always_on_top'), { ok: true });
  assert.deepEqual(await invoke('set_always_on_top', { value: false }), { ok: null });
  assert.deepEqual(await invoke('plugin:window|is_always_on_top'), { ok: false });
  assert.match(log(), /\[Settings\] set_always_on_top ok value:true/);

  const win = await until(visibleWindow, DEADLINE_MS, 'the window');
  const variant = () => {
    try {
      return execFileSync('xprop', ['-id', win, '_GTK_THEME_VARIANT'], { encoding: 'utf8' });
    } catch {
      return '';
    }
  };
  assert.deepEqual(await invoke('set_native_theme', { mode: 'dark' }), { ok: null });
  await until(() => variant().includes('"dark"'), DEADLINE_MS, 'the dark variant');
  assert.deepEqual(await invoke('set_native_theme', { mode: 'light' }), { ok: null });
  await until(() => !variant().includes('"dark"'), DEADLINE_MS, 'the light variant');
});

test('the font list holds the installed monospace families', async () => {
  const fonts = await invoke('fonts_list_monospace');
  assert.ok(Array.isArray(fonts.ok), JSON.stringify(fonts));
  assert.ok(fonts.ok.includes('DejaVu Sans Mono'), JSON.stringify(fonts.ok));
  assert.ok(!fonts.ok.includes('DejaVu Sans'));
  assert.deepEqual([...fonts.ok].sort(), fonts.ok);
});
