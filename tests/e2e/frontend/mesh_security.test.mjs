// The account's mesh security events in the real program against the stand-in service: an enrolment
// cancellation left queued in the data directory is sent by the window's first check, before anyone signs in;
// after sign-in, this device's own enrolment is acknowledged to the broker without being announced or listed to
// it, and a device added elsewhere reaches the mesh panel's list (with a notice, below the panel's controls) and
// is acknowledged; a gap in the broker's history is shown and not taken in until the user goes past it; a
// history the broker starts anew takes the cursor back, and a device that joins after it is listed and
// acknowledged, as are devices that joined a history started anew before the window looked again; with the
// vault locked, the panel says so where it says who may log in. Run under Xvfb and a private session bus with
// ORV_MAIN_PATH, ORV_DEVSERVICE_PATH, ORV_FAKE_TAILSCALED_PATH and a temporary HOME. Screenshots go to
// ORV_SCREENSHOT_DIR when it is set.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { controlGet, controlPost, meshDeviceEnv, openWindow, startService, until } from './window.mjs';

const home = process.env.HOME;
const ACCOUNT = 'acct-1001';
// Passes run 30 s after the previous one ended: a change is seen within one interval and the pass's own time.
const PASS_WAIT_MS = 45000;
const outbox = join(home, '.local/share/orvantix-terminal/mesh-cancellations');
const CANCELLED_ID = 'a'.repeat(24) + '0123456789';

let service;
let win;

before(async () => {
  service = await startService(home);
  // A cancellation whose delivery failed in an earlier run, waiting in the outbox.
  mkdirSync(outbox, { recursive: true });
  writeFileSync(
    join(outbox, `${CANCELLED_ID}.json`),
    JSON.stringify({ id: CANCELLED_ID, account: ACCOUNT, signature: 'c2lnbmF0dXJl', origin: service.ready.web_origin }),
  );
  const env = await meshDeviceEnv(home, join(home, 'mesh-network.json'), service.ready);
  win = await openWindow({ home, ready: service.ready, env });
});

after(async () => {
  if (win) await win.quit();
  if (service) service.process.kill();
});

const meshState = async () => (await win.inPage(`return document.querySelector('[data-testid="mesh-state"]')?.dataset.state ?? null;`)).ok;
const rows = async () => win.textsOf('[data-testid="mesh-security-event"] .row-title');
const acks = async () => (await controlGet(service.ready, `/mesh/state?account=${ACCOUNT}`)).acks;
const lastAck = async () => (await acks()).at(-1) ?? null;

test('the queued cancellation is sent before anyone signs in, and leaves the outbox', async () => {
  await until(
    async () => (await controlGet(service.ready, `/mesh/state?account=${ACCOUNT}`)).cancellations.some((c) => c.id === CANCELLED_ID),
    PASS_WAIT_MS,
    'the cancellation at the broker',
  );
  const sent = (await controlGet(service.ready, `/mesh/state?account=${ACCOUNT}`)).cancellations.find((c) => c.id === CANCELLED_ID);
  assert.deepEqual({ account: sent.account, signature: sent.signature, cookie: sent.cookie }, { account: ACCOUNT, signature: 'c2lnbmF0dXJl', cookie: '' });
  await until(() => existsSync(outbox) && readdirSync(outbox).length === 0, 10000, 'the outbox emptied');
});

