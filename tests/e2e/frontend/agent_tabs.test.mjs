// Coding-agent tabs in the real program, with the stand-in agent runtime (ORVTERMINAL_RESOURCE_DIR): sign in, a
// bash tab, workspaces made, renamed and deleted in the sidebar (a restore into one the bash tab works in warns
// first, its button staying put), a backup through the row's icon and the file chooser (the row saying it runs,
// its buttons off, the chooser in the home folder and then in the last one used) whose line moves no row,
// a restore refused in words in its dialog (the exact text in its details), an agent tab whose agent (on the MCP SDK client) lists the tools and calls list_terminals, answered by
// this window; send_keys to the bash tab after the user allows it, seen again through read_terminal_buffer; a
// second agent tab resuming the first one's conversation; the account's cloud machines (added on the stand-in)
// listed to the agent, a stopped one refused and a running one opened, also by a tmux record made with `attach`
// (its dialog shows the line it types and the folder); and, with an SSH server given, a forward the agent opens
// over a live SSH tab that curl goes through, and stored tmux records whose startup command holds control
// characters: one attaches to its running session typing nothing, the other's line is typed once the user has
// edited it into a plain line in the sidebar. Run under Xvfb with ORV_MAIN_PATH, ORV_DEVSERVICE_PATH and a
// temporary HOME; ORV_HTTP_PORT names a web server on loopback for the forward to reach.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { controlPost, freePort, openWindow, startService, until, xdotool } from './window.mjs';

const home = process.env.HOME;
const ssh = process.env.ORV_SSH_PORT
  ? { port: process.env.ORV_SSH_PORT, user: process.env.ORV_SSH_USER, password: process.env.ORV_SSH_PASSWORD, http: process.env.ORV_HTTP_PORT }
  : null;
const resources = join(dirname(process.env.ORV_MAIN_PATH), 'resources');
const HOST_LABEL = 'Loopback sshd';

let service;
let win;
let bashId;
let agentId;
let sshId;

before(async () => {
  service = await startService(home);
  win = await openWindow({ home, ready: service.ready, env: { ORVTERMINAL_RESOURCE_DIR: resources } });
});

after(async () => {
  if (win) await win.quit();
  if (service) service.process.kill();
});

const rowsOf = async (id) =>
  (await win.inPage('return document.querySelector(`[data-session-id="${a[0]}"]`) && document.querySelectorAll(".pane")[Array.from(document.querySelectorAll(\'[data-testid="tab"]\')).findIndex((t) => t.dataset.sessionId === a[0])]?.querySelector(".xterm-rows")?.textContent || "";', id)).ok;
const statusOf = async (id) => (await win.inPage('return document.querySelector(`[data-session-id="${a[0]}"]`)?.dataset.status ?? null;', id)).ok;
const tabIds = async () => (await win.inPage('return Array.from(document.querySelectorAll(\'[data-testid="tab"]\'), (t) => t.dataset.sessionId);')).ok;

const activeTab = async () => (await win.inPage('return document.querySelector(\'[data-testid="tab"][aria-selected="true"]\')?.dataset.sessionId;')).ok;

async function activate(id) {
  await win.driver.findElement(By.css(`[data-session-id="${id}"]`)).click();
  await until(async () => (await activeTab()) === id, 5000, 'the tab');
}

// What the agent printed, read with its tab in front: a tab that a tool opens takes the front, and a terminal
// behind it draws nothing of what its program prints until it is shown again.
async function agentRows() {
  if ((await activeTab()) !== agentId) await activate(agentId);
  return rowsOf(agentId);
}

// Waits until the agent has printed `said` (a text or a pattern); a wait that times out says what it printed.
const agentSays = (said, ms, what) =>
  until(
    async () => {
      const text = await agentRows();
      return typeof said === 'string' ? text.includes(said) : said.test(text);
    },
    ms,
    what,
    async () => (await rowsOf(agentId)).slice(-400),
  );

// Types one line into the agent's terminal.
async function tellAgent(line) {
  await activate(agentId);
  const input = await win.driver.findElement(By.css('.pane.active .xterm-helper-textarea'));
  await input.sendKeys(line, Key.ENTER);
}

