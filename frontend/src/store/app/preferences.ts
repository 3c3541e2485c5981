// The settings, the list of recently closed tabs, and the notices shown to the user.
import { call } from '../../ipc/commands';
import { errorText } from '../../ipc/bridge';
import type { AppContext } from './context';
import { KEY_ALWAYS_ON_TOP, KEY_GLOBAL_SHORTCUT } from '../../ui/settingsKeys';

export interface PreferenceDeps {
  // Told of every saved setting; those that follow the account go to the sync service.
  settingChanged: (key: string) => Promise<void>;
}

// Settings the desktop takes at once. A shortcut the desktop refuses is not stored.
async function applyToDesktop(key: string, value: string): Promise<void> {
  if (key === KEY_ALWAYS_ON_TOP) await call('set_always_on_top', { value: value.trim() === 'true' });
  if (key === KEY_GLOBAL_SHORTCUT) await call('update_global_shortcut', { shortcut: value });
}

export function preferenceActions({ dispatch, attempt }: AppContext, { settingChanged }: PreferenceDeps) {
  async function loadSettings(): Promise<void> {
    const settings = await call('settings_get_all').catch(() => null);
    if (!settings) return;
    dispatch({ type: 'settings/loaded', settings });
    // The core registers no shortcut of its own: the stored one is set again on every load.
    const shortcut = settings[KEY_GLOBAL_SHORTCUT];
    if (shortcut) await call('update_global_shortcut', { shortcut }).catch(() => null);
  }

  async function setSetting(key: string, value: string): Promise<string | null> {
    try {
      await applyToDesktop(key, value);
      await call('settings_set', { key, value });
    } catch (e) {
      return errorText(e);
    }
    dispatch({ type: 'settings/set', key, value });
    void settingChanged(key);
    return null;
  }

  async function loadRecents(): Promise<void> {
    const recents = await call('recents_load').catch(() => null);
    if (recents) dispatch({ type: 'recents/loaded', recents });
  }

  // Removes an entry with every row it stands for (older rows of the same host).
  async function removeRecent(...ids: string[]): Promise<void> {
    for (const id of ids) if ((await attempt(call('recents_remove', { id }))) === undefined) break;
    await loadRecents();
  }

  async function clearRecents(): Promise<void> {
    await attempt(call('recents_clear'));
    await loadRecents();
  }

  // The fixed-width families installed here; none when the core cannot list them.
  async function listMonospaceFonts(): Promise<string[]> {
    return (await call('fonts_list_monospace').catch(() => null)) ?? [];
  }

  // Whether closing to the tray can be offered; not when the core cannot tell.
  async function trayAvailable(): Promise<boolean> {
    return (await call('tray_available').catch(() => false)) === true;
  }

  const dismissNotice = (id: number) => dispatch({ type: 'notice/dismissed', id });

  return { loadSettings, setSetting, loadRecents, removeRecent, clearRecents, listMonospaceFonts, trayAvailable, dismissNotice };
}
