// Cloud sync as the user sees it: the core's sync state, the pushes it reports, a sync the user asks for, and
// what the account's vault on the sync service says about this device's key.
import { call, on } from '../../ipc/commands';
import { errorText, type UnlistenFn } from '../../ipc/bridge';
import type { CloudVaultStatus, CoverageMigration, CoverageResolution, CoverageStatus } from '../../ipc/types';
import type { AppContext } from './context';

export interface SyncDeps {
  vaultLocked: () => void;
  loadRegistry: () => Promise<void>;
  loadSettings: () => Promise<void>;
  loadNotesSupport: () => Promise<void>;
  // Reads the vault's state again: a device without a vault learns from a pull that the account has one.
  refreshVault: (heard?: boolean) => Promise<void>;
  // Sends a settings change the service has not accepted yet, if there is one.
  pushSettings: () => Promise<void>;
}

// The notice while another device changes the vault password.
export function rotationText(label: string | null): string {
  const where = label ? ` (${label})` : '';
  return `The vault password is being changed on another device${where}. Sync waits until the change is done.`;
}

export function syncActions({ get, dispatch, notify }: AppContext, deps: SyncDeps) {
  const { vaultLocked, loadRegistry, loadSettings, loadNotesSupport, refreshVault, pushSettings } = deps;
  // Reads overlap when events come quickly: only the newest answer is applied, so an older one never brings
  // back a state the core has already left.
  let reads = 0;

  async function loadSync(): Promise<void> {
    const ticket = ++reads;
    const state = await call('sync_get_state').catch(() => null);
    if (!state || ticket !== reads || get().account.status !== 'signedIn') return;
    dispatch({ type: 'sync/set', patch: { state } });
  }

  // A push of no changes (the core still sends what it holds back and reports the push like any other), then
  // the ordinary pull, which waits while local changes are still unsent rather than overwrite them.
  async function syncNow(): Promise<void> {
    const { sync, vault } = get();
    if (sync.requested || sync.pushing || sync.pulling || vault.status === 'locked') return;
    dispatch({ type: 'sync/set', patch: { requested: true, failure: null } });
    let failure: string | null = null;
    try {
      await pushSettings();
      await call('sync_push', { actions: [], authToken: '' });
      await call('sync_pull', { authToken: '' });
    } catch (e) {
      failure = errorText(e);
    }
    dispatch({ type: 'sync/set', patch: { requested: false, failure } });
    await loadSync();
  }

  // The pull has replaced the local records: every list, the settings and the open notes are read again.
  function pulled(): void {
    void loadRegistry();
    void loadSettings();
    void loadNotesSupport();
    if (get().vault.status === 'not_setup') void refreshVault(true);
    dispatch({ type: 'notes/changed' });
  }

  function generationChanged(status: CloudVaultStatus | null): void {
    // The core has locked the vault: the old password no longer opens what the account syncs.
    vaultLocked();
    dispatch({ type: 'sync/set', patch: { passwordChanged: true, cloud: status ?? get().sync.cloud } });
    void loadSync();
  }

  // Sent after every pull: only a change that starts is worth a notice, and none once this device already
  // asks for the new password. The notice goes when the change is over (see the reducer).
  function rotationNotice(status: CloudVaultStatus): void {
    // The check has read the account's vault, also when the sync itself is then held back (a device added after
    // the account changed how saved commands are protected syncs only once its vault is open).
    if (get().vault.status === 'not_setup') void refreshVault(true);
    const was = get().sync.cloud?.rotating ?? false;
    const patch = status.requires_password ? { cloud: status } : { cloud: status, passwordChanged: false };
    dispatch({ type: 'sync/set', patch });
    const asksNewPassword = status.requires_password || get().sync.passwordChanged;
    if (status.rotating && !was && !asksNewPassword) notify(rotationText(status.label), 'info', 'rotation');
  }

  async function listenSync(): Promise<UnlistenFn[]> {
    return [
      await on('sync:pushStart', () => {
        dispatch({ type: 'sync/set', patch: { pushing: true, failure: null } });
        void loadSync();
      }),
      await on('sync:pushDone', () => {
        dispatch({ type: 'sync/set', patch: { pushing: false } });
        void loadSync();
      }),
      await on('sync:pullStart', () => {
        dispatch({ type: 'sync/set', patch: { pulling: true } });
        void loadSync();
      }),
      await on('sync:pullDone', () => {
        dispatch({ type: 'sync/set', patch: { pulling: false } });
        void loadSync();
      }),
      await on('sync:pullCompleted', pulled),
      await on('vault:generationChanged', generationChanged),
      await on('vault:rotationNotice', rotationNotice),
      await on('vault:clientUpgradeRequired', () => dispatch({ type: 'sync/set', patch: { upgradeRequired: true } })),
    ];
  }

  // The account's command coverage with this device's state; the error text when it cannot be read.
  async function coverageStatus(): Promise<{ status: CoverageStatus | null; error: string | null }> {
    try {
      return { status: await call('vault_coverage_status'), error: null };
    } catch (e) {
      return { status: null, error: errorText(e) };
    }
  }

  // Sends every queued change and pulls; the settings change the page still holds goes first, as the core's
  // flush only sends what it queued itself.
  async function flushCoverage(): Promise<string | null> {
    let failure: string | null = null;
    try {
      await pushSettings();
      await call('vault_coverage_flush');
    } catch (e) {
      failure = errorText(e);
    }
    await loadSync();
    return failure;
  }

  // One step of turning coverage on: its answer, or the error text.
  async function migrateCoverage(
    action: 'begin' | 'resume' | 'abort',
    confirmScalar = false,
  ): Promise<{ answer: CoverageMigration | null; error: string | null }> {
    try {
      return { answer: await call('vault_coverage_migrate', { action, confirmScalar }), error: null };
    } catch (e) {
      return { answer: null, error: errorText(e) };
    } finally {
      await loadSync();
    }
  }

  // Settles the edits held back when coverage changed elsewhere; the error text, or null.
  async function resolveCoverage(keep: CoverageResolution): Promise<string | null> {
    try {
      await call('vault_coverage_resolve', { keepMine: keep === 'mine', keepBoth: keep === 'both' });
      return null;
    } catch (e) {
      return errorText(e);
    } finally {
      await loadSync();
    }
  }

  // Restores a saved command that no longer opens from its last readable copy; the error text, or null.
  async function restoreCommand(store: string, id: string): Promise<string | null> {
    try {
      await call('vault_coverage_restore', { store, id });
      return null;
    } catch (e) {
      return errorText(e);
    }
  }

  return {
    loadSync,
    syncNow,
    listenSync,
    coverageStatus,
    flushCoverage,
    migrateCoverage,
    resolveCoverage,
    restoreCommand,
  };
}
