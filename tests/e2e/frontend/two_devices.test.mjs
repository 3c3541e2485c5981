// Two devices of one account, each a real program window with its own data directory, against one stand-in
// service: records and the terminal's font size made on the first reach the second by its automatic sync, their
// deletion on the first removes them on the second, and a note edited on both ends in the conflict dialog on the
// second, where each choice leaves both devices showing the same notes. Run under Xvfb and a private session bus with
// ORV_MAIN_PATH, ORV_DEVSERVICE_PATH and a temporary HOME; screenshots go to ORV_SCREENSHOT_DIR when it is set.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { openWindow, startService, until } from './window.mjs';

const home = process.env.HOME;
// Both programs sync by themselves this often, so that the walk-through waits seconds rather than minutes.
const SYNC_INTERVAL_MS = 1500;
// Long enough for a few automatic cycles of the other device.
const SYNCED_MS = 20000;

const RECORDS = { group: 'Staging', identity: 'Deploy login', host: 'Web 1', snippet: 'Disk usage' };
// What a person fills in for each record, in the order they are made (a host names the group and identity made
// before it). Each kind has its section, its add button (add-<kind>), form (<kind>-form), rows (<kind>-row) and
// delete button (<kind>-delete).
const KINDS = [
  { kind: 'group', section: 'groups', typed: [['group-label', RECORDS.group]] },
  // Secrets would wait for a vault, which neither device has: the login's name only.
  { kind: 'identity', section: 'identities', typed: [['identity-label', RECORDS.identity], ['identity-username', 'deploy']] },
  {
    kind: 'host',
    section: 'hosts',
    typed: [['host-label', RECORDS.host], ['host-address', '10.20.0.5']],
    chosen: [['host-identity', `${RECORDS.identity} (deploy)`], ['host-group', RECORDS.group]],
  },
  { kind: 'snippet', section: 'snippets', typed: [['snippet-label', RECORDS.snippet], ['snippet-command', 'df -h']] },
];

let service;
let a;
let b;

before(async () => {
  service = await startService(home);
  const env = { ORVTERMINAL_TEST_SYNC_INTERVAL_MS: String(SYNC_INTERVAL_MS) };
  const homeB = join(home, 'device-b');
  mkdirSync(homeB, { recursive: true });
  a = await openWindow({ home, ready: service.ready, name: 'A', env });
  b = await openWindow({ home: homeB, ready: service.ready, name: 'B', ownBus: true, env });
});

after(async () => {
  for (const w of [a, b]) if (w) await w.quit();
  if (service) service.process.kill();
});

const section = (w, name) => w.click(`section-${name}`);
const closeDialog = async (w, testId) => {
  await (await w.find(testId)).findElement(By.css('button[aria-label="Close"]')).click();
  await until(async () => !(await w.present(testId)), 5000, `${testId} closed`);
};
// Saves the form and waits for it to close (the list behind it shows the record a moment before).
const saveForm = async (w, testId) => {
  await w.click('form-save');
  await until(async () => !(await w.present(testId)), 10000, `${testId} saved on ${w.name}`);
};
const chooseOption = async (w, testId, label) => (await w.driver.findElement(By.xpath(`//select[@data-testid="${testId}"]/option[normalize-space(.)="${label}"]`))).click();

// Neither device sets up a vault: this build does not yet publish a vault's metadata to the account, so a second
// device could not open a vault made on the first.
test('both devices sign in to the one account', async () => {
  await a.signIn();
  await b.signIn();
  assert.equal(await b.textOf('[data-testid="account-email"]'), await a.textOf('[data-testid="account-email"]'));
  await b.screenshot('signed-in');
});

test('a group, identity, host, snippet and font size made on A appear on B after its automatic sync', async () => {
  // B's settings stay open meanwhile: the size shown must follow the one taken over.
  await b.click('open-settings');
  const sizeOnB = async () => (await b.inPage('return document.querySelector(\'[data-testid="setting-font-size"]\').value;')).ok;
  const sizeBefore = await sizeOnB();

  for (const { kind, section: name, typed, chosen = [] } of KINDS) {
    await section(a, name);
    await a.click(`add-${kind}`);
    for (const [id, value] of typed) await a.typeInto(id, value);
    for (const [id, label] of chosen) await chooseOption(a, id, label);
    await saveForm(a, `${kind}-form`);
    await until(() => a.rowShown(`${kind}-row`, RECORDS[kind]), 10000, `the ${kind} on A`);
  }

  const size = sizeBefore === '17' ? '18' : '17';
  await a.click('open-settings');
  // As a person does: erase what the field holds, type the new size, move on.
  const field = await a.find('setting-font-size');
  await field.click();
  await field.sendKeys(Key.END, Key.BACK_SPACE, Key.BACK_SPACE, Key.BACK_SPACE, size, Key.TAB);
  await until(async () => (await a.invoke('settings_get_all')).terminal_font_size === size, 5000, 'the size stored on A');
  await a.screenshot('settings-font-size');
  await closeDialog(a, 'settings-dialog');

  await until(async () => (await sizeOnB()) === size, SYNCED_MS, `font size ${size} in B's open settings`);
  await b.screenshot('settings-font-size-taken-over');
  await closeDialog(b, 'settings-dialog');

  for (const { kind, section: name } of KINDS) {
    await section(b, name);
    await until(() => b.rowShown(`${kind}-row`, RECORDS[kind]), SYNCED_MS, `${RECORDS[kind]} on B`);
    await b.screenshot(`synced-${name}`);
  }
  // The host keeps its group and its identity's login on B; the group counts it.
  await section(b, 'hosts');
  assert.equal(await b.rowSub('host-row', RECORDS.host), 'deploy@10.20.0.5');
  assert.equal(await b.textOf('.group-head'), RECORDS.group);
  await section(b, 'groups');
  assert.equal(await b.rowSub('group-row', RECORDS.group), '1 host');
  // B has only pulled; its sync line still tells when it last synced (between its automatic syncs).
  await until(async () => /^Synced Today/.test((await b.textOf('[data-testid="sync-text"]')) ?? ''), SYNCED_MS, 'the sync line on B');
});

