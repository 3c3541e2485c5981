// The front end in the real program: sign in through the stand-in service, open a local terminal tab and
// measure how long a typed key takes to show on screen (key event to the echoed character in the terminal's
// rows). Run under Xvfb and a private session bus with ORV_MAIN_PATH, ORV_DEVSERVICE_PATH and a temporary
// HOME. Screenshots go to ORV_SCREENSHOT_DIR when it is set; the figures are printed and, with
// ORV_LATENCY_REPORT, written as JSON.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import { join } from 'node:path';
import readline from 'node:readline';
import { Builder, By } from 'selenium-webdriver';

const program = process.env.ORV_MAIN_PATH;
const devservicePath = process.env.ORV_DEVSERVICE_PATH;
const home = process.env.HOME;
const shots = process.env.ORV_SCREENSHOT_DIR;
const KEYS = 40;

let service;
let ready;
let driverProcess;
let driver;

async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  return port;
}

async function until(check, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function inPage(body, ...args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const args = Array.prototype.slice.call(arguments, 0, -1);
     (async (...a) => { ${body} })(...args).then((v) => done({ ok: v }), (e) => done({ error: typeof e === 'string' ? e : String(e && e.message || e) }));`,
    ...args,
  );
}

const present = async (id) => (await inPage(`return !!document.querySelector('[data-testid="${id}"]');`)).ok;

async function screenshot(name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  writeFileSync(join(shots, `${name}.png`), await driver.takeScreenshot(), 'base64');
}

// The browser's part of the sign-in: the stand-in service answers the sign-in page with the app's link.
function signInPage(url) {
  const target = new URL(url);
  const port = Number(ready.connect_to.split(':').pop());
  return new Promise((resolve, reject) => {
    const req = https.request(
      {
        host: '127.0.0.1',
        port,
        servername: target.hostname,
        path: target.pathname + target.search,
        headers: { Host: target.host },
        ca: readFileSync(ready.ca_file),
      },
      (res) => {
        res.resume();
        resolve(res.headers.location);
      },
    );
    req.on('error', reject);
    req.end();
  });
}

before(async () => {
  service = spawn(devservicePath, ['--port', '0', '--cert-dir', join(home, 'devservice-certs')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: service.stdout });
  const [first] = await once(lines, 'line');
  ready = JSON.parse(first);

  const port = await freePort();
  driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], {
    stdio: ['ignore', 'inherit', 'inherit'],
    env: { ...process.env, ORVTERMINAL_TEST_CONNECT_TO: ready.connect_to, ORVTERMINAL_TEST_CA_FILE: ready.ca_file },
  });
  await until(
    () =>
      new Promise((resolve) => {
        const s = net.connect(port, '127.0.0.1', () => {
          s.end();
          resolve(true);
        });
        s.on('error', () => resolve(false));
      }),
    10000,
    'WebKitWebDriver',
  );
  driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: 'OrvTerminal', 'webkitgtk:browserOptions': { binary: program, args: ['--automation'] } })
    .build();
  await driver.manage().setTimeouts({ script: 30000 });
  await until(async () => (await driver.getCurrentUrl()).startsWith('orvt://localhost/'), 10000, 'the page');
});

after(async () => {
  if (driver) await driver.quit().catch(() => {});
  if (driverProcess) driverProcess.kill();
  if (service) service.kill();
});

test('sign in through the stand-in service', async () => {
  await until(() => present('signin-google'), 10000, 'the sign-in screen');
  await screenshot('01-signin');
  const start = await inPage(`return await window.__ORV_IPC__.invoke('auth_login_start', { provider: 'google' });`);
  assert.equal(start.error, undefined, start.error);
  const link = await signInPage(start.ok);
  assert.match(link, /^orvantixterminal:\/\//);
  await inPage(`window.__ORV_IPC__.invoke('auth_await_callback', {}).then((v) => (window.__signedIn = 'ok'), (e) => (window.__signedIn = String(e))); return null;`);
  const second = spawn(program, [link], { stdio: 'ignore' });
  await once(second, 'exit');
  await until(() => present('workspace'), 20000, 'the workspace');
  assert.equal((await inPage('return window.__signedIn;')).ok, 'ok');
  await until(async () => (await inPage(`return document.querySelector('[data-testid="account-email"]').textContent;`)).ok.includes('@'), 10000, 'the account');
  await screenshot('02-signed-in');
});

test('a local terminal tab echoes typed keys quickly', async () => {
  await driver.findElement(By.css('[data-testid="new-local-tab"]')).click();
  await until(async () => (await inPage(`return document.querySelector('[data-testid="tab"]')?.dataset.status;`)).ok === 'running', 10000, 'the shell');
  // Wait for the prompt: some output, then quiet.
  await until(async () => (await inPage(`return (document.querySelector('.pane.active .xterm-rows')?.textContent ?? '').trim().length > 0;`)).ok, 10000, 'the prompt');
  await new Promise((r) => setTimeout(r, 500));

  // Each key's time runs from its key event to the first screen change that shows it.
  await inPage(`
    const rows = document.querySelector('.pane.active .xterm-rows');
    window.__lat = { samples: [], pending: null, typed: '' };
    document.addEventListener('keydown', (e) => {
      if (e.key.length !== 1) return;
      window.__lat.typed += e.key;
      window.__lat.pending = performance.now();
    }, true);
    new MutationObserver(() => {
      const l = window.__lat;
      if (l.pending === null) return;
      if (rows.textContent.includes(l.typed)) {
        l.samples.push(performance.now() - l.pending);
        l.pending = null;
      }
    }).observe(rows, { childList: true, subtree: true, characterData: true });
    return null;`);
  const input = await driver.findElement(By.css('.pane.active .xterm-helper-textarea'));
  const letters = 'qwertyuiopasdfghjklzxcvbnm';
  for (let i = 0; i < KEYS; i++) {
    const key = letters[i % letters.length];
    await input.sendKeys(key);
    await until(async () => (await inPage('return window.__lat.samples.length;')).ok > i, 5000, `the echo of key ${i + 1}`);
  }
  await screenshot('03-local-terminal');
  const samples = (await inPage('return window.__lat.samples;')).ok.slice().sort((a, b) => a - b);
  const at = (q) => samples[Math.min(samples.length - 1, Math.floor(q * samples.length))];
  const report = { keys: samples.length, medianMs: at(0.5), p90Ms: at(0.9), maxMs: samples[samples.length - 1], minMs: samples[0] };
  console.log(`key-to-echo latency over a local tab: ${JSON.stringify(report)}`);
  if (process.env.ORV_LATENCY_REPORT) writeFileSync(process.env.ORV_LATENCY_REPORT, JSON.stringify(report));
  assert.equal(samples.length, KEYS);
  assert.ok(report.medianMs < 30, `median ${report.medianMs} ms is over the 30 ms goal`);
  // Clear the typed letters from the shell's line.
  await input.sendKeys('\u0015');
});

async function typeInto(testId, text) {
  const el = await driver.findElement(By.css(`[data-testid="${testId}"]`));
  await el.clear();
  await el.sendKeys(text);
}
const click = (testId) => driver.findElement(By.css(`[data-testid="${testId}"]`)).click();
const textOf = async (sel) => (await inPage(`return document.querySelector(a[0])?.textContent ?? null;`, sel)).ok;

test('set up the vault, save a host with a password, lock the vault and see the credentials locked', async () => {
  await click('vault-setup-open');
  await typeInto('vault-password', 'short');
  await typeInto('vault-confirm', 'short');
  await click('vault-create');
  await until(() => present('vault-error'), 10000, 'the refusal');
  assert.match(await textOf('[data-testid="vault-error"]'), /^PASSWORD_TOO_SHORT/);
  await typeInto('vault-password', 'Correct-Horse-Battery-42');
  await typeInto('vault-confirm', 'Correct-Horse-Battery-42');
  await screenshot('04-vault-setup');
  await click('vault-create');
  await until(async () => !(await present('vault-dialog')), 30000, 'the vault');
  await until(() => present('vault-lock'), 5000, 'the lock button');

  await click('add-host');
  await typeInto('host-label', 'Build box');
  await typeInto('host-address', '127.0.0.1');
  await typeInto('host-port', '2222');
  await typeInto('host-username', 'builder');
  await typeInto('host-password', 'not-a-real-password');
  await screenshot('05-host-form');
  await click('form-save');
  await until(async () => (await textOf('[data-testid="host-row"] .row-title')) === 'Build box', 10000, 'the saved host');
  assert.equal(await textOf('[data-testid="host-row"] .row-sub'), 'builder@127.0.0.1:2222');
  await screenshot('06-host-saved');

  await click('vault-lock');
  await until(() => present('vault-locked'), 10000, 'the locked vault');
  assert.equal(await present('host-list'), false);
  assert.equal((await inPage(`return await window.__ORV_IPC__.invoke('vault_status');`)).ok, 'locked');
  await screenshot('07-vault-locked');

  await typeInto('unlock-password', 'Correct-Horse-Battery-42');
  await click('unlock-submit');
  await until(async () => (await textOf('[data-testid="host-row"] .row-title')) === 'Build box', 20000, 'the host after unlocking');
});

// With an SSH server given (ORV_SSH_PORT, ORV_SSH_USER, ORV_SSH_PASSWORD on 127.0.0.1), a saved host opens a
// terminal that echoes a command's output.
test('a saved host opens an SSH terminal', { skip: !process.env.ORV_SSH_PORT }, async () => {
  await click('add-host');
  await typeInto('host-label', 'Loopback sshd');
  await typeInto('host-address', '127.0.0.1');
  await typeInto('host-port', process.env.ORV_SSH_PORT);
  await typeInto('host-username', process.env.ORV_SSH_USER);
  await typeInto('host-password', process.env.ORV_SSH_PASSWORD);
  await click('form-save');
  await screenshot('08-ssh-host-saved');
  const connected = await until(
    async () =>
      (await inPage(`const row = [...document.querySelectorAll('[data-testid="host-row"]')].find((r) => r.textContent.includes('Loopback sshd'));
         if (!row) return false;
         row.querySelector('[data-testid="host-connect"]').click();
         return true;`)).ok,
    10000,
    'the saved host',
  );
  assert.ok(connected);
  await until(async () => (await inPage(`return document.querySelector('[data-testid="tab"][aria-selected="true"]')?.dataset.status;`)).ok === 'connected', 20000, 'the SSH session');
  const input = await driver.findElement(By.css('.pane.active .xterm-helper-textarea'));
  await until(async () => (await inPage(`return (document.querySelector('.pane.active .xterm-rows')?.textContent ?? '').includes('$');`)).ok, 10000, 'the remote prompt');
  await input.sendKeys('echo hello\n');
  await until(async () => (await inPage(`return document.querySelector('.pane.active .xterm-rows').textContent;`)).ok.match(/echo hello.*hello/s), 10000, 'hello');
  await screenshot('09-ssh-terminal');
});
