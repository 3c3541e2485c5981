// The window at scale, in the real program under Xvfb through WebKitGTK's WebDriver (as the walk-throughs in
// tests/e2e/frontend drive it), signed in to the stand-in web service:
// 1. the host list with 200 and with 10,000 hosts, each in a fresh window: the first row's time from the page's
//    start (its time origin; goal 1 s), which holds the list's answer, with the answer's own time and the first
//    row after it beside it, the web process's memory (goal: within 100 MB of the 200-host case), a search, and
//    the frame times of a scroll through the whole list;
// 2. the web process's CPU with 10 idle terminal tabs over 60 s (goal under 1% of a core), once the front
//    terminal's cursor has stopped blinking (10 s after the last key or focus), and over 8 s of blinking alone, once
//    the tabs' start-up is over;
// 3. 100 clicks on "+ Local terminal": the shells running after 5 s and at the end, the web process's CPU over
//    clicks (and at least 5 s), and the longest the page did not answer meanwhile.
// Run from the repository after a build (the page is embedded in the program):
//   xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- node bench/frontend_scale.mjs
// ORV_MAIN_PATH and ORV_DEVSERVICE_PATH name the programs (default: build/); BENCH_HOSTS the large count. The time the
// window takes to create the hosts of the large case is printed too.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = dirname(dirname(fileURLToPath(import.meta.url)));
process.env.ORV_MAIN_PATH ??= join(root, 'build/orvantix_terminal');
process.env.ORV_DEVSERVICE_PATH ??= join(root, 'build/devservice/orv_devservice');
const { openWindow, startService, until } = await import('../tests/e2e/frontend/window.mjs');

const SMALL = 200;
const LARGE = Number(process.env.BENCH_HOSTS ?? 10_000);
const GROUPS = 20;
const IDLE_TABS = 10;
const IDLE_SECONDS = 60;
const CLICKS = 100;
const TICKS_PER_S = 100;
// The front end's CURSOR_BLINK_FOR_MS, and the part of it the blinking figure covers.
const BLINK_FOR_MS = 10_000;
const BLINK_MEASURED_S = 8;
// Only the automatic sync's first cycle: none of its later cycles falls inside a measurement.
const ENV = { ORVTERMINAL_TEST_SYNC_INTERVAL_MS: '86400000' };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const round = (v, places = 1) => Math.round(v * 10 ** places) / 10 ** places;

// The window's web process: the WebKitWebProcess below this script (one window is open at a time).
const readProc = (pid, file) => {
  try {
    return readFileSync(`/proc/${pid}/${file}`, 'utf8');
  } catch {
    return '';
  }
};
const parentOf = (pid) => Number(readProc(pid, 'stat').split(') ')[1]?.split(' ')[1] ?? 0);
function webProcess() {
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p)).map(Number)) {
    if (!readProc(pid, 'comm').startsWith('WebKitWebProces')) continue;
    for (let p = parentOf(pid); p > 1; p = parentOf(p)) if (p === process.pid) return pid;
  }
  throw new Error('no web process for this window');
}
const cpuTicks = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);
};
const rssMb = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

async function addHosts(win, from, to) {
  const groups = Array.from({ length: GROUPS }, (_, i) => `bench-group-${i}`);
  if (from === 0) {
    for (const [i, id] of groups.entries())
      await win.invoke('groups_create', { group: { id, label: `Group ${i}`, parentId: null, color: null, icon: null, createdAt: 1, updatedAt: 1 } });
  }
  const host = (i) => ({
    id: `bench-host-${i}`,
    label: `host-${i}`,
    address: `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}`,
    port: 22,
    groupId: i % 5 === 0 ? null : groups[i % GROUPS],
    identityId: null,
    tags: [`rack-${i % 40}`],
    notes: null,
    os: null,
    startupSnippetId: null,
    startupCommand: null,
    sshConfig: { port: 22, username: 'deploy', password: null, privateKey: null, passphrase: null, keepaliveInterval: null },
    createdAt: 1,
    updatedAt: 1,
  });
  for (let i = from; i < to; i += 200) {
    const batch = Array.from({ length: Math.min(200, to - i) }, (_, k) => host(i + k));
    const r = await win.inPage('await Promise.all(a[0].map((host) => window.__ORV_IPC__.invoke("hosts_create", { host }))); return null;', batch);
    if ('error' in r) throw new Error(`hosts_create: ${r.error}`);
  }
}

