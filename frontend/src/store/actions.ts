// What the user (and later the agent's tool executor) can do: each operation calls the core's commands,
// records the outcome in the store and shows a failure with the core's own text. The operations live by
// section in app/; this file wires the sections together and gives the one object the views use.
import { accountActions } from './app/account';
import { createContext, type AppOptions } from './app/context';
import { forwardActions } from './app/forwards';
import { lifecycleActions } from './app/lifecycle';
import { preferenceActions } from './app/preferences';
import { registryActions } from './app/registry';
import { sftpActions } from './app/sftp';
import { terminalActions } from './app/terminals';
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
  const { store, hub, notify } = context;

  const { loadSettings, setSetting, loadRecents, removeRecent, clearRecents, dismissNotice } = preferenceActions(context);
  const registry = registryActions(context);
  const { loadRegistry, loadHosts, addHost, updateHost, removeHost } = registry;
  const { addIdentity, removeIdentity, addGroup, removeGroup, saveSnippet, removeSnippet } = registry;
  const { loadForwards, startForward, stopForward, removeForward } = forwardActions(context);
  const { openSftp, download, upload, cancelTransfer, dismissTransfer } = sftpActions(context);
  const vault = vaultActions(context, { loadRegistry, loadSettings });
  const { refreshVault, createVault, unlockVault, unlockWithRemembered, lockVault, forgetRememberedPassword } = vault;
  const terminals = terminalActions(context, { loadRecents, loadForwards });
  const { openLocalTab, restoreHostTab, reconnectTab, closeTab, reopenClosed, reopenLastClosed } = terminals;
  const { renameTab, setTabColor, activateTab, moveTab, resizeTab, setTerminalSize, runSnippet } = terminals;
  const { trustHostKey, rejectHostKey } = terminals;
  const account = accountActions(context, {
    refreshVault,
    unlockWithRemembered,
    loadRegistry,
    loadSettings,
    loadRecents,
    loadForwards,
  });
  const { afterSignIn, signIn, reauthenticate, cancelSignIn, signOut } = account;
  const { init, dispose } = lifecycleActions(context, {
    afterSignIn,
    refreshVault,
    vaultLocked: vault.vaultLocked,
    loadRegistry,
    loadForwards,
  });

  return {
    store,
    hub,
    notify,
    init,
    dispose,
    // account
    signIn,
    reauthenticate,
    cancelSignIn,
    signOut,
    // vault
    refreshVault,
    createVault,
    unlockVault,
    unlockWithRemembered,
    lockVault,
    forgetRememberedPassword,
    // registry
    loadRegistry,
    loadHosts,
    addHost,
    updateHost,
    removeHost,
    addIdentity,
    removeIdentity,
    addGroup,
    removeGroup,
    saveSnippet,
    removeSnippet,
    // tabs
    openLocalTab,
    restoreHostTab,
    reconnectTab,
    closeTab,
    reopenClosed,
    reopenLastClosed,
    renameTab,
    setTabColor,
    activateTab,
    moveTab,
    resizeTab,
    setTerminalSize,
    runSnippet,
    // host keys
    trustHostKey,
    rejectHostKey,
    // forwards
    loadForwards,
    startForward,
    stopForward,
    removeForward,
    // sftp
    openSftp,
    download,
    upload,
    cancelTransfer,
    dismissTransfer,
    // settings, recents, notices
    loadSettings,
    setSetting,
    loadRecents,
    removeRecent,
    clearRecents,
    dismissNotice,
  };
}

export type App = ReturnType<typeof createApp>;
