// A user's second device, as the README has it: two programs started by ./scripts/run.sh on one machine, the second
// with an XDG_DATA_HOME of its own, each on its own session bus, sharing the one stand-in service the first run.sh started, with
// the automatic sync at its real interval (no test interval). A signs in through the browser, sets up the vault,
// adds a host and seals saved commands for the account; B, which approves its own sign-in as the README's second
// device does, is offered the account's vault at once, unlocks it and opens A's host; A changes the vault password
// with one click on the stand-in's approval page; B is asked for the new password by its own sync and opens the
// host again; B resets a forgotten password, the program approving the stand-in's page itself. On the way, the
// terminal's find count and Escape on its context menu.
// Run under Xvfb with ORV_RUN_SH (scripts/run.sh), ORV_BUILD_DIR, ORV_MAIN_PATH and a temporary HOME; with
// ORV_SSH_PORT, ORV_SSH_USER and ORV_SSH_PASSWORD (an sshd on 127.0.0.1) the host is a real SSH server.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import https from 'node:https';
import { join } from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { controlGet, openWindow, until } from './window.mjs';

const home = process.env.HOME;
const runSh = process.env.ORV_RUN_SH;
const ssh = process.env.ORV_SSH_PORT ? { port: process.env.ORV_SSH_PORT, user: process.env.ORV_SSH_USER, password: process.env.ORV_SSH_PASSWORD } : null;
const ACCOUNT = 'acct-1001';
const PASSWORDS = { first: 'Correct-Horse-Battery-42', changed: 'Fresh-Staple-Lantern-77', reset: 'Quiet-Harbour-Meadow-19' };
const HOST = ssh
  ? { label: 'Build box', address: '127.0.0.1', port: ssh.port, user: ssh.user, password: ssh.password }
  : { label: 'Build box', address: '10.20.0.7', port: '2222', user: 'deploy', password: 'host-secret-7' };
// The automatic sync runs every 120 s: a change on one device reaches the other within one interval and a margin.
const ONE_INTERVAL_MS = 150000;
const readyFile = join(home, '.local/state/orvantix-terminal-devservice/ready.json');

let ready;
let a;
let b;

// A device started by run.sh on its own session bus: the first with the default data directory, as the README's
// first command; another with its own XDG_DATA_HOME under `dir`, as the README's second device.
function device(name, dir, env = {}) {
  const dataHome = dir ? { XDG_DATA_HOME: join(dir, '.local/share') } : {};
  if (dir) mkdirSync(dataHome.XDG_DATA_HOME, { recursive: true });
  return openWindow({ home, name, ownBus: true, binary: runSh, env: { ...dataHome, ORV_BUILD_DIR: process.env.ORV_BUILD_DIR, ...env } });
}

before(async () => {
  a = await device('A');
  ready = JSON.parse(readFileSync(readyFile, 'utf8'));
});

after(async () => {
  for (const w of [b, a]) if (w) await w.quit();
  // The stand-in ends by itself once the last program run.sh started has ended.
  if (ready) await until(() => !existsSync(readyFile), 20000, 'the stand-in ended with the last program').catch(() => {});
});

const status = (w) => w.invoke('vault_status');
const hostShown = (w, label) => w.rowShown('host-row', label);
const dataOf = async (w, testId, key) => (await w.inPage(`return document.querySelector('[data-testid="' + a[0] + '"]')?.dataset[a[1]] ?? null;`, testId, key)).ok;
const valueOf = async (w, testId) => (await w.inPage(`return document.querySelector('[data-testid="' + a[0] + '"]')?.value ?? null;`, testId)).ok;
const inView = (w, testId) => w.inPage(`document.querySelector('[data-testid="' + a[0] + '"]').scrollIntoView({ block: 'center' }); return null;`, testId);
const rectOf = async (w, testId) => (await w.inPage(`const r = document.querySelector('[data-testid="' + a[0] + '"]').getBoundingClientRect(); return { top: r.top, left: r.left };`, testId)).ok;
const closeDialog = async (w, testId) => {
  await (await w.find(testId)).findElement(By.css('button[aria-label="Close"]')).click();
  await until(async () => !(await w.present(testId)), 5000, `${testId} closed`);
};
const activeTabStatus = async (w) => (await w.inPage(`return document.querySelector('[data-testid="tab"][aria-selected="true"]')?.dataset.status ?? null;`)).ok;
const activeRows = async (w) => (await w.inPage(`return document.querySelector('.pane.active .xterm-rows')?.textContent ?? '';`)).ok;

