// Drives the real program through WebKitGTK's WebDriver: the embedded page, the command channel, the
// permission table, the content security policy, the navigation lock and a second start with a link.
// Run under Xvfb and a private session bus, with ORV_MAIN_PATH and a temporary HOME.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { log, program, Session, until } from './session.mjs';

const session = new Session();
let driver;
const inPage = (body, ...args) => session.inPage(body, ...args);
const invoke = (cmd, args = {}) => session.invoke(cmd, args);

before(async () => {
  await session.start();
  driver = session.driver;
});

after(async () => {
  await session.stop();
});

test('one window of the configured size shows the embedded page', async () => {
  assert.equal(await driver.getTitle(), 'OrvTerminal');
  assert.equal(await driver.getCurrentUrl(), 'orvt://localhost/index.html');
  assert.equal((await driver.getAllWindowHandles()).length, 1);
  const size = await inPage('return [window.innerWidth, window.innerHeight];');
  assert.deepEqual(size.ok, [1000, 700]);
  const inner = await invoke('plugin:window|inner_size');
  assert.deepEqual(inner.ok, { width: 1000, height: 700 });
});

test('the first page shows the name, the version, the vault status and an empty tab bar', async () => {
  const text = (id) => inPage(`return document.querySelector('[data-testid="${id}"]')?.textContent ?? null;`, id);
  assert.equal((await text('app-name')).ok, 'OrvTerminal');
  await until(async () => (await text('app-version')).ok === 'Version 0.4.1437', 5000, 'the version');
  const state = await until(async () => {
    const s = (await inPage(`return document.querySelector('[data-testid="vault-status"]').dataset.state;`)).ok;
    return s !== 'loading' && s;
  }, 5000, 'the vault status');
  const direct = await invoke('vault_status');
  if (direct.error !== undefined) {
    // Not built yet: the page says so and shows the core's own text.
    assert.equal(state, 'unavailable');
    assert.equal((await text('vault-status')).ok, 'not available');
    assert.equal((await text('vault-detail')).ok, direct.error);
  } else {
    assert.equal(state, 'ready');
  }
  assert.equal((await inPage(`return document.querySelectorAll('[data-testid="tab-bar"] [role="tab"]').length;`)).ok, 0);
});

test('a call from the page round-trips through the dispatcher', async () => {
  assert.deepEqual(await invoke('no_such_command'), { error: 'Command no_such_command not found' });
  assert.deepEqual(await invoke('fs_open_in_file_manager', { reveal: true }), {
    error: 'invalid args `path` for command `fs_open_in_file_manager`: command fs_open_in_file_manager missing required key path',
  });
  assert.deepEqual(await invoke('fs_open_in_file_manager', { path: '   ', reveal: false }), { error: 'Path is empty' });
  assert.deepEqual(await invoke('plugin:app|version'), { ok: '0.4.1437' });
});

test('framework commands the permission table does not grant are refused', async () => {
  for (const cmd of ['plugin:window|set_size', 'plugin:window|close', 'plugin:webview|create_webview', 'plugin:opener|open_path',
    'plugin:updater|check', 'plugin:window-state|save_window_state', 'plugin:global-shortcut|unregister_all']) {
    assert.deepEqual(await invoke(cmd, {}), { error: `Command ${cmd} not allowed by ACL` }, cmd);
  }
  assert.deepEqual(await invoke('plugin:window|is_visible'), { ok: true });
  assert.deepEqual(await invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' }), {
    error: 'Not allowed to open url file:///etc/passwd',
  });
});

test('the page cannot reach an origin the policy does not list', async () => {
  const r = await inPage(`
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
    let fetchFailed = false;
    try { await fetch('https://example.com/data.json'); } catch (e) { fetchFailed = true; }
    let wsFailed = false;
    try { new WebSocket('wss://example.com/socket'); } catch (e) { wsFailed = true; }
    const img = await new Promise((resolve) => {
      const i = new Image();
      i.onload = () => resolve('loaded');
      i.onerror = () => resolve('blocked');
      i.src = 'https://example.com/x.png';
    });
    await new Promise((res) => setTimeout(res, 300));
    return { fetchFailed, wsFailed, img, violations };
  `);
  assert.equal(r.ok.fetchFailed, true);
  assert.equal(r.ok.img, 'blocked');
  assert.ok(r.ok.violations.includes('connect-src'), JSON.stringify(r.ok.violations));
  assert.ok(r.ok.violations.includes('img-src'), JSON.stringify(r.ok.violations));
});

test('the window never navigates away from the application', async () => {
  await inPage(`location.href = 'https://example.com/'; return null;`);
  await new Promise((r) => setTimeout(r, 800));
  assert.equal(await driver.getCurrentUrl(), 'orvt://localhost/index.html');
  const opened = await inPage(`return window.open('https://example.com/') === null;`);
  assert.equal(opened.ok, true);
  assert.equal((await driver.getAllWindowHandles()).length, 1);
  assert.match(log(), /\[WebView\] blocked navigation to:https:\/\/example\.com\//);
  // The bridge is still the program's own after the attempts.
  assert.deepEqual(await invoke('plugin:app|name'), { ok: 'OrvTerminal' });
});

test('a second start with a link hands it to the running instance and ends without a window', async () => {
  await inPage(`window.__deepLinks = 0; window.__ORV_IPC__.listen('auth:deepLink', () => window.__deepLinks++); return null;`);
  const link = 'orvantixterminal://auth/callback?token=SECRET-TOKEN-123456&state=ok';
  const started = Date.now();
  const second = spawn(program, [link], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  second.stdout.on('data', (d) => (output += d));
  second.stderr.on('data', (d) => (output += d));
  const [code] = await once(second, 'exit');
  assert.equal(code, 0, output);
  assert.ok(Date.now() - started < 15000);
  await until(async () => (await inPage('return window.__deepLinks;')).ok === 1, 5000, 'auth:deepLink');
  assert.equal((await driver.getAllWindowHandles()).length, 1);
  const text = await until(() => log().includes('Single instance forwarding deep link') && log(), 5000, 'the log lines');
  assert.match(text, /\[Main\] Single instance: new instance detected, argv: \[".*", "orvantixterminal:\/\/auth\/callback\?token=REDACTED&state=ok"\]/);
  assert.match(text, /\[Main\] Deep link: orvantixterminal:\/\/auth\/callback\?token=REDACTED&state=ok/);
  assert.match(text, /\[Main\] Single instance forwarding deep link: orvantixterminal:\/\/auth\/callback\?token=REDACTED/);
  assert.ok(!text.includes('SECRET-TOKEN-123456'), 'the token must never reach the log');
});
