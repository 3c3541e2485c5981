// The front end in the real program, tried as a new user would: sign in through the stand-in service the way
// the README describes for a desktop with a browser (the waiting state cancelled once), a local terminal tab
// echoing typed keys and a middle click pasting the X11 primary selection into it, vault set-up with its rules and
// confirmation, feedback with the logs sent from the settings, the host form refusing each bad value with the message beside its field, a connection to a
// closed port shown as "Could not connect" and cancelled, a key whose passphrase is missing, then wrong, then
// being unlocked, a saved host with a password, find and copy in its
// terminal, a forward made at the window's default size, a download from its file panel with the progress bar,
// the vault locked again and unlocked after a wrong password, and the sync line: the host's push shown as synced,
// the service asking for a newer version, and a vault password changed on another device. Run under Xvfb and a private session bus with ORV_MAIN_PATH, ORV_DEVSERVICE_PATH and a
// temporary HOME; with ORV_SSH_PORT, ORV_SSH_USER, ORV_SSH_PASSWORD (an sshd on 127.0.0.1) and ORV_SSH_FILE
// (an absolute path in that user's home, to download) the SSH steps run too. Screenshots go to
// ORV_SCREENSHOT_DIR when it is set.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { chmodSync, mkdirSync, readFileSync, renameSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { basename, join } from 'node:path';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { By, Key } from 'selenium-webdriver';
import { controlGet, freePort, injectSyncReply, openWindow, signInPage, startService, typeIntoNewLocalTab, until, xdotool } from './window.mjs';

const home = process.env.HOME;
const ssh = process.env.ORV_SSH_PORT
  ? {
      port: process.env.ORV_SSH_PORT,
      user: process.env.ORV_SSH_USER,
      password: process.env.ORV_SSH_PASSWORD,
      file: process.env.ORV_SSH_FILE,
      home: process.env.ORV_SSH_HOME,
    }
  : null;
const KEYS = 40;
const VAULT_PASSWORD = 'Correct-Horse-Battery-42';
const HOST_LABEL = 'Loopback sshd';

let service;
let win;
// The window's helpers, set once it is open.
let driver, inPage, present, typeInto, enter, click, clickUntil, textOf, screenshot, rowShown, clickInRow;

const activeTabStatus = async () => (await inPage(`return document.querySelector('[data-testid="tab"][aria-selected="true"]')?.dataset.status ?? null;`)).ok;
const activeRows = async () => (await inPage(`return document.querySelector('.pane.active .xterm-rows')?.textContent ?? '';`)).ok;
const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');

// A `code` first on the program's PATH that stands in for VS Code: it records its arguments.
const codeBin = join(home, 'fake-code');
function installFakeCode() {
  mkdirSync(codeBin, { recursive: true });
  writeFileSync(
    join(codeBin, 'code'),
    `#!/bin/sh\nprintf '%s\\n' "$@" >> '${join(codeBin, 'calls')}'\ncase "$1" in --version) echo 1.96.2;; --list-extensions) echo ms-vscode-remote.remote-ssh;; esac\n`,
  );
  chmodSync(join(codeBin, 'code'), 0o755);
}

before(async () => {
  service = await startService(home);
  installFakeCode();
  win = await openWindow({ home, ready: service.ready, env: { PATH: `${codeBin}:${process.env.PATH}` } });
  ({ driver, inPage, present, typeInto, enter, click, clickUntil, textOf, screenshot, rowShown, clickInRow } = win);
});

after(async () => {
  if (win) await win.quit();
  if (service) service.process.kill();
});

