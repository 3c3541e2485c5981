// The mesh from the README's run command on a user's two devices on one machine: A started by scripts/run.sh with
// the default data directory, B by a second run.sh with an XDG_DATA_HOME of its own (the README's recipe), in one
// user session (one runtime folder), with the stand-ins as run.sh starts them. A turns the mesh on: the panel shows
// the pairing code and the approval page's address, A's browser is sent to the stand-in's approval page and
// "Approve" is clicked there. B, which plays its own browser as the README's second device does, is approved on
// the same page by the program. Each device has its own daemon, socket, SOCKS5 port and address, A's mesh runs on
// through B's enable, each lists the other, and A, started again, reconnects without a new approval.
// Run under Xvfb with ORV_RUN_SH (scripts/run.sh), ORV_BUILD_DIR, ORV_MAIN_PATH and a temporary HOME.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import https from 'node:https';
import { join } from 'node:path';
import { openWindow, until } from './window.mjs';

const home = process.env.HOME;
const runSh = process.env.ORV_RUN_SH;
const readyFile = join(home, '.local/state/orvantix-terminal-devservice/ready.json');
// One user session: both programs share the runtime folder, as two programs of one desktop login do.
const runtime = join(home, 'runtime');

let ready;
let a;
let b;

function device(name, dir, env = {}) {
  const dataHome = dir ? { XDG_DATA_HOME: join(dir, '.local/share') } : {};
  if (dir) mkdirSync(dataHome.XDG_DATA_HOME, { recursive: true });
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  return openWindow({ home, name, ownBus: true, binary: runSh, env: { ...dataHome, XDG_RUNTIME_DIR: runtime, ORV_BUILD_DIR: process.env.ORV_BUILD_DIR, ...env } });
}

before(async () => {
  a = await device('A');
  ready = JSON.parse(readFileSync(readyFile, 'utf8'));
});

after(async () => {
  for (const w of [b, a]) if (w) await w.quit();
  if (ready) await until(() => !existsSync(readyFile), 20000, 'the stand-in ended with the last program').catch(() => {});
});

const meshState = async (w) => (await w.inPage(`return document.querySelector('[data-testid="mesh-state"]')?.dataset.state ?? null;`)).ok;
const peersText = async (w) => (await w.textOf('[data-testid="mesh-peers"]')) ?? '';

// The browser's part: the page at the address it was given (the stand-in's own, on loopback) and a click on its
// "Approve" button.
function approveOnPage(url) {
  const target = new URL(url);
  assert.equal(target.hostname, '127.0.0.1', `the browser was sent to ${url}`);
  assert.match(target.pathname, /^\/mesh\/enroll\/[0-9a-f]{32}$/);
  const send = (method, body) =>
    new Promise((resolve, reject) => {
      const headers = body ? { 'Content-Type': 'application/x-www-form-urlencoded' } : {};
      const req = https.request({ host: target.hostname, port: Number(target.port), path: target.pathname, method, ca: readFileSync(ready.ca_file), headers }, (res) => {
        let text = '';
        res.on('data', (c) => (text += c));
        res.on('end', () => resolve({ status: res.statusCode, text }));
      });
      req.on('error', reject);
      req.end(body);
    });
  return (async () => {
    const page = await send('GET');
    assert.equal(page.status, 200);
    assert.match(page.text, /<button name="decision" value="approve">Approve<\/button>/);
    const clicked = await send('POST', 'decision=approve');
    assert.equal(clicked.status, 200);
    assert.match(clicked.text, /The request is approved/);
  })();
}

async function openMesh(w, name) {
  await w.click('section-mesh');
  await until(async () => ['disabled', 'failed'].includes(await meshState(w)), 10000, `the mesh panel on ${w.name}`);
  if (name) await w.typeInto('mesh-hostname', name);
}

test('A, from run.sh with the default data directory, turns the mesh on through the approval page', async () => {
  await a.signIn(ready);
  await openMesh(a, 'Alpha Desk');
  a.forgetBrowser();
  await a.click('mesh-toggle');
  await until(async () => await a.present('mesh-enrollment'), 20000, 'the pending enrolment on A');
  assert.match(await a.textOf('[data-testid="mesh-pairing-code"]'), /^[0-9a-f]{6}$/);
  const address = await until(a.browserOpened, 10000, 'the approval page in the browser');
  // The panel names the same page, to open and copy where no browser opened it.
  assert.equal(await a.textOf('[data-testid="mesh-approval-url"]'), address);
  await a.screenshot('mesh-approval');
  await approveOnPage(address);
  await until(async () => (await meshState(a)) === 'running', 30000, 'the mesh running on A');
  assert.equal(await a.textOf('[data-testid="mesh-enrollment-result"]'), 'Approved in the browser: this device joined your mesh.');
  assert.match(await a.textOf('[data-testid="mesh-self"]'), /^This device: alpha-desk\.mesh\.test · 100\.64\.0\.\d+$/);
  // The default data directory keeps the product's port.
  assert.equal((await a.invoke('mesh_status')).socks5Proxy, '127.0.0.1:41055');
  await a.screenshot('mesh-on');
});

test('B, a second run.sh with its own data directory, turns its own mesh on while A\'s keeps running', async () => {
  b = await device('B', join(home, 'device-b'), { ORVTERMINAL_TEST_APPROVE_SIGNIN: '1' });
  await until(() => b.present('signin-google'), 10000, 'the sign-in screen on B');
  await b.click('signin-google');
  await until(() => b.present('workspace'), 20000, 'B signed in');
  await openMesh(b, 'Beta Desk');
  await b.click('mesh-toggle');
  await until(async () => ['running', 'failed'].includes(await meshState(b)), 40000, 'the mesh on B');
  assert.equal(await meshState(b), 'running', await b.textOf('[data-testid="mesh-reason"]'));
  await b.screenshot('mesh-on');

  const sa = await a.invoke('mesh_status');
  const sb = await b.invoke('mesh_status');
  assert.equal(sa.state.state, 'running');
  assert.notEqual(sb.tailnetIp, sa.tailnetIp);
  assert.notEqual(sb.socks5Proxy, sa.socks5Proxy);
  assert.match(sb.socks5Proxy, /^127\.0\.0\.1:\d+$/);
  // Each lists the other, A through its own daemon, which B's enable left alone.
  await until(async () => (await peersText(a)).includes('beta-desk'), 20000, 'B in the peers on A');
  await until(async () => (await peersText(b)).includes('alpha-desk'), 20000, 'A in the peers on B');
  assert.equal(await meshState(a), 'running');
  await a.screenshot('mesh-peer-b');
  await b.screenshot('mesh-peer-a');
});

test('A, started again, reconnects without a new approval', async () => {
  await a.quit();
  a = await device('A');
  await until(async () => (await a.present('workspace')) || (await a.present('signin-google')), 20000, 'A started again');
  if (!(await a.present('workspace'))) await a.signIn(ready);
  await openMesh(a, 'Alpha Desk');
  a.forgetBrowser();
  await a.click('mesh-toggle');
  await until(async () => (await meshState(a)) === 'running', 40000, 'the mesh running on A again');
  assert.equal(a.browserOpened(), '');
  assert.equal(await a.present('mesh-enrollment-result'), false);
  await until(async () => (await peersText(a)).includes('beta-desk'), 20000, 'B in the peers on A again');
  await a.screenshot('mesh-reconnected');
});
