// The front end in the real program, tried as a new user would: sign in through the stand-in service, a local
// terminal tab's key-to-echo time (key event to the echoed character in the terminal's rows), vault set-up, a
// saved host with a password, its terminal, a download from its file panel with the progress bar, and the vault
// locked again. Run under Xvfb and a private session bus with ORV_MAIN_PATH, ORV_DEVSERVICE_PATH and a
// temporary HOME; with ORV_SSH_PORT, ORV_SSH_USER, ORV_SSH_PASSWORD (an sshd on 127.0.0.1) and ORV_SSH_FILE
// (an absolute path in that user's home, to download) the SSH steps run too. Screenshots go to
// ORV_SCREENSHOT_DIR when it is set; the latency figures are printed and, with ORV_LATENCY_REPORT, written as
// JSON.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import { chmodSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import { basename, join } from 'node:path';
import readline from 'node:readline';
import { Builder, By, Key } from 'selenium-webdriver';

const program = process.env.ORV_MAIN_PATH;
const devservicePath = process.env.ORV_DEVSERVICE_PATH;
const home = process.env.HOME;
const shots = process.env.ORV_SCREENSHOT_DIR;
const ssh = process.env.ORV_SSH_PORT
  ? { port: process.env.ORV_SSH_PORT, user: process.env.ORV_SSH_USER, password: process.env.ORV_SSH_PASSWORD, file: process.env.ORV_SSH_FILE }
  : null;
const KEYS = 40;
const VAULT_PASSWORD = 'Correct-Horse-Battery-42';
const HOST_LABEL = 'Loopback sshd';
// Where the stand-in browser writes the address it was asked to open.
const browserLog = join(home, 'browser-opened.txt');

let service;
let ready;
let driverProcess;
let driver;

