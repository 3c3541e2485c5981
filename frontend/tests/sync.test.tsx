import { act, type ReactElement } from 'react';
import { afterEach, describe, expect, test } from 'vitest';
import type { App } from '../src/store/actions';
import { rotationText } from '../src/store/app/sync';
import { heldBack, syncErrorSentence } from '../src/ui/errors';
import { clockText } from '../src/ui/clock';
import { SyncIndicator, UPGRADE_REQUIRED } from '../src/ui/SyncStatus';
import { Sidebar } from '../src/ui/Sidebar';
import { VaultUnlock } from '../src/ui/Vault';
import { Workspace } from '../src/ui/Workspace';
import { FakeCore, hostRecord, settle, signedInCore, startedApp, typeText } from './fakeBridge';
import { mountView, type Mounted } from './mountView';

// The core's sync state before any sync, with the given fields changed.
function syncState(over: Record<string, unknown> = {}) {
  return {
    enabled: false,
    syncing: false,
    last_pull_at: null,
    last_push_at: null,
    cloud_mtime_host: 0,
    cloud_mtime_identity: 0,
    cloud_mtime_group: 0,
    cloud_mtime_snippet: 0,
    cloud_mtime_settings: 0,
    pending_count: 0,
    pending_settings_push: false,
    error: null,
    ...over,
  };
}

function cloudStatus(over: Record<string, unknown> = {}) {
  return {
    cloud_vault_meta: null,
    requires_password: false,
    rotating: false,
    label: null,
    transition_kind: null,
    account: 'acct-1',
    retired_vault_ids: [],
    ...over,
  };
}

// A signed-in core whose sync state the test changes between reads.
function syncCore(initial: Record<string, unknown> = {}) {
  const c = signedInCore({ hosts: [hostRecord()] });
  const box = { state: syncState(initial) };
  c.on('sync_get_state', () => box.state).on('sync_push', () => null).on('sync_pull', () => null);
  return { core: c, box };
}

let core: FakeCore;
let app: App;
let mounted: Mounted | null = null;

afterEach(() => {
  mounted?.unmount();
  mounted = null;
  app?.dispose();
  core?.uninstall();
});

const sync = () => app.store.getState().sync;

async function start(c: FakeCore): Promise<App> {
  core = c;
  app = await startedApp(c);
  return app;
}

async function emit(name: string, payload: unknown) {
  await act(async () => {
    core.emit(name, payload);
    await settle();
  });
}

