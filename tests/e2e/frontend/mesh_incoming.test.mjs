// Incoming mesh access in the real program on two devices of one account (two data directories, two stand-in
// mesh daemons on one stand-in network, one stand-in service): each turns the mesh on and allows incoming
// connections from its mesh panel, then opens a terminal and the file panel on the other through the program's
// own client; a policy that admits nobody cuts the other's live session, and the debug information shows the
// daemon's control server and relay. Each device is approved in the browser and learns the other's mesh key
// from the broker's list of the account's devices. Run under Xvfb and a private session
// bus with ORV_MAIN_PATH, ORV_DEVSERVICE_PATH, ORV_FAKE_TAILSCALED_PATH and a temporary HOME. Screenshots go to
// ORV_SCREENSHOT_DIR when it is set.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { assertMeshIdentityLayout, controlPost, meshDeviceEnv, openWindow, runShown, startService, until } from './window.mjs';

const home = process.env.HOME;
const homeB = join(home, 'device-b');
let service;
let a;
let b;

// Each device's home as meshDeviceEnv makes it, the broker's device keys asked for every second so each soon admits the other.
const deviceEnv = (deviceHome, ready) => meshDeviceEnv(deviceHome, join(home, 'mesh-network.json'), ready, { ORVTERMINAL_TEST_MESH_AUTHORITY_PERIOD_MS: '1000' });

before(async () => {
  mkdirSync(homeB, { recursive: true });
  // A file in each home, for the other device's file panel to find.
  writeFileSync(join(home, 'on-alpha.txt'), 'alpha\n');
  writeFileSync(join(homeB, 'on-beta.txt'), 'beta\n');
  service = await startService(home);
  a = await openWindow({ home, ready: service.ready, name: 'A', env: await deviceEnv(home, service.ready) });
  b = await openWindow({ home: homeB, ready: service.ready, name: 'B', ownBus: true, env: await deviceEnv(homeB, service.ready) });
  a.home = home;
  b.home = homeB;
});

after(async () => {
  for (const w of [a, b]) if (w) await w.quit();
  if (service) service.process.kill();
});

const meshState = async (w) => (await w.inPage(`return document.querySelector('[data-testid="mesh-state"]')?.dataset.state ?? null;`)).ok;
const serving = async (w) => (await w.inPage(`return document.querySelector('[data-testid="mesh-incoming-state"]')?.dataset.serving ?? null;`)).ok;
const activeTabStatus = async (w) => (await w.inPage(`return document.querySelector('[data-testid="tab"][aria-selected="true"]')?.dataset.status ?? null;`)).ok;
const activeRows = async (w) => (await w.inPage(`return document.querySelector('.pane.active .xterm-rows')?.textContent ?? '';`)).ok;

async function turnOn(w, name) {
  await w.click('section-mesh');
  await until(async () => (await meshState(w)) === 'disabled', 10000, `the mesh panel on ${w.name}`);
  await w.typeInto('mesh-hostname', name);
  await w.click('mesh-toggle');
  await until(async () => await w.present('mesh-enrollment'), 20000, `the pending enrolment on ${w.name}`);
  await controlPost(service.ready, '/mesh/approve', { state: 'approved' });
  await until(async () => (await meshState(w)) === 'running', 30000, `the mesh running on ${w.name}`);
}

// Opens a terminal on the peer named `peer` from `w`'s mesh panel and runs a command in it.
async function connectAndRun(w, peer) {
  await w.click('section-mesh');
  await until(async () => ((await w.textOf('[data-testid="mesh-peers"]')) ?? '').includes(peer), 20000, `${peer} in the peers on ${w.name}`);
  await w.clickInRow('mesh-peer', peer, 'mesh-peer-connect');
  await until(async () => (await activeTabStatus(w)) === 'connected', 30000, `the mesh session from ${w.name}`);
  const input = await w.driver.findElement(By.css('.pane.active .xterm-helper-textarea'));
  await input.sendKeys('echo mesh-$((6*7)) on $(basename "$HOME")', Key.ENTER);
  await until(async () => /mesh-42 on/.test(await activeRows(w)), 15000, `the command's output on ${w.name}`);
}

async function filesShow(w, name) {
  await w.click('open-sftp');
  await until(() => w.present('sftp-panel'), 10000, `the file panel on ${w.name}`);
  const row = `[data-testid="sftp-entry"][data-name="${name}"]`;
  await until(async () => (await w.inPage('return !!document.querySelector(a[0]);', row)).ok, 20000, `${name} in the listing on ${w.name}`);
}