// The notes on the snippet, as each window's open notes dialog shows them.
const noteTexts = async (w) => (await w.textsOf('[data-testid="notes-dialog"] [data-testid="note-row"] [data-testid="note-text"]')).sort();
const unsyncedNotes = async (w) => (await w.inPage('return document.querySelectorAll(\'[data-testid="notes-dialog"] .note-row small.muted\').length;')).ok;
const noteButton = (w, text, button) =>
  w.driver.findElement(By.xpath(`//div[@data-testid="note-row"][.//*[@data-testid="note-text" and text()="${text}"]]//button[@data-testid="${button}"]`));

// Each choice in the conflict dialog and the notes both devices end with.
const RESOLUTIONS = [
  { resolution: 'keep_mine', label: 'Keep my text', kept: ['B'] },
  { resolution: 'keep_theirs', label: "Keep the other device's text", kept: ['A'] },
  { resolution: 'keep_both', label: 'Keep both as separate notes', kept: ['A', 'B'] },
  { resolution: 'confirm_delete', label: 'Delete the note everywhere', kept: [] },
];

test('a note edited on both devices gives the conflict dialog on the second; each choice ends alike on both', async () => {
  for (const w of [a, b]) {
    await section(w, 'snippets');
    await until(() => w.present('snippet-notes'), SYNCED_MS, `the Notes button on ${w.name}`);
    await w.clickInRow('snippet-row', RECORDS.snippet, 'snippet-notes');
    await until(() => w.present('command-notes'), 10000, `the notes on ${w.name}`);
  }
  const [snippet] = (await b.invoke('snippets_get_all')).filter((s) => s.label === RECORDS.snippet);
  const coreNotes = async (w) => w.invoke('command_notes_list', { hostId: 'snippets', commandId: snippet.id });

  let first = true;
  for (const { resolution, label, kept } of RESOLUTIONS) {
    const original = `${resolution}: first text`;
    const text = { A: `${resolution}: written on A`, B: `${resolution}: written on B` };

    await a.typeInto('note-new-text', original);
    await a.click('note-add');
    await until(async () => (await noteTexts(b)).includes(original), SYNCED_MS, `"${original}" on B`);

    // B begins its edit; A's change arrives by B's automatic sync while B still types.
    await (await noteButton(b, original, 'note-edit')).click();
    await (await noteButton(a, original, 'note-edit')).click();
    await a.typeInto('note-edit-text', text.A);
    await a.click('note-edit-save');
    await until(async () => (await coreNotes(b)).some((n) => n.text === text.A), SYNCED_MS, `A's edit pulled by B`);
    await b.typeInto('note-edit-text', text.B);
    await b.click('note-edit-save');

    await until(() => b.present('note-conflict'), SYNCED_MS, `the conflict dialog on B (${resolution})`);
    assert.equal(await b.textOf('[data-testid="conflict-mine"]'), text.B);
    assert.equal(await b.textOf('[data-testid="conflict-theirs"]'), text.A);
    assert.equal(await b.textOf(`[data-testid="conflict-${resolution}"]`), label);
    if (first) await b.screenshot('note-conflict');
    first = false;
    await b.click(`conflict-${resolution}`);
    await until(async () => !(await b.present('note-conflict')), 10000, 'the conflict dialog closed');

    // Both windows settle on the same notes, all synced.
    const expected = kept.map((side) => text[side]).sort();
    const settled = async (w) => {
      const shown = (await noteTexts(w)).filter((t) => t.startsWith(`${resolution}:`));
      return JSON.stringify(shown) === JSON.stringify(expected) && (await unsyncedNotes(w)) === 0;
    };
    await until(async () => (await settled(b)) && (await settled(a)), SYNCED_MS, `both devices showing ${JSON.stringify(expected)} after ${resolution}`);
    assert.deepEqual(await noteTexts(a), await noteTexts(b));
    await a.screenshot(`notes-after-${resolution}`);
    await b.screenshot(`notes-after-${resolution}`);
  }
  for (const w of [a, b]) await closeDialog(w, 'notes-dialog');
});

test('deleting the records on A removes them on B', async () => {
  // The records that name others go first, as a person tidying up would.
  const order = [...KINDS].reverse();
  for (const { kind, section: name } of order) {
    await section(a, name);
    await a.clickInRow(`${kind}-row`, RECORDS[kind], `${kind}-delete`);
    await a.click('confirm-action');
    await until(async () => !(await a.present('confirm-dialog')), 10000, 'the confirmation closed');
    await until(async () => !(await a.rowShown(`${kind}-row`, RECORDS[kind])), 10000, `${RECORDS[kind]} gone on A`);
  }
  for (const { kind, section: name } of order) {
    await section(b, name);
    await until(async () => !(await b.rowShown(`${kind}-row`, RECORDS[kind])), SYNCED_MS, `${RECORDS[kind]} gone on B`);
  }
  await section(b, 'hosts');
  await b.screenshot('deleted-on-a');
  // Nothing left waiting on either device.
  for (const w of [a, b]) assert.equal((await w.invoke('sync_get_state')).pending_count, 0);
});