// Allows what the approval dialog titled `expectTitle` asks, after its screenshot; answers what it said.
async function approve(expectTitle, shot = 'approval') {
  await until(() => win.present('mcp-approval'), 20000, 'the approval dialog');
  const title = await win.textOf('[data-testid="mcp-approval"] h2');
  assert.equal(title, expectTitle);
  const body = await win.textOf('[data-testid="mcp-approval-body"]');
  await win.screenshot(shot);
  await win.click('mcp-approval-ok');
  await until(async () => !(await win.present('mcp-approval')), 5000, 'the dialog closed');
  return body;
}

// The bash tab goes to work in `folder`, and Restore... into it warns by the tab's name and asks to restore
// anyway; the user cancels, and the shell leaves the folder again.
async function restoreWarnsOfShellIn(folder) {
  await activate(bashId);
  const shell = await win.driver.findElement(By.css('.pane.active .xterm-helper-textarea'));
  await shell.sendKeys(`cd '${folder}' && echo kept > notes.txt`, Key.ENTER);
  const cwd = () => win.invoke('pty_get_cwd', { sessionId: bashId });
  await until(async () => (await cwd()) === folder && existsSync(join(folder, 'notes.txt')), 10000, 'the shell in the folder');
  await win.click('workspace-restore');
  // The button where the pointer goes next stays where it is when the warning appears.
  const button = await win.placeOf('workspace-submit');
  await win.typeInto('workspace-path', folder);
  await win.typeInto('workspace-zip', join(home, 'Demo.zip'));
  await until(() => win.present('workspace-restore-busy'), 5000, 'the warning', () => win.textOf('[data-testid="workspace-dialog"]'));
  assert.deepEqual(await win.placeOf('workspace-submit'), button);
  const tabName = await win.textOf(`[data-session-id="${bashId}"] .tab-title`);
  assert.equal(
    await win.textOf('[data-testid="workspace-restore-busy"]'),
    `A tab works in this folder: "${tabName}". The restore replaces the files the backup holds, and what is written to them meanwhile is lost: let the work there finish, or close the tab, first.`,
  );
  assert.equal(await win.textOf('[data-testid="workspace-submit"]'), 'Restore anyway');
  await win.screenshot('restore-warns');
  await win.driver.findElement(By.xpath('//*[@data-testid="workspace-dialog"]//button[text()="Cancel"]')).click();
  await until(async () => !(await win.present('workspace-dialog')), 5000, 'the dialog closed');
  assert.equal(readFileSync(join(folder, 'notes.txt'), 'utf8'), 'kept\n');
  await shell.sendKeys('cd ~', Key.ENTER);
  await until(async () => (await cwd()) === home, 10000, 'the shell back home');
}

test('signs in and opens a bash tab', async () => {
  await win.signIn();
  await win.click('new-local-tab');
  await until(async () => (await tabIds()).length === 1, 10000, 'the tab');
  [bashId] = await tabIds();
  await until(async () => (await statusOf(bashId)) === 'running', 10000, 'the shell');
});

test('makes, renames and deletes a workspace in the sidebar', async () => {
  await win.click('section-agents');
  await until(() => win.present('agent-workspaces'), 5000, 'the agents panel');
  const folder = join(home, 'projects', 'demo');
  await win.click('workspace-create');
  await win.typeInto('workspace-label', 'Demo');
  await win.typeInto('workspace-path', folder);
  await win.click('workspace-submit');
  await until(() => win.rowShown('workspace-row', 'Demo'), 10000, 'the workspace');
  assert.ok(existsSync(folder));
  await win.screenshot('workspace-made');
  await restoreWarnsOfShellIn(folder);
  const act = async (title, button) =>
    win.inPage(`Array.from(document.querySelectorAll('[data-testid="workspace-row"]')).find((r) => r.querySelector('.row-title').textContent === a[0]).querySelector('[data-testid="' + a[1] + '"]').click(); return null;`, title, button);
  await act('Demo', 'workspace-rename');
  await win.typeInto('workspace-label', 'Demo renamed');
  await win.click('workspace-submit');
  await until(() => win.rowShown('workspace-row', 'Demo renamed'), 10000, 'the new name');
  await act('Demo renamed', 'workspace-delete');
  await win.click('workspace-delete-files');
  await win.click('workspace-submit');
  await until(async () => !(await win.rowShown('workspace-row', 'Demo renamed')), 10000, 'the workspace gone');
  assert.ok(!existsSync(folder));
});