// The host's edit form: the password field holds the stored password when the vault opened it.
async function storedPassword(w) {
  await w.click('section-hosts');
  await until(() => hostShown(w, HOST.label), 10000, `${HOST.label} on ${w.name}`);
  await w.clickInRow('host-row', HOST.label, 'host-edit');
  await until(() => w.present('host-form'), 5000, `the host form on ${w.name}`);
  const value = await valueOf(w, 'host-password');
  await closeDialog(w, 'host-form');
  return value;
}

// Opens the host: a terminal on the SSH server when there is one, else the stored password in its form.
async function openHost(w, shot) {
  assert.equal(await storedPassword(w), HOST.password);
  if (!ssh) return w.screenshot(shot);
  await w.clickInRow('host-row', HOST.label, 'host-connect');
  await until(async () => (await activeTabStatus(w)) === 'connected', 20000, `the SSH session on ${w.name}`);
  await until(async () => (await activeRows(w)).includes('$'), 10000, 'the remote prompt');
  await w.screenshot(shot);
}

// The browser's click on the stand-in's approval page: the address is the stand-in's own, on loopback, and its
// page has the one button that approves.
function approveInBrowser(url) {
  const target = new URL(url);
  assert.equal(target.hostname, '127.0.0.1', `the browser was sent to ${url}`);
  assert.equal(target.port, ready.connect_to.split(':').pop());
  const send = (method, body) =>
    new Promise((resolve, reject) => {
      const req = https.request(
        { host: target.hostname, port: Number(target.port), path: target.pathname, method, ca: readFileSync(ready.ca_file), headers: body ? { 'Content-Type': 'application/x-www-form-urlencoded' } : {} },
        (res) => {
          let text = '';
          res.on('data', (c) => (text += c));
          res.on('end', () => resolve({ status: res.statusCode, text }));
        },
      );
      req.on('error', reject);
      req.end(body);
    });
  return (async () => {
    const page = await send('GET');
    assert.equal(page.status, 200);
    assert.match(page.text, /<button name="decision" value="approve">Approve<\/button>/);
    const clicked = await send('POST', 'decision=approve');
    assert.equal(clicked.status, 200);
    return clicked.text;
  })();
}

test('A signs in from run.sh, sets up the vault, adds a host and seals saved commands for the account', async () => {
  await a.signIn(ready);
  // The sign-in asks the service at once: the offer comes from its answer, not from the next interval.
  await until(() => a.present('vault-setup-open'), 10000, 'the set-up offer on A');
  await a.screenshot('signed-in');
  await a.setUpVault(PASSWORDS.first);
  await until(async () => (await a.textsOf('[data-testid="notice"] span')).some((t) => t.startsWith('The vault is set up.')), 5000, 'the set-up confirmed');
  await a.screenshot('vault-set-up');

  await a.addHost(HOST);
  await until(async () => (await a.invoke('sync_get_state')).pending_count === 0, 30000, 'the host pushed from A');
  await a.screenshot('host-saved');

  await a.click('open-settings');
  await until(() => a.present('coverage-turn-on'), 15000, 'the saved commands section');
  await a.click('coverage-turn-on');
  await until(() => a.present('coverage-turn-on-confirmation'), 5000, 'the question before the account changes');
  assert.match(await a.textOf('[data-testid="coverage-turn-on-text"]'), /on the sync service and on every device of the account/);
  await inView(a, 'coverage-turn-on-confirmation');
  await a.screenshot('coverage-asks-first');
  await a.click('coverage-turn-on-confirm');
  await until(async () => (await a.present('coverage-migrated')) || (await a.present('coverage-migration-error')), 60000, 'the commands sealed');
  assert.equal(await a.present('coverage-migration-error'), false, await a.textOf('[data-testid="coverage-migration-error"]'));
  assert.equal(await a.textOf('[data-testid="coverage-policy-text"]'), 'Saved commands are sealed with the vault key.');
  await inView(a, 'coverage-policy');
  await a.screenshot('coverage-on');
  await closeDialog(a, 'settings-dialog');
  const cloud = await controlGet(ready, `/state?account=${ACCOUNT}`);
  assert.ok(cloud.vault_meta?.vault_id, 'the vault is published to the account');
});

