// The SSH-tab half of bench/window_weight.py, which starts it: the real program under WebKitGTK's WebDriver (as
// the walk-throughs in tests/e2e/frontend drive it), signed in to the stand-in web service with the vault set up
// and one saved host on the script's sshd. It prints a line {"state": ...} once the window has settled with no
// tab ("none"), with one SSH tab showing its prompt ("one") and with ORV_BENCH_TABS SSH tabs more ("tabs"), and
// waits for a line on its input (the weighing is done) before it goes on; {"done": true} at the end.
// ORV_BENCH_SSH: {"port", "user", "key"} (the private key's text).
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import readline from 'node:readline';

const { openWindow, startService, until } = await import('../tests/e2e/frontend/window.mjs');

const login = JSON.parse(process.env.ORV_BENCH_SSH);
const TABS = Number(process.env.ORV_BENCH_TABS ?? 10);
// After the last change on screen: the page's own work for it is over (the front cursor stops blinking at 10 s).
const SETTLE_MS = 12_000;
// Only the automatic sync's first cycle: none of its later cycles falls inside a weighing.
const ENV = { ORVTERMINAL_TEST_SYNC_INTERVAL_MS: '86400000' };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const lines = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();

async function weigh(state) {
  console.log(JSON.stringify({ state }));
  await lines.next();
}

const connectedTabs = async (win) =>
  (await win.inPage(`return document.querySelectorAll('[data-testid="tab"][data-status="connected"]').length;`)).ok;
const promptShown = async (win) =>
  (await win.inPage(`return (document.querySelector('.pane.active .xterm-rows')?.textContent ?? '').trim().length > 0;`)).ok;

const home = mkdtempSync(join(tmpdir(), 'orv-weight-window-'));
const service = await startService(home);
let win;
try {
  win = await openWindow({ home, ready: service.ready, env: ENV });
  await win.signIn();
  await win.setUpVault('bench-vault-password-4711');
  const now = Date.now();
  await win.invoke('hosts_create', {
    host: {
      id: 'bench-sshd',
      label: 'Bench sshd',
      address: '127.0.0.1',
      port: login.port,
      groupId: null,
      identityId: null,
      tags: [],
      notes: null,
      os: null,
      startupSnippetId: null,
      startupCommand: null,
      sshConfig: { port: login.port, username: login.user, password: null, privateKey: login.key, passphrase: null, keepaliveInterval: null },
      createdAt: now,
      updatedAt: now,
    },
  });
  // The page reads the host list anew.
  await win.driver.navigate().refresh();
  await until(() => win.rowShown('host-row', 'Bench sshd'), 20000, 'the saved host');
  await sleep(SETTLE_MS);
  await weigh('none');
  // The first tab brings what every tab shares (the terminal's code among it); the further ones their own.
  for (let i = 0; i <= TABS; i++) {
    await win.clickInRow('host-row', 'Bench sshd', 'host-connect');
    await until(async () => (await connectedTabs(win)) === i + 1, 30000, `SSH tab ${i + 1}`);
    await until(() => promptShown(win), 20000, `the prompt of tab ${i + 1}`);
    if (i > 0) continue;
    await sleep(SETTLE_MS);
    await weigh('one');
  }
  await sleep(SETTLE_MS);
  await weigh('tabs');
  console.log(JSON.stringify({ done: true }));
} finally {
  if (win) await win.quit();
  service.process.kill();
  rmSync(home, { recursive: true, force: true });
}
process.exit(0);
