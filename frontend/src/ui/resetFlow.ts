// The steps of a vault reset as the page walks them: the new password, the wait for the approval in the
// browser (with the pairing code to compare), a failed poll to try again, and the outcome. Pure, so that the
// order is testable alone.
import type { VaultResetBegin, VaultResetPoll } from '../ipc/types';

export const RESET_POLL_MS = 2000;

export type WaitingStep = { kind: 'pending'; pairingCode: string } | { kind: 'legacy' };

export type ResetStep =
  | { kind: 'password' }
  | WaitingStep
  // A poll failed but the core still holds the request: polled again from `resume`, or withdrawn.
  | { kind: 'retry'; error: string; resume: WaitingStep }
  | { kind: 'finished'; cleared: string[]; pullError: string | null }
  // The core has dropped the request: only a new reset is left.
  | { kind: 'failed'; error: string };

// The poll errors after which the core holds no request any more: refused, cancelled or expired on the
// service, gone meanwhile, and the reset call's refusals that the request cannot outlive (approval or an
// update required, the sign-in or the request refused). Every other error leaves it held for another poll.
const DROPPED = new Set([
  'No active reset',
  'VAULT_RESET_REJECTED',
  'This reset needs approval in your browser — update OrvTerminal',
  "This account's vault needs a newer OrvTerminal — update to keep syncing",
]);
const DROPPED_KINDS = ['Authentication failed: ', 'Invalid request: '];

export function requestDropped(error: string): boolean {
  return DROPPED.has(error) || DROPPED_KINDS.some((start) => error.startsWith(start));
}

export function stepAfterBegin(answer: VaultResetBegin): ResetStep {
  return answer.state === 'legacy' ? { kind: 'legacy' } : { kind: 'pending', pairingCode: answer.pairing_code };
}

// A poll answer moves a waiting reset on; another step stays as it is.
export function stepAfterPoll(step: ResetStep, answer: VaultResetPoll | string): ResetStep {
  if (step.kind !== 'pending' && step.kind !== 'legacy') return step;
  if (typeof answer === 'string') {
    // Another poll still running is no outcome: the next one tells.
    if (answer === 'Vault reset operation in progress') return step;
    return requestDropped(answer) ? { kind: 'failed', error: answer } : { kind: 'retry', error: answer, resume: step };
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