// The system's default web browser for this HOME: a desktop entry that notes the address it is given.
function installBrowser() {
  const apps = join(home, '.local/share/applications');
  mkdirSync(apps, { recursive: true });
  const script = join(home, 'browser.sh');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" > '${browserLog}'\n`);
  chmodSync(script, 0o755);
  writeFileSync(
    join(apps, 'orv-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${script} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n`,
  );
  mkdirSync(join(home, '.config'), { recursive: true });
  writeFileSync(
    join(home, '.config/mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=orv-test-browser.desktop\nx-scheme-handler/http=orv-test-browser.desktop\n',
  );
}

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

async function typeInto(testId, text) {
  const el = await driver.findElement(By.css(`[data-testid="${testId}"]`));
  await el.clear();
  await el.sendKeys(text);
}
const click = (testId) => driver.findElement(By.css(`[data-testid="${testId}"]`)).click();
const textOf = async (sel) => (await inPage(`return document.querySelector(a[0])?.textContent ?? null;`, sel)).ok;
const activeTabStatus = async () => (await inPage(`return document.querySelector('[data-testid="tab"][aria-selected="true"]')?.dataset.status ?? null;`)).ok;
const activeRows = async () => (await inPage(`return document.querySelector('.pane.active .xterm-rows')?.textContent ?? '';`)).ok;
const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');

async function screenshot(name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  // The last change must be painted first: two frames after it.
  await inPage('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;');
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
  installBrowser();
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

test('a new user signs in through the stand-in service', async () => {
  await until(() => present('signin-google'), 10000, 'the sign-in screen');
  await screenshot('01-signin');
  await click('signin-google');
  // The "browser" receives the sign-in page's address and follows it; the service answers with the app's link,
  // which the system hands to a second start of the program.
  const url = await until(() => (existsSync(browserLog) ? readFileSync(browserLog, 'utf8').trim() : ''), 10000, 'the sign-in page');
  const link = await signInPage(url);
  assert.match(link, /^orvantixterminal:\/\//);
  const second = spawn(program, [link], { stdio: 'ignore' });
  await once(second, 'exit');
  await until(() => present('workspace'), 20000, 'the workspace');
  await until(async () => ((await textOf('[data-testid="account-email"]')) ?? '').includes('@'), 10000, 'the account');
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
  const ms = (v) => Math.round(v * 10) / 10;
  const report = { keys: samples.length, medianMs: ms(at(0.5)), p90Ms: ms(at(0.9)), maxMs: ms(samples[samples.length - 1]), minMs: ms(samples[0]) };
  console.log(`key-to-echo latency over a local tab: ${JSON.stringify(report)}`);
  if (process.env.ORV_LATENCY_REPORT) writeFileSync(process.env.ORV_LATENCY_REPORT, JSON.stringify(report));
  assert.equal(samples.length, KEYS);
  assert.ok(report.medianMs < 30, `median ${report.medianMs} ms is over the 30 ms goal`);
  // Clear the typed letters from the shell's line.
  await input.sendKeys('\u0015');
});

test('sets up the vault, refusing a short password first', async () => {
  await click('vault-setup-open');
  await typeInto('vault-password', 'short');
  await typeInto('vault-confirm', 'short');
  await click('vault-create');
  await until(() => present('vault-error'), 10000, 'the refusal');
  assert.match(await textOf('[data-testid="vault-error"]'), /^PASSWORD_TOO_SHORT/);
  await typeInto('vault-password', VAULT_PASSWORD);
  await typeInto('vault-confirm', VAULT_PASSWORD);
  assert.equal(await present('vault-error'), false);
  await screenshot('04-vault-setup');
  await click('vault-create');
  await until(async () => !(await present('vault-dialog')), 30000, 'the vault');
  await until(() => present('vault-lock'), 5000, 'the lock button');
  assert.equal((await inPage(`return await window.__ORV_IPC__.invoke('vault_status');`)).ok, 'unlocked');
});

// Without an SSH server the host is saved all the same (and never opened), so that locking can be checked.
const login = ssh ?? { port: '2222', user: 'builder', password: 'not-a-real-password' };

test('saves a host with a password', async () => {
  await click('add-host');
  await typeInto('host-label', HOST_LABEL);
  await typeInto('host-address', '127.0.0.1');
  await typeInto('host-port', login.port);
  await typeInto('host-username', login.user);
  await typeInto('host-password', login.password);
  await screenshot('05-host-form');
  await click('form-save');
  await until(async () => (await textOf('[data-testid="host-row"] .row-title')) === HOST_LABEL, 10000, 'the saved host');
  assert.equal(await textOf('[data-testid="host-row"] .row-sub'), `${login.user}@127.0.0.1:${login.port}`);
  assert.equal(await present('credentials-locked'), false);
  await screenshot('06-host-saved');
});

test('opens the host and runs echo hello in its terminal', { skip: !ssh && 'no SSH server given' }, async () => {
  await driver.findElement(By.css('[data-testid="host-row"] [data-testid="host-connect"]')).click();
  await until(async () => (await activeTabStatus()) === 'connected', 20000, 'the SSH session');
  await until(async () => (await activeRows()).includes('$'), 10000, 'the remote prompt');
  const input = await driver.findElement(By.css('.pane.active .xterm-helper-textarea'));
  await input.sendKeys('echo hello', Key.ENTER);
  // The command line, then its output on a line of its own.
  await until(async () => /echo hello[\s\S]*hello/.test(await activeRows()), 10000, 'hello');
  await screenshot('07-ssh-terminal');
});

test('downloads a file from the SFTP panel with a progress bar', { skip: !ssh && 'no SSH server given' }, async () => {
  const name = basename(ssh.file);
  await click('open-sftp');
  await until(() => present('sftp-panel'), 10000, 'the file panel');
  const row = `[data-testid="sftp-entry"][data-name="${name}"]`;
  await until(async () => (await inPage(`return !!document.querySelector(a[0]);`, row)).ok, 20000, `${name} in the listing`);
  const localDir = await inPage(`return document.querySelector('[data-testid="sftp-local-dir"]').value;`);
  assert.equal(localDir.ok, home);
  await screenshot('08-sftp-panel');

  // Every value the progress bar shows, from its first appearance on.
  await inPage(`
    window.__bar = [];
    const seen = () => {
      const bar = document.querySelector('[data-testid="transfer-progress"]');
      if (bar) window.__bar.push(Number(bar.getAttribute('aria-valuenow')));
    };
    new MutationObserver(seen).observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['aria-valuenow', 'style'] });
    return null;`);
  await driver.findElement(By.css(`${row} [data-testid="sftp-download"]`)).click();
  await until(() => present('transfer'), 10000, 'the transfer');
  const transferState = async () => (await inPage(`return document.querySelector('[data-testid="transfer"]').dataset.state;`)).ok;
  const barValue = async () => Number((await inPage(`return document.querySelector('[data-testid="transfer-progress"]').getAttribute('aria-valuenow');`)).ok);
  // The bar in full view, under the panel's list.
  const rect = (await inPage(`const r = document.querySelector('[data-testid="transfer-progress"]').getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, width: r.width, height: r.height, viewport: window.innerHeight };`)).ok;
  assert.ok(rect.width > 100 && rect.height >= 4 && rect.top >= 0 && rect.bottom <= rect.viewport, `the progress bar is not in view: ${JSON.stringify(rect)}`);
  await until(async () => (await transferState()) !== 'running' || (await barValue()) > 0, 30000, 'the first progress');
  if ((await transferState()) === 'running') await screenshot('09-download-running');
  await until(async () => (await transferState()) !== 'running', 60000, 'the download');
  assert.equal(await transferState(), 'done', await textOf('[data-testid="transfer"]'));
  await screenshot('10-download-done');
  const values = (await inPage('return window.__bar;')).ok;
  console.log(`progress bar values seen: ${JSON.stringify([...new Set(values)])}`);
  assert.equal(values[values.length - 1], 100);
  assert.ok(values.some((v) => v > 0 && v < 100), `the bar showed no progress between 0 and 100: ${JSON.stringify(values)}`);
  const local = join(home, name);
  assert.equal(statSync(local).size, statSync(ssh.file).size);
  assert.equal(sha256(local), sha256(ssh.file));
});

test('locks the vault and sees the credentials locked', async () => {
  await click('vault-lock');
  await until(() => present('vault-locked'), 10000, 'the locked vault');
  assert.equal(await present('host-list'), false);
  assert.match(await textOf('[data-testid="vault-unlock"]'), /saved credentials are locked/);
  assert.equal((await inPage(`return await window.__ORV_IPC__.invoke('vault_status');`)).ok, 'locked');
  await screenshot('11-vault-locked');

  await typeInto('unlock-password', VAULT_PASSWORD);
  await click('unlock-submit');
  await until(async () => (await textOf('[data-testid="host-row"] .row-title')) === HOST_LABEL, 20000, 'the host after unlocking');
  await screenshot('12-vault-unlocked');
});