describe('sync state in the store', () => {
  test('read once signed in, and gone after sign-out', async () => {
    const { core: c } = syncCore({ last_push_at: 1_700_000_000, pending_count: 2 });
    await start(c);
    expect(core.callsOf('sync_get_state')).toHaveLength(1);
    expect(sync().state).toMatchObject({ last_push_at: 1_700_000_000, pending_count: 2 });
    core.emit('vault:clientUpgradeRequired', null);
    core.emit('auth:loggedOut', { reason: 'user' });
    await settle();
    expect(sync()).toEqual({
      state: null,
      pushing: false,
      pulling: false,
      requested: false,
      failure: null,
      passwordChanged: false,
      upgradeRequired: false,
      cloud: null,
    });
  });

  test('a push start and its end each read the state again; the push runs in between', async () => {
    const { core: c, box } = syncCore();
    await start(c);
    box.state = syncState({ syncing: true });
    core.emit('sync:pushStart', { categories: ['host'] });
    await settle();
    expect(sync().pushing).toBe(true);
    expect(sync().state?.syncing).toBe(true);
    box.state = syncState({ last_push_at: 1_700_000_100, error: 'Network error: connection refused' });
    core.emit('sync:pushDone', { ok: false, categories: ['host'], vault_mismatch: false });
    await settle();
    expect(sync().pushing).toBe(false);
    expect(sync().state).toMatchObject({ syncing: false, last_push_at: 1_700_000_100, error: 'Network error: connection refused' });
    expect(core.callsOf('sync_get_state')).toHaveLength(3);
  });

  test('an older read that answers last does not replace a newer one', async () => {
    const { core: c } = syncCore();
    await start(c);
    const answers: ((v: unknown) => void)[] = [];
    core.on('sync_get_state', () => new Promise((resolve) => answers.push(resolve)));
    core.emit('sync:pushStart', { categories: [] });
    core.emit('sync:pushDone', { ok: true, categories: [], vault_mismatch: false });
    await settle();
    expect(answers).toHaveLength(2);
    answers[1](syncState({ last_push_at: 200 }));
    await settle();
    answers[0](syncState({ syncing: true }));
    await settle();
    expect(sync().state).toMatchObject({ syncing: false, last_push_at: 200 });
  });

  test('a read that answers after sign-out is dropped', async () => {
    const { core: c } = syncCore();
    await start(c);
    let answer: (v: unknown) => void = () => {};
    core.on('sync_get_state', () => new Promise((resolve) => (answer = resolve)));
    core.emit('sync:pushDone', { ok: true, categories: [], vault_mismatch: false });
    core.emit('auth:loggedOut', { reason: 'user' });
    await settle();
    answer(syncState({ last_push_at: 300 }));
    await settle();
    expect(sync().state).toBeNull();
  });

  test.each([
    { what: 'with the cloud state', payload: cloudStatus({ requires_password: true, label: 'laptop' }), cloud: 'laptop' },
    { what: 'without one (the service refused the old key)', payload: null, cloud: null },
  ])('a generation change $what locks the vault and asks for the new password', async ({ payload, cloud }) => {
    const { core: c } = syncCore();
    await start(c);
    expect(app.store.getState().hosts).toHaveLength(1);
    core.emit('vault:generationChanged', payload);
    await settle();
    const s = app.store.getState();
    expect(s.vault.status).toBe('locked');
    expect(s.hosts).toEqual([]);
    expect(s.sync.passwordChanged).toBe(true);
    expect(s.sync.cloud?.label ?? null).toBe(cloud);
    expect(core.callsOf('sync_get_state')).toHaveLength(2);

    // The unlock after a change elsewhere takes the new password and ends the prompt.
    core.on('vault_unlock_rotated', () => null);
    expect(await app.unlockVault('the new password', false)).toBeNull();
    expect(core.callsOf('vault_unlock_rotated')).toEqual([{ password: 'the new password' }]);
    expect(sync().passwordChanged).toBe(false);
  });

  test('a rotation notice is shown once when a change starts elsewhere, not after every pull', async () => {
    const { core: c } = syncCore();
    await start(c);
    const infos = () => app.store.getState().notices.filter((n) => n.kind === 'info').map((n) => n.text);
    core.emit('vault:rotationNotice', cloudStatus());
    await settle();
    expect(infos()).toEqual([]);
    core.emit('vault:rotationNotice', cloudStatus({ rotating: true, label: 'work laptop' }));
    await settle();
    expect(infos()).toEqual([
      'The vault password is being changed on another device (work laptop). Sync waits until the change is done.',
    ]);
    expect(sync().cloud?.rotating).toBe(true);
    // The next pull while the change still runs: the notice the user closed does not come back.
    app.dismissNotice(app.store.getState().notices[0].id);
    core.emit('vault:rotationNotice', cloudStatus({ rotating: true, label: 'work laptop' }));
    await settle();
    expect(infos()).toEqual([]);
    core.emit('vault:rotationNotice', cloudStatus());
    core.emit('vault:rotationNotice', cloudStatus({ rotating: true }));
    await settle();
    expect(infos()).toEqual([rotationText(null)]);
  });

  // The notice says sync waits for the change; once the change is over it is wrong, so it goes by itself.
  test.each<[string, (c: FakeCore) => void]>([
    ['the new password is asked for', (c) => c.emit('vault:generationChanged', cloudStatus({ requires_password: true, label: 'vm' }))],
    ['the service says this key is no longer current', (c) => c.emit('vault:rotationNotice', cloudStatus({ rotating: true, requires_password: true, label: 'vm' }))],
    ['the change no longer runs', (c) => c.emit('vault:rotationNotice', cloudStatus({ label: 'vm' }))],
  ])('the notice of a change elsewhere goes once %s, and a later pull does not bring it back', async (_, end) => {
    const { core: c } = syncCore();
    await start(c);
    const rotating = () => app.store.getState().notices.filter((n) => n.text === rotationText('vm'));
    app.notify('Something else failed');
    core.emit('vault:rotationNotice', cloudStatus({ rotating: true, label: 'vm' }));
    await settle();
    expect(rotating()).toHaveLength(1);
    end(core);
    await settle();
    expect(rotating()).toEqual([]);
    expect(app.store.getState().notices.map((n) => n.text)).toEqual(['Something else failed']);
    core.emit('vault:rotationNotice', cloudStatus({ rotating: true, requires_password: true, label: 'vm' }));
    await settle();
    expect(rotating()).toEqual([]);
  });

  test('the notice of a change elsewhere goes when the vault opens under the new password', async () => {
    const { core: c } = syncCore();
    await start(c);
    core.on('vault_unlock_rotated', () => null);
    core.emit('vault:generationChanged', null);
    await settle();
    expect(sync().passwordChanged).toBe(true);
    app.store.dispatch({ type: 'notice/shown', notice: { id: 99, kind: 'info', text: rotationText('vm'), topic: 'rotation' } });
    expect(await app.unlockVault('the new password', false)).toBeNull();
    expect(app.store.getState().notices).toEqual([]);
  });

  test('a notice that this key is current again ends a password prompt', async () => {
    const { core: c } = syncCore();
    await start(c);
    core.emit('vault:generationChanged', null);
    core.emit('vault:rotationNotice', cloudStatus({ requires_password: true }));
    await settle();
    expect(sync().passwordChanged).toBe(true);
    core.emit('vault:rotationNotice', cloudStatus({ requires_password: false }));
    await settle();
    expect(sync().passwordChanged).toBe(false);
  });

  test('an update demand is kept until sign-out', async () => {
    const { core: c } = syncCore();
    await start(c);
    core.emit('vault:clientUpgradeRequired', null);
    core.emit('sync:pushDone', { ok: false, categories: [], vault_mismatch: false });
    await settle();
    expect(sync().upgradeRequired).toBe(true);
  });
});

