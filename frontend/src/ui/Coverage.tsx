// Saved commands under the vault: whether the account seals them, what this device still has to send, and
// the flush that sends it.
import { useCallback, useEffect, useState } from 'react';
import type { CoverageStatus } from '../ipc/types';
import { useApp } from './context';
import { explain } from './errors';
import { ErrorLine } from './Modal';

const CAPABILITY = 'commands-e2ee-1';

function policyLine(status: CoverageStatus): string {
  const p = status.vault_coverage;
  return p.enabled.includes(CAPABILITY)
    ? `Saved commands are sealed with the vault key (policy revision ${p.revision}).`
    : 'Saved commands are synced without the vault key.';
}

function waitingLine(status: CoverageStatus): string | null {
  const waiting = status.pending_hosts.length + (status.pending_snippets?.length ?? 0);
  if (waiting === 0) return null;
  return `${waiting} change${waiting === 1 ? '' : 's'} on this device not sent yet.`;
}

// The core's text with its sentence beside it, when there is one.
function withSentence(text: string | null): string | null {
  if (!text) return null;
  const why = explain(text);
  return why ? `${why} (${text})` : text;
}

export function CoverageSection() {
  const app = useApp();
  const [status, setStatus] = useState<CoverageStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const load = useCallback(async () => {
    const read = await app.coverageStatus();
    setStatus(read.status);
    setError(read.error);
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
    <div className="coverage" data-testid="coverage-section">
      {status && <p data-testid="coverage-policy">{policyLine(status)}</p>}
      {status?.recovery_required && (
        <p className="muted" data-testid="coverage-recovery">
          Changes made here before saved commands were sealed elsewhere wait for your decision.
        </p>
      )}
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
      <ErrorLine text={withSentence(error)} testId="coverage-error" />
    </div>
  );
}