// A fresh window on the device's data: the first host row from the page's start and after the list's answer,
// memory, search and scroll. The row's time is when this script first sees it (at most a frame late).
async function listFigures(home, ready, count) {
  const win = await openWindow({ home, ready, env: ENV });
  try {
    const first = await win.inPage(`
      await new Promise((done) => {
        const seen = () => document.querySelector('[data-testid="host-row"]') && performance.getEntriesByName('hosts-listed').length > 0;
        const check = () => (seen() ? done() : requestAnimationFrame(check));
        check();
      });
      return { listed: performance.getEntriesByName('hosts-listed')[0].startTime, row: performance.now(), rows: document.querySelectorAll('[data-testid="host-row"]').length };`);
    if ('error' in first) throw new Error(first.error);
    await sleep(3000);
    const memory = rssMb(webProcess());
    const target = `host-${count - 1}`;
    const searchStart = Date.now();
    await win.typeInto('search', target);
    await until(async () => (await win.textsOf('[data-testid="host-row"] .row-title')).join() === target, 30000, 'the search result');
    const searchMs = Date.now() - searchStart;
    // Select all, then delete: the field empties as a person's keys empty it.
    await (await win.find('search')).sendKeys('\uE009a\uE000', '\uE003');
    await until(async () => (await win.textsOf('[data-testid="host-row"]')).length > 1, 30000, 'the whole list again');
    // A scroll through the whole list, a screen's height each frame, and the time each frame took.
    const scroll = await win.inPage(`
      const box = document.querySelector('.sidebar-body');
      const frames = [];
      let last = performance.now();
      while (box.scrollTop + box.clientHeight < box.scrollHeight - 1) {
        box.scrollTop += box.clientHeight;
        await new Promise((r) => requestAnimationFrame(r));
        const now = performance.now();
        frames.push(now - last);
        last = now;
      }
      // The list's end is drawn once the space below the rendered rows is gone.
      const end = performance.now();
      const space = () => document.querySelector('[data-testid="host-rows"]').lastElementChild.style.height;
      while (space() !== '0px' && performance.now() - end < 5000) await new Promise((r) => requestAnimationFrame(r));
      const endMs = performance.now() - end;
      const rows = document.querySelectorAll('[data-testid="host-row"]');
      frames.sort((x, y) => x - y);
      return { frames: frames.length, medianMs: frames[frames.length >> 1], worstMs: frames[frames.length - 1], endMs, endDrawn: space() === '0px', rendered: rows.length };`);
    if ('error' in scroll) throw new Error(scroll.error);
    return {
      hosts: count,
      firstRowMs: round(first.ok.row),
      listedMs: round(first.ok.listed),
      firstRowAfterAnswerMs: round(first.ok.row - first.ok.listed),
      renderedRows: first.ok.rows,
      webProcessMb: round(memory),
      searchMs,
      scroll: { frames: scroll.ok.frames, medianFrameMs: round(scroll.ok.medianMs), worstFrameMs: round(scroll.ok.worstMs), endDrawnMs: round(scroll.ok.endMs), endDrawn: scroll.ok.endDrawn, renderedRows: scroll.ok.rendered },
    };
  } finally {
    await win.quit();
  }
}

const runningTabs = async (win) => (await win.inPage(`return document.querySelectorAll('[data-testid="tab"][data-status="running"]').length;`)).ok;

// Idle CPU of the web process with no tab, then with `IDLE_TABS` open tabs each showing its prompt.
async function idleFigures(home, ready) {
  const win = await openWindow({ home, ready, env: ENV });
  try {
    await until(() => win.present('host-list'), 30000, 'the workspace');
    const pid = webProcess();
    // The start's own work (the first sync, the lists) is over.
    await sleep(10_000);
    const noTab = await cpuShare(pid, 20);
    for (let i = 0; i < IDLE_TABS; i++) {
      await win.click('new-local-tab');
      await until(async () => (await runningTabs(win)) === i + 1, 30000, `tab ${i + 1}`);
    }
    await until(async () => (await win.inPage(`return (document.querySelector('.pane.active .xterm-rows')?.textContent ?? '').trim().length > 0;`)).ok, 10000, 'the prompt');
    // The front terminal's cursor blinks for BLINK_FOR_MS after the last key or focus, then holds still. The tabs'
    // start-up is over once it holds still; a new focus then wakes the blinking alone, which is measured for most
    // of its time, and the idle figure starts after it stopped again.
    await sleep(BLINK_FOR_MS + 2000);
    await wakeCursor(win);
    const blinking = await cpuShare(pid, BLINK_MEASURED_S);
    await sleep(BLINK_FOR_MS - BLINK_MEASURED_S * 1000 + 2000);
    const tabs = await cpuShare(pid, IDLE_SECONDS);
    return { noTabPercent: noTab, blinkingPercent: blinking, tenTabsPercent: tabs, seconds: IDLE_SECONDS };
  } finally {
    await win.quit();
  }
}

// Focus goes out of the front terminal's input and back in, and its cursor blinks again.
async function wakeCursor(win) {
  const blinks = `return !!document.querySelector('.pane.active .xterm-rows .xterm-cursor-blink');`;
  if ((await win.inPage(blinks)).ok) throw new Error('the cursor still blinked after the tabs settled');
  await win.inPage(`
    const input = document.querySelector('.pane.active .xterm-helper-textarea');
    input.blur();
    input.focus();
    return null;`);
  await until(async () => (await win.inPage(blinks)).ok, 5000, 'the cursor blinking');
}

