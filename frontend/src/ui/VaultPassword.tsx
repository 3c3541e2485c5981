import { useRef, useState, type FormEvent } from 'react';
import type { HeldBackChange } from '../ipc/types';
import { cancelChange, changeVaultPassword, settleHeldBack, type ChangePhase } from '../store/app/rotation';
import { VAULT_PASSWORD_RULES } from './errors';
import { ApprovalAddress, VaultError } from './Vault';

const POLL_MS = 2000;
// A stage call still running after this is past a pending approval, or the service is slow.
const STAGING_AFTER_MS = 1000;

function PhaseLine({ phase }: { phase: ChangePhase }) {
  switch (phase.phase) {
    case 'requesting':
      return <p data-testid="rotation-phase">Asking the sync service for approval…</p>;
    case 'approval':
      return (
        <div className="phase-block" data-testid="rotation-phase" data-phase="approval">
          <p>Approve the change on the page your browser opened at this address:</p>
          <ApprovalAddress url={phase.url} testId="rotation-url" />
          <p className="muted">Waiting for approval…</p>
        </div>
      );
    case 'staging':
      return (
        <p data-testid="rotation-phase" data-phase="staging" data-approved={phase.approved}>
          {phase.approved ? 'Approved. Re-encrypting' : 'Checking the approval; once it is given, re-encrypting'} the account's synced values with the new
          password… This can take a while; keep OrvTerminal open.
        </p>
      );
    case 'committing':
      return (
        <p data-testid="rotation-phase" data-phase="committing">
          Re-encrypted {phase.reencrypted} synced value{phase.reencrypted === 1 ? '' : 's'}
          {phase.cleared ? `; ${phase.cleared} that could not be opened will be cleared` : ''}. Installing the new password…
        </p>
      );
    default:
      return null;
  }
}

function HeldBack({ rows, onSettled }: { rows: HeldBackChange[]; onSettled: () => void }) {
  const [error, setError] = useState<string | null>(null);
  async function settle(requeue: boolean) {
    const failed = await settleHeldBack(requeue);
    setError(failed);
    if (!failed) onSettled();
  }
  return (
    <div data-testid="rotation-held-back">
      <p>These changes made on this device were held back by the password change:</p>
      <ul>
        {rows.map((r) => (
          <li key={`${r.kind}:${r.id}`} data-testid="held-back-row">
            {r.kind === 'host' ? 'Host' : 'Note'} {r.label}
            {r.deleted ? ' (deleted)' : ''}
          </li>
        ))}
      </ul>
      <div className="button-row">
        <button className="button small" type="button" onClick={() => void settle(true)} data-testid="held-back-requeue">
          Send them again
        </button>
        <button className="button small" type="button" onClick={() => void settle(false)} data-testid="held-back-drop">
          Drop them
        </button>
      </div>
      <VaultError text={error} testId="held-back-error" />
    </div>
  );
}

// "Change vault password" in the settings: the new password under the same rules as at set-up, the approval
// in the browser, the re-encryption and the commit, then any local changes that were held back.
export function ChangeVaultPassword({ pollMs = POLL_MS, stagingAfterMs = STAGING_AFTER_MS }: { pollMs?: number; stagingAfterMs?: number }) {
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [confirm, setConfirm] = useState('');
  const [phase, setPhase] = useState<ChangePhase>({ phase: 'idle' });
  const cancelled = useRef(false);
  const decided = useRef<((go: boolean) => void) | null>(null);
  const running = ['requesting', 'approval', 'staging', 'committing', 'acknowledge'].includes(phase.phase);

  async function submit(e: FormEvent) {
    e.preventDefault();
    if (running) return;
    cancelled.current = false;
    await changeVaultPassword({ current, next, confirm }, setPhase, {
      wait: () => new Promise((r) => setTimeout(r, pollMs)),
      cancelled: () => cancelled.current,
      acknowledge: () => new Promise<boolean>((r) => (decided.current = r)),
      stagingAfter: () => new Promise((r) => setTimeout(r, stagingAfterMs)),
    });
    setCurrent('');
    setNext('');
    setConfirm('');
  }

  async function cancel() {
    const failed = await cancelChange();
    setPhase(failed ? { phase: 'failed', error: failed, canCancel: false } : { phase: 'idle' });
  }

  return (
    <form className="vault-form" onSubmit={submit} data-testid="rotation-form">
      <label>
        Current vault password
        <input type="password" value={current} onChange={(e) => setCurrent(e.target.value)} disabled={running} data-testid="rotation-current" />
      </label>
      <label>
        New vault password
        <input type="password" value={next} onChange={(e) => setNext(e.target.value)} disabled={running} data-testid="rotation-new" />
        <span className="hint" data-testid="rotation-rules">
          {VAULT_PASSWORD_RULES}
        </span>
      </label>
      <label>
        Confirm the new password
        <input type="password" value={confirm} onChange={(e) => setConfirm(e.target.value)} disabled={running} data-testid="rotation-confirm" />
      </label>
      <button className="button primary" type="submit" disabled={running || !current || !next} data-testid="rotation-submit">
        Change vault password
      </button>
      <PhaseLine phase={phase} />
      {phase.phase === 'approval' && (
        <button className="button small" type="button" onClick={() => (cancelled.current = true)} data-testid="rotation-stop">
          Cancel the change
        </button>
      )}
      {phase.phase === 'acknowledge' && (
        <div data-testid="rotation-acknowledge">
          <p>Some devices of this account run a version that cannot open the new vault format until they are updated.</p>
          <div className="button-row">
            <button className="button small" type="button" onClick={() => decided.current?.(true)} data-testid="rotation-acknowledge-go">
              Continue anyway
            </button>
            <button className="button small" type="button" onClick={() => decided.current?.(false)} data-testid="rotation-acknowledge-stop">
              Cancel the change
            </button>
          </div>
        </div>
      )}
      {phase.phase === 'done' && phase.heldBack.length === 0 && <p data-testid="rotation-done">The vault password was changed on all your devices.</p>}
      {phase.phase === 'done' && phase.heldBack.length > 0 && <HeldBack rows={phase.heldBack} onSettled={() => setPhase({ phase: 'idle' })} />}
      {phase.phase === 'failed' && (
        <div data-testid="rotation-error">
          <VaultError text={phase.error} />
          {phase.canCancel && (
            <button className="button small" type="button" onClick={() => void cancel()} data-testid="rotation-cancel">
              Cancel the change
            </button>
          )}
        </div>
      )}
    </form>
  );
}
