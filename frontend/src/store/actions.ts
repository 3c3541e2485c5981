// What the user (and later the agent's tool executor) can do: each operation calls the core's commands,
// records the outcome in the store and shows a failure with the core's own text. The operations live by
// section in app/; this file wires the sections together and gives the one object the views use.
import { accountActions } from './app/account';
import { cloudSettingsActions } from './app/cloudSettings';
import { createContext, type AppOptions } from './app/context';
import { forwardActions } from './app/forwards';
import { lifecycleActions } from './app/lifecycle';
import { createMeshSecurity } from './meshSecurity';
import { noteActions } from './app/notes';
import { preferenceActions } from './app/preferences';
import { registryActions } from './app/registry';
import { sftpActions } from './app/sftp';
import { syncActions } from './app/sync';
import { terminalActions } from './app/terminals';
import { createTmuxStore } from './tmuxSessions';
import { call } from '../ipc/commands';
import { vaultActions } from './app/vault';

export { newId, type AppOptions, type AppStore, type TerminalSize } from './app/context';
export {
  CREDENTIALS_LOCKED,
  HOST_KEY_MARKER,
  hostKeyChangeOf,
  loginFor,
  toTerminalLineEndings,
  type Login,
} from './app/terminals';

export function createApp(options: AppOptions = {}) {
  const context = createContext(options);
  const { store, hub, notify, shares } = context;

  const { settingChanged, adoptCloudSettings, pushSettings, schedulePushSettings } = cloudSettingsActions(context);
  const tmuxSessions = createTmuxStore({
    settingsGet: (key) => call('settings_get', { key }),
    settingsSet: async (key, value) => {
      await call('settings_set', { key, value });
    },
    saved: (value) => store.dispatch({ type: 'settings/set', key: 'tmux_sessions_v1', value }),
    schedulePush: (ms) => schedulePushSettings('tmux_sessions_v1', ms),
  });
  const preferences = preferenceActions(context, { settingChanged });
  const registry = registryActions(context);
  const forwards = forwardActions(context);
  const sftp = sftpActions(context);
  const { loadSettings, loadRecents } = preferences;
  const { loadRegistry } = registry;
  const { loadForwards } = forwards;
  // What one section lends another stays out of the object the views use.
  const { vaultLocked, ...vault } = vaultActions(context, { loadRegistry, loadSettings });
  const { refreshVault, unlockWithRemembered } = vault;
  const { listenNotes, ...notes } = noteActions(context);
  const { loadNotesSupport } = notes;
  const { listenSync, ...sync } = syncActions(context, {
    vaultLocked,
    loadRegistry,
    loadSettings,
    loadNotesSupport,
    refreshVault,
    pushSettings,
  });
  const { loadSync } = sync;
  const terminals = terminalActions(context, { loadRecents, loadForwards });
  const { afterSignIn, ...account } = accountActions(context, {
    refreshVault,
    unlockWithRemembered,
    loadRegistry,
    loadSettings,
    loadRecents,
    loadForwards,
    loadSync,
  });
  const { init, dispose } = lifecycleActions(context, {
    afterSignIn,
    refreshVault,
    vaultLocked,
    loadRegistry,
    loadSettings,
    loadForwards,
    adoptCloudSettings,
    listenSync: async () => [...(await listenSync()), ...(await listenNotes())],
  });

  // The account's mesh security events: passes that run while the page lives, whoever is signed in.
  const meshSecurity = createMeshSecurity({ notify: (text) => notify(text, 'info') });
  function startMeshSecurity(): () => void {
    const stop = meshSecurity.start();
    let status = store.getState().account.status;
    const unsubscribe = store.subscribe(() => {
      const now = store.getState().account.status;
      if (now === status) return;
      status = now;
      void meshSecurity.accountChanged();
    });
    return () => {
      unsubscribe();
      stop();
    };
  }

  return {
    store,
    hub,
    shares,
    notify,
    tmuxSessions,
    meshSecurity,
    startMeshSecurity,
    init,
    dispose,
    ...account,
    ...vault,
    ...sync,
    ...notes,
    ...registry,
    ...terminals,
    ...forwards,
    ...sftp,
    ...preferences,
  };
}

export type App = ReturnType<typeof createApp>;