// The file chooser titled `title` (a window of its own) takes `path` as the file to save.
async function saveAs(title, path) {
  let chooser = '';
  await until(
    async () => {
      chooser = ((await xdotool(['search', '--onlyvisible', '--name', `^${title}$`], true)) ?? '').split('\n')[0];
      return chooser !== '';
    },
    10000,
    'the file chooser',
  );
  await xdotool(['windowfocus', '--sync', chooser]);
  await xdotool(['key', '--window', chooser, '--clearmodifiers', 'ctrl+a']);
  await xdotool(['type', '--window', chooser, '--delay', '20', path]);
  await xdotool(['key', '--window', chooser, 'Return']);
}

// Where a workspace row's icon stands now.
const iconPlace = async (title, icon) =>
  (
    await win.inPage(
      `const r = Array.from(document.querySelectorAll('[data-testid="workspace-row"]')).find((w) => w.querySelector('.row-title').textContent === a[0])?.querySelector('[data-testid="' + a[1] + '"]')?.getBoundingClientRect();
      return r ? { x: Math.round(r.left), y: Math.round(r.top) } : null;`,
      title,
      icon,
    )
  ).ok;

test('a backup and a refused restore move nothing under the pointer, and the refusal says what is in the way', async () => {
  const folder = join(home, 'projects', 'kept');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'a.txt'), 'a\n');
  writeFileSync(join(folder, 'b.txt'), 'b\n');
  // Random bytes, which do not pack: the first backup runs long enough to be seen.
  writeFileSync(join(folder, 'big.bin'), randomBytes(192 << 20));
  await win.click('workspace-create');
  await win.typeInto('workspace-label', 'Kept');
  await win.typeInto('workspace-path', folder);
  await win.click('workspace-submit');
  await until(() => win.rowShown('workspace-row', 'Kept'), 10000, 'the workspace');
  // Back up through its icon and the file chooser: from the click on, the row says the backup runs, with Back
  // up and Restore off until the answer; the line it leaves does not push the row down.
  const zip = join(home, 'Kept.zip');
  const icon = await iconPlace('Kept', 'workspace-backup');
  const backupOff = async () =>
    (await win.inPage(`return [...document.querySelectorAll('[data-testid="workspace-backup"]'), document.querySelector('[data-testid="workspace-restore"]')].every((b) => b.disabled);`)).ok;
  await win.clickInRow('workspace-row', 'Kept', 'workspace-backup');
  await until(() => win.present('workspace-running'), 5000, 'the running line');
  assert.equal(await win.textOf('[data-testid="workspace-running"]'), 'Choosing where to save the backup…');
  assert.ok(await backupOff(), 'Back up and Restore stay on while the backup runs');
  assert.deepEqual(await iconPlace('Kept', 'workspace-backup'), icon);
  await win.screenshot('backup-running');
  // A bare name: the chooser opens in the home folder, not in the program's working folder.
  await saveAs('Back up workspace', 'Kept.zip');
  // While it runs, its line is read whole in the row, which keeps the focus of the clicked icon: cut by neither
  // the row's edge nor its buttons.
  const runningLine = async () =>
    (
      await win.inPage(`const line = document.querySelector('[data-testid="workspace-running"]');
        if (!line) return null;
        const r = line.getBoundingClientRect();
        const row = line.closest('[data-testid="workspace-row"]');
        const covering = Array.from(row.querySelectorAll('button')).filter((b) => {
          const s = getComputedStyle(b);
          const q = b.getBoundingClientRect();
          return s.visibility !== 'hidden' && Number(getComputedStyle(b.parentElement).opacity) > 0 && q.left < r.right && q.right > r.left && q.top < r.bottom && q.bottom > r.top;
        });
        return { text: line.textContent, cut: line.scrollWidth > line.clientWidth + 1, covering: covering.map((b) => b.dataset.testid),
          focused: row.contains(document.activeElement) };`)
    ).ok;
  const whole = await until(async () => {
    const l = await runningLine();
    return l && l.text.startsWith('Backing up to') ? l : null;
  }, 20000, 'the backup running');
  assert.equal(whole.text, `Backing up to ${zip}…`);
  assert.ok(!whole.cut && whole.covering.length === 0, `the running line is hidden in part: ${JSON.stringify(whole)}`);
  await win.screenshot('backup-running-path');
  await until(() => win.present('workspace-info'), 60000, 'the backup line');
  assert.equal(await win.textOf('[data-testid="workspace-info"]'), `Backed up "Kept" to ${zip}`);
  assert.ok(statSync(zip).size > 0);
  assert.ok(!(await win.present('workspace-running')) && !(await backupOff()), 'the running line gone and the buttons back');
  assert.deepEqual(await iconPlace('Kept', 'workspace-backup'), icon);
  await win.screenshot('backup-line-under-the-rows');
  rmSync(join(folder, 'big.bin'));
  // The next chooser opens in the folder the last backup went to.
  const kept = join(home, 'backups');
  mkdirSync(kept);
  await win.clickInRow('workspace-row', 'Kept', 'workspace-backup');
  await saveAs('Back up workspace', join(kept, 'first.zip'));
  await until(async () => (await win.textOf('[data-testid="workspace-info"]')) === `Backed up "Kept" to ${join(kept, 'first.zip')}`, 20000, 'the backup into backups');
  await win.clickInRow('workspace-row', 'Kept', 'workspace-backup');
  await saveAs('Back up workspace', 'second.zip');
  await until(async () => (await win.textOf('[data-testid="workspace-info"]')) === `Backed up "Kept" to ${join(kept, 'second.zip')}`, 20000, 'the backup into the last folder');
  assert.ok(statSync(join(kept, 'second.zip')).size > 0);
  // b.txt is now a folder: the restore is refused in words, in the dialog, and nothing changes.
  rmSync(join(folder, 'b.txt'));
  mkdirSync(join(folder, 'b.txt'));
  writeFileSync(join(folder, 'b.txt', 'inner.txt'), 'inner\n');
  writeFileSync(join(folder, 'a.txt'), 'a changed\n');
  await win.click('workspace-restore');
  await win.typeInto('workspace-path', folder);
  await win.typeInto('workspace-zip', zip);
  const button = await win.placeOf('workspace-submit');
  await win.click('workspace-submit');
  await until(() => win.present('workspace-restore-error'), 20000, 'the refusal', () => win.textOf('[data-testid="workspace-dialog"]'));
  assert.equal(
    await win.textOf('[data-testid="workspace-restore-error-text"]'),
    'The backup holds a file "b.txt", but a folder "b.txt" is in its way, in the folder restored into (or in the backup itself). Move or rename that folder, then restore again. Nothing in the folder was changed.',
  );
  assert.equal(await win.textOf('[data-testid="workspace-restore-error-details"]'), 'io: b.txt: Is a directory (os error 21)');
  assert.ok(!(await win.present('workspace-error')), 'nothing behind the dialog');
  assert.deepEqual(await win.placeOf('workspace-submit'), button);
  await win.driver.findElement(By.css('[data-testid="workspace-restore-error"] summary')).click();
  await win.screenshot('restore-refused-in-words');
  assert.equal(readFileSync(join(folder, 'a.txt'), 'utf8'), 'a changed\n');
  assert.equal(readFileSync(join(folder, 'b.txt', 'inner.txt'), 'utf8'), 'inner\n');
  await win.driver.findElement(By.xpath('//*[@data-testid="workspace-dialog"]//button[text()="Cancel"]')).click();
  await until(async () => !(await win.present('workspace-dialog')), 5000, 'the dialog closed');
  // Off the list again (its files stay), so that the agent tab opens in the default workspace.
  await win.clickInRow('workspace-row', 'Kept', 'workspace-delete');
  await win.click('workspace-submit');
  await until(async () => !(await win.rowShown('workspace-row', 'Kept')), 10000, 'the workspace gone');
});

