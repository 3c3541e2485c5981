import { useEffect, useRef, useState } from 'react';
import { useApp, useAppState } from './context';
import { syncErrorLead } from './errors';
import { ApprovalAddress, NewPasswordForm, VaultError } from './Vault';
import { clearedLines, RESET_POLL_MS, stepAfterBegin, stepAfterPoll, type ResetStep } from './resetFlow';

const INTRO =
  'A reset replaces the vault with a new one under a new password. Everything sealed with the forgotten password — ' +
  'saved passwords, keys and sealed commands, on every device of the account — is deleted for good. You approve the reset in your browser.';

// The forgotten vault password: a new password, the approval in the browser, and what the service cleared.
export function VaultReset({ onClose, pollMs = RESET_POLL_MS }: { onClose: () => void; pollMs?: number }) {
  const app = useApp();
  const [step, setStep] = useState<ResetStep>({ kind: 'password' });
  const [cancelError, setCancelError] = useState<string | null>(null);
  // Kept only while a reset waits and only when the user asked to remember it.
  const remembered = useRef<string | null>(null);
  // "Try again" polls at once instead of after the usual wait.
  const pollNow = useRef(false);

  const waiting = step.kind === 'pending' || step.kind === 'legacy';
  // Only this view polls: a reset left behind (the view closed, the user signed out) would hold sync back
  // until it expired, so it is withdrawn, also after a poll that failed with the request still held.
  const held = waiting || step.kind === 'retry';
  const heldRef = useRef(false);
  heldRef.current = held;
  // Set once a poll reports the reset done: the opened vault closes this view before the step changes, and a
  // finished reset is never withdrawn.
  const finished = useRef(false);
  useEffect(
    () => () => {
      if (heldRef.current && !finished.current) void app.cancelVaultReset();
    },
    [app],
  );
  useEffect(() => {
    if (!waiting) return;
    let stopped = false;
    const delay = step.kind === 'legacy' || pollNow.current ? 0 : pollMs;
    const timer = setTimeout(
      async () => {
        pollNow.current = false;
        const answer = await app.pollVaultReset();
        const next = stepAfterPoll(step, answer);
        // The core has installed the new vault: it is taken up even when the view closed meanwhile.
        if (next.kind === 'finished') {
          finished.current = true;
          const password = remembered.current;
          remembered.current = null;
          await app.vaultResetFinished(password, { cleared: next.cleared, pullError: next.pullError });
        }
        if (stopped) return;
        if (next.kind === 'failed') remembered.current = null;
        // A poll that leaves the step as it was schedules the next one.
        setStep(next === step ? { ...step } : next);
      },
      delay,
    );
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [step, waiting, pollMs, app]);

  async function begin(password: string, minutes: number, remember: boolean): Promise<string | null> {
    const answer = await app.beginVaultReset(password, minutes);
    if (typeof answer === 'string') return answer;
    remembered.current = remember ? password : null;
    setStep(stepAfterBegin(answer));
    return null;
  }

  function tryAgain(resume: ResetStep) {
    setCancelError(null);
    pollNow.current = true;
    setStep(resume);
  }

  async function cancel() {
    const failed = await app.cancelVaultReset();
    setCancelError(failed);
    if (!failed) {
      remembered.current = null;
      onClose();
    }
  }

  if (step.kind === 'password')
    return (
      <NewPasswordForm
        testId="reset-form"
        title="Reset the vault"
        intro={INTRO}
        submitLabel="Reset vault"
        busyLabel="Asking the service…"
        submitTestId="reset-submit"
        submit={begin}
      >
        <button className="button link" type="button" onClick={onClose} data-testid="reset-back">
          Back to unlock
        </button>
      </NewPasswordForm>
    );

  if (step.kind === 'finished') return <ResetResult onDone={onClose} />;

  return (
    <div className="vault-form" data-testid="vault-reset" data-step={step.kind}>
      <h3>Reset the vault</h3>
      {step.kind === 'pending' && (
        <>
          {step.approvalUrl ? (
            <>
              <p className="muted">Your browser opened the approval page at this address:</p>
              <ApprovalAddress url={step.approvalUrl} testId="reset-url" />
              <p className="muted">Approve the reset there only if the page shows this code:</p>
            </>
          ) : (
            <p className="muted">Your browser opened the approval page. Approve the reset there only if the page shows this code:</p>
          )}
          <div className="pairing-code" data-testid="reset-pairing-code">
            {step.pairingCode}
          </div>
          <p className="muted" data-testid="reset-waiting">
            Waiting for the approval…
          </p>
        </>
      )}
      {step.kind === 'legacy' && (
        <p className="muted" data-testid="reset-waiting">
          Completing the reset…
        </p>
      )}
      {step.kind === 'retry' && (
        <>
          <VaultError text={step.error} fallback={syncErrorLead(step.error) ?? 'The reset could not go on just now.'} />
          <p className="muted" data-testid="reset-retry-text">
            The reset is still requested. Try again, or cancel it to go back.
          </p>
          <button className="button primary" type="button" onClick={() => tryAgain(step.resume)} data-testid="reset-retry">
            Try again
          </button>
        </>
      )}
      {held && (
        <>
          <button className="button" type="button" onClick={cancel} data-testid="reset-cancel">
            Cancel the reset
          </button>
          <VaultError text={cancelError} testId="reset-cancel-error" />
        </>
      )}
      {step.kind === 'failed' && (
        <>
          <VaultError text={step.error} />
          <button className="button" type="button" onClick={() => setStep({ kind: 'password' })} data-testid="reset-again">
            Start again
          </button>
          <button className="button link" type="button" onClick={onClose} data-testid="reset-back">
            Back to unlock
          </button>
        </>
      )}
    </div>
  );
}

// What the finished reset cleared, as the service counted it; kept until the user has read it, also when the
// opened vault has replaced the view the reset ran in.
export function ResetResult({ onDone }: { onDone?: () => void }) {
  const app = useApp();
  const outcome = useAppState((s) => s.vault.resetDone);
  if (!outcome) return null;
  const done = () => {
    app.dismissVaultReset();
    onDone?.();
  };
  return (
    <div className="vault-form" data-testid="reset-result">
      <h3>Reset the vault</h3>
      <p data-testid="reset-finished">The vault was reset and is unlocked with the new password. The service cleared what the old password had sealed:</p>
      <ul className="reset-cleared" data-testid="reset-cleared">
        {clearedLines(outcome.cleared).map((line) => (
          <li key={line}>{line}</li>
        ))}
      </ul>
      {outcome.pullError && (
        <p className="notice-text" data-testid="reset-pull-error">
          The first sync after the reset did not complete; it is tried again later. ({outcome.pullError})
        </p>
      )}
      <button className="button primary" type="button" onClick={done} data-testid="reset-done">
        Done
      </button>
    </div>
  );
}