test('both devices turn the mesh on and allow incoming connections from the panel', async () => {
  await a.signIn();
  await b.signIn();
  await turnOn(a, 'Alpha Desk');
  await turnOn(b, 'Beta Desk');
  // Each learns the other's mesh key from the broker, which lists the account's enrolled devices.
  for (const w of [a, b]) {
    assert.equal(await w.textOf('[data-testid="mesh-incoming-state"]'), 'Your other devices cannot log in to this device.');
    assert.equal(await w.textOf('[data-testid="mesh-policy-state"]'), 'Every device of your account may log in.');
    await w.click('mesh-incoming-toggle');
    await until(async () => (await serving(w)) === 'true', 15000, `incoming connections on ${w.name}`);
    // The switch's answer waits for the device's own record to be published.
    await until(
      async () => (await w.textOf('[data-testid="mesh-incoming-state"]')) === 'Your other devices can open a terminal and files on this device.',
      20000,
      `the switch's answer on ${w.name}`,
    );
  }
  await a.screenshot('incoming-on');
});

test('A opens a terminal and the files of B, and B those of A', async () => {
  await connectAndRun(a, 'beta-desk');
  assert.match(await activeRows(a), /mesh-42 on device-b/);
  await a.screenshot('terminal-on-b');
  await filesShow(a, 'on-beta.txt');
  await a.screenshot('files-of-b');

  await connectAndRun(b, 'alpha-desk');
  await b.screenshot('terminal-on-a');
  await filesShow(b, 'on-alpha.txt');
  await b.screenshot('files-of-a');
});

test('OpenSSH logs in to B with what A\'s mesh panel shows: ssh runs a command and sftp lists a file', async () => {
  await a.click('section-mesh');
  // The section's foot may hold the vault's offer below the scrolled list: bring the summary wholly into view,
  // as a user scrolls to it, before clicking it.
  await a.inPage(`document.querySelector('[data-testid="mesh-openssh"] summary').scrollIntoView({ block: 'center' }); return null;`);
  await a.driver.findElement(By.css('[data-testid="mesh-openssh"] summary')).click();
  await until(() => a.present('mesh-openssh-command'), 10000, 'the OpenSSH facts on A');
  const status = await a.invoke('mesh_status');
  assert.equal(await a.textOf('[data-testid="mesh-openssh-socks5"]'), status.socks5Proxy);
  assert.equal(await a.textOf('[data-testid="mesh-openssh-key"]'), status.sshKeyFile);
  const ipB = (await b.invoke('mesh_status')).tailnetIp;
  const line = await a.textOf('[data-testid="mesh-openssh-command"]');
  assert.ok(line.endsWith(` mesh@${ipB}`), line);
  await a.inPage(`document.querySelector('[data-testid="mesh-openssh"]').scrollIntoView({ block: 'start' }); return null;`);
  await a.screenshot('mesh-openssh');

  const ssh = runShown(line, "'echo openssh-$((6*7)) on $(basename \"$HOME\")'");
  assert.equal(ssh.status, 0, ssh.stderr);
  assert.equal(ssh.stdout.trim(), 'openssh-42 on device-b');
  const sftp = runShown(line.replace(/^ssh /, 'sftp '), '', 'ls\n');
  assert.equal(sftp.status, 0, sftp.stderr);
  assert.match(sftp.stdout, /on-beta\.txt/);
  // A login is quick: the server answers the client's first request at once.
  console.log(`ssh through the mesh ${ssh.ms} ms, sftp ${sftp.ms} ms`);
  assert.ok(ssh.ms < 3000 && sftp.ms < 3000, `ssh ${ssh.ms} ms, sftp ${sftp.ms} ms`);
});

test('A\'s mesh identity settings: the opt-out box beside its words, the fingerprint inside its line', async () => {
  await a.click('open-settings');
  try {
    await until(() => a.present('mesh-fingerprint'), 10000, 'the mesh identity settings on A');
    await assertMeshIdentityLayout(a);
    await a.inPage(`document.querySelector('[data-testid="mesh-platform-opt-out"]').scrollIntoView({ block: 'center' }); return null;`);
    await a.screenshot('mesh-identity-settings');
  } finally {
    await (await a.find('settings-dialog')).findElement(By.css('button[aria-label="Close"]')).click();
    await until(async () => !(await a.present('settings-dialog')), 5000, 'the settings closed');
  }
});

