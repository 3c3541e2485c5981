// The local proxy from its panel in the real program: signed in, the user starts it with a user name and
// password on a port the program picks, the panel says where it listens; curl fetches a page of a loopback
// server through its SOCKS5 and its HTTP side with the credentials and is refused without them; the panel's
// counters follow the bytes; the user stops it. The start button stays where it was while the lines of what
// runs come and go below it, and the ruleset field an exit shows has a placeholder that fits. Then, as on a
// desktop without a polkit agent or service: the user runs the proxy through a saved exit host and switches
// to the full VPN, whose tunnel helper gets no administrator rights; the proxy is given back, the form shows
// it (Proxy only, its exit and port) with the reason, curl still goes through it, and "Restart proxy"
// restarts that proxy, with no second try at the full VPN. Run under Xvfb and a private session bus with
// ORV_MAIN_PATH, ORV_DEVSERVICE_PATH and a temporary HOME; the full VPN steps need ORV_SSH_PORT,
// ORV_SSH_USER and ORV_SSH_PASSWORD (an sshd on ORV_EXIT_ADDRESS, the address of this computer's network
// interface the exit's connection leaves from) and a user who is not root and whom pkexec cannot grant
// administrator rights; screenshots go to ORV_SCREENSHOT_DIR when it is set.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import http from 'node:http';
import { once } from 'node:events';
import { By } from 'selenium-webdriver';
import { freePort, openWindow, startService, until } from './window.mjs';

const home = process.env.HOME;
const USER = 'proxy-user';
const PASSWORD = 'proxy-pass-81';
// The SSH server the full VPN's exit logs in to, when one is given.
const exitHost = process.env.ORV_SSH_PORT
  ? { address: process.env.ORV_EXIT_ADDRESS, port: process.env.ORV_SSH_PORT, user: process.env.ORV_SSH_USER, password: process.env.ORV_SSH_PASSWORD }
  : null;
const noFullVpnSteps = !exitHost ? 'no SSH server given for the exit' : process.getuid() === 0 ? 'run as root, the tunnel helper needs no pkexec' : false;
// A page large enough that the counters show it plainly.
const PAGE = randomBytes(192 * 1024).toString('hex');

let service;
let w;
let site;
let sitePort;

before(async () => {
  service = await startService(home);
  site = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.end(PAGE);
  });
  site.listen(0, '127.0.0.1');
  await once(site, 'listening');
  sitePort = site.address().port;
  w = await openWindow({ home, ready: service.ready });
});

after(async () => {
  if (w) await w.quit();
  if (site) site.close();
  if (service) service.process.kill();
});

const vpnState = async () => (await w.inPage(`return document.querySelector('[data-testid="vpn-status"]')?.dataset.state ?? null;`)).ok;

// Picks a mode from the panel's list, as a person would.
async function chooseMode(mode) {
  await (await (await w.find('vpn-mode')).findElement(By.css(`option[value="${mode}"]`))).click();
  await until(async () => (await w.inPage(`return document.querySelector('[data-testid="vpn-mode"]').value;`)).ok === mode, 5000, `the mode ${mode}`);
}

// curl's output and exit code; a refused request is an answer here, not an error.
function curl(args) {
  return new Promise((resolve) => {
    execFile('/usr/bin/curl', ['-sS', '--max-time', '20', ...args], { maxBuffer: 4 * 1024 * 1024 }, (error, stdout, stderr) => {
      resolve({ code: error ? (error.code ?? 1) : 0, out: stdout, err: stderr });
    });
  });
}

let proxyPort;
// Where the start button stood before the proxy ran.
let startAt;

// Does the placeholder of the field `testId` fit its width? Measured in the field's own font.
const placeholderFits = async (testId) =>
  (
    await w.inPage(
      `const el = document.querySelector('[data-testid="' + a[0] + '"]');
      const cs = getComputedStyle(el);
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = cs.font;
      const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      return { text: el.placeholder, width: Math.ceil(ctx.measureText(el.placeholder).width), room };`,
      testId,
    )
  ).ok;

