// The renderer watchdog in the real program, with its periods divided by ten: a page whose beats stop is
// probed, its sessions are torn down and it is reloaded; the reloaded page recovers; a page silent again
// within the storm window is only watched.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { log, Session, until } from './session.mjs';

const session = new Session();
const invoke = (cmd, args = {}) => session.invoke(cmd, args);
const count = (text) => log().split(text).length - 1;

// Swallows the page's beats (and the probe's answer) before they reach the program.
const silence = () =>
  session.inPage(`
    const port = window.webkit.messageHandlers.orv;
    const send = port.postMessage.bind(port);
    port.postMessage = (m) => (JSON.parse(m).cmd === 'renderer_heartbeat' ? new Promise(() => {}) : send(m));
    return null;`);

before(async () => {
  await session.start();
});

after(async () => {
  await session.stop();
});

test('a silent page is torn down and reloaded once, then only watched within the storm window', async () => {
  await until(() => log().includes('[RendererWatchdog] first beat source:boot'), 10000, 'the first beat');
  assert.deepEqual(await silence(), { ok: null });

  await until(() => log().includes('webview reload issued attempt:1'), 40000, 'the reload');
  const text = log();
  assert.match(text, /\[RendererWatchdog\] tearing down sessions and reloading webview reason:probe_unanswered silent_secs:1\d attempt:1/);
  // Signed out, nothing is open behind the page: every step reports none.
  assert.match(text, /\[RendererWatchdog\] sessions torn down forwards:0 managed:0 ssh:0 pty:0 sftp:0/);
  await until(() => log().includes('renderer recovered after reload'), 20000, 'the recovery');
  assert.deepEqual(await invoke('plugin:app|name'), { ok: 'OrvTerminal' });

  // Silent again: the storm guard holds the second reload back.
  assert.deepEqual(await silence(), { ok: null });
  await until(() => log().includes('storm guard, monitoring only'), 40000, 'the storm guard');
  assert.equal(count('webview reload issued'), 1);
});
