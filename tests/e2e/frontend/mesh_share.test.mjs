// The mesh devices and terminal sharing in the real program against the stand-in service: the account's
// devices listed in the settings with name, address and online state, one revoked after the confirmation;
// then "Share terminal" from a local tab's menu: the link made, the tab published and listed live, the share
// revoked and the list emptied. Run under Xvfb and a private session bus with ORV_MAIN_PATH,
// ORV_DEVSERVICE_PATH and a temporary HOME. Screenshots go to ORV_SCREENSHOT_DIR when it is set.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { By } from 'selenium-webdriver';
import { controlGet, controlPost, openWindow, startService, terminalMenu, until } from './window.mjs';

const home = process.env.HOME;
const ACCOUNT = 'acct-1001';
const KEY = 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl peer';

let service;
let win;

before(async () => {
  service = await startService(home);
  win = await openWindow({ home, ready: service.ready });
});

after(async () => {
  if (win) await win.quit();
  if (service) service.process.kill();
});

const texts = async (testId) => win.textsOf(`[data-testid="${testId}"]`);

test('the account devices are listed in the settings and one is revoked', async () => {
  await win.signIn();
  await controlPost(service.ready, '/mesh/device', { account: ACCOUNT, id: 'node-laptop', name: 'laptop', tailnet_ip: '100.64.0.7', ssh_public_key: KEY, online: true });
  await controlPost(service.ready, '/mesh/device', { account: ACCOUNT, id: 'node-desk', name: 'desk', tailnet_ip: '100.64.0.8', ssh_public_key: KEY });
  await win.click('open-settings');
  await until(async () => (await texts('mesh-device')).length === 2, 20000, 'the two devices');
  const rows = await texts('mesh-device');
  assert.ok(rows.some((r) => r.includes('desk') && r.includes('100.64.0.8') && r.includes('offline')), rows.join(' | '));
  assert.ok(rows.some((r) => r.includes('laptop') && r.includes('100.64.0.7') && r.includes('online')), rows.join(' | '));
  // The service's status is asked for beside the device list and may answer after it.
  await until(
    async () => (await win.textOf('[data-testid="mesh-broker-line"]')) === 'The mesh service is in working order.',
    10000,
    'the mesh service status',
  );
  await win.inPage(`document.querySelector('[data-testid="mesh-devices"]').scrollIntoView({ block: 'center' }); return null;`);
  await win.screenshot('mesh-devices');
  const revoke = await win.driver.findElements(By.css('[data-testid="mesh-device-revoke"]'));
  await revoke[0].click();
  await until(() => win.present('mesh-revoke-dialog'), 5000, 'the confirmation');
  await win.screenshot('mesh-revoke');
  await win.click('mesh-revoke-confirm');
  await until(async () => (await texts('mesh-device')).length === 1, 10000, 'one device left');
  const state = await controlGet(service.ready, `/mesh/state?account=${ACCOUNT}`);
  assert.equal(Object.keys(state.devices).length, 1);
  await (await win.find('settings-dialog')).findElement(By.css('button[aria-label="Close"]')).click();
  await until(async () => !(await win.present('settings-dialog')), 5000, 'the settings closed');
});

test('a local tab is shared from its menu, listed and revoked', async () => {
  await win.click('new-local-tab');
  await until(async () => (await win.inPage(`return document.querySelector('[data-testid="tab"]')?.dataset.status;`)).ok === 'running', 10000, 'the shell');
  await terminalMenu(win, 'terminal-menu-share');
  await until(() => win.present('share-dialog'), 5000, 'the share dialog');
  await until(() => win.present('share-none'), 10000, 'the empty list');
  await win.typeInto('share-password', 'viewer-pass');
  await win.click('share-allow-input');
  await win.click('share-create');
  await until(() => win.present('share-link'), 10000, 'the link');
  const link = (await win.inPage(`return document.querySelector('[data-testid="share-link"]').value;`)).ok;
  assert.match(link, /\/share\/[0-9a-f]{40}$/);
  // The window publishes the tab at once: the service's list says it is live.
  await until(async () => /— live, viewers may type/.test((await texts('share-row'))[0] ?? ''), 10000, 'the live list');
  assert.equal(await win.inPage(`return document.querySelector('[data-testid="share-live"]').dataset.state;`).then((r) => r.ok), 'live');
  await win.screenshot('share-created');
  const live = await controlGet(service.ready, '/share/state');
  assert.equal(Object.keys(live.shares).length, 1);
  await win.click('share-revoke');
  await until(() => win.present('share-none'), 10000, 'the list emptied');
  const after = await controlGet(service.ready, '/share/state');
  assert.equal(Object.keys(after.shares).length, 0);
  assert.equal(after.revoked.length, 1);
  await win.screenshot('share-revoked');
});