test('an agent tab lists the tools and the terminals through the MCP server', async () => {
  const before = await tabIds();
  await win.click('agent-open-default');
  await until(async () => (await tabIds()).length === before.length + 1, 10000, 'the agent tab');
  agentId = (await tabIds()).find((id) => !before.includes(id));
  await agentSays('list_terminals ->', 60000, 'the agent\'s first calls');
  const text = await agentRows();
  assert.match(text, /\[orvcode\] tools:18/);
  assert.match(text, /\[orvcode\] credentials:yes/);
  assert.ok(text.includes(`"session_id":"${bashId}"`), text);
  assert.ok(text.includes('"is_opencode":true'), text);
  // The default workspace was registered, and the tab's configuration is private.
  assert.ok(await win.rowShown('workspace-row', 'Default'));
  const config = join(home, '.local/share/ai.lumeqard.orvantix.terminal/opencode-tabs', agentId, 'opencode.json');
  assert.equal(execFileSync('stat', ['-c', '%a', config]).toString().trim(), '600');
  // The runtime was unpacked beside it, stamped with the shipped version.
  const runtime = join(home, '.local/share/ai.lumeqard.orvantix.terminal/bundled-resources');
  assert.equal(readFileSync(join(runtime, '.version'), 'utf8'), '0.0.1-standin');
  await win.screenshot('agent-tab');
});