test('a new user signs in through the stand-in service', async () => {
  await until(() => present('signin-google'), 10000, 'the sign-in screen');
  await screenshot('signin');
  // Waiting for the browser can be given up.
  await click('signin-google');
  await until(() => present('signin-cancel'), 10000, 'the waiting state');
  await until(win.browserOpened, 10000, 'the browser');
  await screenshot('signin-waiting');
  await click('signin-cancel');
  await until(() => present('signin-google'), 10000, 'the sign-in options again');
  win.forgetBrowser();

  await click('signin-google');
  // The "browser" receives the sign-in page's address and follows it; the service answers with the app's link,
  // which the system hands to a second start of the program.
  const url = await until(win.browserOpened, 10000, 'the sign-in page');
  const link = await signInPage(service.ready, url);
  assert.match(link, /^orvantixterminal:\/\//);
  await win.secondStart(link);
  await until(() => present('workspace'), 20000, 'the workspace');
  await until(async () => ((await textOf('[data-testid="account-email"]')) ?? '').includes('@'), 10000, 'the account');
  await screenshot('signed-in');
});

test('feedback with the logs goes out from the settings', async () => {
  await click('open-settings');
  await until(() => present('open-feedback'), 5000, 'the settings');
  // The saved-commands part above the button grows once the service answers its status.
  await until(async () => (await inPage(`return document.querySelector('[data-testid="coverage-section"]')?.dataset.loaded ?? 'true';`)).ok === 'true', 20000, 'the saved-commands state');
  // Other parts of the settings that answer late (the mesh identity, the account's devices) can move the button
  // away under the click.
  await clickUntil('open-feedback', 'feedback-dialog', 'the feedback dialog');
  await click('feedback-send');
  await until(async () => (await textOf('[data-testid="feedback-error"]')) === 'Description is required', 5000, 'the refusal of a blank text');
  await typeInto('feedback-description', 'Sent by the new user walk-through');
  await screenshot('feedback');
  await click('feedback-send');
  await until(() => present('feedback-sent'), 60000, 'the feedback sent');
  assert.match(await textOf('[data-testid="feedback-sent"]'), /reference fb_/);
  assert.equal(await present('feedback-logs-missing'), false);
  const seen = await controlGet(service.ready, '/feedback');
  assert.equal(seen.records.length, 1);
  assert.equal(seen.records[0].body.description, 'Problem:\nSent by the new user walk-through');
  assert.ok(seen.records[0].body.blob_path, 'the record points at the uploaded logs');
  assert.equal(seen.blob_puts.length, 1);
  await click('feedback-close');
  await until(async () => !(await present('feedback-dialog')), 5000, 'the dialog closed');
});

// How fast the echo comes is measured alone, with nothing else running (latency.test.mjs).
test('a local terminal tab echoes each typed key', async () => {
  const { samples, input } = await typeIntoNewLocalTab(win, KEYS);
  await screenshot('local-terminal');
  assert.equal(samples.length, KEYS);
  // Clear the typed letters from the shell's line.
  await input.sendKeys('\u0015');
});

test('a middle click in the local terminal pastes the X11 primary selection', async () => {
  // Another program owns the primary selection, as after selecting text in it; xclip serves it until ended.
  const owner = spawn('xclip', ['-quiet', '-selection', 'primary', '-in'], { stdio: ['pipe', 'ignore', 'ignore'] });
  owner.stdin.end('echo primary-$((4700 + 11))');
  try {
    await until(async () => owner.exitCode === null && (await new Promise((r) => {
      const check = spawn('xclip', ['-selection', 'primary', '-out'], { stdio: ['ignore', 'pipe', 'ignore'] });
      let out = '';
      check.stdout.on('data', (d) => (out += d));
      check.on('close', () => r(out.startsWith('echo primary-')));
    })), 5000, 'the primary selection');
    // A real middle click from the X server in the middle of the terminal (the driver's own pointer actions
    // leave its later typing without Shift).
    const at = (await inPage(`const r = document.querySelector('.pane.active [data-testid="terminal"]').getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];`)).ok;
    const wid = (await xdotool(['search', '--onlyvisible', '--name', '^OrvTerminal$'])).split('\n')[0];
    await xdotool(['mousemove', '--window', wid, String(at[0]), String(at[1]), 'click', '2']);
    await until(async () => (await activeRows()).includes('echo primary-$((4700 + 11))'), 5000, 'the pasted command line');
    await driver.findElement(By.css('.pane.active .xterm-helper-textarea')).sendKeys(Key.ENTER);
    // The shell ran it: the answer appears on a line of its own, and the paste happened once.
    await until(async () => /primary-4711/.test(await activeRows()), 10000, 'the command\'s output');
    assert.equal((await activeRows()).split('echo primary-').length - 1, 1);
    await screenshot('terminal-primary-paste');
  } finally {
    owner.kill();
    if (owner.exitCode === null) await once(owner, 'exit');
  }
});

// Where the mesh panel's controls stand in the window, and the sidebar's search shown on each section.
const meshControls = async () =>
  (await inPage(`return ['mesh-state', 'mesh-hostname'].map((id) => Math.round(document.querySelector('[data-testid="' + id + '"]')?.getBoundingClientRect().top ?? -1));`)).ok;
let meshBeforeVault;

test('the sidebar shows its search only on the sections it searches; the vault offer leaves the panels in place', async () => {
  await until(() => present('vault-setup-open'), 10000, 'the set-up offer');
  const searched = { hosts: true, snippets: true, identities: true, groups: true, forwards: true, proxy: false, mesh: false, cloud: true, recents: true, agents: true, sessions: true };
  for (const [section, shown] of Object.entries(searched)) {
    await click(`section-${section}`);
    assert.equal(await present('search'), shown, `the search on ${section}`);
  }
  // The cloud panel says one thing about its list: none yet, and how many the account may have.
  await click('section-cloud');
  await until(async () => ((await textOf('[data-testid="cloud-vm-quota"]')) ?? '').startsWith('No cloud machines'), 10000, 'the cloud list read');
  assert.equal(await textOf('[data-testid="cloud-vm-quota"]'), 'No cloud machines (your account may have up to 3).');
  assert.equal(await textOf('[data-testid="cloud-vm-panel"] p.muted'), null);
  await screenshot('cloud-none');
  await click('section-mesh');
  await until(() => present('mesh-hostname'), 10000, 'the mesh panel');
  // The offer sits under the panel: the panel's controls start right under the section tabs.
  const order = (await inPage(`const b = document.querySelector('[data-testid="vault-banner"]').getBoundingClientRect();
    const p = document.querySelector('[data-testid="mesh-panel"]').getBoundingClientRect();
    return b.top >= p.top;`)).ok;
  assert.equal(order, true, 'the vault offer above the mesh panel');
  meshBeforeVault = await meshControls();
  await screenshot('mesh-with-vault-offer');
  await click('section-hosts');
});

// Before any vault exists, a host with a saved password cannot sync: the headline says so of that host, and
// names the one step; the core's text waits under Details.
test('before the vault, a host with a saved password is named as not syncing until the vault is set up', async () => {
  await saveClosedPortHost('Before the vault', () => typeInto('host-password', 'a saved password'));
  // Waited on by its words: a sync that failed for another reason first (one deferred behind the automatic
  // sync, on a busy machine) shows its own headline until the host's push answers.
  const noVault = 'No vault is set up on this device, so host "Before the vault" does not sync. Set up the vault to sync it.';
  await until(async () => (await textOf('[data-testid="sync-error-text"]')) === noVault, 60000, 'the sync headline', () => textOf('[data-testid="sync-status"]'));
  await click('sync-error-details');
  assert.equal(await textOf('[data-testid="sync-error-full"]'), 'Vault is locked - cannot sync sensitive data');
  await screenshot('sync-headline-no-vault');
  await click('sync-error-details');
});

test('sets up the vault: its rules shown first, a short password refused, the confirmation checked', async () => {
  // Offered once the service has said the account has no vault yet (the sign-in asked it at once).
  await until(() => present('vault-setup-open'), 10000, 'the set-up offer');
  await click('vault-setup-open');
  assert.match(await textOf('[data-testid="vault-rules"]'), /\S/, 'the password rules before any refusal');
  await typeInto('vault-password', 'short');
  await typeInto('vault-confirm', 'short');
  await click('vault-create');
  await until(() => present('vault-error'), 10000, 'the refusal');
  assert.equal(await textOf('[data-testid="vault-error-text"]'), 'The vault password needs at least 12 characters.');
  assert.equal(await textOf('[data-testid="vault-error-details"]'), 'PASSWORD_TOO_SHORT');
  await screenshot('vault-too-short');
  await typeInto('vault-password', VAULT_PASSWORD);
  await typeInto('vault-confirm', `${VAULT_PASSWORD}!`);
  assert.equal(await textOf('[data-testid="vault-confirm-error"]'), 'The two passwords differ.');
  await screenshot('vault-confirm-differs');
  await typeInto('vault-confirm', VAULT_PASSWORD);
  assert.equal(await present('vault-error'), false);
  assert.equal(await textOf('[data-testid="vault-confirm-error"]'), '');
  await screenshot('vault-setup');
  await click('vault-create');
  await until(async () => !(await present('vault-dialog')), 30000, 'the vault');
  await until(() => present('vault-lock'), 5000, 'the lock button');
  assert.equal((await inPage(`return await window.__ORV_IPC__.invoke('vault_status');`)).ok, 'unlocked');
  // The offer gone, the mesh panel's controls stand where they stood beside it.
  await click('section-mesh');
  await until(() => present('mesh-hostname'), 10000, 'the mesh panel');
  assert.equal(await present('vault-banner'), false);
  assert.deepEqual(await meshControls(), meshBeforeVault);
  await screenshot('mesh-vault-set-up');
  await click('section-hosts');
});

const hostShown = (label) => rowShown('host-row', label);
const connectHost = (label) => clickInRow('host-row', label, 'host-connect');

test('the host form refuses each bad value with its message beside the field', async () => {
  await click('add-host');
  await typeInto('host-label', 'Bad values');
  const cases = [
    { field: 'host-address', value: '   ', message: 'Enter an address', fixed: '127.0.0.1' },
    { field: 'host-port', value: 'abc', message: 'Enter a port from 1 to 65535', fixed: null },
    { field: 'host-port', value: '99999', message: 'Enter a port from 1 to 65535', fixed: null },
    { field: 'host-port', value: '0', message: 'Enter a port from 1 to 65535', fixed: '22' },
    { field: 'host-username', value: '', message: 'Enter a username', fixed: 'someone' },
    { field: 'host-keepalive', value: 'soon', message: 'Enter a whole number of seconds', fixed: '' },
  ];
  for (const c of cases) {
    await enter(c.field, c.value);
    await until(async () => (await textOf(`[data-testid="${c.field}-error"]`)) === c.message, 5000, `"${c.message}" for ${JSON.stringify(c.value)}`);
    await screenshot(`host-form-${c.field.slice(5)}-${c.value.trim() || 'empty'}`);
    // Saving with the value still bad keeps the form open and saves nothing.
    await click('form-save');
    assert.equal(await present('host-form'), true);
    assert.equal(await hostShown('Bad values'), false);
    if (c.fixed !== null) {
      await enter(c.field, c.fixed);
      await until(async () => (await textOf(`[data-testid="${c.field}-error"]`)) === '', 5000, `${c.field} accepted`);
    }
  }
  // A key file that cannot be read is named beside the field, the system's own reason in the details.
  await clickUntil('host-auth-key', 'host-key', 'the key field');
  await enter('host-key', join(home, 'no-such-key'));
  await until(async () => ((await textOf('[data-testid="host-key-error"]')) ?? '').startsWith('Cannot read this key file'), 5000, 'the key file refusal');
  await screenshot('host-form-key-unreadable');
  await click('form-save');
  assert.equal(await hostShown('Bad values'), false);
  // What was typed is not dropped unasked: a click outside keeps the form, Cancel asks first.
  await inPage(`document.querySelector('.modal-backdrop').dispatchEvent(new MouseEvent('mousedown', { bubbles: true })); return null;`);
  assert.equal(await present('host-form'), true);
  await driver.findElement(By.xpath('//*[@data-testid="host-form"]//button[text()="Cancel"]')).click();
  await until(() => present('discard-dialog'), 5000, 'the question before dropping the typing');
  await screenshot('host-form-discard-asked');
  await click('discard-confirm');
  await until(async () => !(await present('host-form')), 5000, 'the form closed');
  assert.equal(await hostShown('Bad values'), false);
});

// Saves a host for "nobody" on a closed loopback port, `more` filling further fields first; gives the port.
async function saveClosedPortHost(label, more = async () => {}) {
  const closed = await freePort();
  await click('add-host');
  await typeInto('host-label', label);
  await typeInto('host-address', '127.0.0.1');
  await typeInto('host-port', String(closed));
  await typeInto('host-username', 'nobody');
  await more();
  await click('form-save');
  await until(() => hostShown(label), 10000, 'the saved host');
  return closed;
}

test('a connection to a closed port says "Could not connect" and can be cancelled', async () => {
  const closed = await saveClosedPortHost('Closed port');
  await connectHost('Closed port');
  const where = `127.0.0.1:${closed}`;
  await until(async () => ((await textOf('[data-testid="session-text"]')) ?? '').startsWith(`Could not connect to ${where}`), 20000, 'the failure');
  assert.equal(await textOf('[data-testid="session-reason"]'), `Nothing is listening on ${where}.`);
  await click('session-details-toggle');
  assert.match(await textOf('[data-testid="session-details"]'), /Connection refused/);
  await until(() => present('cancel-connect'), 10000, 'the cancel while waiting to retry');
  await screenshot('closed-port');
  await click('cancel-connect');
  await until(async () => !(await present('cancel-connect')), 10000, 'the attempts stopped');
  assert.ok(!['connecting', 'reconnecting'].includes(await activeTabStatus()));
  await screenshot('closed-port-cancelled');
  await driver.findElement(By.css('[data-testid="tab"][aria-selected="true"] [data-testid="tab-close"]')).click();
  await until(async () => (await activeTabStatus()) !== 'disconnected', 5000, 'the tab closed');
});

// A key opens before anything is dialled, so a closed port shows each step: the headline names what to fix
// (the passphrase to enter in the host's form), the tab says the key is being unlocked while its derivation
// runs, and then the dial goes on.
test('a locked key says to enter its passphrase, a wrong one says so, and the right one is shown unlocking', async () => {
  const keyPath = join(home, 'locked-key');
  const made = spawn('/usr/bin/ssh-keygen', ['-q', '-t', 'ed25519', '-a', '400', '-N', 'the right one', '-C', 'walk-through', '-f', keyPath], { stdio: 'ignore' });
  const [code] = await once(made, 'exit');
  assert.equal(code, 0);
  const closed = await saveClosedPortHost('Locked key', async () => {
    await clickUntil('host-auth-key', 'host-key', 'the key field');
    await typeInto('host-key', keyPath);
  });
  await connectHost('Locked key');
  const headline = async () => (await textOf('[data-testid="session-reason"]')) ?? '';
  await until(async () => (await headline()).startsWith('The private key is locked'), 20000, 'the missing passphrase');
  assert.equal(await headline(), "The private key is locked with a passphrase. Enter it in the host's settings.");
  // Nothing to wait for: a retry cannot open the key.
  assert.equal(await activeTabStatus(), 'error');
  await click('session-details-toggle');
  assert.equal(await textOf('[data-testid="session-details"]'), 'Failed to parse private key: the key is encrypted and no passphrase was given');
  await screenshot('key-passphrase-missing');

  let focusShown = false;
  const withPassphrase = async (passphrase) => {
    await click('edit-credentials');
    await until(() => present('host-passphrase'), 5000, 'the passphrase field');
    // The form opens where the headline sends the user.
    await until(async () => (await inPage('return document.activeElement?.dataset.testid ?? null;')).ok === 'host-passphrase', 5000, 'the focus in Passphrase');
    if (!focusShown) await screenshot('key-edit-credentials-focus');
    focusShown = true;
    await enter('host-passphrase', passphrase);
    await click('form-save');
    await until(async () => !(await present('host-form')), 5000, 'the form closed');
    await click('reconnect');
  };
  await withPassphrase('a wrong one');
  await until(async () => (await headline()).startsWith('The passphrase does not'), 30000, 'the wrong passphrase');
  assert.equal(await headline(), "The passphrase does not unlock the private key. Enter the right one in the host's settings.");
  await screenshot('key-passphrase-wrong');

  await withPassphrase('the right one');
  await until(async () => (await textOf('[data-testid="session-text"]')) === 'Unlocking the private key…', 20000, 'the unlocking');
  assert.equal(await present('cancel-connect'), true);
  await screenshot('key-unlocking');
  const where = `127.0.0.1:${closed}`;
  await until(async () => (await headline()) === `Nothing is listening on ${where}.`, 60000, 'the dial after the key opened');
  await click('cancel-connect');
  await until(async () => !(await present('cancel-connect')), 10000, 'the attempts stopped');
  await driver.findElement(By.css('[data-testid="tab"][aria-selected="true"] [data-testid="tab-close"]')).click();
  await until(async () => (await activeTabStatus()) !== 'disconnected', 5000, 'the tab closed');
});

// Without an SSH server the host is saved all the same (and never opened), so that locking can be checked.
const login = ssh ?? { port: '2222', user: 'builder', password: 'not-a-real-password' };

test('saves a host with a password', async () => {
  await click('add-host');
  await typeInto('host-label', HOST_LABEL);
  await typeInto('host-address', '127.0.0.1');
  await typeInto('host-port', login.port);
  await typeInto('host-username', login.user);
  await typeInto('host-password', login.password);
  await screenshot('host-form');
  await click('form-save');
  await until(() => hostShown(HOST_LABEL), 10000, 'the saved host');
  assert.equal(await win.rowSub('host-row', HOST_LABEL), `${login.user}@127.0.0.1:${login.port}`);
  assert.equal(await present('credentials-locked'), false);
  await screenshot('host-saved');
});

test('opens the host and runs echo hello in its terminal', { skip: !ssh && 'no SSH server given' }, async () => {
  await connectHost(HOST_LABEL);
  await until(async () => (await activeTabStatus()) === 'connected', 20000, 'the SSH session');
  await until(async () => (await activeRows()).includes('$'), 10000, 'the remote prompt');
  const input = await driver.findElement(By.css('.pane.active .xterm-helper-textarea'));
  await input.sendKeys('echo hello', Key.ENTER);
  // The command line, then its output on a line of its own.
  await until(async () => /echo hello[\s\S]*hello/.test(await activeRows()), 10000, 'hello');
  await screenshot('ssh-terminal');
});

test('opens a folder of the host in VS Code over the session and stops it', { skip: !ssh && 'no SSH server given' }, async () => {
  await click('open-vscode');
  await until(() => present('vscode-panel'), 5000, 'the VS Code panel');
  // With no VS Code on this computer the panel says so, its command shown as code.
  renameSync(join(codeBin, 'code'), join(codeBin, 'code.away'));
  try {
    await click('vscode-open');
    await until(async () => (await inPage(`return document.querySelector('[data-testid="vscode-panel"]').dataset.step;`)).ok === 'failed', 20000, 'VS Code not found');
  } finally {
    renameSync(join(codeBin, 'code.away'), join(codeBin, 'code'));
  }
  assert.match(await textOf('[data-testid="vscode-status"]'), /^VS Code was not found on this computer\. Install it, with its code command on the PATH\./);
  assert.equal(await textOf('[data-testid="vscode-status"] code'), 'code');
  // The sentence is one piece of the status, its code inline in it.
  assert.equal(await textOf('[data-testid="vscode-status"] > span'), 'VS Code was not found on this computer. Install it, with its code command on the PATH.');
  await screenshot('vscode-not-found');
  await typeInto('vscode-folder', '/tmp');
  await click('vscode-open');
  const status = async () => (await textOf('[data-testid="vscode-status"]')) ?? '';
  await until(async () => (await status()) === 'VS Code opened /tmp on the host.', 60000, 'VS Code opened');
  await screenshot('vscode-opened');
  assert.match(readFileSync(join(codeBin, 'calls'), 'utf8'), /--folder-uri\nvscode-remote:\/\/ssh-remote\+ot-vscode-[-0-9a-z]+\/tmp\n/);
  if (ssh.home) assert.match(readFileSync(join(ssh.home, '.ssh/authorized_keys'), 'utf8'), / orvterminal-vscode\n/);
  await click('vscode-stop');
  await until(async () => (await status()) === 'No VS Code server was running on the host.', 30000, 'the stop');
  await click('open-vscode');
  await until(async () => !(await present('vscode-panel')), 5000, 'the panel closed');
});

const clipboard = async () => (await inPage(`return await window.__ORV_IPC__.invoke('clipboard_read_text');`)).ok;

test('finds text in the scrollback, copies it and pastes it back', { skip: !ssh && 'no SSH server given' }, async () => {
  const input = await driver.findElement(By.css('.pane.active .xterm-helper-textarea'));
  await input.sendKeys('echo COPY-ME-4711', Key.ENTER);
  await until(async () => /echo COPY-ME-4711[\s\S]*\nCOPY-ME-4711|COPY-ME-4711[\s\S]*COPY-ME-4711/.test(await activeRows()), 10000, 'the echo');
  await input.sendKeys(Key.chord(Key.CONTROL, Key.SHIFT, 'f'));
  await until(() => present('find-bar'), 5000, 'the find bar');
  await typeInto('find-text', 'no-such-text');
  await until(() => present('find-missing'), 5000, '"No matches"');
  await typeInto('find-text', 'COPY-ME-4711');
  await until(async () => !(await present('find-missing')), 5000, 'the match');
  await screenshot('terminal-find');
  await driver.findElement(By.css('[data-testid="find-text"]')).sendKeys(Key.ESCAPE);
  await until(async () => !(await present('find-bar')), 5000, 'the find bar closed');

  // The match stays selected; Ctrl+Shift+C copies it and Ctrl+Shift+V types it at the prompt.
  await input.sendKeys(Key.chord(Key.CONTROL, Key.SHIFT, 'c'));
  await until(async () => (await clipboard()) === 'COPY-ME-4711', 5000, 'the copied text');
  await input.sendKeys('echo pasted-');
  await input.sendKeys(Key.chord(Key.CONTROL, Key.SHIFT, 'v'));
  await input.sendKeys(Key.ENTER);
  await until(async () => /\npasted-COPY-ME-4711|pasted-COPY-ME-4711[\s\S]*pasted-COPY-ME-4711/.test(await activeRows()), 10000, 'the pasted command');
  await screenshot('terminal-copy-paste');
});

test('creates a forward at the window\'s default size', { skip: !ssh && 'no SSH server given' }, async () => {
  const view = (await inPage('return { width: window.innerWidth, height: window.innerHeight };')).ok;
  assert.ok(view.width <= 1000 && view.height <= 700, `the window is not at its default size: ${JSON.stringify(view)}`);
  await click('section-forwards');
  await until(() => present('forward-list'), 5000, 'the forwards panel');
  await typeInto('forward-remote-host', '127.0.0.1');
  await typeInto('forward-remote-port', ssh.port);
  // Every field and the button within the window, none cut off.
  const outside = (await inPage(`
    return ['forward-session', 'forward-local-port', 'forward-remote-host', 'forward-remote-port', 'forward-start'].filter((id) => {
      const r = document.querySelector('[data-testid="' + id + '"]').getBoundingClientRect();
      return !(r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= window.innerWidth && r.bottom <= window.innerHeight);
    });`)).ok;
  assert.deepEqual(outside, []);
  await screenshot('forward-form');
  await click('forward-start');
  await until(() => present('forward-row'), 10000, 'the forward');
  const title = await textOf('[data-testid="forward-row"] .row-title');
  const localPort = Number(/127\.0\.0\.1:(\d+)/.exec(title)[1]);
  await until(async () => ((await textOf('[data-testid="forward-row"] .status-pill')) ?? '') === 'active', 10000, 'the forward active');
  // Through the forward, the SSH server's own greeting.
  const banner = await new Promise((resolve, reject) => {
    const s = net.connect(localPort, '127.0.0.1');
    s.once('data', (d) => {
      s.destroy();
      resolve(d.toString());
    });
    s.once('error', reject);
  });
  assert.match(banner, /^SSH-2\.0-/);
  await screenshot('forward-active');
  await click('section-hosts');
});

test('downloads a file from the SFTP panel with a progress bar', { skip: !ssh && 'no SSH server given' }, async () => {
  const name = basename(ssh.file);
  await click('open-sftp');
  await until(() => present('sftp-panel'), 10000, 'the file panel');
  const row = `[data-testid="sftp-entry"][data-name="${name}"]`;
  await until(async () => (await inPage(`return !!document.querySelector(a[0]);`, row)).ok, 20000, `${name} in the listing`);
  const localDir = await inPage(`return document.querySelector('[data-testid="sftp-local-dir"]').value;`);
  assert.equal(localDir.ok, home);
  await screenshot('sftp-panel');
  // "Save downloads to" stays where it is as transfer lines come and go.
  const localPlace = async () =>
    (await inPage(`const r = document.querySelector('[data-testid="sftp-local-dir"]').getBoundingClientRect(); return { x: Math.round(r.left), y: Math.round(r.top) };`)).ok;
  const savePlace = await localPlace();

  // Every value the progress bar shows, from its first appearance on.
  await inPage(`
    window.__bar = [];
    const seen = () => {
      const bar = document.querySelector('[data-testid="transfer-progress"]');
      if (bar) window.__bar.push(Number(bar.getAttribute('aria-valuenow')));
    };
    new MutationObserver(seen).observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['aria-valuenow', 'style'] });
    return null;`);
  await driver.findElement(By.css(`${row} [data-testid="sftp-download"]`)).click();
  await until(() => present('transfer'), 10000, 'the transfer');
  const transferState = async () => (await inPage(`return document.querySelector('[data-testid="transfer"]').dataset.state;`)).ok;
  const barValue = async () => Number((await inPage(`return document.querySelector('[data-testid="transfer-progress"]').getAttribute('aria-valuenow');`)).ok);
  // The bar in full view, under the panel's list.
  const rect = (await inPage(`const r = document.querySelector('[data-testid="transfer-progress"]').getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, width: r.width, height: r.height, viewport: window.innerHeight };`)).ok;
  assert.ok(rect.width > 100 && rect.height >= 4 && rect.top >= 0 && rect.bottom <= rect.viewport, `the progress bar is not in view: ${JSON.stringify(rect)}`);
  await until(async () => (await transferState()) !== 'running' || (await barValue()) > 0, 30000, 'the first progress');
  if ((await transferState()) === 'running') await screenshot('download-running');
  await until(async () => (await transferState()) !== 'running', 60000, 'the download');
  assert.equal(await transferState(), 'done', await textOf('[data-testid="transfer"]'));
  assert.deepEqual(await localPlace(), savePlace, 'Save downloads to moved with the transfer line');
  await screenshot('download-done');
  const values = (await inPage('return window.__bar;')).ok;
  console.log(`progress bar values seen: ${JSON.stringify([...new Set(values)])}`);
  assert.equal(values[values.length - 1], 100);
  assert.ok(values.some((v) => v > 0 && v < 100), `the bar showed no progress between 0 and 100: ${JSON.stringify(values)}`);
  const local = join(home, name);
  assert.equal(statSync(local).size, statSync(ssh.file).size);
  assert.equal(sha256(local), sha256(ssh.file));

  // The same name again, over a copy edited here: the panel asks, and Keep both saves the download beside it.
  writeFileSync(local, 'edited here\n');
  await driver.findElement(By.css(`${row} [data-testid="sftp-download"]`)).click();
  await until(() => present('sftp-replace-dialog'), 10000, 'the question before replacing');
  const dot = name.lastIndexOf('.');
  const both = dot > 0 ? `${name.slice(0, dot)} (1)${name.slice(dot)}` : `${name} (1)`;
  assert.equal(await textOf('[data-testid="sftp-replace-text"]'), `"${name}" already exists in ${home}. Replace it with the download, or keep both and save the download as "${both}"?`);
  await screenshot('download-replace-asked');
  await click('sftp-replace-both');
  const doneRows = async () => (await inPage(`return document.querySelectorAll('[data-testid="transfer"][data-state="done"]').length;`)).ok;
  await until(async () => (await doneRows()) === 2, 60000, 'the download kept beside the file');
  assert.equal(readFileSync(local, 'utf8'), 'edited here\n');
  assert.equal(sha256(join(home, both)), sha256(ssh.file));
  await screenshot('download-kept-both');

  // Saved to a folder that does not exist, the download fails: its row looks failed and says why, beside the
  // finished one with its check mark; the button that takes a row away is no check mark.
  await typeInto('sftp-local-dir', join(home, 'no-such-folder'));
  await driver.findElement(By.css(`${row} [data-testid="sftp-download"]`)).click();
  const failed = '[data-testid="transfer"][data-state="failed"]';
  await until(async () => (await inPage(`return !!document.querySelector(a[0]);`, failed)).ok, 30000, 'the failed download');
  const rows = (await inPage(`return Array.from(document.querySelectorAll('[data-testid="transfer"]'), (r) => ({
      state: r.dataset.state,
      mark: r.querySelector('[data-testid="transfer-mark"]')?.textContent ?? null,
      error: r.querySelector('[data-testid="transfer-error"]')?.textContent ?? null,
      dismiss: r.querySelector('[data-testid="transfer-dismiss"]')?.textContent ?? null,
      colour: getComputedStyle(r.querySelector('.transfer-name')).color,
    }));`)).ok;
  const done = rows.find((r) => r.state === 'done');
  const bad = rows.find((r) => r.state === 'failed');
  assert.equal(done.mark, '✓');
  assert.equal(bad.mark, '!');
  assert.ok(bad.error && bad.error.length > 0, JSON.stringify(bad));
  assert.notEqual(bad.colour, done.colour);
  for (const r of rows) assert.equal(r.dismiss, 'Dismiss');
  assert.deepEqual(await localPlace(), savePlace, 'Save downloads to moved with the second transfer line');
  // A notice (here the one a drop of no files gives) comes beside the file panel, never over a transfer's
  // Dismiss button.
  await inPage(`document.querySelector('[data-testid="sftp-panel"]').dispatchEvent(new DragEvent('drop', { dataTransfer: new DataTransfer(), bubbles: true, cancelable: true })); return null;`);
  await until(() => present('notice'), 5000, 'the notice');
  const corner = (await inPage(`const n = document.querySelector('[data-testid="notice"]').getBoundingClientRect();
    const d = Array.from(document.querySelectorAll('[data-testid="transfer-dismiss"]'), (b) => b.getBoundingClientRect().left);
    return { notice: n.right, panel: document.querySelector('[data-testid="sftp-panel"]').getBoundingClientRect().left, dismiss: Math.min(...d) };`)).ok;
  assert.ok(corner.notice <= corner.panel && corner.notice <= corner.dismiss, `the notice sits over the transfers: ${JSON.stringify(corner)}`);
  await screenshot('download-failed');
  await inPage(`document.querySelector(a[0] + ' [data-testid="transfer-dismiss"]').click(); return null;`, failed);
  await until(async () => !(await inPage(`return !!document.querySelector(a[0]);`, failed)).ok, 5000, 'the failed row dismissed');
  await typeInto('sftp-local-dir', home);
});

test('locks the vault, refuses a wrong password and unlocks with the right one', async () => {
  await click('vault-lock');
  await until(() => present('vault-locked'), 10000, 'the locked vault');
  assert.equal(await present('host-list'), false);
  assert.match(await textOf('[data-testid="vault-unlock"]'), /saved credentials are locked/);
  assert.equal((await inPage(`return await window.__ORV_IPC__.invoke('vault_status');`)).ok, 'locked');
  await screenshot('vault-locked');

  await typeInto('unlock-password', 'not-the-password');
  await click('unlock-submit');
  await until(() => present('vault-error'), 20000, 'the refusal');
  assert.equal(await textOf('[data-testid="vault-error-text"]'), 'Wrong vault password');
  assert.notEqual(await textOf('[data-testid="vault-error-details"]'), '');
  assert.equal((await inPage(`return await window.__ORV_IPC__.invoke('vault_status');`)).ok, 'locked');
  await screenshot('vault-wrong-password');

  await typeInto('unlock-password', VAULT_PASSWORD);
  await click('unlock-submit');
  await until(() => hostShown(HOST_LABEL), 20000, 'the host after unlocking');
  await screenshot('vault-unlocked');
});

test('the sync line shows the pushes, an update the service asks for and a password changed elsewhere', async () => {
  await until(async () => ((await textOf('[data-testid="sync-text"]')) ?? '').startsWith('Synced Today'), 20000, 'the synced host');
  await screenshot('sync-synced');

  // A failed sync beside the last one's time: the time stays on one line, the headline is whole and the core's
  // text is at hand under Details.
  const reason = 'the sync store is down for maintenance, '.repeat(4).trim();
  await injectSyncReply(service.ready, { status: 500, body: JSON.stringify({ status: -1, message: reason }) });
  await click('sync-now');
  await until(() => present('sync-error'), 10000, 'the sync error');
  // In a narrower window the header has less room than the time and the error want.
  const full = await driver.manage().window().getRect();
  await driver.manage().window().setRect({ width: 820, height: full.height });
  await until(async () => (await inPage('return window.innerWidth;')).ok <= 820, 5000, 'the narrower window');
  const line = (await inPage(`const t = document.querySelector('[data-testid="sync-text"]');
    const e = document.querySelector('[data-testid="sync-error-text"]');
    const bar = document.querySelector('.top-bar').getBoundingClientRect();
    const r = e.getBoundingClientRect();
    return { text: t.textContent, lines: t.getClientRects().length, height: t.getBoundingClientRect().height,
      lineHeight: parseFloat(getComputedStyle(t).lineHeight) || 16, cut: e.scrollWidth > e.clientWidth + 1,
      inBar: r.top >= bar.top && r.bottom <= bar.bottom, titles: document.querySelectorAll('[data-testid="sync-error"] [title]').length };`)).ok;
  // The system's clock: 24 hours ("13:59") or 12 ("1:59 PM").
  assert.match(line.text, /^Synced Today (\d\d:\d\d|\d{1,2}:\d\d\s[AP]M)$/);
  assert.ok(line.lines === 1 && line.height < 1.5 * line.lineHeight, `the sync time took more than a line: ${JSON.stringify(line)}`);
  // The headline is whole, inside the bar, with no tooltip to fall over the tabs; the core's text is under Details.
  assert.ok(!line.cut && line.inBar && line.titles === 0, `the sync headline was cut or covered: ${JSON.stringify(line)}`);
  await screenshot('sync-error-one-line');
  await driver.manage().window().setRect({ width: full.width, height: full.height });

  await injectSyncReply(service.ready, { status: 426, body: '{}' });
  await click('sync-now');
  await until(() => present('sync-upgrade'), 10000, 'the update banner');
  assert.match(await textOf('[data-testid="sync-upgrade"]'), /needs a newer OrvTerminal/);
  await screenshot('sync-upgrade-required');

  await injectSyncReply(service.ready, { status: 409, body: '{"status":-20}' });
  await click('sync-now');
  await until(() => present('vault-locked'), 10000, 'the vault locked after the change elsewhere');
  assert.equal(await inPage(`return document.querySelector('[data-testid="unlock-reason"]').dataset.reason;`).then((r) => r.ok), 'password-changed');
  assert.match(await textOf('[data-testid="unlock-reason"]'), /changed on another device/);
  assert.equal((await inPage(`return await window.__ORV_IPC__.invoke('vault_status');`)).ok, 'locked');
  await screenshot('sync-password-changed-elsewhere');
});
