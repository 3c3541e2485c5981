// The settings, the list of recently closed tabs, and the notices shown to the user.
import { call } from '../../ipc/commands';
import { errorText } from '../../ipc/bridge';
import type { AppContext } from './context';

export interface PreferenceDeps {
  // Told of every saved setting; those that follow the account go to the sync service.
  settingChanged: (key: string) => Promise<void>;
}

export function preferenceActions({ dispatch, attempt }: AppContext, { settingChanged }: PreferenceDeps) {
  async function loadSettings(): Promise<void> {
    const settings = await call('settings_get_all').catch(() => null);
    if (settings) dispatch({ type: 'settings/loaded', settings });
  }

  async function setSetting(key: string, value: string): Promise<string | null> {
    try {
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

  const dismissNotice = (id: number) => dispatch({ type: 'notice/dismissed', id });

  return { loadSettings, setSetting, loadRecents, removeRecent, clearRecents, listMonospaceFonts, dismissNotice };
}