describe('Sync now', () => {
  test('pushes no changes of its own, runs until the core answers and reads the state after', async () => {
    const { core: c, box } = syncCore();
    await start(c);
    let answer: () => void = () => {};
    core.on('sync_push', () => new Promise<null>((resolve) => (answer = () => resolve(null))));
    const run = app.syncNow();
    await settle();
    expect(core.callsOf('sync_push')).toEqual([{ actions: [], authToken: '' }]);
    expect(sync().requested).toBe(true);
    // A second request while one runs sends nothing.
    await app.syncNow();
    expect(core.callsOf('sync_push')).toHaveLength(1);
    box.state = syncState({ last_push_at: 400 });
    answer();
    await run;
    expect(sync()).toMatchObject({ requested: false, failure: null, state: { last_push_at: 400 } });
  });

  test('pulls with the ordinary pull once the push went through, then reads the state', async () => {
    const { core: c, box } = syncCore();
    await start(c);
    const before = core.calls.length;
    core.on('sync_pull', () => {
      box.state = syncState({ last_pull_at: 500 });
      return null;
    });
    await app.syncNow();
    expect(core.names().slice(before)).toEqual(['sync_push', 'sync_pull', 'sync_get_state']);
    // The sign-in's own pull, then the one asked for.
    expect(core.callsOf('sync_pull')).toEqual([{ authToken: '' }, { authToken: '' }]);
    expect(sync()).toMatchObject({ requested: false, failure: null, state: { last_pull_at: 500 } });
  });

  test.each([
    { what: 'a refused push sends no pull', push: 'Network error: connection refused', pull: null, failure: 'Network error: connection refused', pulls: 0 },
    {
      what: 'a deferred pull is kept as the refusal',
      push: null,
      pull: 'Invalid request: 2 pending host(s), pull deferred',
      failure: 'Invalid request: 2 pending host(s), pull deferred',
      pulls: 1,
    },
  ])('$what', async ({ push, pull, failure, pulls }) => {
    const { core: c } = syncCore();
    if (push) c.fail('sync_push', push);
    if (pull) c.fail('sync_pull', pull);
    await start(c);
    const signedIn = core.callsOf('sync_pull').length;
    await app.syncNow();
    expect(core.callsOf('sync_pull')).toHaveLength(signedIn + pulls);
    expect(sync()).toMatchObject({ requested: false, failure });
  });

  test('a refusal is kept with the core’s text until the next push starts', async () => {
    const { core: c } = syncCore();
    await start(c);
    core.fail('sync_push', 'Vault password change in progress — retry later');
    await app.syncNow();
    expect(sync().failure).toBe('Vault password change in progress — retry later');
    core.emit('sync:pushStart', { categories: [] });
    await settle();
    expect(sync().failure).toBeNull();
  });

  test.each([
    { what: 'while the vault is locked', before: (a: App) => a.store.dispatch({ type: 'vault/set', patch: { status: 'locked' } }) },
    { what: 'while a push runs', before: () => core.emit('sync:pushStart', { categories: ['settings'] }) },
    { what: 'while a pull runs', before: () => core.emit('sync:pullStart', null) },
  ])('sends nothing $what', async ({ before }) => {
    const { core: c } = syncCore();
    await start(c);
    before(app);
    await settle();
    await app.syncNow();
    expect(core.callsOf('sync_push')).toEqual([]);
  });
});