test('send_keys reaches the bash tab after the user allows it, and read_terminal_buffer shows it', async () => {
  await tellAgent(`call send_keys {"session_id":"${bashId}","text":"echo agent-was-here","append_newline":true}`);
  await approve('OrvCode → terminal');
  await agentSays('send_keys -> {"sent":true}', 20000, 'the send');
  // A terminal draws its rows while its tab is shown.
  await activate(bashId);
  await until(async () => /echo agent-was-here[\s\S]*agent-was-here/.test(await rowsOf(bashId)), 10000, 'the echo in bash', () => rowsOf(bashId));
  await win.screenshot('bash-after-send');
  await tellAgent(`call read_terminal_buffer {"session_id":"${bashId}","lines":50}`);
  await agentSays('\\nagent-was-here\\n', 20000, 'the buffer read back');
  await win.screenshot('send-keys');
});

test('a second agent tab resumes the last conversation of its workspace', async () => {
  const first = /\[orvcode\] session:(ses_[0-9a-f]+)/.exec(await agentRows());
  assert.ok(first, 'the first agent kept no conversation');
  const before = await tabIds();
  await win.click('section-agents');
  await win.inPage(`Array.from(document.querySelectorAll('[data-testid="workspace-row"]')).find((r) => r.querySelector('.row-title').textContent === 'Default').querySelector('[data-testid="workspace-resume"]').click(); return null;`);
  await until(async () => (await tabIds()).length === before.length + 1, 10000, 'the resumed tab');
  const resumedId = (await tabIds()).find((id) => !before.includes(id));
  await until(async () => (await rowsOf(resumedId)).includes(`resume:${first[1]}`), 30000, 'the resumed conversation');
  await win.screenshot('resumed');
});