test("this device's own enrolment is acknowledged, but neither announced to it nor listed as a device that joined", async () => {
  await win.signIn();
  // Notices go away after a few seconds: each one shown is noted as it appears.
  await win.inPage(`
    window.__notices = [];
    new MutationObserver(() => {
      for (const n of document.querySelectorAll('[data-testid="notice"]'))
        if (!window.__notices.includes(n.textContent)) window.__notices.push(n.textContent);
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
    return null;`);
  await win.click('section-mesh');
  await until(async () => (await meshState()) === 'disabled', 10000, 'the mesh panel');
  await until(() => win.present('mesh-security-empty'), PASS_WAIT_MS, 'the empty list');
  await win.typeInto('mesh-hostname', 'Alpha Desk');
  await win.click('mesh-toggle');
  await until(() => win.present('mesh-enrollment'), 20000, 'the pending enrolment');
  await controlPost(service.ready, '/mesh/approve', { state: 'approved' });
  await until(async () => (await meshState()) === 'running', 30000, 'the mesh running');
  const [joined] = (await controlGet(service.ready, `/mesh/state?account=${ACCOUNT}`)).events;
  assert.equal(joined.sequence, 1);
  // The pass that took the event in acknowledges it after it would have told of it.
  await until(async () => (await lastAck())?.cursor === 1, PASS_WAIT_MS, 'the acknowledgement');
  const ack = await lastAck();
  assert.equal(ack.account, ACCOUNT);
  assert.match(ack.receiver, /.+/);
  assert.deepEqual(await rows(), []);
  assert.equal(await win.present('mesh-security-empty'), true);
  const notices = (await win.inPage('return window.__notices;')).ok;
  assert.ok(!notices.some((n) => n.includes('joined your mesh')), notices.join(' | '));
  await win.inPage(`document.querySelector('[data-testid="mesh-security"]').scrollIntoView({ block: 'center' }); return null;`);
  await win.screenshot('mesh-security-own-enrolment');
});

test('a device added elsewhere is listed with its platform, and its row moves none of the controls above', async () => {
  // The OpenSSH line, opened, with its Copy button where the pointer would go for it.
  await win.inPage(`document.querySelector('[data-testid="mesh-openssh"]').open = true;
    document.querySelector('[data-testid="mesh-openssh-copy"]').scrollIntoView({ block: 'center' }); return null;`);
  const copyAt = await win.placeOf('mesh-openssh-copy');
  assert.ok(copyAt, 'the Copy button of the OpenSSH line');
  await controlPost(service.ready, '/mesh/event', { account: ACCOUNT, device_id: 'dev-phone', label: 'Pixel 9', platform: 'android-arm64' });
  await until(async () => (await rows()).length === 1, PASS_WAIT_MS, 'the device in the list');
  assert.equal((await rows())[0], 'Pixel 9 joined your mesh');
  assert.deepEqual(await win.placeOf('mesh-openssh-copy'), copyAt, 'the Copy button moved when the row came');
  await win.screenshot('mesh-security-row-below-openssh');
  assert.match(await win.textOf('[data-testid="mesh-security-event"] .row-sub'), /^Android · noticed Today (\d\d:\d\d|\d{1,2}:\d\d\s[AP]M)$/);
  await until(async () => (await lastAck())?.cursor === 2, 10000, 'the acknowledgement of 2');
  const notices = (await win.inPage('return window.__notices;')).ok;
  assert.ok(notices.some((n) => n.startsWith('A new device joined your mesh: Pixel 9 (Android).')), notices.join(' | '));
  await win.inPage(`document.querySelector('[data-testid="mesh-security"]').scrollIntoView({ block: 'center' }); return null;`);
  await win.screenshot('mesh-security-two-devices');
});

test('a gap in the history is shown and taken in only once the user goes past it', async () => {
  await controlPost(service.ready, '/mesh/config', { account: ACCOUNT, history_from: 3 });
  await controlPost(service.ready, '/mesh/event', { account: ACCOUNT, device_id: 'dev-old', label: 'Old Laptop', platform: 'windows-x64' });
  await until(() => win.present('mesh-security-gap'), PASS_WAIT_MS, 'the gap');
  assert.equal((await rows()).length, 1);
  assert.equal((await lastAck()).cursor, 2, 'nothing acknowledged past a gap');
  await win.inPage(`document.querySelector('[data-testid="mesh-security"]').scrollIntoView({ block: 'center' }); return null;`);
  await win.screenshot('mesh-security-gap');
  await win.click('mesh-security-continue');
  await until(async () => (await rows())[0] === 'Old Laptop joined your mesh', 15000, 'the device past the gap');
  assert.equal(await win.present('mesh-security-gap'), false);
  await until(async () => (await lastAck())?.cursor === 3, 10000, 'the acknowledgement of 3');
  // The cursor and the list are kept in the page's storage, per account.
  const kept = (await win.inPage(`return localStorage.getItem('orv.meshSecurity.v1:${ACCOUNT}');`)).ok;
  assert.equal(JSON.parse(kept).cursor, 3);
  await win.screenshot('mesh-security-past-gap');
});