test('the user signs in and starts the proxy with a user name and password', async () => {
  await w.signIn();
  // A saved host to pick as the exit, for the fields an exit shows.
  await w.addHost({ label: 'Exit box', address: '127.0.0.1', port: '22', user: 'nobody', password: 'unused-pass' });
  await w.click('section-proxy');
  await until(async () => (await vpnState()) === 'stopped', 10000, 'the VPN panel');
  assert.equal(await w.textOf('[data-testid="vpn-status"]'), 'The local proxy is off.');
  // The full VPN asks for its own settings and says what it needs; this walk-through stays with the proxy.
  await chooseMode('tun');
  assert.equal(await w.present('vpn-tun-settings'), true);
  assert.equal(
    await w.textOf('[data-testid="vpn-tun-note"]'),
    'The full VPN needs an exit host and asks for administrator rights to start its tunnel helper.',
  );
  // The helper's traffic has no proxy login: the credentials are not asked for.
  assert.equal(await (await w.find('vpn-username')).isDisplayed(), false);
  await w.screenshot('vpn-full-vpn-form');
  // With an exit, the ruleset's field says it is optional in its placeholder, whole, and what it does under it.
  const exitId = (await w.invoke('hosts_get_all')).find((h) => h.label === 'Exit box').id;
  await (await (await w.find('vpn-exit')).findElement(By.css(`option[value="${exitId}"]`))).click();
  await until(() => w.present('vpn-rule-url'), 5000, 'the ruleset field');
  const fit = await placeholderFits('vpn-rule-url');
  assert.ok(fit.width <= fit.room, `the ruleset placeholder is cut: ${JSON.stringify(fit)}`);
  assert.equal(await w.textOf('[data-testid="vpn-rule-note"]'), 'Sites its DIRECT rules name skip the exit host.');
  await w.screenshot('vpn-exit-ruleset');
  await (await (await w.find('vpn-exit')).findElement(By.css('option[value=""]'))).click();
  await until(async () => !(await w.present('vpn-rule-url')), 5000, 'the ruleset field gone');
  await chooseMode('proxyOnly');
  assert.equal(await w.present('vpn-tun-settings'), false);
  assert.equal(await (await w.find('vpn-username')).isDisplayed(), true);
  proxyPort = await freePort();
  await w.typeInto('vpn-port', String(proxyPort));
  await w.typeInto('vpn-username', USER);
  await w.typeInto('vpn-password', PASSWORD);
  await w.screenshot('vpn-form');
  startAt = await w.placeOf('vpn-start');
  await w.click('vpn-start');
  await until(async () => (await vpnState()) === 'running', 15000, 'the proxy running');
  // What runs is said below the buttons: its state and traffic lines appearing leave them where the pointer was.
  assert.deepEqual(await w.placeOf('vpn-start'), startAt);
  const said = await w.textOf('[data-testid="vpn-status"]');
  assert.equal(said, `SOCKS5 and HTTP proxy on 127.0.0.1:${proxyPort} with a user name and password.`);
  const status = await w.invoke('vpn_status');
  assert.equal(status.listenAddr, `127.0.0.1:${proxyPort}`);
  await w.screenshot('vpn-running');
});

