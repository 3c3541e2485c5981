// The mesh from the README's run command on a user's two devices on one machine: A started by scripts/run.sh with
// the default data directory, B by a second run.sh with an XDG_DATA_HOME of its own (the README's recipe), in one
// user session (one runtime folder), with the stand-ins as run.sh starts them. A turns the mesh on: the panel shows
// the pairing code and the approval page's address beside Cancel, which ends a first wait; the second time A's
// browser is sent to the stand-in's approval page and "Approve" is clicked there. B, which plays its own browser
// as the README's second device does, is approved on the same page by the program, and says so. Each device has
// its own daemon, socket, SOCKS5 port and address, A's mesh runs on through B's enable, and each lists the other.
// B allows incoming connections; A opens a terminal on B from its mesh panel and from its Hosts list, and OpenSSH's
// ssh and sftp log in to B with what A's panel shows. The settings list the account's devices with this device
// marked, each at its own address, online, seen just now; the New workspace dialog and a workspace row fit the
// sidebar. A allows incoming connections and quits; started again, its panel says that the mesh starts off and
// offers the name it was turned on under; it reconnects without a new approval and says so, and says that
// incoming connections, allowed before, start off again.
// Run under Xvfb with ORV_RUN_SH (scripts/run.sh), ORV_BUILD_DIR, ORV_MAIN_PATH and a temporary HOME.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import https from 'node:https';
import { join } from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { assertMeshIdentityLayout, openWindow, runShown, until } from './window.mjs';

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
const serving = async (w) => (await w.inPage(`return document.querySelector('[data-testid="mesh-incoming-state"]')?.dataset.serving ?? null;`)).ok;
const activeTabStatus = async (w) => (await w.inPage(`return document.querySelector('[data-testid="tab"][aria-selected="true"]')?.dataset.status ?? null;`)).ok;
const activeRows = async (w) => (await w.inPage(`return document.querySelector('.pane.active .xterm-rows')?.textContent ?? '';`)).ok;
const tabCount = async (w) => (await w.inPage(`return document.querySelectorAll('[data-testid="tab"]').length;`)).ok;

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
  // A first try given up: while the approval waits the switch says "Turn mesh on" beside Cancel, which ends the
  // wait and leaves the mesh off, with nothing to report.
  a.forgetBrowser();
  await a.click('mesh-toggle');
  await until(async () => await a.present('mesh-enrollment'), 20000, 'the first pending enrolment on A');
  assert.equal(await a.textOf('[data-testid="mesh-toggle"]'), 'Turn mesh on');
  assert.equal(await a.textOf('[data-testid="mesh-cancel"]'), 'Cancel');
  await a.screenshot('mesh-approval-waits');
  await a.click('mesh-cancel');
  await until(async () => (await meshState(a)) === 'disabled' && !(await a.present('mesh-cancel')), 15000, 'the wait cancelled on A');
  assert.equal(await a.present('mesh-enrollment'), false);
  assert.equal((await a.invoke('mesh_status')).state.state, 'disabled');
  // The cancelled enable ends in the core a moment later; its answer is not shown.
  await new Promise((r) => setTimeout(r, 4000));
  assert.equal(await a.present('mesh-error'), false);
  assert.equal(await a.present('mesh-enrollment-result'), false);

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
  // B's program approved the page itself (the README's second device plays its own browser).
  assert.equal(await b.textOf('[data-testid="mesh-enrollment-result"]'), "This device joined your mesh: the program approved it on the test service's page itself.");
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

// A terminal on B from A's active tab: a command whose answer only B's program can give (its shell's parent is B's
// program, started with B's data directory).
async function runOnB(w) {
  await until(async () => (await activeTabStatus(w)) === 'connected', 30000, `the mesh session from ${w.name}`);
  const input = await w.driver.findElement(By.css('.pane.active .xterm-helper-textarea'));
  await input.sendKeys('grep -qz device-b /proc/$PPID/environ && echo on-b-$((6*7))', Key.ENTER);
  await until(async () => /on-b-42/.test(await activeRows(w)), 15000, `the command's output on ${w.name}`);
}