test('B, a second run.sh with its own data directory, is offered the account vault within 10 s and opens the host', async () => {
  b = await device('B', join(home, 'device-b'), { ORVTERMINAL_TEST_APPROVE_SIGNIN: '1' });
  // The second run.sh uses the stand-in the first one started.
  assert.deepEqual(JSON.parse(readFileSync(readyFile, 'utf8')), ready);
  await until(() => b.present('signin-google'), 10000, 'the sign-in screen on B');
  await b.click('signin-google');
  await until(() => b.present('workspace'), 20000, 'B signed in');
  const signedIn = Date.now();
  // Never a vault of its own for an account that has one: until the answer, B says it is checking.
  const offers = [];
  await until(async () => {
    const kind = await dataOf(b, 'vault-banner', 'kind');
    if (kind && !offers.includes(kind)) offers.push(kind);
    return b.present('vault-join-open');
  }, 10000, 'the unlock offer on B');
  assert.ok(Date.now() - signedIn <= 10000);
  assert.equal(await b.present('vault-setup-open'), false);
  assert.ok(offers.every((k) => k === 'checking' || k === 'join'), `B offered ${offers}`);
  await b.screenshot('account-vault-offered');

  await b.click('vault-join-open');
  await until(() => b.present('vault-join'), 5000, 'the unlock form on B');
  const before = await rectOf(b, 'vault-dialog');
  await b.typeInto('join-password', 'Not-The-Password-123');
  await b.click('join-submit');
  await until(() => b.present('vault-error'), 20000, 'the refusal on B');
  assert.equal(await b.textOf('[data-testid="vault-error-text"]'), 'Wrong vault password');
  // The error line grows the dialog downwards: its top stays where it was.
  assert.deepEqual(await rectOf(b, 'vault-dialog'), before);
  await b.screenshot('wrong-password-dialog-stays');
  await b.typeInto('join-password', PASSWORDS.first);
  await b.click('join-submit');
  await until(async () => !(await b.present('vault-dialog')), 30000, 'the account vault on B');
  assert.equal(await status(b), 'unlocked');
  // The account seals saved commands: B's unlock clears its way to sync without a restart.
  await until(() => hostShown(b, HOST.label), 20000, "A's host on B");
  await until(async () => !(await b.invoke('sync_get_state')).error, 20000, 'a sync without error on B');
  await b.screenshot('host-on-b');
  await openHost(b, 'host-opened-on-b');
});