test('curl fetches the same page through SOCKS5 and HTTP with the credentials, and is refused without', async () => {
  const target = `http://127.0.0.1:${sitePort}/page`;
  const socks = await curl(['--socks5-hostname', `${USER}:${PASSWORD}@127.0.0.1:${proxyPort}`, target]);
  assert.equal(socks.code, 0, socks.err);
  assert.equal(socks.out, PAGE);
  const viaHttp = await curl(['-x', `http://127.0.0.1:${proxyPort}`, '--proxy-user', `${USER}:${PASSWORD}`, target]);
  assert.equal(viaHttp.code, 0, viaHttp.err);
  assert.equal(viaHttp.out, PAGE);
  const tunnel = await curl(['-p', '-x', `http://127.0.0.1:${proxyPort}`, '--proxy-user', `${USER}:${PASSWORD}`, target]);
  assert.equal(tunnel.code, 0, tunnel.err);
  assert.equal(tunnel.out, PAGE);

  const bareSocks = await curl(['--socks5-hostname', `127.0.0.1:${proxyPort}`, target]);
  assert.notEqual(bareSocks.code, 0);
  const bareHttp = await curl(['-f', '-x', `http://127.0.0.1:${proxyPort}`, target]);
  assert.notEqual(bareHttp.code, 0);
  assert.notEqual(bareHttp.out, PAGE);

  // Three pages came back through the proxy: the panel's counters say so within a status period or two.
  await until(
    async () => {
      const s = await w.invoke('vpn_status');
      return s.bytesDown >= 3 * PAGE.length;
    },
    10000,
    'the counters',
  );
  await until(async () => / (KiB|MiB) received$/.test((await w.textOf('[data-testid="vpn-counters"]')) ?? ''), 10000, 'the counters on the panel');
  assert.deepEqual(await w.placeOf('vpn-start'), startAt);
  await w.screenshot('vpn-counted');
});

test('the user stops the proxy, and its port is closed', async () => {
  await w.click('vpn-stop');
  await until(async () => (await vpnState()) === 'stopped', 10000, 'the proxy stopped');
  assert.equal(await w.textOf('[data-testid="vpn-status"]'), 'The local proxy is off.');
  assert.equal(await w.present('vpn-counters'), false);
  assert.deepEqual(await w.placeOf('vpn-start'), startAt);
  const after = await curl(['--socks5-hostname', `${USER}:${PASSWORD}@127.0.0.1:${proxyPort}`, `http://127.0.0.1:${sitePort}/page`]);
  assert.notEqual(after.code, 0);
  await w.screenshot('vpn-stopped');
});

// The program's log: what it started, in its own words.
const appLog = () => readFileSync(join(home, '.local/share/orvantix-terminal/logs/app.log'), 'utf8');
const count = (text, part) => text.split(part).length - 1;

// The space between each two of the lines below the buttons that say what runs (and how the last start went),
// top to bottom, in whole pixels: they are read together, as one account of what runs.
const spacesBetweenLines = async () =>
  (
    await w.inPage(`const ids = ['vpn-actions', 'vpn-status', 'vpn-exit-state', 'vpn-counters', 'vpn-tun-failed'];
      const boxes = ids.map((id) => document.querySelector('[data-testid="' + id + '"]')).filter(Boolean).map((e) => e.getBoundingClientRect());
      return boxes.slice(1).map((b, i) => Math.round(b.top - boxes[i].bottom));`)
  ).ok;

// The port of the proxy through the exit.
let exitPort;
const pageVia = (port) => curl(['--socks5-hostname', `${USER}:${PASSWORD}@127.0.0.1:${port}`, `http://127.0.0.1:${sitePort}/page`]);

test('the user runs the proxy through a saved exit host', { skip: noFullVpnSteps }, async () => {
  await w.click('section-hosts');
  await w.addHost({ label: 'Exit host', address: exitHost.address, port: exitHost.port, user: exitHost.user, password: exitHost.password });
  await w.click('section-proxy');
  await until(async () => (await vpnState()) === 'stopped', 10000, 'the VPN panel');
  const exitId = (await w.invoke('hosts_get_all')).find((h) => h.label === 'Exit host').id;
  await (await (await w.find('vpn-exit')).findElement(By.css(`option[value="${exitId}"]`))).click();
  exitPort = await freePort();
  await w.typeInto('vpn-port', String(exitPort));
  await w.typeInto('vpn-username', USER);
  await w.typeInto('vpn-password', PASSWORD);
  await w.click('vpn-start');
  await until(async () => (await vpnState()) === 'running', 30000, 'the proxy through the exit');
  await until(async () => (await w.invoke('vpn_status')).egressState.kind === 'connected', 30000, 'the exit connected');
  const got = await pageVia(exitPort);
  assert.equal(got.code, 0, got.err);
  assert.equal(got.out, PAGE);
  await w.screenshot('vpn-through-exit');
});

