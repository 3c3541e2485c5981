// The window commands, the global show/hide shortcut and the font list in the real program: the shortcut
// is pressed with xdotool on the Xvfb display, and the window is read back through X11.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { log, Session, until } from './session.mjs';

const session = new Session();
const invoke = (cmd, args = {}) => session.invoke(cmd, args);
const xdotool = (...args) => {
  try {
    return execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
  } catch {
    return '';
  }
};
const visibleWindow = () => xdotool('search', '--onlyvisible', '--name', '^OrvTerminal$');
const count = (text) => log().split(text).length - 1;

before(async () => {
  await session.start();
});

after(async () => {
  await session.stop();
});

test('the registered shortcut hides the focused window and brings it back, until it is disabled', async () => {
  assert.deepEqual(await invoke('update_global_shortcut', { shortcut: 'Ctrl+Alt+K' }), { ok: null });
  const win = await until(visibleWindow, 5000, 'the visible window');
  xdotool('windowfocus', '--sync', win);
  await until(async () => (await invoke('plugin:window|is_focused')).ok === true, 5000, 'the focus');

  xdotool('key', '--clearmodifiers', 'ctrl+alt+k');
  await until(() => visibleWindow() === '', 5000, 'the window to hide').catch((e) => {
    throw new Error(`${e.message}\n${log().split('\n').filter((l) => /Toggle|Settings|Shortcut/.test(l)).join('\n')}`);
  });
  assert.equal(count('[Toggle] Window focused → hiding'), 1);

  xdotool('key', '--clearmodifiers', 'ctrl+alt+k');
  await until(visibleWindow, 5000, 'the window to come back');
  assert.equal(count('[Toggle] Window not focused → showing and focusing'), 1);
  assert.deepEqual(await invoke('plugin:window|is_always_on_top'), { ok: false });

  // Disabled: the old combination does nothing any more.
  assert.deepEqual(await invoke('update_global_shortcut', { shortcut: '' }), { ok: null });
  xdotool('key', '--clearmodifiers', 'ctrl+alt+k');
  await new Promise((r) => setTimeout(r, 500));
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
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(count('[Toggle]'), before);
});

test('always on top and the native theme reach the window', async () => {
  assert.deepEqual(await invoke('set_always_on_top', { value: true }), { ok: null });
  assert.deepEqual(await invoke('plugin:window|is_always_on_top'), { ok: true });
  assert.deepEqual(await invoke('set_always_on_top', { value: false }), { ok: null });
  assert.deepEqual(await invoke('plugin:window|is_always_on_top'), { ok: false });
  assert.match(log(), /\[Settings\] set_always_on_top ok value:true/);

  const win = await until(visibleWindow, 5000, 'the window');
  const variant = () => {
    try {
      return execFileSync('xprop', ['-id', win, '_GTK_THEME_VARIANT'], { encoding: 'utf8' });
    } catch {
      return '';
    }
  };
  assert.deepEqual(await invoke('set_native_theme', { mode: 'dark' }), { ok: null });
  await until(() => variant().includes('"dark"'), 5000, 'the dark variant');
  assert.deepEqual(await invoke('set_native_theme', { mode: 'light' }), { ok: null });
  await until(() => !variant().includes('"dark"'), 5000, 'the light variant');
});

test('the font list holds the installed monospace families', async () => {
  const fonts = await invoke('fonts_list_monospace');
  assert.ok(Array.isArray(fonts.ok), JSON.stringify(fonts));
  assert.ok(fonts.ok.includes('DejaVu Sans Mono'), JSON.stringify(fonts.ok));
  assert.ok(!fonts.ok.includes('DejaVu Sans'));
  assert.deepEqual([...fonts.ok].sort(), fonts.ok);
});
