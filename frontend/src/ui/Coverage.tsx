// Saved commands under the vault: whether the account seals them, turning that on (with the hosts whose single
// startup command has to move into their list, named first), an interrupted turn-on to resume or cancel, the
// decision on edits made here while another device turned it on, commands restored from their last readable
// copy, what this device still has to send, and the flush that sends it.
import { useCallback, useEffect, useState } from 'react';
import type { CoverageResolution, CoverageStatus } from '../ipc/types';
import { useApp } from './context';
import { explain } from './errors';
import { ErrorLine, ExplainedError, Modal } from './Modal';

const CAPABILITY = 'commands-e2ee-1';

// What the account's policy says now: while sealing runs, the commands are still synced as before.
function policyLine(status: CoverageStatus, sealing: boolean): string {
  if (status.vault_coverage.enabled.includes(CAPABILITY)) return 'Saved commands are sealed with the vault key.';
  return sealing
    ? 'Saved commands are synced without the vault key until the sealing below is done.'
    : 'Saved commands are synced without the vault key.';
}

// The policy in words; the service's number for it stays behind "Details".
function PolicyLine({ status, sealing }: { status: CoverageStatus; sealing: boolean }) {
  return (
    <div data-testid="coverage-policy">
      <p data-testid="coverage-policy-text">{policyLine(status, sealing)}</p>
      <details className="details below">
        <summary>Details</summary>
        <code data-testid="coverage-policy-details">policy revision {status.vault_coverage.revision}</code>
      </details>
    </div>
  );
}

function waitingLine(status: CoverageStatus): string | null {
  const waiting = status.pending_hosts.length + (status.pending_snippets?.length ?? 0);
  if (waiting === 0) return null;
  return `${waiting} change${waiting === 1 ? '' : 's'} on this device not sent yet.`;
}

// The core's text under its sentence, when there is one; alone otherwise.
function CoverageError({ text, testId }: { text: string | null; testId: string }) {
  if (!text) return null;
  const why = explain(text);
  return why ? <ExplainedError text={text} sentence={why} testId={testId} /> : <ErrorLine text={text} testId={testId} />;
}

type Step = 'preparing' | 'resuming' | 'cancelling';
const STEP_LINE: Record<Step, string> = {
  preparing: 'Sealing every saved command with the vault key…',
  resuming: 'Finishing the interrupted change…',
  cancelling: 'Cancelling…',
};

const RESOLUTIONS: { keep: CoverageResolution; title: string; line: string }[] = [
  {
    keep: 'theirs',
    title: 'Keep theirs',
    line: "Use the synced versions; this device's unsent changes are dropped.",
  },
  {
    keep: 'mine',
    title: 'Keep mine',
    line: "Merge this device's changes into the synced versions; where both changed, this device wins.",
  },
  {
    keep: 'both',
    title: 'Keep both',
    line: "Keep the synced versions and save this device's versions beside them as copies.",
  },
];

// The choice for edits held back when another device changed how saved commands are protected.
export function RecoveryDialog({ onClose, onDone }: { onClose: () => void; onDone: () => void }) {
  const app = useApp();
  const [busy, setBusy] = useState<CoverageResolution | null>(null);
  const [error, setError] = useState<string | null>(null);
  const choose = async (keep: CoverageResolution) => {
    setBusy(keep);
    setError(null);
    const failed = await app.resolveCoverage(keep);
    setBusy(null);
    if (failed) setError(failed);
    else onDone();
  };
  return (
    <Modal title="Changes waiting for a decision" onClose={onClose} testId="coverage-recovery-dialog">
      <p>
        Another device started protecting saved commands with the vault key while this device still had changes to
        send. Choose what to keep.
      </p>
      {RESOLUTIONS.map((r) => (
        <div key={r.keep} className="choice">
          <button
            className="button small"
            disabled={busy !== null}
            onClick={() => void choose(r.keep)}
            data-testid={`coverage-keep-${r.keep}`}
          >
            {busy === r.keep ? 'Working…' : r.title}
          </button>
          <span className="muted">{r.line}</span>
        </div>
      ))}
      <CoverageError text={error} testId="coverage-recovery-error" />
    </Modal>
  );
}

