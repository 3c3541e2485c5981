// A local terminal tab's key-to-echo time in the real program (key event to the echoed character in the
// terminal's rows), measured with nothing else running: sign in through the stand-in service, open a local tab,
// type letters one at a time. Run under Xvfb and a private session bus with ORV_MAIN_PATH, ORV_DEVSERVICE_PATH
// and a temporary HOME; the figures are printed and, with ORV_LATENCY_REPORT, written as JSON.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { openWindow, startService, typeIntoNewLocalTab } from './window.mjs';

const KEYS = 40;
const GOAL_MEDIAN_MS = 30;

let service;
let win;

before(async () => {
  service = await startService(process.env.HOME);
  win = await openWindow({ home: process.env.HOME, ready: service.ready });
});

after(async () => {
  if (win) await win.quit();
  if (service) service.process.kill();
});

test('a local terminal tab echoes typed keys quickly', async () => {
  await win.signIn();
  const { samples } = await typeIntoNewLocalTab(win, KEYS);
  await win.screenshot('local-terminal');
  const at = (q) => samples[Math.min(samples.length - 1, Math.floor(q * samples.length))];
  const ms = (v) => Math.round(v * 10) / 10;
  const report = { keys: samples.length, medianMs: ms(at(0.5)), p90Ms: ms(at(0.9)), maxMs: ms(samples[samples.length - 1]), minMs: ms(samples[0]) };
  console.log(`key-to-echo latency over a local tab: ${JSON.stringify(report)}`);
  if (process.env.ORV_LATENCY_REPORT) writeFileSync(process.env.ORV_LATENCY_REPORT, JSON.stringify(report));
  assert.equal(samples.length, KEYS);
  assert.ok(report.medianMs < GOAL_MEDIAN_MS, `median ${report.medianMs} ms is over the ${GOAL_MEDIAN_MS} ms goal`);
});
