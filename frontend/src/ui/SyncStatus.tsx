import { useState } from 'react';
import type { Sync } from '../store/state';
import { useApp, useAppState } from './context';
import { whenText } from './clock';
import { heldBack, syncErrorSentence } from './errors';
import { accountHasVault } from './Vault';
import { countOf } from './words';

// The text the core's update demand comes with, shown as it stands.
export const UPGRADE_REQUIRED = "This account's vault needs a newer OrvTerminal — update to keep syncing";

// A host changed here and not yet sent (the core's sync status of a local edit).
const PENDING = 1;

const syncRunning = (sync: Sync) => sync.pushing || sync.pulling || sync.requested;

// The last failure: the refusal of a sync the user asked for, else what the core's state reports.
const syncError = (sync: Sync) => sync.failure ?? sync.state?.error ?? null;

const pendingText = (count: number) => `${countOf(count, 'change')} waiting`;

// The later of the last push and the last pull: a device that only receives has synced too.
function lastSyncText(sync: Sync): string {
  const at = Math.max(sync.state?.last_push_at ?? 0, sync.state?.last_pull_at ?? 0);
  return at ? `Synced ${whenText(at * 1000)}` : 'Not synced yet';
}

// The top bar's sync line: what runs, when the last sync went through, what waits, and what went wrong.
export function SyncIndicator() {
  const app = useApp();
  const sync = useAppState((s) => s.sync);
  const locked = useAppState((s) => s.vault.status === 'locked');
  const running = syncRunning(sync);
  const error = running ? null : syncError(sync);
  const pending = sync.state?.pending_count ?? 0;
  const [open, setOpen] = useState(false);
  return (
    <div className="sync-status" data-testid="sync-status" data-running={running}>
      <span className="sync-line">
        <span data-testid="sync-text">{running ? 'Syncing…' : lastSyncText(sync)}</span>
        {pending > 0 && (
          <span className="muted" data-testid="sync-pending">
            {' · '}
            {pendingText(pending)}
          </span>
        )}
      </span>
      {error && <SyncError error={error} open={open} setOpen={setOpen} />}
      <button
        className="button small"
        onClick={() => void app.syncNow()}
        disabled={running || locked}
        title={locked ? 'Unlock the vault to sync' : undefined}
        data-testid="sync-now"
      >
        Sync now
      </button>
    </div>
  );
}

// The headline is shown whole (the bar grows rather than cut it); the core's own text waits under Details, in
// a box that opens below, to read or copy.
function SyncError({ error, open, setOpen }: { error: string; open: boolean; setOpen: (open: boolean) => void }) {
  // A device without a vault of its own on an account that has one is told to unlock it, as the vault card
  // does: setting one up is not what it is offered.
  const vault = useAppState((s) => (s.vault.status === 'not_setup' && accountHasVault(s.vault.cloud) ? 'locked' : s.vault.status));
  const hosts = useAppState((s) => s.hosts);
  const pending = useAppState((s) => s.sync.state?.pending_count ?? 0);
  const waiting = hosts.filter((h) => h.syncStatus === PENDING).map((h) => h.label);
  const held = heldBack(waiting, pending);
  const sentence = syncErrorSentence(error, vault, held);
  return (
    <span className="sync-error" role="alert" data-testid="sync-error">
      <span className="sync-error-text" data-testid="sync-error-text">
        {sentence}
      </span>
      <button className="button link small sync-error-toggle" onClick={() => setOpen(!open)} aria-expanded={open} data-testid="sync-error-details">
        Details
      </button>
      {open && (
        <div className="sync-error-full" data-testid="sync-error-open">
          <p data-testid="sync-error-sentence">{sentence}</p>
          <pre data-testid="sync-error-full">{error}</pre>
        </div>
      )}
    </span>
  );
}

export function UpgradeBanner() {
  const required = useAppState((s) => s.sync.upgradeRequired);
  if (!required) return null;
  return (
    <div className="banner upgrade-banner" role="alert" data-testid="sync-upgrade">
      {UPGRADE_REQUIRED}
    </div>
  );
}