describe('after a pull', () => {
  // A core whose registry and settings the test replaces, as another device's push and this pull would.
  function pulledCore() {
    const box: Record<string, any> = { hosts: [], identities: [], groups: [], snippets: [], settings: {} };
    const c = signedInCore()
      .on('hosts_get_all', () => box.hosts)
      .on('identities_get_all', () => box.identities)
      .on('groups_get_all', () => box.groups)
      .on('snippets_get_all', () => box.snippets)
      .on('settings_get_all', () => box.settings)
      .on('sync_get_state', () => syncState());
    return { core: c, box };
  }

  test.each([
    { what: 'an ordinary pull', payload: null },
    { what: 'a forced pull', payload: { forced: true } },
  ])('$what reads every list and the settings again', async ({ payload }) => {
    const { core: c, box } = pulledCore();
    await start(c);
    box.hosts = [hostRecord()];
    box.identities = [{ id: 'i1', label: 'ops', username: 'ops', createdAt: 1, updatedAt: 1 }];
    box.groups = [{ id: 'g1', label: 'prod', createdAt: 1, updatedAt: 1 }];
    box.snippets = [{ id: 's1', label: 'logs', command: 'journalctl -f', targetHosts: [], createdAt: 1, updatedAt: 1 }];
    box.settings = { terminal_font_size: '16' };
    core.emit('sync:pullCompleted', payload);
    await settle();
    const s = app.store.getState();
    expect([s.hosts, s.identities, s.groups, s.snippets].map((l) => l.map((r: { id: string }) => r.id))).toEqual([['h1'], ['i1'], ['g1'], ['s1']]);
    expect(s.settings).toEqual({ terminal_font_size: '16' });
    expect(s.notes.revision).toBe(1);
  });

  test('a settings change takes the settings it carries; one without them reads them again', async () => {
    const { core: c, box } = pulledCore();
    await start(c);
    const reads = core.callsOf('settings_get_all').length;
    core.emit('settings:changed', { update_channel: 'beta' });
    expect(app.store.getState().settings).toEqual({ update_channel: 'beta' });
    expect(core.callsOf('settings_get_all')).toHaveLength(reads);
    box.settings = { update_channel: 'stable' };
    core.emit('settings:changed', null);
    await settle();
    expect(app.store.getState().settings).toEqual({ update_channel: 'stable' });
  });
});