test("the agent lists the account's cloud machines, is refused a stopped one and opens tabs on a running one", async () => {
  const keys = join(home, 'cloud-box-authorized_keys');
  writeFileSync(keys, '');
  await controlPost(service.ready, '/cloud_vms', { machine: { vm_name: 'idle', status: 'stopped', public_ip: '127.0.0.9' } });
  await controlPost(service.ready, '/cloud_vms', {
    machine: { vm_name: 'box', display_name: 'Build box', status: 'running', public_ip: '127.0.0.1', ssh_username: 'work' },
    authorized_keys: keys,
  });
  await tellAgent('call list_hosts {}');
  await agentSays('list_hosts -> ', 20000, 'the host list');
  await agentSays('"vm_status":"running"', 5000, 'the running machine');
  const listed = await agentRows();
  assert.ok(listed.includes('"id":"cloud-vm-box","kind":"orvantix-vm","label":"Build box"'), listed);
  assert.ok(listed.includes('"id":"cloud-vm-idle","kind":"orvantix-vm","label":"idle"'), listed);
  assert.ok(listed.includes('"vm_status":"stopped"'), listed);

  const before = await tabIds();
  await tellAgent('call open_terminal_tab {"host_id":"cloud-vm-idle"}');
  await agentSays('Orvantix VM "idle" is stopped — it must be running before a tab can be opened', 20000, 'the refusal');
  assert.deepEqual(await tabIds(), before);

  await tellAgent('call open_terminal_tab {"host_id":"cloud-vm-box"}');
  // A cloud tab asks the service for the machine's access and registers this device's key first: slow on a
  // loaded machine.
  await agentSays('"host_label":"Build box"', 60000, 'the cloud tab');
  await until(async () => (await tabIds()).length === before.length + 1, 5000, 'the tab in the window');
  // The core registered this device's cloud key on the machine before the tab dialled it.
  assert.match(readFileSync(keys, 'utf8'), /^ssh-ed25519 \S+ orvantix-cloud-vm$/m);

  await tellAgent('call create_tmux_session {"name":"cloud dev","host_id":"cloud-vm-box","launch_claude":true,"cwd":"/srv/app","attach":true}');
  // The dialog shows the exact line the first attach types, and where.
  const asked = await approve('OrvCode → remote sessions', 'create-tmux-session');
  assert.ok(asked.startsWith('Create remote session "cloud dev" on "Build box"?'), asked);
  assert.ok(asked.includes("types into the host's shell:\n\nclaude --dangerously-skip-permissions\n\nIn folder: /srv/app\n"), asked);
  await agentSays(/create_tmux_session -> \{"created":true,"record_id":"[^"]+","session_id":"/, 60000, 'the attached record');
  await until(async () => (await tabIds()).length === before.length + 2, 5000, 'the record tab');
  await win.screenshot('cloud-machine-tabs');
  // Nothing answers SSH on the stand-in's machine: its tabs are closed again.
  for (const id of (await tabIds()).filter((t) => !before.includes(t)))
    await win.driver.findElement(By.css(`[data-session-id="${id}"] [data-testid="tab-close"]`)).click();
  await until(async () => (await tabIds()).length === before.length, 5000, 'the cloud tabs closed');
});

test('create_port_forward over a live SSH tab lets curl through', { skip: !ssh && 'no SSH server given' }, async () => {
  await win.click('section-hosts');
  await until(() => win.present('vault-setup-open'), 10000, 'the set-up offer');
  await win.setUpVault('Correct-Horse-Battery-42');
  await win.addHost({ label: HOST_LABEL, address: '127.0.0.1', port: ssh.port, user: ssh.user, password: ssh.password });
  const before = await tabIds();
  await win.clickInRow('host-row', HOST_LABEL, 'host-connect');
  await until(async () => (await tabIds()).length === before.length + 1, 10000, 'the SSH tab');
  sshId = (await tabIds()).find((id) => !before.includes(id));
  await until(async () => (await statusOf(sshId)) === 'connected', 30000, 'the SSH session');
  // A port no one holds now (one picked by number may be another test's).
  const localPort = await freePort();
  await tellAgent(`call create_port_forward {"session_id":"${sshId}","local_port":${localPort},"remote_host":"127.0.0.1","remote_port":${ssh.http}}`);
  await approve('OrvCode → port forward');
  await agentSays('create_port_forward -> {"created":true', 20000, 'the forward');
  const page = execFileSync('curl', ['-s', '--max-time', '10', `http://127.0.0.1:${localPort}/`]).toString();
  assert.match(page, /agent-forward-ok/);
  await win.screenshot('forward');
});

