// A shared terminal watched in a browser: a local tab shared from its menu with a password and typing allowed,
// the dialog saying it is live and copying the link; then a second WebKit browser opens the link, is turned
// away with a wrong password, gets in with the right one and sees what the tab printed before and prints now;
// what it types runs in the tab, also with the dialog closed; revoking the share in the dialog opened again ends
// the view. The program is started by scripts/run.sh, as the README has it, with the stand-in that run.sh
// starts. Run under Xvfb and a private session bus with ORV_RUN_SH, ORV_BUILD_DIR, ORV_MAIN_PATH and a temporary
// HOME. Screenshots go to ORV_SCREENSHOT_DIR when it is set.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { controlGet, openBrowser, openWindow, terminalMenu, until } from './window.mjs';

const home = process.env.HOME;
const PASSWORD = 'watch me & see';
const readyFile = join(home, '.local/state/orvantix-terminal-devservice/ready.json');

// The stand-in run.sh started, as its ready line says.
let service;
let win;
let browser;

before(async () => {
  win = await openWindow({ home, binary: process.env.ORV_RUN_SH, env: { ORV_BUILD_DIR: process.env.ORV_BUILD_DIR } });
  service = { ready: JSON.parse(readFileSync(readyFile, 'utf8')) };
});

after(async () => {
  if (browser) await browser.quit();
  if (win) await win.quit();
  // The stand-in ends by itself once the program run.sh started has ended.
  if (service) await until(() => !existsSync(readyFile), 20000, 'the stand-in ended with the program').catch(() => {});
});

const tabText = async () => (await win.inPage(`return document.querySelector('.pane.active .xterm-rows')?.textContent ?? '';`)).ok;
const typeInTab = async (line) => (await win.driver.findElement(By.css('.pane.active .xterm-helper-textarea'))).sendKeys(line, Key.ENTER);
const viewerText = async () => browser.driver.executeScript(`return document.querySelector('[data-testid="share-screen"]')?.textContent ?? '';`);
const viewerStatus = async () => browser.driver.executeScript(`return document.querySelector('[data-testid="share-status"]')?.textContent ?? '';`);

let link;
let token;

test('a local tab is shared from its menu and the dialog says it is live', async () => {
  await win.signIn(service.ready);
  await win.click('new-local-tab');
  await until(async () => (await win.inPage(`return document.querySelector('[data-testid="tab"]')?.dataset.status;`)).ok === 'running', 10000, 'the shell');
  await until(async () => (await tabText()).trim().length > 0, 10000, 'the prompt');
  // Printed before the share exists: viewers see it too.
  await typeInTab('echo before-$((6*7))');
  await until(async () => (await tabText()).includes('before-42'), 10000, 'the first echo');
  await terminalMenu(win, 'terminal-menu-share');
  await until(() => win.present('share-dialog'), 5000, 'the share dialog');
  await win.typeInto('share-password', PASSWORD);
  await win.click('share-allow-input');
  await win.click('share-create');
  await until(() => win.present('share-link'), 10000, 'the link');
  link = (await win.inPage(`return document.querySelector('[data-testid="share-link"]').value;`)).ok;
  assert.ok(link.startsWith(`${service.ready.share_origin}/share/`), link);
  token = link.split('/').pop();
  await until(async () => (await win.inPage(`return document.querySelector('[data-testid="share-live"]')?.dataset.state;`)).ok === 'live', 10000, 'the share live');
  assert.match(await win.textOf('[data-testid="share-live"]'), /^Live: .* may type into it\.$/);
  const rows = () => win.textsOf('[data-testid="share-row"]');
  await until(async () => /— live, viewers may type/.test((await rows())[0] ?? ''), 10000, 'the list saying live', rows);
  const state = await controlGet(service.ready, '/share/state');
  assert.equal(state.relay[token].online, true);
  await win.click('share-copy');
  await until(async () => (await win.textOf('[data-testid="share-copy"]')) === 'Copied', 5000, 'the link copied');
  assert.equal(await win.invoke('clipboard_read_text'), link);
  await win.screenshot('share-live');
});

test('the link opened in a browser asks for the password and shows the tab live', async () => {
  browser = await openBrowser('viewer');
  await browser.driver.get(link);
  const field = await browser.driver.findElement(By.css('[data-testid="share-password"]'));
  await field.sendKeys('not it');
  await browser.driver.findElement(By.css('[data-testid="share-enter"]')).click();
  await until(async () => ((await browser.driver.executeScript(`return document.querySelector('[data-testid="share-note"]')?.textContent ?? '';`)) || '').includes('not the password'), 10000, 'the refusal');
  assert.equal(await browser.driver.executeScript(`return document.querySelector('[data-testid="share-screen"]');`), null);
  await browser.screenshot('wrong-password');
  await browser.driver.findElement(By.css('[data-testid="share-password"]')).sendKeys(PASSWORD);
  await browser.driver.findElement(By.css('[data-testid="share-enter"]')).click();
  await until(async () => (await viewerText()).includes('before-42'), 15000, 'what the tab printed before');
  await until(async () => (await viewerStatus()) === 'Live. You may type into this terminal.', 10000, 'the view live');
  // The password is in no address the browser went to.
  assert.equal(await browser.driver.getCurrentUrl(), link);
  // What the tab prints from now on reaches the view.
  await typeInTab('echo now-$((7*8))');
  await until(async () => (await viewerText()).includes('now-56'), 10000, 'what the tab prints now');
  await browser.screenshot('live-view');
  const state = await controlGet(service.ready, '/share/state');
  assert.equal(state.relay[token].viewers, 1);
});