test('a policy on A that admits nobody cuts B\'s live session; everyone again lets B back in', async () => {
  await a.click('section-mesh');
  await a.click('mesh-policy-chosen');
  assert.equal(await a.textOf('[data-testid="mesh-policy-devices"]'), 'No other device of your account has published its key yet.');
  await a.click('mesh-policy-save');
  await until(() => a.present('mesh-policy-saved'), 10000, 'the policy saved on A');
  assert.equal(await a.textOf('[data-testid="mesh-policy-state"]'), 'No device may log in.');
  await a.screenshot('policy-nobody');
  await until(async () => (await activeTabStatus(b)) !== 'connected', 20000, 'B cut off');
  await b.screenshot('cut-off-by-policy');

  await a.click('mesh-policy-everyone');
  await a.click('mesh-policy-save');
  await until(async () => (await a.textOf('[data-testid="mesh-policy-state"]')) === 'Every device of your account may log in.', 10000, 'everyone again');
  assert.equal((await a.invoke('mesh_get_ssh_access_policy')).revision, 2);
});

test('A admits only B, chosen in its policy editor from the account\'s devices', async () => {
  // B's host record as the account's devices list it (the record a device publishes of itself).
  const account = (await a.invoke('mesh_get_ssh_access_policy')).ownerTarselId;
  const ipB = (await b.invoke('mesh_status')).tailnetIp;
  const keyB = await b.invoke('mesh_self_pubkey');
  await a.invoke('hosts_create', {
    host: {
      id: 'beta-desk-host',
      label: 'Beta Desk',
      address: ipB,
      port: 22,
      tags: [],
      sshConfig: { port: 22, username: 'mesh' },
      createdAt: 1,
      updatedAt: 1,
      hostType: 'orvantix-mesh',
      extra: { host_type: 'orvantix-mesh', mesh_owner_tarsel: account, mesh_pubkey: keyB },
    },
  });
  await a.click('section-mesh');
  // Turning to chosen devices asks for the account's devices again.
  await a.click('mesh-policy-chosen');
  await until(async () => (await a.textsOf('[data-testid="mesh-policy-device"]')).some((t) => t.startsWith('Beta Desk')), 10000, 'B in the policy editor');
  await a.driver.findElement(By.xpath('//label[@data-testid="mesh-policy-device"][contains(., "Beta Desk")]/input')).click();
  await a.click('mesh-policy-save');
  await until(async () => (await a.textOf('[data-testid="mesh-policy-state"]')) === 'Only 1 chosen device may log in.', 10000, 'only B');
  await a.screenshot('policy-only-b');
  await connectAndRun(b, 'alpha-desk');
});

test('the debug information names the control server and the relay in use', async () => {
  await a.click('section-mesh');
  await a.driver.findElement(By.css('[data-testid="mesh-debug"] summary')).click();
  await until(() => a.present('mesh-debug-facts'), 10000, 'the debug information');
  assert.equal(await a.textOf('[data-testid="mesh-debug-current"]'), 'Frankfurt (fra)');
  assert.match((await a.textOf('[data-testid="mesh-debug-control"]')) ?? '', /^https?:\/\//);
  assert.deepEqual(await a.textsOf('[data-testid="mesh-debug-region"]'), ['1 · fra · Frankfurt · derp1.mesh.test']);
  await a.screenshot('mesh-debug');
});

test('turning incoming connections off on B cuts A\'s session and refuses a new one', async () => {
  await b.click('section-mesh');
  await b.click('mesh-incoming-toggle');
  await until(async () => (await b.textOf('[data-testid="mesh-incoming-state"]')) === 'Your other devices cannot log in to this device.', 15000, 'incoming off on B');
  await b.screenshot('incoming-off');
  // A's tab to B was the last it opened.
  await until(async () => (await activeTabStatus(a)) !== 'connected', 20000, 'A cut off');
  await a.click('section-mesh');
  await a.clickInRow('mesh-peer', 'beta-desk', 'mesh-peer-connect');
  await until(async () => ['error', 'disconnected'].includes(await activeTabStatus(a)), 30000, 'the new session refused');
  await a.screenshot('refused-by-b');
});
