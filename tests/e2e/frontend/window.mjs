// What the walk-throughs share: the stand-in web service, a real program window driven through WebKitGTK's
// WebDriver with the page helpers a step needs, the browser a sign-in opens, and numbered screenshots.
// ORV_MAIN_PATH and ORV_DEVSERVICE_PATH name the programs; screenshots go to ORV_SCREENSHOT_DIR when it is set.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { join } from 'node:path';
import readline from 'node:readline';
import { Builder, By, Key } from 'selenium-webdriver';
import { takeScreenshot } from '../screenshot.mjs';

export const program = process.env.ORV_MAIN_PATH;
const devservicePath = process.env.ORV_DEVSERVICE_PATH;
const shots = process.env.ORV_SCREENSHOT_DIR;

// Polls `check` until it answers something true, for at most `ms`; `shown`, when given, answers what the page
// shows instead, for the message of a wait that timed out.
export async function until(check, ms, what, shown) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${shown ? `; the page shows ${JSON.stringify(await shown())}` : ''}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Runs xdotool against the X server the window is on; its output. With `mayFail`, a failed run answers null.
export async function xdotool(args, mayFail = false) {
  const p = spawn('xdotool', args, { stdio: ['ignore', 'pipe', mayFail ? 'ignore' : 'inherit'] });
  let out = '';
  p.stdout.on('data', (d) => (out += d));
  const [code] = await once(p, 'exit');
  if (code !== 0 && mayFail) return null;
  assert.equal(code, 0, `xdotool ${args.join(' ')}`);
  return out.trim();
}

export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  return port;
}

const portOpen = (port) =>
  new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => {
      s.end();
      resolve(true);
    });
    s.on('error', () => resolve(false));
  });

// The stand-in web service on loopback; `ready` is its first line (where to connect, its CA, its control port).
export async function startService(home) {
  const process_ = spawn(devservicePath, ['--port', '0', '--cert-dir', join(home, 'devservice-certs')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: process_.stdout });
  const [first] = await once(lines, 'line');
  return { process: process_, ready: JSON.parse(first) };
}

// Steers the stand-in through its control port: the next sync request gets this reply.
export function injectSyncReply(ready, reply) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify({ path: '/api/terminal/sync', content_type: 'application/json', ...reply });
    const req = http.request({ host: '127.0.0.1', port: ready.control_port, path: '/inject', method: 'POST', headers: { 'Content-Type': 'application/json' } }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(`inject answered ${res.statusCode}`))));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// Sends `body` to the stand-in's control port at `path` (POST); its JSON answer, or a failure for any status
// but 200.
export function controlPost(ready, path, body = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: ready.control_port, path, method: 'POST', headers: { 'Content-Type': 'application/json' } }, (res) => {
      let text = '';
      res.on('data', (chunk) => (text += chunk));
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(text || '{}')) : reject(new Error(`${path} answered ${res.statusCode}: ${text}`))));
    });
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
}

// What the stand-in's control port shows at `path` (GET), as JSON.
export function controlGet(ready, path) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: ready.control_port, path }, (res) => {
      let body = '';
      res.on('data', (chunk) => (body += chunk));
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(body)) : reject(new Error(`${path} answered ${res.statusCode}`))));
    });
    req.on('error', reject);
    req.end();
  });
}

// The system's default web browser for this HOME: a desktop entry that notes the address it is given in the
// file this returns.
function installBrowser(home) {
  const browserLog = join(home, 'browser-opened.txt');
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
  return browserLog;
}

// The browser's part of the sign-in: the address it is given is the stand-in's own, on loopback, and its page
// answers with the app's link.
export function signInPage(ready, url) {
  const target = new URL(url);
  assert.equal(target.hostname, '127.0.0.1', `the browser was sent to ${url}`);
  assert.equal(target.port, ready.connect_to.split(':').pop());
  return new Promise((resolve, reject) => {
    const req = https.request(
      { host: target.hostname, port: Number(target.port), path: target.pathname + target.search, ca: readFileSync(ready.ca_file) },
      (res) => {
        res.resume();
        resolve(res.headers.location);
      },
    );
    req.on('error', reject);
    req.end();
  });
}

