import { afterEach, describe, expect, test } from 'vitest';
import type { Settings } from '../src/ipc/types';
import type { App } from '../src/store/actions';
import { cloudSettingChanges, settingsDocument } from '../src/store/app/cloudSettings';
import { FakeCore, settle, signedInCore, startedApp } from './fakeBridge';

const META = { wrapped_dek: 'w', vault_id: 'v1', kdf: { m: 65536, t: 3 } };

describe('the settings document', () => {
  test.each<{ what: string; settings: Settings; doc: string }>([
    {
      what: 'merges the synced settings into the stored document and keeps the rest, keys sorted at every level',
      settings: {
        cloud_settings_v1: JSON.stringify({ vault_meta: META, terminal_font_size: '12', theme: 'x' }),
        terminal_font_size: '16',
        update_channel: 'beta',
      },
      doc: '{"terminal_font_size":"16","theme":"x","vault_meta":{"kdf":{"m":65536,"t":3},"vault_id":"v1","wrapped_dek":"w"}}',
    },
    { what: 'starts from nothing when none is stored', settings: { terminal_font_family: 'monospace' }, doc: '{"terminal_font_family":"monospace"}' },
    { what: 'counts unreadable text as empty', settings: { cloud_settings_v1: '[1,2', terminal_font_size: '9' }, doc: '{"terminal_font_size":"9"}' },
    { what: 'counts a document that is not an object as empty', settings: { cloud_settings_v1: '"text"' }, doc: '{}' },
  ])('$what', ({ settings, doc }) => {
    expect(settingsDocument(settings)).toBe(doc);
  });

  test('only synced settings that differ, and only text values, are taken over', () => {
    const settings = {
      cloud_settings_v1: JSON.stringify({ terminal_font_size: '18', terminal_font_family: 'monospace', update_channel: 'beta', vault_meta: META }),
      terminal_font_family: 'monospace',
      update_channel: 'stable',
    };
    expect(cloudSettingChanges(settings)).toEqual([['terminal_font_size', '18']]);
    expect(cloudSettingChanges({ cloud_settings_v1: '{"terminal_font_size":18}' })).toEqual([]);
  });
});

describe('settings that follow the account', () => {
  let core: FakeCore;
  let app: App;
  afterEach(() => {
    app?.dispose();
    core?.uninstall();
  });

  // A signed-in core whose pull state, push answer and stored settings the test controls.
  async function start(over: { pulled?: boolean; pushFails?: boolean } = {}) {
    const box = { pulled: over.pulled ?? true, pushFails: over.pushFails ?? false, pending: [] as boolean[] };
    core = signedInCore()
      .on('settings_get_all', () => ({ cloud_settings_v1: JSON.stringify({ vault_meta: META }) }))
      .on('settings_set', () => null)
      .on('sync_get_state', () => ({ last_pull_at: box.pulled ? 1 : null }))
      .on('sync_set_settings_push_pending', ({ pending }) => void box.pending.push(pending))
      .on('sync_push', () => {
        if (box.pushFails) throw 'Network error: connection refused';
        return null;
      })
      .on('sync_pull', () => null);
    app = await startedApp(core);
    return box;
  }

  const pushedDocs = () => core.callsOf('sync_push').map((a) => a.actions.map((x: { data: string }) => JSON.parse(x.data)));

  test('a changed font goes to the service in the account document, with pulls held back during the push', async () => {
    const box = await start();
    await app.setSetting('terminal_font_size', '17');
    await settle();
    expect(pushedDocs()).toEqual([[{ terminal_font_size: '17', vault_meta: META }]]);
    expect(core.callsOf('sync_push')[0].actions[0].action).toBe('set_settings');
    expect(box.pending).toEqual([true, false]);
    // A window choice stays on this desktop.
    await app.setSetting('update_channel', 'beta');
    await settle();
    expect(core.callsOf('sync_push')).toHaveLength(1);
  });

  test('a device that never pulled keeps the change until it has the account document', async () => {
    const box = await start({ pulled: false });
    await app.setSetting('terminal_font_size', '17');
    await settle();
    expect(core.callsOf('sync_push')).toHaveLength(0);
    expect(box.pending).toEqual([]);
    box.pulled = true;
    core.emit('settings:changed', { cloud_settings_v1: JSON.stringify({ vault_meta: META, terminal_font_size: '11' }), terminal_font_size: '17' });
    await settle();
    // Ours was unsent: it goes, the pulled value is not taken over.
    expect(pushedDocs()).toEqual([[{ terminal_font_size: '17', vault_meta: META }]]);
    expect(core.callsOf('settings_set')).toEqual([{ key: 'terminal_font_size', value: '17' }]);
  });

  test('a pulled change from another device is taken over; after a failed push ours wins at the next pull', async () => {
    const box = await start();
    core.emit('settings:changed', { cloud_settings_v1: JSON.stringify({ terminal_font_family: 'monospace' }) });
    await settle();
    expect(core.callsOf('settings_set')).toEqual([{ key: 'terminal_font_family', value: 'monospace' }]);
    expect(app.store.getState().settings.terminal_font_family).toBe('monospace');

    box.pushFails = true;
    await app.setSetting('terminal_font_size', '20');
    await settle();
    expect(box.pending).toEqual([true, false]);
    box.pushFails = false;
    core.emit('settings:changed', { cloud_settings_v1: JSON.stringify({ terminal_font_size: '10' }), terminal_font_size: '20' });
    await settle();
    expect(pushedDocs()[1]).toEqual([{ terminal_font_size: '20' }]);
    expect(core.callsOf('settings_set').filter((a) => a.value === '10')).toEqual([]);

    // Accepted now: the next pull's value is taken over again.
    core.emit('settings:changed', { cloud_settings_v1: JSON.stringify({ terminal_font_size: '13' }), terminal_font_size: '20' });
    await settle();
    expect(app.store.getState().settings.terminal_font_size).toBe('13');
  });

  test('sync now sends an unsent settings change before its own push', async () => {
    const box = await start();
    box.pushFails = true;
    await app.setSetting('terminal_font_size', '21');
    await settle();
    box.pushFails = false;
    await app.syncNow();
    const sent = core.callsOf('sync_push').map((a) => a.actions.length);
    expect(sent).toEqual([1, 1, 0]);
  });
});
