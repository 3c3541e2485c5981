import { useRef, useState, type FormEvent } from 'react';
import type { HeldBackChange } from '../ipc/types';
import { cancelChange, changeVaultPassword, settleHeldBack, type ChangePhase } from '../store/app/rotation';
import { explain, VAULT_PASSWORD_RULES } from './errors';

const POLL_MS = 2000;

function PhaseLine({ phase }: { phase: ChangePhase }) {
  switch (phase.phase) {
    case 'requesting':
      return <p data-testid="rotation-phase">Asking the sync service for approval…</p>;
    case 'approval':
      return (
        <p data-testid="rotation-phase" data-phase="approval">
          Approve the change on the page opened in your browser (<span className="approval-url" data-testid="rotation-url">{phase.url}</span>). Waiting for approval…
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
      <button className="button small" onClick={() => void settle(true)} data-testid="held-back-requeue">
        Send them again
      </button>
      <button className="button small" onClick={() => void settle(false)} data-testid="held-back-drop">
        Drop them
      </button>
      {error && <p className="error-line" role="alert">{explain(error) ?? error}</p>}
    </div>
  );
}

// "Change vault password" in the settings: the new password under the same rules as at set-up, the approval
// in the browser, the re-encryption and the commit, then any local changes that were held back.
export function ChangeVaultPassword() {
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [confirm, setConfirm] = useState('');
  const [phase, setPhase] = useState<ChangePhase>({ phase: 'idle' });
  const cancelled = useRef(false);
  const decided = useRef<((go: boolean) => void) | null>(null);
  const running = phase.phase === 'requesting' || phase.phase === 'approval' || phase.phase === 'committing' || phase.phase === 'acknowledge';

  async function submit(e: FormEvent) {
    e.preventDefault();
    if (running) return;
    cancelled.current = false;
    await changeVaultPassword({ current, next, confirm }, setPhase, {
      wait: () => new Promise((r) => setTimeout(r, POLL_MS)),
      cancelled: () => cancelled.current,
      acknowledge: () => new Promise<boolean>((r) => (decided.current = r)),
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
        <span className="hint">{VAULT_PASSWORD_RULES}</span>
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
          <button className="button small" type="button" onClick={() => decided.current?.(true)} data-testid="rotation-acknowledge-go">
            Continue anyway
          </button>
          <button className="button small" type="button" onClick={() => decided.current?.(false)}>
            Cancel the change
          </button>
        </div>
      )}
      {phase.phase === 'done' && phase.heldBack.length === 0 && <p data-testid="rotation-done">The vault password was changed on all your devices.</p>}
      {phase.phase === 'done' && phase.heldBack.length > 0 && <HeldBack rows={phase.heldBack} onSettled={() => setPhase({ phase: 'idle' })} />}
      {phase.phase === 'failed' && (
        <div className="error-line" role="alert" data-testid="rotation-error">
          <span>{explain(phase.error) ?? phase.error}</span>
          {explain(phase.error) && <small className="details">{phase.error}</small>}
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