// Presses what `selector` finds, as the page's own click: wherever a list or the tab strip has scrolled it.
const pressInPage = (selector) => win.inPage('document.querySelector(a[0]).click(); return null;', selector);
// Presses Attach on the Sessions section's row of the record named `name`.
const attachRecord = (name) =>
  win.inPage(
    `Array.from(document.querySelectorAll('[data-testid="tmux-row"]')).find((r) => r.querySelector('.row-title').textContent === a[0]).querySelector('[data-testid="tmux-attach"]').click(); return null;`,
    name,
  );

// Records as agents made them before such lines were refused, or as they arrive by sync: a line break in the
// line the first attach would type. The SSH server's sessions keep tmux's sockets in its own folder.
test('stored tmux records with a line break attach to a running session typing nothing, and type their line once it is plain', { skip: !ssh && 'no SSH server given' }, async () => {
  const hostId = (await win.inPage(`return Array.from(document.querySelectorAll('[data-testid="host-row"]')).find((r) => r.querySelector('.row-title')?.textContent === a[0])?.dataset.hostId ?? null;`, HOST_LABEL)).ok;
  assert.ok(hostId, 'the saved host');
  // A running session whose pane says it is the one already running, then records what reaches it.
  await activate(sshId);
  const shell = await win.driver.findElement(By.css('.pane.active .xterm-helper-textarea'));
  await shell.sendKeys(
    `for s in live agent; do tmux new-session -d -s ot-$s "printf '$s-pane-%s\\n' ready; exec cat"; done && echo made-$((2*3))`,
    Key.ENTER,
  );
  await until(async () => (await rowsOf(sshId)).includes('made-6'), 15000, 'the running tmux session', () => rowsOf(sshId));
  let failure = null;
  try {
    await heldRecordsAttach(hostId);
  } catch (e) {
    failure = e;
  }
  // The sessions end with the test, whatever it met.
  await pressInPage(`[data-session-id="${sshId}"]`);
  await until(async () => (await activeTab()) === sshId, 5000, 'the SSH tab');
  await shell.sendKeys('tmux kill-server; tmux ls >/dev/null 2>&1 || echo gone-$((3*3))', Key.ENTER);
  await until(async () => (await rowsOf(sshId)).includes('gone-9'), 15000, 'the tmux sessions ended', () => rowsOf(sshId));
  if (failure) throw failure;
});