test('a full VPN that gets no administrator rights gives the proxy back, and the form shows it', { skip: noFullVpnSteps }, async () => {
  await chooseMode('tun');
  assert.equal(await w.textOf('[data-testid="vpn-start"]'), 'Restart proxy');
  await w.click('vpn-start');
  await until(() => w.present('vpn-tun-failed'), 60000, 'the full VPN refused', () => w.textOf('[data-testid="vpn-panel"]'));
  assert.equal(
    await w.textOf('[data-testid="vpn-tun-failed-text"]'),
    'The full VPN could not start: no polkit authentication agent or service is running on this computer that could grant administrator rights.',
  );
  assert.equal(await w.textOf('[data-testid="vpn-tun-failed-details"]'), 'TUN helper launch failed: elevation failed/denied (pkexec exit:127)');
  // What runs is the proxy as it was, and the form shows it: its mode, exit and port.
  const status = await w.invoke('vpn_status');
  assert.equal(status.state, 'running');
  assert.equal(status.mode, 'proxyOnly');
  assert.equal(status.listenAddr, `127.0.0.1:${exitPort}`);
  const form = (
    await w.inPage(`const v = (id) => document.querySelector('[data-testid="' + id + '"]');
      const mode = v('vpn-mode');
      return { mode: mode.value, shown: mode.options[mode.selectedIndex].text, exit: v('vpn-exit').options[v('vpn-exit').selectedIndex].text, port: v('vpn-port').value };`)
  ).ok;
  assert.deepEqual(form, { mode: 'proxyOnly', shown: 'Proxy only', exit: `Exit host (${exitHost.address})`, port: String(exitPort) });
  assert.equal(await w.present('vpn-tun-settings'), false);
  assert.equal(await (await w.find('vpn-username')).isDisplayed(), true);
  assert.equal(await w.textOf('[data-testid="vpn-start"]'), 'Restart proxy');
  assert.equal(count(appLog(), 'launching TUN helper'), 1);
  const got = await pageVia(exitPort);
  assert.equal(got.code, 0, got.err);
  assert.equal(got.out, PAGE);
  // The status, its exit, its traffic and the reason sit together under the buttons, no wider apart than the
  // form's fields (the reason's box with a margin of its own).
  const spaces = await spacesBetweenLines();
  assert.equal(spaces.length, 4);
  assert.ok(spaces.every((space) => space >= 0 && space <= 10), `the lines below the buttons stand apart: ${spaces}`);
  await w.screenshot('vpn-full-vpn-fell-back');
  // The rest of the form, scrolled to: the proxy's address, port and login as they run.
  await w.driver.executeScript("arguments[0].scrollIntoView({ block: 'end' });", await w.find('vpn-password'));
  await w.screenshot('vpn-full-vpn-fell-back-fields');
});

test('"Restart proxy" after the fallback restarts the proxy, with no second try at the full VPN', { skip: noFullVpnSteps }, async () => {
  const startedBefore = count(appLog(), '[VPN] started listen:');
  await w.click('vpn-start');
  await until(async () => count(appLog(), '[VPN] started listen:') > startedBefore, 30000, 'the proxy restarted');
  await until(async () => (await vpnState()) === 'running' && !(await w.present('vpn-tun-failed')), 30000, 'the restart done');
  assert.equal(count(appLog(), 'launching TUN helper'), 1);
  const status = await w.invoke('vpn_status');
  assert.equal(status.mode, 'proxyOnly');
  assert.equal(status.listenAddr, `127.0.0.1:${exitPort}`);
  assert.equal(status.egressHostId, (await w.invoke('hosts_get_all')).find((h) => h.label === 'Exit host').id);
  const got = await pageVia(exitPort);
  assert.equal(got.code, 0, got.err);
  assert.equal(got.out, PAGE);
  await w.screenshot('vpn-restarted-after-fallback');
  await w.click('vpn-stop');
  await until(async () => (await vpnState()) === 'stopped', 10000, 'the proxy stopped');
});