test('a history the broker starts anew moves the cursor back, and a device that joins after it shows', async () => {
  await controlPost(service.ready, '/mesh/reset_history', { account: ACCOUNT });
  await until(async () => (await lastAck())?.cursor === 0, PASS_WAIT_MS, 'the cursor taken back to 0');
  assert.equal(await win.present('mesh-security-error'), false, 'the answer was read');
  assert.equal((await rows()).length, 2, 'the earlier devices stay listed');
  await controlPost(service.ready, '/mesh/event', { account: ACCOUNT, device_id: 'dev-tablet', label: 'Tab S9', platform: 'android-arm64' });
  await until(async () => (await rows())[0] === 'Tab S9 joined your mesh', PASS_WAIT_MS, 'the device joined after the reset');
  assert.equal((await rows()).length, 3);
  await until(async () => (await lastAck())?.cursor === 1, 10000, 'the acknowledgement of 1');
  assert.equal(await win.present('mesh-security-error'), false);
  const kept = (await win.inPage(`return localStorage.getItem('orv.meshSecurity.v1:${ACCOUNT}');`)).ok;
  assert.equal(JSON.parse(kept).cursor, 1);
  await win.inPage(`document.querySelector('[data-testid="mesh-security"]').scrollIntoView({ block: 'center' }); return null;`);
  await win.screenshot('mesh-security-after-reset');
});

test('devices that join after a history started anew, before the next check, are all listed', async () => {
  for (const label of ['Desk 5', 'Desk 6', 'Desk 7'])
    await controlPost(service.ready, '/mesh/event', { account: ACCOUNT, device_id: `dev-${label}`, label, platform: 'linux-x64' });
  await until(async () => (await lastAck())?.cursor === 4, PASS_WAIT_MS, 'the acknowledgement of 4');
  assert.equal((await rows()).length, 6);
  // Started anew and two joins before the window looks again: its cursor (4) is past the new history's (2).
  await controlPost(service.ready, '/mesh/reset_history', { account: ACCOUNT });
  await controlPost(service.ready, '/mesh/event', { account: ACCOUNT, device_id: 'dev-new-a', label: 'Alpha Phone', platform: 'ios-arm64' });
  await controlPost(service.ready, '/mesh/event', { account: ACCOUNT, device_id: 'dev-new-b', label: 'Beta Pad', platform: 'android-arm64' });
  await until(async () => (await lastAck())?.cursor === 2, PASS_WAIT_MS, 'the acknowledgement of the new history');
  assert.deepEqual((await rows()).slice(0, 2), ['Beta Pad joined your mesh', 'Alpha Phone joined your mesh']);
  assert.equal((await rows()).length, 8);
  assert.equal(await win.present('mesh-security-error'), false);
  await win.inPage(`document.querySelector('[data-testid="mesh-security"]').scrollIntoView({ block: 'center' }); return null;`);
  await win.screenshot('mesh-security-joined-after-reset');
});

test('while the vault is locked, the mesh panel says so where it says who may log in', async () => {
  await win.setUpVault('Correct-Horse-Battery-42');
  await until(() => win.present('vault-lock'), 10000, 'the lock button');
  await win.click('vault-lock');
  await until(async () => (await win.invoke('vault_status')) === 'locked', 10000, 'the locked vault');
  // The panel opened anew while locked, as a user comes back to it.
  await win.click('section-hosts');
  await win.click('section-mesh');
  await until(() => win.present('mesh-policy-locked'), 15000, 'the locked line under who may log in');
  assert.equal(
    await win.textOf('[data-testid="mesh-policy-locked"]'),
    'The vault is locked. Unlock it to see your devices and choose who may log in.',
  );
  assert.equal(await win.present('mesh-policy-error'), false);
  assert.doesNotMatch((await win.textOf('[data-testid="mesh-panel"]')) ?? '', /file is not a database/);
  await win.inPage(`document.querySelector('[data-testid="mesh-policy"]').scrollIntoView({ block: 'center' }); return null;`);
  await win.screenshot('mesh-policy-vault-locked');
});
