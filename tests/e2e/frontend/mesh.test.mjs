// The mesh in the real program on two devices of one account, each with the stand-in mesh daemon installed where
// the program looks for the daemon and sharing one stand-in network: A turns the mesh on under the name typed in
// the panel, shows the pairing code while the enrolment waits for approval in the browser, and its address once
// approved; B joins, A lists B and pings it, B quits and A lists it offline, in the mesh panel and in the Hosts list,
// where a terminal to B ends at once saying B is offline, and A turns the mesh off again. Run under
// Xvfb and a private session bus with ORV_MAIN_PATH, ORV_DEVSERVICE_PATH, ORV_FAKE_TAILSCALED_PATH and a
// temporary HOME. Screenshots go to ORV_SCREENSHOT_DIR when it is set.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { controlPost, meshDeviceEnv, openWindow, startService, until } from './window.mjs';

const home = process.env.HOME;
let service;
let a;
let b;

// Each device's home as meshDeviceEnv makes it.
const deviceEnv = (deviceHome, ready) => meshDeviceEnv(deviceHome, join(home, 'mesh-network.json'), ready);

before(async () => {
  service = await startService(home);
  const homeB = join(home, 'device-b');
  mkdirSync(homeB, { recursive: true });
  a = await openWindow({ home, ready: service.ready, name: 'A', env: await deviceEnv(home, service.ready) });
  b = await openWindow({ home: homeB, ready: service.ready, name: 'B', ownBus: true, env: await deviceEnv(homeB, service.ready) });
});

after(async () => {
  for (const w of [a, b]) if (w) await w.quit();
  if (service) service.process.kill();
});

const meshState = async (w) => (await w.inPage(`return document.querySelector('[data-testid="mesh-state"]')?.dataset.state ?? null;`)).ok;

async function turnOn(w, name) {
  await w.click('section-mesh');
  await until(async () => (await meshState(w)) === 'disabled', 10000, `the mesh panel on ${w.name}`);
  await w.typeInto('mesh-hostname', name);
  await w.click('mesh-toggle');
  // The enrolment waits for the browser: the panel shows the pairing code the approval page shows too.
  await until(async () => await w.present('mesh-enrollment'), 20000, `the pending enrolment on ${w.name}`);
  assert.match(await w.textOf('[data-testid="mesh-pairing-code"]'), /^[0-9a-f]{6}$/);
  await w.screenshot('mesh-approval');
  await controlPost(service.ready, '/mesh/approve', { state: 'approved' });
  await until(async () => (await meshState(w)) === 'running', 30000, `the mesh running on ${w.name}`);
  assert.equal(await w.textOf('[data-testid="mesh-enrollment-result"]'), 'Approved in the browser: this device joined your mesh.');
}

test('both devices sign in and turn the mesh on', async () => {
  await a.signIn();
  await b.signIn();
  await turnOn(a, 'Alpha Desk');
  const self = await a.textOf('[data-testid="mesh-self"]');
  assert.match(self, /^This device: alpha-desk\.mesh\.test · 100\.64\.0\.\d+$/);
  await a.screenshot('mesh-on');
  await turnOn(b, 'Beta Desk');
});

test('A lists B with its address and pings it', async () => {
  // The panel asks again every few seconds.
  await until(async () => ((await a.textOf('[data-testid="mesh-peers"]')) ?? '').includes('beta-desk'), 20000, 'B in the peers on A');
  const row = await a.textOf('[data-testid="mesh-peer"]');
  assert.match(row, /100\.64\.0\.\d+ · direct \(IPv4\)/);
  await a.click('mesh-peer-ping');
  await until(async () => ((await a.textOf('[data-testid="mesh-peer"]')) ?? '').includes('12.5 ms'), 10000, 'the ping');
  await a.screenshot('mesh-peer-pinged');
});

test('B quits: A lists it as offline, with no way of reaching it', async () => {
  await b.quit();
  const row = async () => (await a.textOf('[data-testid="mesh-peer"]')) ?? '';
  const sub = async () => (await a.textOf('[data-testid="mesh-peer"] .row-sub')) ?? '';
  await until(async () => / · offline/.test(await sub()), 30000, 'B offline on A', row);
  assert.match(await sub(), /^100\.64\.0\.\d+ · offline( · last seen .+)?$/);
  // Said once: the name stands alone.
  assert.equal(await a.textOf('[data-testid="mesh-peer"] .row-title'), 'beta-desk');
  assert.equal((await row()).match(/offline/g).length, 1, await row());
  assert.doesNotMatch(await row(), /relayed|direct/);
  await a.screenshot('mesh-peer-offline');
});

test("A's Hosts list marks B offline, and a terminal to B says so at once instead of retrying", async () => {
  // B's row (its title's own words, before any mark) and its offline mark, or null without the row.
  const mark = async () =>
    (
      await a.inPage(`const r = Array.from(document.querySelectorAll('[data-testid="host-row"]')).find((e) => e.querySelector('.row-title')?.firstChild?.textContent === 'Beta Desk');
        return r ? r.querySelector('[data-testid="host-offline"]')?.textContent ?? '' : null;`)
    ).ok;
  // B's own host record reached A through cloud sync while B's mesh ran.
  await a.click('section-hosts');
  await until(
    async () => {
      if ((await mark()) !== null) return true;
      await a.click('sync-now').catch(() => {});
      return false;
    },
    60000,
    "B's host record on A",
  );
  await until(async () => (await mark()) === 'offline', 20000, 'the offline mark on B in the Hosts list', mark);
  await a.screenshot('hosts-peer-offline');
  await a.clickInRow('host-row', 'Beta Desk', 'host-connect');
  const strip = async () =>
    (
      await a.inPage(`const s = document.querySelector('[data-testid="session-strip"]');
        return s && { status: s.dataset.status, reason: s.querySelector('[data-testid="session-reason"]')?.textContent ?? null };`)
    ).ok;
  await until(async () => (await strip())?.status === 'error', 15000, 'the terminal to B ending', strip);
  assert.deepEqual(await strip(), { status: 'error', reason: 'beta-desk is offline in your mesh' });
  await a.screenshot('terminal-peer-offline');
});

test('A turns the mesh off', async () => {
  await a.click('section-mesh');
  await until(async () => (await meshState(a)) === 'running', 10000, 'the mesh panel on A');
  await a.click('mesh-toggle');
  await until(async () => (await meshState(a)) === 'disabled', 20000, 'the mesh off on A');
  assert.equal(await a.textOf('[data-testid="mesh-state"]'), 'The mesh is off.');
  assert.equal(await a.present('mesh-peers'), false);
  await a.screenshot('mesh-off');
});