describe('sync error sentences', () => {
  test.each([
    ['Network error: error sending request: connection refused', 'The sync service could not be reached.'],
    ['Vault is locked - cannot sync sensitive data', "The vault is locked, so this device's changes do not sync. Unlock the vault to sync them."],
    ['Vault password changed elsewhere — enter the new password', 'The vault password was changed on another device. Enter the new password to sync.'],
    ['Invalid request: Sync in progress, pull deferred', 'Sync waits for other work to finish first.'],
    ['2 local host change(s) rejected by server validation — kept locally, not synced', 'The sync service refused some host changes; they stay on this device.'],
    ['Rejected by server validation: HTTP 400', 'The sync service refused a change.'],
    ['Local vault does not match cloud vault — open Settings → Sync to resolve', "This device's vault is not the one the account syncs."],
    ['Something nobody planned for', 'The last sync failed.'],
  ])('%s', (text, sentence) => {
    expect(syncErrorSentence(text)).toBe(sentence);
  });

  // The core says "locked" when there is no vault too, and "not ready ... lock and unlock" when the vault is
  // only locked: the headline names the vault's state as it is, what waits and the one step.
  test.each([
    {
      what: 'no vault yet, a host with a key passphrase added',
      text: 'Vault is locked - cannot sync sensitive data',
      vault: 'not_setup',
      held: heldBack(['web'], 1),
      headline: 'No vault is set up on this device, so host "web" does not sync. Set up the vault to sync it.',
    },
    {
      what: "a second device's vault only locked",
      text: 'Vault is not ready for sync (Vault is locked) — lock and unlock the vault to repair',
      vault: 'locked',
      held: heldBack([], 3),
      headline: 'The vault is locked, so 3 changes on this device do not sync. Unlock the vault to sync them.',
    },
    {
      what: 'no vault yet, the pre-check not ready',
      text: 'Vault is not ready for sync (Vault is locked) — lock and unlock the vault to repair',
      vault: 'not_setup',
      held: heldBack(['web', 'db'], 2),
      headline: 'No vault is set up on this device, so 2 hosts do not sync. Set up the vault to sync them.',
    },
    {
      what: 'the vault unlocked since the failed push',
      text: 'Vault is locked - cannot sync sensitive data',
      vault: 'unlocked',
      held: heldBack([], 1),
      headline: 'The vault was locked at the last sync, so a change on this device does not sync yet. Sync now to send it.',
    },
    {
      what: 'an unlocked vault that is not ready',
      text: 'Vault is not ready for sync (Database error: Database path lock poisoned) — lock and unlock the vault to repair',
      vault: 'unlocked',
      held: heldBack([], 0),
      headline: 'The vault is not ready for sync. Lock and unlock it to repair.',
    },
  ])('$what', ({ text, vault, held, headline }) => {
    expect(syncErrorSentence(text, vault, held)).toBe(headline);
  });
});