test('the terminal: find counts the matches and Escape closes the context menu', { skip: !ssh && 'no SSH server given' }, async () => {
  const input = await b.driver.findElement(By.css('.pane.active .xterm-helper-textarea'));
  await input.sendKeys('echo MARK-1; echo MARK-2', Key.ENTER);
  await until(async () => ((await activeRows(b)).match(/MARK-/g) ?? []).length >= 4, 10000, 'the echoes');
  await input.sendKeys(Key.chord(Key.CONTROL, Key.SHIFT, 'f'));
  await until(() => b.present('find-bar'), 5000, 'the find bar');
  await b.typeInto('find-text', 'MARK-');
  await until(async () => /^\d+ of \d+$/.test((await b.textOf('[data-testid="find-count"]')) ?? ''), 5000, 'the match count');
  assert.match(await b.textOf('[data-testid="find-count"]'), /^1 of [4-9]$/);
  await b.screenshot('find-count');
  await b.driver.findElement(By.css('[data-testid="find-text"]')).sendKeys(Key.ESCAPE);
  await until(async () => !(await b.present('find-bar')), 5000, 'the find bar closed');

  // The menu a right click opens (WebDriver's own right click does not reach the page's menu event here); the
  // Escape is a real key press into the terminal, which has the focus.
  await b.inPage(`const t = document.querySelector('.pane.active [data-testid="terminal"]'); const r = t.getBoundingClientRect();
    t.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: r.left + 80, clientY: r.top + 80 })); return null;`);
  await until(() => b.present('terminal-menu'), 5000, 'the context menu');
  await b.screenshot('context-menu');
  const before = await activeRows(b);
  await input.sendKeys(Key.ESCAPE);
  await until(async () => !(await b.present('terminal-menu')), 5000, 'the context menu closed by Escape');
  assert.equal(await activeRows(b), before, 'the Escape reached the shell');
});

test('A changes the vault password with one click on the stand-in\'s page; B is asked for it by its own sync', async () => {
  await a.click('open-settings');
  await until(() => a.present('rotation-form'), 5000, 'the password change in the settings');
  a.forgetBrowser();
  await a.typeInto('rotation-current', PASSWORDS.first);
  await a.typeInto('rotation-new', PASSWORDS.changed);
  await a.typeInto('rotation-confirm', PASSWORDS.changed);
  await a.click('rotation-submit');
  const opened = await until(a.browserOpened, 20000, 'the approval page in the browser');
  await inView(a, 'rotation-phase');
  await a.screenshot('change-waits-for-approval');
  const page = await approveInBrowser(opened);
  assert.match(page, /The change is approved/);
  await until(() => a.present('rotation-done'), 60000, 'the change done');
  await inView(a, 'rotation-done');
  await a.screenshot('change-done');
  await closeDialog(a, 'settings-dialog');

  await until(async () => (await dataOf(b, 'unlock-reason', 'reason')) === 'password-changed', ONE_INTERVAL_MS, 'the changed-password prompt on B');
  await b.click('section-hosts');
  await b.screenshot('b-asked-for-new-password');
  await b.typeInto('unlock-password', PASSWORDS.changed);
  await b.click('unlock-submit');
  // The new password's key is derived afresh (a memory-hard derivation, slow on a loaded machine).
  await until(async () => (await status(b)) === 'unlocked' && !(await b.present('vault-locked')), 60000, 'B unlocked with the new password');
  await openHost(b, 'b-opens-host-after-change');
});

test('B resets a forgotten password; the program approves the stand-in\'s page itself', async () => {
  const before = await controlGet(ready, `/state?account=${ACCOUNT}`);
  await b.click('section-hosts');
  await b.click('vault-lock');
  await until(() => b.present('vault-locked'), 10000, 'the locked vault on B');
  await b.click('unlock-forgot');
  await until(() => b.present('reset-form'), 5000, 'the reset form');
  await b.typeInto('vault-password', PASSWORDS.reset);
  await b.typeInto('vault-confirm', PASSWORDS.reset);
  await b.screenshot('reset-form');
  await b.click('reset-submit');
  await until(() => b.present('reset-finished'), 60000, 'the reset done');
  await b.screenshot('reset-finished');
  await b.click('reset-done');
  await until(async () => (await status(b)) === 'unlocked', 10000, 'the new vault on B');
  const after = await controlGet(ready, `/state?account=${ACCOUNT}`);
  assert.notEqual(after.vault_meta.vault_id, before.vault_meta.vault_id);
  // The host stays; its password went with the old vault.
  assert.equal(await storedPassword(b), '');
  await b.screenshot('reset-host-without-password');
});
