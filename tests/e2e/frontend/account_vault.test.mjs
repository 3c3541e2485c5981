// The account's vault across two devices of one account, each a real program window with its own data directory,
// against one stand-in service: the vault set up on A with a host's password, which B unlocks with A's password
// and opens; the vault password changed on A (the policy's refusals, the approval in the browser played through the
// stand-in's control port, the re-encryption and the commit) and B, after its sync, refusing the old password and
// taking the new one; the forgotten password reset on A with its pairing code, what the service cleared and B told of
// the reset; saved commands sealed with the vault key, with the host whose startup command is folded into its list
// named first; and the update notice with its version, the download's progress and "Restart to install". Run under
// Xvfb and a private session bus with ORV_MAIN_PATH, ORV_DEVSERVICE_PATH and a temporary HOME; screenshots go to
// ORV_SCREENSHOT_DIR when it is set.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes, randomUUID } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { controlGet, controlPost, openWindow, startService, until } from './window.mjs';

const home = process.env.HOME;
const ACCOUNT = 'acct-1001';
// Both programs sync by themselves this often, so that the walk-through waits seconds rather than minutes.
const SYNC_INTERVAL_MS = 1500;
// Long enough for a few automatic cycles of the other device.
const SYNCED_MS = 20000;
const PASSWORDS = { first: 'Correct-Horse-Battery-42', changed: 'Fresh-Staple-Lantern-77', reset: 'Quiet-Harbour-Meadow-19' };
const HOST = { label: 'Build box', address: '10.20.0.7', port: '2222', user: 'deploy', password: 'host-secret-7' };
// A host as an older version left it: a startup command beside a list that does not hold it.
const LEGACY_HOST = 'Legacy startup';
const UPDATE_VERSION = '99.1.0';

let service;
let a;
let b;
let signing;

// A minisign key for the update channel, made here; the program is started with its public half.
function makeSigningKey() {
  const dir = join(home, 'update-signing');
  mkdirSync(join(dir, 'home'), { recursive: true });
  const minisign = (args) => execFileSync('/usr/bin/minisign', args, { env: { ...process.env, HOME: join(dir, 'home') }, stdio: 'pipe' });
  execFileSync('/usr/bin/minisign', ['-G', '-W', '-f', '-p', join(dir, 'upd.pub'), '-s', join(dir, 'upd.key')], {
    env: { ...process.env, HOME: join(dir, 'home') },
    stdio: 'pipe',
  });
  return { dir, minisign, publicKey: readFileSync(join(dir, 'upd.pub')).toString('base64') };
}