describe('sync indicator', () => {
  const q = (id: string) => mounted!.host.querySelector(`[data-testid="${id}"]`);
  const text = (id: string) => q(id)?.textContent ?? null;

  async function mount(c: FakeCore, view: ReactElement) {
    core = c;
    mounted = await mountView(c, view);
    app = mounted.app;
  }

  const today = (h: number, m: number) => {
    const d = new Date();
    return Math.floor(new Date(d.getFullYear(), d.getMonth(), d.getDate(), h, m).getTime() / 1000);
  };
  // The time as the system's clock writes it (12 or 24 hours).
  const clockAt = (h: number, m: number) => clockText(new Date(today(h, m) * 1000));

  test.each([
    { what: 'before any push', state: {}, line: 'Not synced yet', pending: null },
    { what: 'after a push', state: { last_push_at: today(14, 5) }, line: `Synced Today ${clockAt(14, 5)}`, pending: null },
    { what: 'after a pull only', state: { last_pull_at: today(11, 20) }, line: `Synced Today ${clockAt(11, 20)}`, pending: null },
    { what: 'a pull after the push', state: { last_push_at: today(9, 0), last_pull_at: today(9, 45) }, line: `Synced Today ${clockAt(9, 45)}`, pending: null },
    { what: 'a push after the pull', state: { last_push_at: today(10, 15), last_pull_at: today(10, 1) }, line: `Synced Today ${clockAt(10, 15)}`, pending: null },
    { what: 'with one change waiting', state: { last_push_at: today(9, 3), pending_count: 1 }, line: `Synced Today ${clockAt(9, 3)}`, pending: ' · 1 change waiting' },
    { what: 'with changes waiting', state: { pending_count: 3 }, line: 'Not synced yet', pending: ' · 3 changes waiting' },
  ])('$what', async ({ state, line, pending }) => {
    await mount(syncCore(state).core, <SyncIndicator />);
    expect(text('sync-text')).toBe(line);
    expect(text('sync-pending')).toBe(pending);
    expect(q('sync-error')).toBeNull();
    expect((q('sync-now') as HTMLButtonElement).disabled).toBe(false);
  });

  test('says it is syncing while a push runs, with Sync now off, and shows the outcome after', async () => {
    const { core: c, box } = syncCore();
    await mount(c, <SyncIndicator />);
    await emit('sync:pushStart', { categories: ['host'] });
    expect(text('sync-text')).toBe('Syncing…');
    expect((q('sync-now') as HTMLButtonElement).disabled).toBe(true);
    box.state = syncState({ error: 'Server error: HTTP 502 shape:non_json', last_push_at: today(8, 0) });
    await emit('sync:pushDone', { ok: false, categories: ['host'], vault_mismatch: false });
    expect(text('sync-text')).toBe(`Synced Today ${clockAt(8, 0)}`);
    expect(text('sync-error-text')).toBe('The sync service ran into a problem. Try again later.');
    await act(async () => {
      (q('sync-error-details') as HTMLElement).click();
      await settle();
    });
    expect(text('sync-error-full')).toBe('Server error: HTTP 502 shape:non_json');
    expect((q('sync-now') as HTMLButtonElement).disabled).toBe(false);
  });

  test.each([
    { what: 'a pull', start: null, done: { ok: true } },
    { what: 'a forced pull', start: { forced: true }, done: { ok: false, forced: true } },
  ])('says it is syncing during $what, with Sync now off, and reads the state at each end', async ({ start: startPayload, done }) => {
    const { core: c, box } = syncCore();
    await mount(c, <SyncIndicator />);
    await emit('sync:pullStart', startPayload);
    expect(text('sync-text')).toBe('Syncing…');
    expect((q('sync-now') as HTMLButtonElement).disabled).toBe(true);
    box.state = syncState({ last_push_at: today(10, 30) });
    await emit('sync:pullDone', done);
    expect(text('sync-text')).toBe(`Synced Today ${clockAt(10, 30)}`);
    expect((q('sync-now') as HTMLButtonElement).disabled).toBe(false);
    expect(core.callsOf('sync_get_state')).toHaveLength(3);
  });

  test('Sync now calls the push and shows a refusal as a sentence with the core’s text', async () => {
    const { core: c } = syncCore();
    c.fail('sync_push', 'Network error: error sending request for url (http://127.0.0.1:9/api/terminal/sync)');
    await mount(c, <SyncIndicator />);
    await act(async () => {
      (q('sync-now') as HTMLButtonElement).click();
      await settle();
    });
    expect(core.callsOf('sync_push')).toEqual([{ actions: [], authToken: '' }]);
    expect(text('sync-error-text')).toBe('The sync service could not be reached.');
    // The core's text waits under Details.
    expect(text('sync-error-details')).toBe('Details');
    expect(q('sync-error-full')).toBeNull();
    await act(async () => {
      (q('sync-error-details') as HTMLElement).click();
      await settle();
    });
    expect(text('sync-error-full')).toBe('Network error: error sending request for url (http://127.0.0.1:9/api/terminal/sync)');
    expect(text('sync-error-sentence')).toBe('The sync service could not be reached.');
  });

  // The headline is never cut (the bar grows) nor hidden by a tooltip over the tabs below; the core's text is
  // under Details.
  test('a database the vault has not opened reads as a sentence, shown whole, with the core’s text under Details', async () => {
    const error = 'Database error: file is not a database';
    const { core: c } = syncCore({ error });
    await mount(c, <SyncIndicator />);
    const sentence = 'The saved records on this device could not be read for sync.';
    expect(text('sync-error-text')).toBe(sentence);
    expect((q('sync-error') as HTMLElement).querySelector('[title]')).toBeNull();
    await act(async () => {
      (q('sync-error-details') as HTMLElement).click();
      await settle();
    });
    expect(text('sync-error-sentence')).toBe(sentence);
    expect(text('sync-error-full')).toBe(error);
  });

  test.each([
    {
      what: 'no vault yet: the host just added, its key with a passphrase, does not sync',
      vault: 'not_setup',
      error: 'Vault is locked - cannot sync sensitive data',
      headline: 'No vault is set up on this device, so host "build" does not sync. Set up the vault to sync it.',
    },
    {
      what: "a second device's vault only locked: nothing to repair",
      vault: 'locked',
      error: 'Vault is not ready for sync (Vault is locked) — lock and unlock the vault to repair',
      headline: 'The vault is locked, so host "build" does not sync. Unlock the vault to sync it.',
    },
    {
      // The vault was made on another device: this one has none of its own, and the card offers to unlock it.
      what: 'a second device that has not unlocked the account’s vault yet: told to unlock, not to set one up',
      vault: 'not_setup',
      cloud: { cloud_vault_meta: { vault_id: 'v-1', format: 2 }, local_vault_id: null, migration_sample: null },
      error: 'Vault is not ready for sync (Vault is locked) — lock and unlock the vault to repair',
      headline: 'The vault is locked, so host "build" does not sync. Unlock the vault to sync it.',
    },
    {
      what: 'an account whose credentials an older version sealed: told to unlock too',
      vault: 'not_setup',
      cloud: { cloud_vault_meta: null, local_vault_id: null, migration_sample: 'vault:AES256:abc' },
      error: 'Vault is locked - cannot sync sensitive data',
      headline: 'The vault is locked, so host "build" does not sync. Unlock the vault to sync it.',
    },
  ])('$what', async ({ vault, error, headline, cloud }) => {
    const keyed = hostRecord({ id: 'h2', label: 'build', syncStatus: 1, sshConfig: { port: 22, username: 'ci', password: null, privateKey: 'KEY', passphrase: 'secret' } });
    const c = signedInCore({ hosts: [hostRecord(), keyed] })
      .on('sync_get_state', () => syncState({ error, pending_count: 1 }))
      .on('vault_status', () => vault)
      .on('vault_get_cloud_state', () => cloud ?? { cloud_vault_meta: null, local_vault_id: null, migration_sample: null })
      .on('vault_unlock_with_keychain', () => false)
      .on('vault_unlock_rotated_remembered', () => false);
    await mount(c, <SyncIndicator />);
    expect(text('sync-error-text')).toBe(headline);
    await act(async () => {
      (q('sync-error-details') as HTMLElement).click();
      await settle();
    });
    expect(text('sync-error-full')).toBe(error);
  });

  test('Sync now is off while the vault is locked', async () => {
    const c = syncCore().core.on('vault_status', () => 'locked');
    c.on('vault_unlock_with_keychain', () => false).on('vault_unlock_rotated_remembered', () => false);
    await mount(c, <SyncIndicator />);
    const button = q('sync-now') as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.title).toBe('Unlock the vault to sync');
  });

  test('the workspace shows the update banner with the core’s words once the service asks for it', async () => {
    await mount(syncCore().core, <Workspace />);
    expect(q('sync-status')).not.toBeNull();
    expect(q('sync-upgrade')).toBeNull();
    await emit('vault:clientUpgradeRequired', null);
    expect(text('sync-upgrade')).toBe(UPGRADE_REQUIRED);
  });
});