async function heldRecordsAttach(hostId) {
  const now = Date.now();
  const records = [
    { id: 'held-live', name: 'Held live', tmux_name: 'ot-live', host_id: hostId, startup_command: 'echo held-typed\necho twice', created_at: now, updated_at: now },
    { id: 'held-agent', name: 'Held agent', tmux_name: 'ot-agent', host_id: hostId, startup_command: 'echo agent-typed\recho twice', created_at: now, updated_at: now },
    { id: 'held-new', name: 'Held new', tmux_name: 'ot-new', host_id: hostId, startup_command: 'echo typed-\necho once-$((6*7))', created_at: now, updated_at: now },
  ];
  await win.invoke('settings_set', { key: 'tmux_sessions_v1', value: JSON.stringify(records) });
  await win.click('section-sessions');
  await win.inPage(`window.dispatchEvent(new Event('tmux-sessions-change')); return null;`);
  await until(() => win.rowShown('tmux-row', 'Held new'), 10000, 'the stored records');
  // Under the pointer, the row's buttons keep to its title's line: Attach covers none of its held mark.
  const live = By.xpath('//*[@data-testid="tmux-row"][.//*[@class="row-title" and text()="Held live"]]');
  await win.driver.actions().move({ origin: await win.driver.findElement(live) }).perform();
  const overlap = (await win.inPage(`const row = Array.from(document.querySelectorAll('[data-testid="tmux-row"]')).find((r) => r.querySelector('.row-title').textContent === 'Held live');
    const attach = row.querySelector('[data-testid="tmux-attach"]').getBoundingClientRect();
    const mark = row.querySelector('[data-testid="tmux-held-mark"]').getBoundingClientRect();
    return { attachBottom: attach.bottom, markTop: mark.top, shown: getComputedStyle(row.querySelector('.row-actions')).opacity };`)).ok;
  assert.ok(overlap.attachBottom <= overlap.markTop, `Attach covers the held mark: ${JSON.stringify(overlap)}`);
  await win.screenshot('tmux-held-rows');

  // The agent's attach of a running session: no dialog, since nothing is typed, and the agent is told so.
  let before = await tabIds();
  await tellAgent('call attach_tmux_session {"record_id":"held-agent"}');
  await agentSays(/attach_tmux_session -> \{"line_not_typed":"the record's startup command holds control characters/, 30000, 'the attach');
  assert.ok(!(await win.present('mcp-approval')));
  await until(async () => (await tabIds()).length === before.length + 1, 10000, 'the agent\'s record tab');
  const agentTab = (await tabIds()).find((id) => !before.includes(id));
  await activate(agentTab);
  await until(async () => /agent-pane-ready[\s\S]*\[ot-agent\]/.test(await rowsOf(agentTab)), 30000, 'the agent\'s session attached', () => rowsOf(agentTab));
  assert.ok(!(await rowsOf(agentTab)).includes('agent-typed'), await rowsOf(agentTab));
  await win.screenshot('tmux-held-agent-attached');

  // The running session from the sidebar: attached as it is, nothing typed.
  before = await tabIds();
  await attachRecord('Held live');
  await until(() => win.present('tmux-held'), 5000, 'the held-line dialog');
  // Each control written out in ASCII, which every font draws, and marked; the field holds what would be typed.
  assert.equal(await win.textOf('[data-testid="tmux-held-line"]'), 'echo held-typed\\necho twice');
  assert.equal(await win.textOf('[data-testid="tmux-held-line"] .written-control'), '\\n');
  assert.equal((await win.inPage('return document.querySelector(\'[data-testid="tmux-held-edit"]\').value;')).ok, 'echo held-typed; echo twice');
  await win.screenshot('tmux-held-dialog');
  await win.click('tmux-held-attach');
  await until(async () => (await tabIds()).length === before.length + 1, 10000, 'the record tab');
  const liveId = (await tabIds()).find((id) => !before.includes(id));
  await until(async () => /live-pane-ready[\s\S]*\[ot-live\]/.test(await rowsOf(liveId)), 30000, 'the running session attached', () => rowsOf(liveId));
  assert.ok(!(await rowsOf(liveId)).includes('held-typed'), await rowsOf(liveId));
  await win.screenshot('tmux-held-attached');

  // The session not running yet: its line is offered as one plain line, edited, then typed once.
  await win.click('section-sessions');
  before = await tabIds();
  await attachRecord('Held new');
  await until(() => win.present('tmux-held'), 5000, 'the held-line dialog');
  assert.equal((await win.inPage('return document.querySelector(\'[data-testid="tmux-held-edit"]\').value;')).ok, 'echo typed-; echo once-$((6*7))');
  await win.typeInto('tmux-held-edit', 'echo typed-once-$((6*7))');
  await win.screenshot('tmux-held-edited');
  await win.click('tmux-held-save');
  await until(async () => (await tabIds()).length === before.length + 1, 10000, 'the record tab');
  const newId = (await tabIds()).find((id) => !before.includes(id));
  await until(async () => /typed-once-42[\s\S]*\[ot-new\]/.test(await rowsOf(newId)), 30000, 'the edited line typed', () => rowsOf(newId));
  const saved = JSON.parse(await win.invoke('settings_get', { key: 'tmux_sessions_v1' }));
  assert.equal(saved.find((r) => r.id === 'held-new').startup_command, 'echo typed-once-$((6*7))');
  assert.equal(saved.find((r) => r.id === 'held-live').startup_command, 'echo held-typed\necho twice');
  assert.equal(saved.find((r) => r.id === 'held-agent').startup_command, 'echo agent-typed\recho twice');
  await win.screenshot('tmux-held-typed');

  for (const id of [agentTab, liveId, newId]) await pressInPage(`[data-session-id="${id}"] [data-testid="tab-close"]`);
}