// Opens a local terminal tab with the sidebar's button, waits for its prompt, then types `keys` letters one at a
// time, each after the echo of the one before. Each key's time runs from its key event to the first screen
// change that shows it. Answers the times in ms, sorted, and the terminal's input (to type more into it).
export async function typeIntoNewLocalTab({ driver, inPage }, keys) {
  await driver.findElement(By.css('[data-testid="new-local-tab"]')).click();
  await until(async () => (await inPage(`return document.querySelector('[data-testid="tab"]')?.dataset.status;`)).ok === 'running', 10000, 'the shell');
  // Wait for the prompt itself, its last mark drawn at the end of the screen's text: output that came before it
  // (the shell starting) is no sign that the shell reads its line yet, however long it has been quiet.
  await until(async () => /[$#%>]$/.test((await inPage(`return (document.querySelector('.pane.active .xterm-rows')?.textContent ?? '').trimEnd();`)).ok), 30000, 'the prompt');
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
  for (let i = 0; i < keys; i++) {
    await input.sendKeys(letters[i % letters.length]);
    await until(async () => (await inPage('return window.__lat.samples.length;')).ok > i, 5000, `the echo of key ${i + 1}`);
  }
  const samples = (await inPage('return window.__lat.samples;')).ok.slice().sort((a, b) => a - b);
  return { samples, input };
}

// Numbered in the order they are taken across every window, so the folder reads as the walk-through.
let shotCount = 0;

// Saves what `driver` shows now as the next numbered screenshot, `label` naming it.
export async function saveScreenshot(driver, label) {
  if (!shots) return;
  const file = `${String(++shotCount).padStart(2, '0')}-${label}.png`;
  mkdirSync(shots, { recursive: true });
  writeFileSync(join(shots, file), await takeScreenshot(driver), 'base64');
}

// Right-clicks the active tab's terminal until its menu shows (a terminal still being set up takes none), then
// picks the menu entry `item` (a test id such as "terminal-menu-share"). `low` clicks near the terminal's
// bottom right corner instead of its top left, where a menu opened downwards would run off the window; `before`
// runs once the menu shows, before the pick.
export async function terminalMenu(win, item, { low = false, before = null } = {}) {
  const rightClick = () =>
    win.inPage(
      `
    const el = document.querySelector('.pane.active .xterm');
    if (!el) return null;
    const r = el.getBoundingClientRect();
    const at = a[0] ? { clientX: r.right - 20, clientY: r.bottom - 10 } : { clientX: r.left + 40, clientY: r.top + 40 };
    el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, ...at }));
    return null;`,
      low,
    );
  await until(
    async () => {
      if (await win.present(item)) return true;
      await rightClick();
      await new Promise((r) => setTimeout(r, 250));
      return win.present(item);
    },
    15000,
    'the terminal menu',
  );
  if (before) await before();
  await win.click(item);
}

// A web browser of its own (WebKit's MiniBrowser under a WebDriver of its own), as a person opening a link
// would use; `driver` drives it, `screenshot` saves what it shows, `quit` ends it.
export async function openBrowser(name = 'browser') {
  const binary = process.env.ORV_MINIBROWSER_PATH ?? '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
  assert.ok(existsSync(binary), `no MiniBrowser at ${binary}`);
  const port = await freePort();
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'inherit', 'inherit'] });
  await until(() => portOpen(port), 10000, 'the browser\'s WebKitWebDriver');
  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: 'MiniBrowser', 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
    .build();
  return {
    driver,
    screenshot: (label) => saveScreenshot(driver, `${name}-${label}`),
    async quit() {
      await driver.quit().catch(() => {});
      driverProcess.kill();
    },
  };
}