describe('unlock prompt after a password change elsewhere', () => {
  const q = (id: string) => mounted!.host.querySelector(`[data-testid="${id}"]`);

  test.each([
    { kind: 'rotation', label: null, sentence: 'The vault password was changed on another device. Enter the new password set there to unlock the vault on this device.' },
    { kind: 'reset', label: 'desk PC', sentence: 'The vault was reset on another device (desk PC). Enter the new password set there to unlock the vault on this device.' },
  ])('after a $kind it asks for the password set there, and unlocks with it', async ({ kind, label, sentence }) => {
    const { core: c } = syncCore();
    core = c;
    mounted = await mountView(c, <VaultUnlock />);
    app = mounted.app;
    expect(q('unlock-reason')!.getAttribute('data-reason')).toBe('locked');
    await emit('vault:generationChanged', cloudStatus({ requires_password: true, transition_kind: kind, label }));
    expect(q('unlock-reason')!.getAttribute('data-reason')).toBe('password-changed');
    expect(q('unlock-reason')!.textContent).toBe(sentence);

    core.on('vault_unlock_rotated', () => null);
    await act(async () => {
      typeText(q('unlock-password')!, 'new secret');
      await settle();
    });
    await act(async () => {
      (q('unlock-submit') as HTMLButtonElement).click();
      await settle();
    });
    expect(core.callsOf('vault_unlock_rotated')).toEqual([{ password: 'new secret' }]);
    expect(app.store.getState().vault.status).toBe('unlocked');
    expect(q('unlock-reason')!.getAttribute('data-reason')).toBe('locked');
  });

  // The core relocks a vault that is not the account's current one, and says so, before the unlock answers.
  const META = { vault_id: 'v-old', verifier: 'vault:v2:x', verifier_v: 2, format: 2 };
  const click = (id: string) =>
    act(async () => {
      (q(id) as HTMLButtonElement).click();
      await settle();
    });
  const typeInto = (id: string, text: string) =>
    act(async () => {
      typeText(q(id)!, text);
      await settle();
    });
  test.each([
    {
      route: 'the password',
      command: 'vault_unlock',
      before: 'locked',
      answer: null,
      unlock: async () => {
        await typeInto('unlock-password', 'old secret');
        await click('unlock-remember');
        await click('unlock-submit');
      },
    },
    { route: 'the remembered password at start', command: 'vault_unlock_with_keychain', before: 'locked', answer: true, unlock: async () => {} },
    {
      route: "the account's vault from another device",
      command: 'vault_unlock_with_cloud_meta',
      before: 'not_setup',
      answer: null,
      unlock: async () => {
        await click('vault-join-open');
        await typeInto('join-password', 'old secret');
        await click('join-submit');
      },
    },
  ])('an unlock by $route that the core relocks asks for the password set elsewhere', async ({ command, before, answer, unlock }) => {
    const { core: c } = syncCore();
    core = c;
    c.on('vault_status', () => before)
      .on('vault_get_cloud_state', () => ({ cloud_vault_meta: META, local_vault_id: null, migration_sample: null }))
      .on('vault_unlock_with_keychain', () => false)
      .on('vault_unlock_rotated_remembered', () => false)
      .on('keychain_set_password', () => null)
      .on(command, () => {
        c.on('vault_status', () => 'locked');
        c.emit('vault:generationChanged', cloudStatus({ requires_password: true, label: 'desk PC' }));
        return answer;
      });
    mounted = await mountView(c, <Sidebar />);
    app = mounted.app;
    await unlock();
    expect(core.callsOf(command)).toHaveLength(1);
    expect(app.store.getState().vault.status).toBe('locked');
    expect(sync().passwordChanged).toBe(true);
    expect(q('unlock-reason')!.getAttribute('data-reason')).toBe('password-changed');
    expect(q('unlock-reason')!.textContent).toContain('(desk PC)');
    expect(q('vault-error')).toBeNull();
    // The password that opened the old vault is not remembered.
    expect(core.callsOf('keychain_set_password')).toEqual([]);
  });
});