// Turning coverage on, or the operation an earlier attempt left behind.
function MigrationControls({ status, onChanged }: { status: CoverageStatus; onChanged: () => Promise<void> }) {
  const app = useApp();
  const [step, setStep] = useState<Step | null>(null);
  const [folding, setFolding] = useState<{ id: string; label: string }[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState(false);
  const [asking, setAsking] = useState(false);

  const run = async (action: 'begin' | 'resume' | 'abort', confirmScalar: boolean, shown: Step) => {
    setStep(shown);
    setError(null);
    const { answer, error: failed } = await app.migrateCoverage(action, confirmScalar);
    // The policy is read again before the outcome shows, so that the two lines never disagree.
    await onChanged();
    setStep(null);
    if (failed) setError(failed);
    else if (answer?.state === 'scalar_confirmation') setFolding(answer.hosts);
    else {
      setFolding(null);
      setDone(answer?.state !== 'aborted');
    }
  };

  const covered = status.vault_coverage.enabled.includes(CAPABILITY);
  return (
    <div className="coverage-migration">
      <PolicyLine status={status} sealing={step === 'preparing' || step === 'resuming'} />
      {done && (
        <p className="muted" data-testid="coverage-migrated">
          Every saved command is now sealed with the vault key.
        </p>
      )}
      {step && (
        <p className="muted" data-testid="coverage-progress">
          {STEP_LINE[step]}
        </p>
      )}
      {!covered && !status.local_operation && !folding && !asking && (
        <button className="button small" disabled={step !== null} onClick={() => setAsking(true)} data-testid="coverage-turn-on">
          Seal saved commands with the vault key
        </button>
      )}
      {/* The change is the whole account's: it is said before it is made. */}
      {asking && (
        <div data-testid="coverage-turn-on-confirmation">
          <p data-testid="coverage-turn-on-text">
            Every saved command of this account (host startup commands and snippet commands) will be sealed with the
            vault key, on the sync service and on every device of the account. Each device then needs its vault
            unlocked to read or change them.
          </p>
          <div className="button-row">
            <button
              className="button small primary"
              onClick={() => {
                setAsking(false);
                void run('begin', false, 'preparing');
              }}
              data-testid="coverage-turn-on-confirm"
            >
              Seal them on every device
            </button>
            <button className="button small" onClick={() => setAsking(false)} data-testid="coverage-turn-on-cancel">
              Not now
            </button>
          </div>
        </div>
      )}
      {/* Hidden while its answer runs: the progress line says what happens. */}
      {folding && !step && (
        <div data-testid="coverage-scalar-confirmation">
          <p>
            These hosts have a startup command outside their list of startup commands. It will be added to the list
            before it is sealed:
          </p>
          <ul>
            {folding.map((h) => (
              <li key={h.id} data-testid="coverage-scalar-host">
                {h.label}
              </li>
            ))}
          </ul>
          <div className="button-row">
            <button className="button small" onClick={() => void run('begin', true, 'preparing')} data-testid="coverage-scalar-confirm">
              Add them and continue
            </button>
            <button className="button small" onClick={() => setFolding(null)} data-testid="coverage-scalar-cancel">
              Not now
            </button>
          </div>
        </div>
      )}
      {status.local_operation && (
        <div data-testid="coverage-interrupted">
          <p className="muted">Sealing saved commands was interrupted on this device.</p>
          <div className="button-row">
            <button
              className="button small"
              disabled={step !== null}
              onClick={() => void run('resume', false, 'resuming')}
              data-testid="coverage-resume"
            >
              Finish it
            </button>
            <button
              className="button small"
              disabled={step !== null || status.local_committing === true}
              title={status.local_committing ? 'The change is being committed; it can only be finished.' : undefined}
              onClick={() => void run('abort', false, 'cancelling')}
              data-testid="coverage-abort"
            >
              Cancel it
            </button>
          </div>
        </div>
      )}
      <CoverageError text={error} testId="coverage-migration-error" />
    </div>
  );
}

// Commands whose synced body no longer opens, each restorable from the copy kept when it last did.
function RecoverableCommands({ status, onChanged }: { status: CoverageStatus; onChanged: () => Promise<void> }) {
  const app = useApp();
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const list = status.recoverable_commands ?? [];
  if (list.length === 0 && !error) return null;
  const restore = async (store: string, id: string) => {
    setBusy(`${store}:${id}`);
    const failed = await app.restoreCommand(store, id);
    setBusy(null);
    setError(failed);
    await onChanged();
  };
  return (
    <div data-testid="coverage-recoverable">
      {list.length > 0 && <p className="muted">These saved commands no longer open with the vault key:</p>}
      {list.map((c) => (
        <div key={`${c.store}:${c.id}`} className="choice" data-testid="coverage-recoverable-row">
          <span>{c.label}</span>
          <button
            className="button small"
            disabled={busy !== null}
            onClick={() => void restore(c.store, c.id)}
            data-testid="coverage-restore"
          >
            {busy === `${c.store}:${c.id}` ? 'Restoring…' : 'Restore last readable copy'}
          </button>
        </div>
      ))}
      <CoverageError text={error} testId="coverage-restore-error" />
    </div>
  );
}

export function CoverageSection() {
  const app = useApp();
  const [status, setStatus] = useState<CoverageStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [resolving, setResolving] = useState(false);

  // Whether the first status read has answered: until then the section is shorter than it will be.
  const [loaded, setLoaded] = useState(false);
  const load = useCallback(async () => {
    const read = await app.coverageStatus();
    setStatus(read.status);
    setError(read.error);
    setLoaded(true);
  }, [app]);

  useEffect(() => {
    void load();
  }, [load]);

  const flush = async () => {
    setBusy(true);
    const failed = await app.flushCoverage();
    await load();
    if (failed) setError(failed);
    setBusy(false);
  };

  const waiting = status ? waitingLine(status) : null;
  return (
    <div className="coverage" data-testid="coverage-section" data-loaded={loaded}>
      {status && <MigrationControls status={status} onChanged={load} />}
      {status?.recovery_required && (
        <p className="muted" data-testid="coverage-recovery">
          Changes made here before saved commands were sealed elsewhere wait for your decision.{' '}
          <button className="button small" onClick={() => setResolving(true)} data-testid="coverage-resolve">
            Decide…
          </button>
        </p>
      )}
      {status && <RecoverableCommands status={status} onChanged={load} />}
      {status && !waiting && status.local_ready && (
        <p className="muted" data-testid="coverage-ready">
          Everything on this device is sent.
        </p>
      )}
      {waiting && (
        <p className="muted" data-testid="coverage-waiting">
          {waiting}
        </p>
      )}
      <button className="button small" disabled={busy} onClick={() => void flush()} data-testid="coverage-flush">
        {busy ? 'Sending…' : 'Send waiting changes now'}
      </button>
      <CoverageError text={error} testId="coverage-error" />
      {resolving && (
        <RecoveryDialog
          onClose={() => setResolving(false)}
          onDone={() => {
            setResolving(false);
            void load();
          }}
        />
      )}
    </div>
  );
}