// A signed package of an install tree (a program script and incompressible filler), published on the stand-in.
async function publishUpdate(version, extra) {
  const tree = join(signing.dir, `tree-${version}`);
  mkdirSync(tree, { recursive: true });
  writeFileSync(join(tree, 'orvantix_terminal'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  writeFileSync(join(tree, 'filler.bin'), randomBytes(256 * 1024));
  const pkg = join(signing.dir, `pkg-${version}.tar.gz`);
  execFileSync('/bin/tar', ['-czf', pkg, '-C', tree, '.']);
  const sig = `${pkg}.minisig`;
  signing.minisign(['-S', '-s', join(signing.dir, 'upd.key'), '-m', pkg, '-x', sig, '-t', 'test package']);
  await controlPost(service.ready, '/updates', {
    version,
    package: readFileSync(pkg).toString('base64'),
    signature: readFileSync(sig).toString('base64'),
    ...extra,
  });
}

before(async () => {
  service = await startService(home);
  signing = makeSigningKey();
  const env = { ORVTERMINAL_TEST_SYNC_INTERVAL_MS: String(SYNC_INTERVAL_MS) };
  const homeB = join(home, 'device-b');
  mkdirSync(homeB, { recursive: true });
  mkdirSync(join(home, 'install'), { recursive: true });
  // A checks the update channel every two seconds; the channel stays empty until the last step.
  a = await openWindow({
    home,
    ready: service.ready,
    name: 'A',
    env: {
      ...env,
      ORVTERMINAL_TEST_UPDATER_PUBKEY: signing.publicKey,
      ORVTERMINAL_TEST_UPDATE_SCHEDULE_MS: '1000,2000',
      ORVTERMINAL_TEST_INSTALL_DIR: join(home, 'install'),
    },
  });
  b = await openWindow({ home: homeB, ready: service.ready, name: 'B', ownBus: true, env });
});

after(async () => {
  for (const w of [a, b]) if (w) await w.quit();
  if (service) service.process.kill();
});

const status = (w) => w.invoke('vault_status');
const hostShown = (w, label) => w.rowShown('host-row', label);
const closeDialog = async (w, testId) => {
  await (await w.find(testId)).findElement(By.css('button[aria-label="Close"]')).click();
  await until(async () => !(await w.present(testId)), 5000, `${testId} closed`);
};
// Brings a part of a scrolled dialog into view before a screenshot.
const inView = (w, testId) => w.inPage(`document.querySelector('[data-testid="' + a[0] + '"]').scrollIntoView({ block: 'center' }); return null;`, testId);
const dataOf = async (w, testId, key) => (await w.inPage(`return document.querySelector('[data-testid="' + a[0] + '"]')?.dataset[a[1]] ?? null;`, testId, key)).ok;
const valueOf = async (w, testId) => (await w.inPage(`return document.querySelector('[data-testid="' + a[0] + '"]')?.value ?? null;`, testId)).ok;
const synced = async (w) => (await w.invoke('sync_get_state')).pending_count === 0;
// The notice that another device is changing the password: it must be gone once the change is done.
const rotatingNotice = async (w) => (await w.textsOf('[data-testid="notice"] span')).some((t) => t.startsWith('The vault password is being changed'));

// The host's edit form: the password field holds the stored password when the vault opened it.
async function storedPassword(w) {
  await w.click('section-hosts');
  await until(() => hostShown(w, HOST.label), SYNCED_MS, `${HOST.label} on ${w.name}`);
  await w.clickInRow('host-row', HOST.label, 'host-edit');
  await until(() => w.present('host-form'), 5000, `the host form on ${w.name}`);
  return valueOf(w, 'host-password');
}

// Unlocks with `password` on the unlock view; the vault must stay open (a sync cycle that began before the vault
// moved to its new generation must not lock it again).
async function unlockWith(w, password) {
  await w.typeInto('unlock-password', password);
  await w.click('unlock-submit');
  const opened = async () => (await status(w)) === 'unlocked' && !(await w.present('vault-locked')) && (await w.invoke('identities_get_all').then(() => true, () => false));
  await until(async () => (await opened()) || (await w.present('vault-error')), 20000, `the unlock on ${w.name}`);
  assert.equal(await w.present('vault-error'), false, await w.textOf('[data-testid="vault-error"]'));
  // Long enough for a sync cycle already in flight to answer.
  const end = Date.now() + 3000;
  while (Date.now() < end) {
    assert.ok(await opened(), `${w.name} was locked again right after its unlock`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

test('A sets up the vault and saves a host with a password; B unlocks the account\'s vault and opens it', async () => {
  await a.signIn();
  await until(() => a.present('vault-setup-open'), 10000, 'the set-up offer on A');
  await a.setUpVault(PASSWORDS.first);
  await until(() => a.present('vault-lock'), 5000, 'the lock button on A');

  await a.addHost(HOST);
  await until(() => hostShown(a, HOST.label), 10000, 'the host on A');
  await until(() => synced(a), SYNCED_MS, 'the host pushed from A');
  const cloud = await controlGet(service.ready, `/state?account=${ACCOUNT}`);
  assert.ok(cloud.vault_meta?.vault_id, 'the vault is published to the account');
  await a.screenshot('host-saved');

  // B comes to the account fresh: it is offered the account's vault to unlock, not a set-up of its own.
  await b.signIn();
  await until(() => b.present('vault-join-open'), SYNCED_MS, 'the unlock offer on B');
  assert.equal(await b.present('vault-setup-open'), false);
  assert.equal(await b.textOf('[data-testid="vault-banner"] span'), 'Your account has a vault. Unlock it to use your saved credentials here.');
  await b.screenshot('account-vault-offered');
  // Not unlocked yet, B's own sync is told that the vault is locked and to unlock it, as the card beside it says:
  // never to set one up, which B is not offered.
  await b.click('sync-now');
  await until(() => b.present('sync-error'), SYNCED_MS, 'the sync headline on B');
  assert.equal(await b.textOf('[data-testid="sync-error-text"]'), "The vault is locked, so this device's changes do not sync. Unlock the vault to sync them.");
  await b.screenshot('account-vault-sync-headline');
  // The card under the mesh panel leaves the panel's end within reach: scrolled to the end, its last part ends
  // above the card.
  await b.click('section-mesh');
  await until(() => b.present('mesh-hostname'), 10000, 'the mesh panel on B');
  const reach = (
    await b.inPage(`const body = document.querySelector('.sidebar-body');
      body.scrollTop = body.scrollHeight;
      const panel = document.querySelector('[data-testid="mesh-panel"]');
      const last = panel.lastElementChild.getBoundingClientRect();
      const card = document.querySelector('[data-testid="vault-banner"]').getBoundingClientRect();
      return { last: Math.round(last.bottom), card: Math.round(card.top), body: Math.round(body.getBoundingClientRect().bottom), part: panel.lastElementChild.dataset.testid ?? panel.lastElementChild.className };`)
  ).ok;
  assert.ok(reach.last <= reach.card && reach.last <= reach.body, `the mesh panel's end is under the vault card: ${JSON.stringify(reach)}`);
  await b.screenshot('account-vault-mesh-panel-end');
  await b.click('section-hosts');
  await b.click('vault-join-open');
  await until(() => b.present('vault-join'), 5000, 'the unlock form on B');
  assert.equal(await dataOf(b, 'vault-join', 'kind'), 'account');
  assert.equal(
    await b.textOf('[data-testid="vault-join-text"]'),
    'You set up the vault on another device. Enter the same vault password to open your saved passwords and keys on this computer.',
  );
  await b.typeInto('join-password', 'Not-The-Password-123');
  await b.click('join-submit');
  await until(() => b.present('vault-error'), 20000, 'the refusal on B');
  assert.equal(await b.textOf('[data-testid="vault-error-text"]'), 'Wrong vault password');
  assert.equal(await b.textOf('[data-testid="vault-error-details"]'), 'Invalid password');
  await b.screenshot('account-vault-wrong-password');
  await b.typeInto('join-password', PASSWORDS.first);
  await b.screenshot('account-vault-unlock');
  await b.click('join-submit');
  await until(async () => !(await b.present('vault-dialog')), 30000, 'the account vault on B');
  assert.equal(await status(b), 'unlocked');
  assert.equal(await storedPassword(b), HOST.password);
  assert.equal(await b.present('credentials-locked'), false);
  await b.screenshot('host-password-opened');
  await closeDialog(b, 'host-form');
});

const rotationError = async () => ({
  text: await a.textOf('[data-testid="rotation-error"] span'),
  details: await a.textOf('[data-testid="rotation-error"] .details'),
});
const settled = async () => {
  const state = await a.invoke('sync_get_state');
  return state.pending_count === 0 && !state.pending_settings_push;
};
// True once the change shows `phase`; an error shown instead ends the wait with its text.
const phaseOrError = (phase) => async () => {
  if (await a.present('rotation-error')) throw new Error(`the change failed: ${JSON.stringify(await rotationError())}`);
  return (await dataOf(a, 'rotation-phase', 'phase')) === phase;
};
async function askChange(current, next, confirm = next) {
  await a.typeInto('rotation-current', current);
  await a.typeInto('rotation-new', next);
  await a.typeInto('rotation-confirm', confirm);
  await a.click('rotation-submit');
}

test('A changes the vault password: the policy, the approval in the browser, the re-encryption and the commit', async () => {
  await a.click('open-settings');
  await until(() => a.present('rotation-form'), 5000, 'the password change in the settings');
  await inView(a, 'rotation-form');
  await a.screenshot('change-password-form');

  const refusals = [
    { next: 'Short-1', text: 'The vault password needs at least 12 characters.', details: 'PASSWORD_TOO_SHORT' },
    { next: 'aaaaaaaaaaaaaaaa', text: 'This password follows an obvious pattern or a common word. Choose another one.', details: 'PASSWORD_TOO_WEAK' },
  ];
  for (const r of refusals) {
    await askChange(PASSWORDS.first, r.next);
    await until(() => a.present('rotation-error'), 10000, `the refusal of ${r.next}`);
    assert.deepEqual(await rotationError(), { text: r.text, details: r.details });
    await inView(a, 'rotation-error');
    await a.screenshot(`change-password-${r.details.toLowerCase()}`);
  }
  await askChange(PASSWORDS.first, PASSWORDS.changed, `${PASSWORDS.changed}!`);
  await until(() => a.present('rotation-error'), 10000, 'the refusal of a confirmation that differs');
  assert.equal((await rotationError()).text, 'The two new passwords differ.');

  // The commit waits a moment on the service, so that its state can be seen.
  await controlPost(service.ready, '/inject', { path: '/api/terminal/vault/rotation/commit', delay_ms: 2500 });
  a.forgetBrowser();
  // A change is refused while local changes wait for their push, as a user would see.
  await until(settled, SYNCED_MS, 'every change of A pushed');
  await askChange(PASSWORDS.first, PASSWORDS.changed);
  await until(phaseOrError('approval'), 60000, 'the wait for the approval');
  const url = await a.textOf('[data-testid="rotation-url"]');
  assert.match(url, /^https:\/\/[^/]+\/terminal\/vault\/rotate\/[0-9a-f]+$/);
  assert.equal(await until(a.browserOpened, 10000, 'the approval page in the browser'), url);
  assert.equal(await a.present('rotation-stop'), true);
  await inView(a, 'rotation-phase');
  await a.screenshot('change-password-approval');

  const approved = await controlPost(service.ready, '/rotation', { action: 'approve' });
  assert.equal(approved.state, 'approved');
  await until(async () => (await dataOf(a, 'rotation-phase', 'phase')) === 'committing', 20000, 'the commit');
  assert.equal(await a.textOf('[data-testid="rotation-phase"]'), 'Re-encrypted 1 synced value. Installing the new password…');
  await inView(a, 'rotation-phase');
  await a.screenshot('change-password-committing');
  await until(() => a.present('rotation-done'), 30000, 'the change done');
  assert.equal(await a.textOf('[data-testid="rotation-done"]'), 'The vault password was changed on all your devices.');
  assert.equal(await status(a), 'unlocked');
  await inView(a, 'rotation-done');
  await a.screenshot('change-password-done');
  await closeDialog(a, 'settings-dialog');
  assert.equal(await storedPassword(a), HOST.password);
  await closeDialog(a, 'host-form');
});

test('B hears of the new password by its sync: the old one is refused, the new one opens the host', async (t) => {
  await until(async () => (await dataOf(b, 'unlock-reason', 'reason')) === 'password-changed', SYNCED_MS, 'the changed-password prompt on B');
  assert.match(
    await b.textOf('[data-testid="unlock-reason"]'),
    /^The vault password was changed on another device( \(.+\))?\. Enter the new password set there to unlock the vault on this device\.$/,
  );
  assert.equal(await status(b), 'locked');
  assert.equal(await rotatingNotice(b), false, 'the notice of a change still running beside the changed-password prompt');
  await b.screenshot('password-changed-elsewhere');
  await b.typeInto('unlock-password', PASSWORDS.first);
  await b.click('unlock-submit');
  await until(() => b.present('vault-error'), 20000, 'the old password refused on B');
  assert.equal(await b.textOf('[data-testid="vault-error-text"]'), 'Wrong vault password');
  assert.equal(await b.textOf('[data-testid="vault-error-details"]'), 'Invalid password');
  assert.equal(await status(b), 'locked');
  await b.screenshot('old-password-refused');
  await unlockWith(b, PASSWORDS.changed);
  assert.equal(await rotatingNotice(b), false, 'the notice of a change still running after the unlock');
  assert.equal(await storedPassword(b), HOST.password);
  await b.screenshot('new-password-opens-host');
  await closeDialog(b, 'host-form');
});

test('A resets the forgotten password: the form, the pairing code, the approval and what was cleared; B is told', async (t) => {
  const cloudBefore = await controlGet(service.ready, `/state?account=${ACCOUNT}`);
  await a.click('vault-lock');
  await until(() => a.present('vault-locked'), 10000, 'the locked vault on A');
  await a.click('unlock-forgot');
  await until(() => a.present('reset-form'), 5000, 'the reset form');
  await a.screenshot('reset-form');
  await a.typeInto('vault-password', PASSWORDS.reset);
  await a.typeInto('vault-confirm', PASSWORDS.reset);
  a.forgetBrowser();
  await a.click('reset-submit');
  await until(async () => (await dataOf(a, 'vault-reset', 'step')) === 'pending', 20000, 'the reset waiting for approval');
  const code = await a.textOf('[data-testid="reset-pairing-code"]');
  const requests = Object.entries(await controlGet(service.ready, '/reset/requests')).filter(([, r]) => r.state === 'pending');
  assert.equal(requests.length, 1);
  const [requestId, request] = requests[0];
  assert.equal(code, request.pairing_code);
  const opened = await until(a.browserOpened, 10000, 'the approval page in the browser');
  assert.match(opened, new RegExp(`/terminal/vault/rotate/${requestId}$`));
  assert.equal(await a.textOf('[data-testid="reset-url"]'), opened);
  await a.screenshot('reset-pending');

  await controlPost(service.ready, '/reset/decide', { request_id: requestId, state: 'approved' });
  // The outcome: what the service cleared, shown until it is dismissed.
  await until(() => a.present('reset-finished'), 30000, 'what the reset cleared');
  assert.equal(
    await a.textOf('[data-testid="reset-finished"]'),
    'The vault was reset and is unlocked with the new password. The service cleared what the old password had sealed:',
  );
  assert.deepEqual(await a.textsOf('[data-testid="reset-cleared"] li'), ['Sealed data of 1 host']);
  assert.equal(await a.present('reset-pull-error'), false);
  assert.equal(await a.present('vault-reset'), false);
  await a.screenshot('reset-finished');
  await a.click('reset-done');
  await until(async () => !(await a.present('reset-result')), 5000, 'the result dismissed');
  assert.equal((await controlGet(service.ready, '/reset/requests'))[requestId].state, 'completed');
  const cleared = await controlGet(service.ready, `/state?account=${ACCOUNT}`);
  assert.notEqual(cleared.vault_meta.vault_id, cloudBefore.vault_meta.vault_id);
  await until(async () => (await status(a)) === 'unlocked' || (await a.present('registry-error')) || (await a.present('vault-locked')), 10000, 'the new vault on A');
  await a.screenshot('reset-new-vault');
  assert.equal(await status(a), 'unlocked', 'the reset left the vault open');
  assert.equal(await a.present('registry-error'), false, await a.textOf('[data-testid="registry-error"]'));
  // The host stays; its password went with the old vault.
  assert.equal(await storedPassword(a), '');
  await a.screenshot('reset-host-without-password');
  await closeDialog(a, 'host-form');

  await until(async () => (await dataOf(b, 'unlock-reason', 'reason')) === 'password-changed', SYNCED_MS, 'the reset prompt on B');
  assert.match(await b.textOf('[data-testid="unlock-reason"]'), /^The vault was reset on another device( \(.+\))?\. /);
  await b.screenshot('reset-elsewhere');
  await unlockWith(b, PASSWORDS.reset);
  assert.equal(await storedPassword(b), '');
  await b.screenshot('reset-elsewhere-unlocked');
  await closeDialog(b, 'host-form');
});

test('A seals saved commands with the vault key: the folded host named first, the progress and the result', async () => {
  const [host] = (await a.invoke('hosts_get_all')).filter((h) => h.label === HOST.label);
  const now = Date.now();
  const legacy = {
    ...host,
    id: randomUUID(),
    label: LEGACY_HOST,
    startupCommand: 'uptime',
    extra: { startup_commands: [{ id: randomUUID(), name: '', command: 'whoami' }] },
    createdAt: now,
    updatedAt: now,
  };
  delete legacy.commandBodies;
  await a.invoke('hosts_create', { host: legacy });
  await a.click('section-hosts');
  await until(() => hostShown(a, LEGACY_HOST), 10000, 'the legacy host on A');
  await until(() => synced(a), SYNCED_MS, 'the legacy host pushed');

  await a.click('open-settings');
  await until(() => a.present('coverage-policy'), 10000, 'the saved commands section');
  assert.equal(await a.textOf('[data-testid="coverage-policy-text"]'), 'Saved commands are synced without the vault key.');
  await inView(a, 'coverage-section');
  await a.screenshot('coverage-off');
  await a.click('coverage-turn-on');
  await a.click('coverage-turn-on-confirm');
  await until(async () => (await a.present('coverage-scalar-confirmation')) || (await a.present('coverage-migration-error')), 30000, 'the folding list');
  assert.equal(await a.present('coverage-migration-error'), false, await a.textOf('[data-testid="coverage-migration-error"]'));
  assert.deepEqual(await a.textsOf('[data-testid="coverage-scalar-host"]'), [LEGACY_HOST]);
  await inView(a, 'coverage-scalar-confirmation');
  await a.screenshot('coverage-folding');

  // The commit waits a moment on the service, so that the progress can be seen.
  await controlPost(service.ready, '/inject', { path: '/api/terminal/vault/coverage/commit', delay_ms: 2500 });
  await a.click('coverage-scalar-confirm');
  await until(() => a.present('coverage-progress'), 5000, 'the progress');
  assert.equal(await a.textOf('[data-testid="coverage-progress"]'), 'Sealing every saved command with the vault key…');
  assert.equal(await a.present('coverage-scalar-confirmation'), false);
  assert.equal(await a.textOf('[data-testid="coverage-policy-text"]'), 'Saved commands are synced without the vault key until the sealing below is done.');
  await inView(a, 'coverage-section');
  await a.screenshot('coverage-progress');
  await until(async () => (await a.present('coverage-migrated')) || (await a.present('coverage-migration-error')), 60000, 'the commands sealed');
  assert.equal(await a.present('coverage-migration-error'), false, await a.textOf('[data-testid="coverage-migration-error"]'));
  assert.equal(await a.textOf('[data-testid="coverage-migrated"]'), 'Every saved command is now sealed with the vault key.');
  await until(async () => (await a.textOf('[data-testid="coverage-policy-text"]')) === 'Saved commands are sealed with the vault key.', 10000, 'the policy line');
  assert.equal(await a.present('coverage-turn-on'), false);
  const cloud = await controlGet(service.ready, `/state?account=${ACCOUNT}`);
  assert.deepEqual(cloud.vault_coverage?.enabled, ['commands-e2ee-1']);
  await inView(a, 'coverage-section');
  await a.screenshot('coverage-on');
  await closeDialog(a, 'settings-dialog');
});

test('the update notice shows the version found, the download\'s progress and "Restart to install"', async () => {
  // Small pieces with pauses between them, so that the download lasts a few seconds.
  await publishUpdate(UPDATE_VERSION, { chunk_bytes: 8192, chunk_delay_ms: 120 });
  await until(() => a.present('update-progress'), 30000, 'the download in the notice');
  await until(async () => {
    const text = (await a.textOf('[data-testid="update-text"]')) ?? '';
    const m = /^Downloading OrvTerminal 99\.1\.0… (\d+)%$/.exec(text);
    return (m && Number(m[1]) > 0 && Number(m[1]) < 100) || text.endsWith('is ready');
  }, 30000, 'the download under way');
  if (await a.present('update-progress')) await a.screenshot('update-downloading');
  await until(() => a.present('update-install'), 60000, 'the package ready');
  assert.equal(await a.textOf('[data-testid="update-text"]'), `OrvTerminal ${UPDATE_VERSION} is ready`);
  assert.equal(await a.textOf('[data-testid="update-install"]'), 'Restart to install');
  assert.equal(await a.present('update-error'), false);
  await a.screenshot('update-ready');
});
