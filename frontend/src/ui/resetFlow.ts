// The steps of a vault reset as the page walks them: the new password, the wait for the approval in the
// browser (with the pairing code to compare), a failed poll to try again, and the outcome. Pure, so that the
// order is testable alone.
import type { VaultResetBegin, VaultResetPoll } from '../ipc/types';
import type { ResetOutcome } from '../store/state';
import { countOf } from './words';

export const RESET_POLL_MS = 2000;

// The approval address is shown beside the code when the core answers one.
export type WaitingStep = { kind: 'pending'; pairingCode: string; approvalUrl: string | null } | { kind: 'legacy' };

export type ResetStep =
  | { kind: 'password' }
  | WaitingStep
  // A poll failed but the core still holds the request: polled again from `resume`, or withdrawn.
  | { kind: 'retry'; error: string; resume: WaitingStep }
  | ({ kind: 'finished' } & ResetOutcome)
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
  if (answer.state === 'legacy') return { kind: 'legacy' };
  return { kind: 'pending', pairingCode: answer.pairing_code, approvalUrl: answer.approval_url || null };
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
  return { kind: 'finished', cleared: answer.cleared, pullError: answer.pull_error ?? null };
}

// The records themselves stay, only what was sealed in them is gone; notes sealed whole go with it.
const KINDS: Record<string, (n: number) => string> = {
  hosts: (n) => `Sealed data of ${countOf(n, 'host')}`,
  identities: (n) => `Sealed data of ${countOf(n, 'identity', 'identities')}`,
  groups: (n) => `Sealed data of ${countOf(n, 'group')}`,
  snippets: (n) => `Sealed data of ${countOf(n, 'snippet')}`,
  command_notes: (n) => countOf(n, 'command note'),
};

// One line per name the service cleared something of, in the service's order; a name this version does
// not know is shown as the service sent it.
export function clearedLines(cleared: Record<string, number>): string[] {
  const lines = Object.entries(cleared)
    .filter(([, n]) => n > 0)
    .map(([name, n]) => KINDS[name]?.(n) ?? `${name}: ${n}`);
  return lines.length ? lines : ['Nothing sealed was stored in the account.'];
}