// The tab's rows as drawn, and the view's lines, each without its trailing blanks.
const tabRows = async () =>
  (await win.inPage(`return Array.from(document.querySelectorAll('.pane.active .xterm-rows > div'), (d) => d.textContent.replace(/\\u00a0/g, ' ').replace(/\\s+$/, ''));`)).ok;
const viewerLines = async () => (await viewerText()).split('\n').map((l) => l.replace(/\s+$/, ''));
const viewerSize = async () => browser.driver.executeScript(`const d = document.querySelector('[data-testid="share-screen"]').dataset; return { cols: Number(d.cols), rows: Number(d.rows) };`);

test('a line the shell wraps shows in the view as the tab shows it, at the tab\'s size, which follows its resizes', async () => {
  const state = async () => (await controlGet(service.ready, '/share/state')).relay[token];
  const { cols, rows } = await state();
  assert.equal((await tabRows()).length, rows);
  // Longer than a row: the shell wraps the command line, and the echo wraps again.
  const letters = Array.from({ length: cols + 25 }, (_, i) => String.fromCharCode(97 + (i % 26))).join('');
  await typeInTab(`echo ${letters}`);
  const wrapped = async () => (await tabRows()).filter((r) => r.length > 0 && letters.includes(r.replace(/^.*echo /, '')));
  await until(async () => (await wrapped()).length >= 4, 10000, 'the wrapped lines in the tab', tabRows);
  const shown = await wrapped();
  await until(async () => (await viewerLines()).join('\n').includes(shown.slice(-2).join('\n')), 10000, 'the wrapped echo in the view', viewerLines);
  // Every wrapped row of the tab, the command line's own among them, is a line of the view as it stands.
  const lines = await viewerLines();
  for (const r of shown) assert.ok(lines.includes(r), `the view lacks ${JSON.stringify(r)}; it shows ${JSON.stringify(lines.slice(-8))}`);
  const sameSize = (size) => size.cols === cols && size.rows === rows;
  await until(async () => sameSize(await viewerSize()), 10000, `the view at the tab's size ${cols}x${rows}`, viewerSize);
  await browser.screenshot('wrapped-line');
  await win.screenshot('wrapped-line');

  // The window made narrower: the tab has fewer columns, and the view follows.
  const { width, height } = await win.driver.manage().window().getRect();
  await win.driver.manage().window().setRect({ width: Math.max(700, width - 300), height });
  await until(async () => (await state()).cols < cols, 10000, 'the tab\'s new size at the service', state);
  const now = await state();
  await until(async () => (await viewerSize()).cols === now.cols, 10000, 'the view at the new size', viewerSize);
  await browser.screenshot('after-resize');
  await win.driver.manage().window().setRect({ width, height });
});

test('what the browser types runs in the tab, with the dialog closed and the share still live', async () => {
  // Closing the dialog leaves the tab published.
  await (await win.find('share-dialog')).findElement(By.css('button[aria-label="Close"]')).click();
  await until(async () => !(await win.present('share-dialog')), 5000, 'the dialog closed');
  const screen = await browser.driver.findElement(By.css('[data-testid="share-screen"]'));
  await screen.click();
  await screen.sendKeys('echo typed-$((8*9))', Key.ENTER);
  await until(async () => (await tabText()).includes('typed-72'), 10000, 'the viewer\'s command in the tab');
  await until(async () => (await viewerText()).includes('typed-72'), 10000, 'its output in the view');
  await browser.screenshot('typed');
  await win.screenshot('typed-by-viewer');
});

// The menu opened low in the tab would run off the window downwards: it opens upwards, every entry inside.
async function assertMenuInWindow() {
  await until(() => win.present('terminal-menu'), 5000, 'the terminal menu');
  const got = await win.inPage(`const m = document.querySelector('[data-testid="terminal-menu"]').getBoundingClientRect();
    const share = document.querySelector('[data-testid="terminal-menu-share"]').getBoundingClientRect();
    return { top: m.top, bottom: m.bottom, left: m.left, right: m.right, shareBottom: share.bottom, w: window.innerWidth, h: window.innerHeight };`);
  const r = got.ok;
  assert.ok(r, got.error);
  assert.ok(r.top >= 0 && r.left >= 0 && r.bottom <= r.h && r.right <= r.w && r.shareBottom <= r.h, JSON.stringify(r));
  await win.screenshot('menu-opened-low');
}

test('the dialog opened again shows the live link; revoking the share there ends the view', async () => {
  await terminalMenu(win, 'terminal-menu-share', { low: true, before: assertMenuInWindow });
  await until(() => win.present('share-link'), 5000, 'the link again');
  assert.equal((await win.inPage(`return document.querySelector('[data-testid="share-link"]').value;`)).ok, link);
  assert.equal((await win.inPage(`return document.querySelector('[data-testid="share-live"]').dataset.state;`)).ok, 'live');
  await win.click('share-revoke');
  await until(() => win.present('share-none'), 10000, 'the list emptied');
  await until(async () => (await viewerStatus()) === 'This share has ended.', 10000, 'the view ended');
  await browser.screenshot('ended');
  const state = await controlGet(service.ready, '/share/state');
  assert.equal(state.relay[token], undefined);
  await browser.driver.navigate().refresh();
  await until(async () => ((await browser.driver.executeScript(`return document.body.textContent;`)) || '').includes('This share has ended or never existed.'), 10000, 'the link naming nothing');
});