async function cpuShare(pid, seconds) {
  const before = cpuTicks(pid);
  await sleep(seconds * 1000);
  return round(((cpuTicks(pid) - before) / TICKS_PER_S / seconds) * 100, 2);
}

// `CLICKS` clicks on the sidebar's button, 20 ms apart, as from a user clicking as fast as they can.
async function clickFigures(home, ready) {
  const win = await openWindow({ home, ready, env: ENV });
  try {
    await until(() => win.present('host-list'), 30000, 'the workspace');
    const pid = webProcess();
    await sleep(3000);
    const before = cpuTicks(pid);
    const start = Date.now();
    // The page's own clock: a timer due every 10 ms, and how late it ran at worst; the shells running 5 s after
    // the first click.
    const r = await win.inPage(`
      const running = () => document.querySelectorAll('[data-testid="tab"][data-status="running"]').length;
      const start = performance.now();
      let worst = 0;
      let last = start;
      const probe = setInterval(() => {
        const now = performance.now();
        worst = Math.max(worst, now - last - 10);
        last = now;
      }, 10);
      let at5 = null;
      setTimeout(() => (at5 = running()), 5000);
      const button = document.querySelector('[data-testid="new-local-tab"]');
      for (let i = 0; i < a[0]; i++) {
        button.click();
        await new Promise((r) => setTimeout(r, 20));
      }
      const clicksMs = performance.now() - start;
      while (at5 === null) await new Promise((r) => setTimeout(r, 20));
      clearInterval(probe);
      return { worstStallMs: worst, running: at5, clicksMs };`, CLICKS);
    if ('error' in r) throw new Error(r.error);
    const cpu = round(((cpuTicks(pid) - before) / TICKS_PER_S / ((Date.now() - start) / 1000)) * 100, 1);
    await until(async () => (await runningTabs(win)) === CLICKS, 120000, 'every shell');
    return { clicks: CLICKS, clicksS: round(r.ok.clicksMs / 1000), runningAfter5s: r.ok.running, allRunningS: round((Date.now() - start) / 1000), cpuPercent: cpu, worstStallMs: round(r.ok.worstStallMs) };
  } finally {
    await win.quit();
  }
}

// How long the window took to create the hosts past the first `SMALL`, 200 at a time.
let adding = null;
const home = mkdtempSync(join(tmpdir(), 'orv-frontend-bench-'));
const service = await startService(home);
try {
  const first = await openWindow({ home, ready: service.ready, env: ENV });
  try {
    await first.signIn();
    await addHosts(first, 0, SMALL);
  } finally {
    await first.quit();
  }
  const small = await listFigures(home, service.ready, SMALL);
  console.log(JSON.stringify({ list: small }));
  const idle = await idleFigures(home, service.ready);
  console.log(JSON.stringify({ idle }));
  const clicks = await clickFigures(home, service.ready);
  console.log(JSON.stringify({ clicks }));

  const more = await openWindow({ home, ready: service.ready, env: ENV });
  try {
    await until(() => more.present('host-list'), 30000, 'the workspace');
    const addStart = Date.now();
    await addHosts(more, SMALL, LARGE);
    adding = { hosts: LARGE - SMALL, seconds: round((Date.now() - addStart) / 1000) };
    console.log(JSON.stringify({ adding }));
  } finally {
    await more.quit();
  }
  const large = await listFigures(home, service.ready, LARGE);
  console.log(JSON.stringify({ list: large }));

  console.log(`adding: ${adding.hosts} hosts created in ${adding.seconds} s, 200 at a time`);
  console.log(`host list: first row ${large.firstRowMs} ms from the page's start at ${LARGE} hosts (goal under 1000; the list's answer at ${large.listedMs} ms, the row ${large.firstRowAfterAnswerMs} ms after it), ${small.firstRowMs} ms at ${SMALL} (answer at ${small.listedMs} ms)`);
  console.log(`web process: ${large.webProcessMb} MB at ${LARGE} hosts, ${small.webProcessMb} MB at ${SMALL}: +${round(large.webProcessMb - small.webProcessMb)} MB (goal 100)`);
  console.log(`idle: ${idle.tenTabsPercent}% of a core with ${IDLE_TABS} tabs over ${IDLE_SECONDS} s (goal 1), ${idle.noTabPercent}% without a tab, ${idle.blinkingPercent}% while the front cursor blinked (tabs settled)`);
  console.log(`${CLICKS} clicks: ${clicks.runningAfter5s} shells running after 5 s, all after ${clicks.allRunningS} s; clicked in ${clicks.clicksS} s; web process ${clicks.cpuPercent}% of a core until 5 s or the last click; the page stalled ${clicks.worstStallMs} ms at worst`);
} finally {
  service.process.kill();
  rmSync(home, { recursive: true, force: true });
}