// Starts the program in a window of its own under WebDriver. `home` is the device's HOME (its data directory
// lies under it, unless `env` names an XDG_DATA_HOME); `ownBus` gives the program a private session bus, so that a
// second device's program is not taken for a second start of the first; `name` prefixes its screenshots; `env`
// adds to its environment. `binary` is what the driver starts (the program, or a script that ends in it, such as
// scripts/run.sh, which points the program at a stand-in of its own when `ready` is not given).
export async function openWindow({ home, ready, name = '', ownBus = false, env = {}, binary = program }) {
  const browserLog = installBrowser(home);
  const service = ready ? { ORVTERMINAL_TEST_CONNECT_TO: ready.connect_to, ORVTERMINAL_TEST_CA_FILE: ready.ca_file } : {};
  const programEnv = { ...process.env, HOME: home, ...service, ...env };
  if (!env.XDG_DATA_HOME) delete programEnv.XDG_DATA_HOME;
  delete programEnv.XDG_CONFIG_HOME;
  const port = await freePort();
  let driverProcess;
  if (ownBus) {
    // The bus address is written where a second start of this device's program can read it.
    const busFile = join(home, 'session-bus');
    rmSync(busFile, { force: true });
    driverProcess = spawn(
      'dbus-run-session',
      ['--', 'sh', '-c', 'printf %s "$DBUS_SESSION_BUS_ADDRESS" > "$1"; exec WebKitWebDriver --port="$2"', 'sh', busFile, String(port)],
      { stdio: ['ignore', 'inherit', 'inherit'], env: programEnv, detached: true },
    );
    await until(() => existsSync(busFile) && readFileSync(busFile, 'utf8') !== '', 10000, 'the private session bus');
    programEnv.DBUS_SESSION_BUS_ADDRESS = readFileSync(busFile, 'utf8');
  } else {
    driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'inherit', 'inherit'], env: programEnv });
  }
  await until(() => portOpen(port), 10000, 'WebKitWebDriver');
  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: 'OrvTerminal', 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
    .build();
  await driver.manage().setTimeouts({ script: 30000 });
  await until(async () => (await driver.getCurrentUrl()).startsWith('orvt://localhost/'), 10000, 'the page');

  async function inPage(body, ...args) {
    return driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const args = Array.prototype.slice.call(arguments, 0, -1);
       (async (...a) => { ${body} })(...args).then((v) => done({ ok: v }), (e) => done({ error: typeof e === 'string' ? e : String(e && e.message || e) }));`,
      ...args,
    );
  }
  const invoke = async (command, args = {}) => {
    const r = await inPage('return await window.__ORV_IPC__.invoke(a[0], a[1]);', command, args);
    if ('error' in r) throw new Error(`${command}: ${r.error}`);
    return r.ok;
  };
  const present = async (id) => (await inPage(`return !!document.querySelector('[data-testid="${id}"]');`)).ok;
  const find = (testId) => driver.findElement(By.css(`[data-testid="${testId}"]`));
  // A field low in a long form sits below the scrolled part of its dialog until a person scrolls to it. One that
  // a click has just asked for (another sign-in method's field) may take a moment to be drawn.
  async function inView(testId) {
    for (const end = Date.now() + 5000; Date.now() < end && !(await present(testId)); ) await new Promise((r) => setTimeout(r, 50));
    const el = await find(testId);
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", el);
    return el;
  }
  // A view that renders again between the clearing and the typing (a list read after an automatic sync) can put
  // the old text back, so the typed result is checked and, when it is not the text, typed over once more.
  async function typeInto(testId, text) {
    const el = await inView(testId);
    await el.clear();
    await el.sendKeys(text);
    for (let attempt = 0; attempt < 3 && (await el.getProperty('value')) !== text; attempt++) {
      await driver.executeScript('arguments[0].select();', el);
      await el.sendKeys(text);
    }
  }
  // Types a value and leaves the field, as a person moving on to the next one.
  async function enter(testId, text) {
    const el = await inView(testId);
    await el.clear();
    if (text) await el.sendKeys(text);
    await el.sendKeys(Key.TAB);
  }
  // A dialog still settling after it opens (parts that load late move its buttons) can refuse a click or let
  // another element take it; such a click reached nothing, so it is tried again, as a person would.
  async function click(testId) {
    const end = Date.now() + 5000;
    for (;;) {
      const el = await inView(testId);
      try {
        await el.click();
        return;
      } catch (e) {
        const missed = e.name === 'ElementNotInteractableError' || e.name === 'ElementClickInterceptedError';
        if (!missed || Date.now() > end) throw e;
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  // Clicks until what the click brings (`shows`, a test id) is on the page: parts of a view that answer late
  // can move the target away under the click, and a view drawn again as the click lands can drop it.
  async function clickUntil(testId, shows, what, ms = 15000) {
    await until(
      async () => {
        if (await present(shows)) return true;
        await click(testId);
        for (const end = Date.now() + 500; Date.now() < end; ) {
          if (await present(shows)) return true;
          await new Promise((r) => setTimeout(r, 50));
        }
        return false;
      },
      ms,
      what,
    );
  }
  const textOf = async (sel) => (await inPage('return document.querySelector(a[0])?.textContent ?? null;', sel)).ok;
  const textsOf = async (sel) => (await inPage('return Array.from(document.querySelectorAll(a[0]), (e) => e.textContent);', sel)).ok;
  // Where the element `testId` stands in the window now, in whole pixels: what a pointer aimed at it meets.
  const placeOf = async (testId) =>
    (
      await inPage(
        `const r = document.querySelector('[data-testid="' + a[0] + '"]')?.getBoundingClientRect();
        return r ? { x: Math.round(r.left), y: Math.round(r.top) } : null;`,
        testId,
      )
    ).ok;
  // A list row by the title it shows (`host-row`, `snippet-row`, ...).
  const row = (testId, title) => By.xpath(`//div[@data-testid="${testId}"][.//*[contains(@class,"row-title") and text()="${title}"]]`);
  // Read in the page in one go: a WebDriver search can meet a row the automatic sync is just replacing.
  const rowShown = async (testId, title) =>
    (
      await inPage(
        `return Array.from(document.querySelectorAll('[data-testid="' + a[0] + '"] .row-title')).some((e) => e.textContent === a[1]);`,
        testId,
        title,
      )
    ).ok;
  // The automatic sync re-renders the lists now and then: a row found just before may be replaced, so look again.
  async function inRow(testId, title, act) {
    for (let attempt = 1; ; attempt++) {
      try {
        return await act(await driver.findElement(row(testId, title)));
      } catch (e) {
        if (e.name !== 'StaleElementReferenceError' || attempt === 3) throw e;
      }
    }
  }
  const clickInRow = (testId, title, buttonId) => inRow(testId, title, async (r) => (await r.findElement(By.css(`[data-testid="${buttonId}"]`))).click());
  const rowSub = (testId, title) => inRow(testId, title, async (r) => (await r.findElement(By.css('.row-sub'))).getAttribute('textContent'));

  async function screenshot(label) {
    if (!shots) return;
    // The last change must be painted first: two frames after it.
    await inPage('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;');
    await saveScreenshot(driver, `${name ? `${name}-` : ''}${label}`);
  }

  // The address the sign-in button had the browser open.
  const browserOpened = () => (existsSync(browserLog) ? readFileSync(browserLog, 'utf8').trim() : '');
  const forgetBrowser = () => rmSync(browserLog, { force: true });

  // The system hands the sign-in's link to a second start of the program, which gives it to the running one.
  async function secondStart(link) {
    const second = spawn(program, [link], { stdio: 'ignore', env: programEnv });
    await once(second, 'exit');
  }

  // Signs in with the stand-in's account: the button, the browser, the link back, the account shown. `at` is the
  // stand-in's ready line when the window was opened without one.
  async function signIn(at = ready) {
    await until(() => present('signin-google'), 10000, 'the sign-in screen');
    forgetBrowser();
    await click('signin-google');
    const url = await until(browserOpened, 10000, 'the sign-in page');
    const link = await signInPage(at, url);
    assert.match(link, /^orvantixterminal:\/\//);
    await secondStart(link);
    await until(() => present('workspace'), 20000, 'the workspace');
    await until(async () => ((await textOf('[data-testid="account-email"]')) ?? '').includes('@'), 10000, 'the account');
  }

  // Sets up the vault from the banner's offer with `password` (a screenshot of the filled form) and waits for it.
  async function setUpVault(password) {
    await click('vault-setup-open');
    await typeInto('vault-password', password);
    await typeInto('vault-confirm', password);
    await screenshot('vault-setup');
    await click('vault-create');
    await until(async () => !(await present('vault-dialog')), 30000, `the vault${name ? ` on ${name}` : ''}`);
  }

  // Adds a host with a password login through its form and waits for the form to close.
  async function addHost(host) {
    await click('add-host');
    const fields = [['host-label', host.label], ['host-address', host.address], ['host-port', host.port], ['host-username', host.user], ['host-password', host.password]];
    for (const [testId, value] of fields) await typeInto(testId, value);
    await click('form-save');
    await until(async () => !(await present('host-form')), 10000, `the host saved${name ? ` on ${name}` : ''}`);
  }

  async function quit() {
    await driver.quit().catch(() => {});
    try {
      if (ownBus) process.kill(-driverProcess.pid, 'SIGTERM');
      else driverProcess.kill();
    } catch {
      // Already gone.
    }
  }

  return {
    name,
    home,
    driver,
    inPage,
    invoke,
    present,
    find,
    typeInto,
    enter,
    click,
    clickUntil,
    textOf,
    textsOf,
    placeOf,
    row,
    rowShown,
    inRow,
    clickInRow,
    rowSub,
    screenshot,
    browserOpened,
    forgetBrowser,
    secondStart,
    signIn,
    setUpVault,
    addHost,
    quit,
  };
}

// A mesh device's home: the stand-in daemon in its data directory's `binaries`, on the stand-in network kept in
// `networkFile`, whose control server is the stand-in broker (it lets the daemon in once the enrolment is
// redeemed); a runtime folder of its own (the daemon's socket) and a SOCKS5 port of its own. Answers the
// device's environment, with `extra` added.
export async function meshDeviceEnv(deviceHome, networkFile, ready, extra = {}) {
  const binaries = join(deviceHome, '.local/share/orvantix-terminal/binaries');
  mkdirSync(binaries, { recursive: true });
  symlinkSync(process.env.ORV_FAKE_TAILSCALED_PATH, join(binaries, 'tailscaled'));
  writeFileSync(join(binaries, 'tailscaled-standin.json'), JSON.stringify({ network: networkFile, approve: 'broker', control_port: ready.control_port }));
  const runtime = join(deviceHome, 'runtime');
  mkdirSync(runtime, { recursive: true });
  chmodSync(runtime, 0o700);
  return {
    XDG_RUNTIME_DIR: runtime,
    ORVTERMINAL_TEST_MESH_SOCKS5_PORT: String(await freePort()),
    ORVTERMINAL_TEST_MESH_RUNNING_WAIT_MS: '5000',
    ...extra,
  };
}

// Runs the mesh panel's OpenSSH line in a shell, with the options a script adds (no prompts, no known-hosts file):
// the line itself is what a user copies.
export function runShown(line, extra, input = '') {
  const scripted = '-F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR';
  const [program, ...rest] = line.split(' ');
  const started = Date.now();
  const out = spawnSync('sh', ['-c', `${program} ${scripted} ${rest.join(' ')} ${extra}`], { input, encoding: 'utf8', timeout: 20000 });
  return { ...out, ms: Date.now() - started };
}

// The settings' mesh identity section of `w` as laid out: the opt-out box shares one row with its words, and the
// fingerprint ends above the box's line, within the dialog.
export async function assertMeshIdentityLayout(w) {
  const got = await w.inPage(`const box = document.querySelector('[data-testid="mesh-platform-opt-out"]');
    const label = box.parentElement.getBoundingClientRect();
    const fp = document.querySelector('[data-testid="mesh-fingerprint"]').getBoundingClientRect();
    const dialog = document.querySelector('[data-testid="settings-dialog"] .modal, [data-testid="settings-dialog"]').getBoundingClientRect();
    return { boxTop: box.getBoundingClientRect().top, labelTop: label.top, labelHeight: label.height, fpBottom: fp.bottom, fpRight: fp.right, right: dialog.right };`);
  const r = got.ok;
  assert.ok(r, got.error);
  assert.ok(r.labelHeight < 40 && r.boxTop < r.labelTop + 20, JSON.stringify(r));
  assert.ok(r.fpBottom <= r.labelTop + 1 && r.fpRight <= r.right, JSON.stringify(r));
}