test('B allows incoming connections; A opens a terminal on B from its mesh panel and from its Hosts list', async () => {
  await b.click('section-mesh');
  await b.click('mesh-incoming-toggle');
  await until(async () => (await serving(b)) === 'true', 15000, 'incoming connections on B');
  await until(
    async () => (await b.textOf('[data-testid="mesh-incoming-state"]')) === 'Your other devices can open a terminal and files on this device.',
    20000,
    "the switch's answer on B",
  );
  await b.screenshot('mesh-incoming-on');

  await a.click('section-mesh');
  await until(async () => (await peersText(a)).includes('beta-desk'), 20000, 'B in the peers on A');
  await a.clickInRow('mesh-peer', 'beta-desk', 'mesh-peer-connect');
  await runOnB(a);
  await a.screenshot('terminal-on-b-from-mesh-panel');

  // B's own host record reaches A through cloud sync: a row to connect, and A's own row marked as this device.
  await a.click('section-hosts');
  await until(
    async () => {
      if (await a.rowShown('host-row', 'Beta Desk')) return true;
      await a.click('sync-now').catch(() => {});
      return false;
    },
    60000,
    "B's host record on A",
  );
  const ownRow = async () =>
    (
      await a.inPage(`const r = document.querySelector('[data-testid="host-row"][data-self]');
        return r && { title: r.querySelector('.row-title').textContent, connect: !!r.querySelector('[data-testid="host-connect"]') };`)
    ).ok;
  await until(ownRow, 30000, "A's own host record on A");
  assert.deepEqual(await ownRow(), { title: 'Alpha Deskthis device', connect: false });
  await a.screenshot('hosts-list');
  const tabs = await tabCount(a);
  await a.clickInRow('host-row', 'Beta Desk', 'host-connect');
  await until(async () => (await tabCount(a)) === tabs + 1, 10000, 'a new tab from the Hosts list');
  await runOnB(a);
  await a.screenshot('terminal-on-b-from-hosts');
});

