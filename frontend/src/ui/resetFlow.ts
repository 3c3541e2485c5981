// The steps of a vault reset as the page walks them: the new password, the wait for the approval in the
// browser (with the pairing code to compare), and the outcome. Pure, so that the order is testable alone.
import type { VaultResetBegin, VaultResetPoll } from '../ipc/types';

export const RESET_POLL_MS = 2000;

export type ResetStep =
  | { kind: 'password' }
  | { kind: 'pending'; pairingCode: string }
  | { kind: 'legacy' }
  | { kind: 'finished'; cleared: string[]; pullError: string | null }
  | { kind: 'failed'; error: string };

export function stepAfterBegin(answer: VaultResetBegin): ResetStep {
  return answer.state === 'legacy' ? { kind: 'legacy' } : { kind: 'pending', pairingCode: answer.pairing_code };
}

// A poll answer moves a waiting reset on; another step stays as it is.
export function stepAfterPoll(step: ResetStep, answer: VaultResetPoll | string): ResetStep {
  if (step.kind !== 'pending' && step.kind !== 'legacy') return step;
  if (typeof answer === 'string') {
    // Another poll still running is no outcome: the next one tells.
    return answer === 'Vault reset operation in progress' ? step : { kind: 'failed', error: answer };
  }
  if (answer.state === 'pending') return step;
  return { kind: 'finished', cleared: clearedLines(answer.cleared), pullError: answer.pull_error };
}

const KINDS: Record<string, [string, string]> = {
  hosts: ['host', 'hosts'],
  identities: ['identity', 'identities'],
  groups: ['group', 'groups'],
  snippets: ['snippet', 'snippets'],
  command_notes: ['command note', 'command notes'],
};

// One line per kind the service cleared something of, in the service's order of names.
export function clearedLines(cleared: Record<string, number>): string[] {
  const lines = Object.entries(cleared)
    .filter(([, n]) => n > 0)
    .map(([name, n]) => {
      const [one, many] = KINDS[name] ?? [name, name];
      return `${n} ${n === 1 ? one : many}`;
    });
  return lines.length ? lines : ['Nothing sealed was stored in the account.'];
}
