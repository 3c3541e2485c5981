// The credential vault: its state, creating, unlocking (by password or the remembered one) and locking it.
import { call } from '../../ipc/commands';
import { errorText } from '../../ipc/bridge';
import type { AppContext } from './context';

export interface VaultDeps {
  loadRegistry: () => Promise<void>;
  loadSettings: () => Promise<void>;
}

export function vaultActions({ dispatch, notify, attempt }: AppContext, { loadRegistry, loadSettings }: VaultDeps) {
  async function refreshVault(): Promise<void> {
    const status = await attempt(call('vault_status'));
    if (status) dispatch({ type: 'vault/set', patch: { status } });
  }

  async function rememberPassword(password: string, remember: boolean): Promise<void> {
    if (!remember) return;
    const stored = await attempt(call('keychain_set_password', { password }));
    if (stored !== undefined) dispatch({ type: 'vault/set', patch: { remembered: true } });
  }

  async function createVault(password: string, timeoutMinutes: number, remember: boolean): Promise<string | null> {
    try {
      await call('vault_create', { password, timeoutMinutes });
    } catch (e) {
      return errorText(e);
    }
    dispatch({ type: 'vault/set', patch: { status: 'unlocked' } });
    await rememberPassword(password, remember);
    await loadRegistry();
    return null;
  }

  // Answers null when unlocked, else the core's error text (shown by the form that asked).
  async function unlockVault(password: string, remember: boolean): Promise<string | null> {
    try {
      await call('vault_unlock', { password });
    } catch (e) {
      return errorText(e);
    }
    dispatch({ type: 'vault/set', patch: { status: 'unlocked' } });
    await rememberPassword(password, remember);
    await Promise.all([loadRegistry(), loadSettings()]);
    return null;
  }

  // The silent unlock with the password remembered in the system's credential store.
  async function unlockWithRemembered(): Promise<boolean> {
    dispatch({ type: 'vault/set', patch: { autoUnlocking: true } });
    try {
      let unlocked = await call('vault_unlock_with_keychain');
      if (!unlocked) unlocked = await call('vault_unlock_rotated_remembered');
      if (unlocked) dispatch({ type: 'vault/set', patch: { status: 'unlocked', remembered: true } });
      return unlocked;
    } catch (e) {
      notify(errorText(e));
      // A remembered password that no longer opens the vault is forgotten when the cloud proves it dead.
      const forgotten = await call('vault_forget_remembered_if_dead').catch(() => false);
      if (forgotten) dispatch({ type: 'vault/set', patch: { remembered: false } });
      return false;
    } finally {
      dispatch({ type: 'vault/set', patch: { autoUnlocking: false } });
    }
  }

  async function lockVault(): Promise<void> {
    const done = await attempt(call('vault_lock'));
    if (done === null) vaultLocked();
  }

  function vaultLocked(): void {
    dispatch({ type: 'vault/set', patch: { status: 'locked' } });
    dispatch({ type: 'registry/cleared' });
  }

  async function forgetRememberedPassword(): Promise<void> {
    const done = await attempt(call('keychain_delete_password'));
    if (done !== undefined) dispatch({ type: 'vault/set', patch: { remembered: false } });
  }

  return { refreshVault, createVault, unlockVault, unlockWithRemembered, lockVault, vaultLocked, forgetRememberedPassword };
}
