// The settings that follow the account: the core keeps the account's settings document (the one the sync
// service holds, with the vault's metadata in it) as the setting `cloud_settings_v1`. A change to a synced
// setting here is merged into that document and pushed; a document pulled from another device is adopted
// unless a change of ours has not reached the service yet.
import { call } from '../../ipc/commands';
import type { Settings } from '../../ipc/types';
import { KEY_FONT_FAMILY, KEY_FONT_SIZE } from '../../ui/settingsKeys';
import type { AppContext } from './context';

export const KEY_CLOUD_SETTINGS = 'cloud_settings_v1';

// How the terminal looks goes with the account; window and update choices belong to this desktop.
// The tmux session records go with the account too.
export const SYNCED_SETTING_KEYS: readonly string[] = [KEY_FONT_SIZE, KEY_FONT_FAMILY, 'tmux_sessions_v1'];

type Doc = Record<string, unknown>;

// A blank, unreadable or non-object document counts as empty.
export function parseSettingsDocument(text: string | undefined): Doc {
  if (!text || !text.trim()) return {};
  try {
    const value: unknown = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as Doc) : {};
  } catch {
    return {};
  }
}

// Keys in ascending order at every level, as the core writes the documents it sends.
function sorted(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(sorted);
  if (!value || typeof value !== 'object') return value;
  const out: Doc = {};
  for (const key of Object.keys(value).sort()) out[key] = sorted((value as Doc)[key]);
  return out;
}

// The account's document with this device's synced settings in it; everything else it holds (the vault's
// metadata first of all) goes back as it came.
export function settingsDocument(settings: Settings): string {
  const doc = { ...parseSettingsDocument(settings[KEY_CLOUD_SETTINGS]) };
  for (const key of SYNCED_SETTING_KEYS) if (settings[key] !== undefined) doc[key] = settings[key];
  return JSON.stringify(sorted(doc));
}

// The synced settings whose value in the pulled document differs from this device's.
export function cloudSettingChanges(settings: Settings): [string, string][] {
  const doc = parseSettingsDocument(settings[KEY_CLOUD_SETTINGS]);
  const changes: [string, string][] = [];
  for (const key of SYNCED_SETTING_KEYS) {
    const value = doc[key];
    if (typeof value === 'string' && value !== settings[key]) changes.push([key, value]);
  }
  return changes;
}

export function cloudSettingsActions({ get, dispatch }: AppContext) {
  // Synced settings changed here, and how many of those changes the service has accepted: while they differ,
  // pulls must not take a change back.
  let edits = 0;
  let accepted = 0;
  let pushing: Promise<void> | null = null;
  const hasUnsentSettings = () => edits !== accepted;

  // Pushes the merged document once this device has pulled the account's own (a device that never pulled
  // would send a document without the vault's metadata). Pulls wait while the push runs. Answers whether the
  // service accepted it; a change left unsent goes again after the next pull.
  async function pushOnce(): Promise<boolean> {
    const state = await call('sync_get_state').catch(() => null);
    if (!state || state.last_pull_at === null) return false;
    const upTo = edits;
    await call('sync_set_settings_push_pending', { pending: true }).catch(() => null);
    try {
      const data = settingsDocument(get().settings);
      await call('sync_push', { actions: [{ action: 'set_settings', data }], authToken: '' });
      accepted = upTo;
      return true;
    } catch {
      return false;
    } finally {
      await call('sync_set_settings_push_pending', { pending: false }).catch(() => null);
    }
  }

  // One push at a time; a change made while one runs goes in the next.
  function pushSettings(): Promise<void> {
    if (!pushing) {
      pushing = (async () => {
        while (hasUnsentSettings() && (await pushOnce()));
      })().finally(() => (pushing = null));
    }
    return pushing;
  }

  async function settingChanged(key: string): Promise<void> {
    if (!SYNCED_SETTING_KEYS.includes(key) || get().account.status !== 'signedIn') return;
    edits += 1;
    await pushSettings();
  }

  // After a pull: our unsent change goes first; otherwise what another device set is taken over.
  async function adoptCloudSettings(settings: Settings): Promise<void> {
    if (hasUnsentSettings()) return pushSettings();
    for (const [key, value] of cloudSettingChanges(settings)) {
      const saved = await call('settings_set', { key, value }).then(
        () => true,
        () => false,
      );
      if (saved) dispatch({ type: 'settings/set', key, value });
      if (saved && key === 'tmux_sessions_v1' && typeof window !== 'undefined') window.dispatchEvent(new Event('tmux-sessions-change'));
    }
  }

  // A push of a changed setting a little later; a newer schedule replaces a pending one.
  let scheduled: ReturnType<typeof setTimeout> | null = null;
  function schedulePushSettings(key: string, ms: number): void {
    console.info(`[SettingsSync] schedulePushSettings — debounce ${ms}ms`);
    if (scheduled) clearTimeout(scheduled);
    scheduled = setTimeout(() => {
      scheduled = null;
      void settingChanged(key);
    }, ms);
  }

  return { settingChanged, adoptCloudSettings, pushSettings, hasUnsentSettings, schedulePushSettings };
}