test("OpenSSH's ssh and sftp log in to B with what A's mesh panel shows, each in under a second", async () => {
  await a.click('section-mesh');
  // The block shows once the panel has read the running mesh's status.
  await until(() => a.present('mesh-openssh'), 10000, 'the OpenSSH block on A');
  await a.driver.findElement(By.css('[data-testid="mesh-openssh"] summary')).click();
  await until(() => a.present('mesh-openssh-command'), 10000, 'the OpenSSH facts on A');
  const status = await a.invoke('mesh_status');
  assert.equal(await a.textOf('[data-testid="mesh-openssh-socks5"]'), status.socks5Proxy);
  assert.equal(await a.textOf('[data-testid="mesh-openssh-key"]'), status.sshKeyFile);
  const ipB = (await b.invoke('mesh_status')).tailnetIp;
  const line = await a.textOf('[data-testid="mesh-openssh-command"]');
  assert.ok(line.endsWith(` mesh@${ipB}`), line);
  // Open for the screenshot also when the panel was drawn anew meanwhile.
  await a.inPage(`const d = document.querySelector('[data-testid="mesh-openssh"]'); d.open = true; d.scrollIntoView({ block: 'start' }); return null;`);
  await a.screenshot('mesh-openssh');

  const ssh = runShown(line, "'grep -qz device-b /proc/$PPID/environ && echo openssh-$((6*7))'");
  assert.equal(ssh.status, 0, ssh.stderr);
  assert.equal(ssh.stdout.trim(), 'openssh-42');
  const sftp = runShown(line.replace(/^ssh /, 'sftp '), '', 'pwd\n');
  assert.equal(sftp.status, 0, sftp.stderr);
  assert.match(sftp.stdout, /Remote working directory: \//);
  console.log(`ssh through the mesh ${ssh.ms} ms, sftp ${sftp.ms} ms`);
  assert.ok(ssh.ms < 1000 && sftp.ms < 1000, `ssh ${ssh.ms} ms, sftp ${sftp.ms} ms`);
});

// The settings' mesh sections of `w`: the identity (the opt-out box beside its words, the fingerprint inside its
// line) and the account's devices, this one marked, each at its device's own address, online, seen just now.
async function meshSettings(w, self, other) {
  await w.click('open-settings');
  try {
    await until(async () => (await w.textsOf('[data-testid="mesh-device"]')).length === 2, 15000, `the mesh devices on ${w.name}`);
    const rows = (
      await w.inPage(`return Array.from(document.querySelectorAll('[data-testid="mesh-device"]')).map((r) => ({
        name: r.cells[0].firstChild.textContent, ip: r.cells[1].textContent, online: r.cells[2].textContent,
        seen: r.cells[3].textContent, self: r.dataset.thisDevice }));`)
    ).ok;
    const ipSelf = (await w.invoke('mesh_status')).tailnetIp;
    const byName = Object.fromEntries(rows.map((r) => [r.name, r]));
    assert.deepEqual(Object.keys(byName).sort(), [self, other].sort(), JSON.stringify(rows));
    assert.equal(byName[self].self, 'true');
    assert.equal(byName[other].self, 'false');
    assert.equal(byName[self].ip, ipSelf);
    assert.notEqual(byName[other].ip, ipSelf);
    for (const r of rows) {
      assert.equal(r.online, 'online', JSON.stringify(r));
      assert.equal(r.seen, 'just now', JSON.stringify(r));
    }
    await assertMeshIdentityLayout(w);
    await w.inPage(`document.querySelector('[data-testid="mesh-platform-opt-out"]').scrollIntoView({ block: 'start' }); return null;`);
    await w.screenshot('mesh-settings');
  } finally {
    await (await w.find('settings-dialog')).findElement(By.css('button[aria-label="Close"]')).click();
    await until(async () => !(await w.present('settings-dialog')), 5000, 'the settings closed');
  }
}

test('the settings list both devices, this one marked, each at its own address and online', async () => {
  await meshSettings(a, 'Alpha Desk', 'Beta Desk');
  await meshSettings(b, 'Beta Desk', 'Alpha Desk');
  // Each mesh panel as the user leaves it.
  for (const w of [a, b]) {
    await w.click('section-mesh');
    await until(async () => (await meshState(w)) === 'running', 10000, `the mesh panel on ${w.name}`);
    await w.inPage(`document.querySelector('[data-testid="mesh-panel"]').scrollIntoView({ block: 'start' }); return null;`);
    await w.screenshot('mesh-panel');
    // Scrolled to its end, the panel's last part (the devices that joined, with Clear this list) is in view,
    // above the vault card under the panel.
    const end = (
      await w.inPage(`const body = document.querySelector('.sidebar-body');
        body.scrollTop = body.scrollHeight;
        const last = document.querySelector('[data-testid="mesh-panel"]').lastElementChild;
        const card = document.querySelector('[data-testid="vault-banner"]')?.getBoundingClientRect() ?? null;
        const r = last.getBoundingClientRect();
        return { part: last.dataset.testid ?? last.className, bottom: Math.round(r.bottom), body: Math.round(body.getBoundingClientRect().bottom),
          card: card && Math.round(card.top), scroll: [body.scrollTop, body.scrollHeight, body.clientHeight] };`)
    ).ok;
    console.log(`${w.name}: the mesh panel's end ${JSON.stringify(end)}`);
    assert.ok(end.bottom <= end.body && (end.card === null || end.bottom <= end.card), `the mesh panel's end is out of reach on ${w.name}: ${JSON.stringify(end)}`);
    await w.screenshot('mesh-panel-end');
  }
});

// The boxes matching `selector` that reach out of the box of `within` (the dialog's fields out of the dialog, a
// row's buttons out of the sidebar).
async function overflowing(w, selector, within) {
  return (
    await w.inPage(
      `const side = document.querySelector(a[1]).getBoundingClientRect();
      return Array.from(document.querySelectorAll(a[0])).map((e) => ({ id: e.dataset.testid ?? e.tagName, r: e.getBoundingClientRect() }))
        .filter(({ r }) => r.width > 0 && (r.left < side.left - 1 || r.right > side.right + 1)).map(({ id, r }) => id + ' ' + Math.round(r.left) + '..' + Math.round(r.right) + ' of ' + Math.round(side.left) + '..' + Math.round(side.right));`,
      selector,
      within,
    )
  ).ok;
}

test("the New workspace dialog's fields fit the dialog and a workspace row's buttons the sidebar", async () => {
  await a.click('section-agents');
  await until(() => a.present('agent-workspaces'), 5000, 'the agents panel');
  await a.click('workspace-create');
  await until(() => a.present('workspace-dialog'), 5000, 'the New workspace dialog');
  const folder = join(home, 'projects', 'mesh-notes');
  await a.typeInto('workspace-label', 'Mesh notes');
  await a.typeInto('workspace-path', folder);
  const dialogOut = await overflowing(a, '[data-testid="workspace-dialog"] .modal-body *', '[data-testid="workspace-dialog"] .modal-body');
  await a.screenshot('new-workspace-dialog');
  assert.deepEqual(dialogOut, []);
  await a.click('workspace-submit');
  await until(() => a.rowShown('workspace-row', 'Mesh notes'), 10000, 'the workspace');
  // The buttons show while the pointer is on the row.
  await a.driver.actions().move({ origin: await a.driver.findElement(By.css('[data-testid="workspace-row"]')) }).perform();
  const rowOut = await overflowing(a, '[data-testid="workspace-row"] button, [data-testid="workspace-row"] .row-title', '.sidebar');
  await a.screenshot('workspace-row');
  assert.deepEqual(rowOut, []);
});

test('A, started again, says its mesh starts off, offers its name again and reconnects without a new approval', async () => {
  // A allows incoming connections before it quits.
  await a.click('section-mesh');
  await until(async () => (await meshState(a)) === 'running', 10000, 'the mesh panel on A');
  await a.click('mesh-incoming-toggle');
  await until(async () => (await serving(a)) === 'true', 15000, 'incoming connections on A');
  await a.quit();
  a = await device('A');
  await until(async () => (await a.present('workspace')) || (await a.present('signin-google')), 20000, 'A started again');
  if (!(await a.present('workspace'))) await a.signIn(ready);
  // The mesh starts off at each start: the panel says so and offers the name it was turned on under.
  await openMesh(a);
  assert.equal(await meshState(a), 'disabled');
  assert.equal(
    await a.textOf('[data-testid="mesh-starts-off"]'),
    'The mesh starts off each time the program starts. Turn it on again here; the name it used before is filled in.',
  );
  assert.equal((await a.inPage(`return document.querySelector('[data-testid="mesh-hostname"]').value;`)).ok, 'Alpha Desk');
  await a.screenshot('mesh-after-restart');
  a.forgetBrowser();
  await a.click('mesh-toggle');
  await until(async () => (await meshState(a)) === 'running', 40000, 'the mesh running on A again');
  assert.equal(a.browserOpened(), '');
  assert.equal(await a.textOf('[data-testid="mesh-enrollment-result"]'), 'This device is back on your mesh: it was approved before.');
  assert.match(await a.textOf('[data-testid="mesh-self"]'), /^This device: alpha-desk\.mesh\.test · 100\.64\.0\.\d+$/);
  // Incoming connections start off at each turn-on: unticked, with a line saying they were allowed before.
  await until(() => a.present('mesh-incoming-starts-off'), 10000, 'the incoming line on A');
  assert.equal(
    await a.textOf('[data-testid="mesh-incoming-starts-off"]'),
    'Incoming connections were allowed before; they start off each time the mesh is turned on. Tick the box to allow them again.',
  );
  assert.equal((await a.inPage(`return document.querySelector('[data-testid="mesh-incoming-toggle"]').checked;`)).ok, false);
  await until(async () => (await peersText(a)).includes('beta-desk'), 20000, 'B in the peers on A again');
  await a.screenshot('mesh-reconnected');
});
