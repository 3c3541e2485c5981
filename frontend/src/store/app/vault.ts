// The credential vault: its state, creating, unlocking (by password or the remembered one) and locking it.
import { call } from '../../ipc/commands';
import { errorText } from '../../ipc/bridge';
import type { AppContext } from './context';
import type { VaultResetBegin, VaultResetPoll, VaultStatus } from '../../ipc/types';
import type { ResetOutcome } from '../state';

export interface VaultDeps {
  loadRegistry: () => Promise<void>;
  loadSettings: () => Promise<void>;
}

// Said once the set-up is done.
export const VAULT_SET_UP = 'The vault is set up. Saved passwords and keys are now sealed with its password.';

export function vaultActions({ get, dispatch, notify, attempt }: AppContext, { loadRegistry, loadSettings }: VaultDeps) {
  // Without a vault on this device, the account's own (published by another device, or credentials sealed by
  // an older version) is what the vault screen offers to unlock; it arrives with a pull or with the generation
  // check before each sync (`heard`: the service has just answered about the account's vault).
  async function refreshVault(heard = false): Promise<void> {
    const status = await attempt(call('vault_status'));
    if (!status) return;
    const cloud = status === 'not_setup' ? await call('vault_get_cloud_state').catch(() => null) : null;
    dispatch({ type: 'vault/set', patch: heard ? { status, cloud, checked: true } : { status, cloud } });
  }

  // The core relocks a vault that is not the account's current one before its unlock answers, and says so with
  // "vault:generationChanged": the state after an unlock is read back, never assumed. An unreadable state
  // leaves the unlock's own answer.
  async function statusAfterUnlock(): Promise<VaultStatus> {
    return (await call('vault_status').catch(() => null)) ?? 'unlocked';
  }

  async function rememberPassword(password: string, remember: boolean): Promise<void> {
    if (!remember) return;
    const stored = await attempt(call('keychain_set_password', { password }));
    if (stored !== undefined) dispatch({ type: 'vault/set', patch: { remembered: true } });
  }

  async function createVault(password: string, timeoutMinutes: number, remember: boolean): Promise<string | null> {
    const accountHasVault = Boolean(get().vault.cloud?.cloud_vault_meta);
    try {
      await call('vault_create', { password, timeoutMinutes });
    } catch (e) {
      return errorText(e);
    }
    dispatch({ type: 'vault/set', patch: { status: 'unlocked' } });
    // The account's first vault is published so that its other devices can unlock it with this password; one
    // the account already has is never replaced from here. A failed publish leaves the vault as it is.
    if (!accountHasVault) await call('vault_publish_meta').catch(() => null);
    await rememberPassword(password, remember);
    await loadRegistry();
    notify(VAULT_SET_UP, 'info');
    return null;
  }

  // Answers null when unlocked, else the core's error text (shown by the form that asked).
  async function unlockVault(password: string, remember: boolean): Promise<string | null> {
    try {
      // After a password change on another device the new password moves this device over to it.
      if (get().sync.passwordChanged) await call('vault_unlock_rotated', { password });
      else await call('vault_unlock', { password });
    } catch (e) {
      return errorText(e);
    }
    const status = await statusAfterUnlock();
    dispatch({ type: 'vault/set', patch: { status } });
    // Relocked: the prompt for the password set elsewhere says why; this password is not worth keeping.
    if (status !== 'unlocked') return null;
    await rememberPassword(password, remember);
    await Promise.all([loadRegistry(), loadSettings()]);
    return null;
  }

  // Opens on this device the vault the account already has, with the password set where it was made.
  async function unlockAccountVault(password: string, timeoutMinutes: number, remember: boolean): Promise<string | null> {
    const cloud = get().vault.cloud;
    try {
      if (cloud?.cloud_vault_meta) await call('vault_unlock_with_cloud_meta', { password, meta: cloud.cloud_vault_meta, timeoutMinutes });
      else if (cloud?.migration_sample) await call('vault_unlock_with_sample', { password, sampleCiphertext: cloud.migration_sample, timeoutMinutes });
      else return 'This account has no vault to unlock yet.';
    } catch (e) {
      return errorText(e);
    }
    const status = await statusAfterUnlock();
    dispatch({ type: 'vault/set', patch: status === 'unlocked' ? { status, cloud: null } : { status } });
    if (status !== 'unlocked') return null;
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
      if (!unlocked) return false;
      const status = await statusAfterUnlock();
      // Relocked, the core has kept or forgotten the remembered password by the account's vault.
      dispatch({ type: 'vault/set', patch: status === 'unlocked' ? { status, remembered: true } : { status } });
      return status === 'unlocked';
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

  // The forgotten password: the reset's start, its polls and its withdrawal answer the core's text on failure.
  async function beginVaultReset(password: string, timeoutMinutes: number): Promise<VaultResetBegin | string> {
    try {
      return await call('vault_reset_begin', { password, timeoutMinutes });
    } catch (e) {
      return errorText(e);
    }
  }

  async function pollVaultReset(): Promise<VaultResetPoll | string> {
    try {
      return await call('vault_reset_poll');
    } catch (e) {
      return errorText(e);
    }
  }

  async function cancelVaultReset(): Promise<string | null> {
    try {
      await call('vault_reset_cancel');
      return null;
    } catch (e) {
      return errorText(e);
    }
  }

  // The fresh vault is open: its metadata goes to the account so that the other devices unlock with the new
  // password; a failed publish is retried by the next one. What the service cleared stays on screen until
  // the user dismisses it.
  async function vaultResetFinished(password: string | null, outcome: ResetOutcome): Promise<void> {
    dispatch({ type: 'vault/set', patch: { status: 'unlocked', cloud: null, resetDone: outcome } });
    await call('vault_publish_meta').catch(() => null);
    if (password !== null) await rememberPassword(password, true);
    await Promise.all([loadRegistry(), loadSettings()]);
  }

  function dismissVaultReset(): void {
    dispatch({ type: 'vault/set', patch: { resetDone: null } });
  }

  async function forgetRememberedPassword(): Promise<void> {
    const done = await attempt(call('keychain_delete_password'));
    if (done !== undefined) dispatch({ type: 'vault/set', patch: { remembered: false } });
  }

  return {
    refreshVault,
    createVault,
    unlockVault,
    unlockAccountVault,
    unlockWithRemembered,
    lockVault,
    vaultLocked,
    forgetRememberedPassword,
    beginVaultReset,
    pollVaultReset,
    cancelVaultReset,
    vaultResetFinished,
    dismissVaultReset,
  };
}
