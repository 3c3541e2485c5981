// Changing the vault password: the core asks the service for an approval request and opens its page in the
// browser; the page is polled through staging until the user approved it and the core re-encrypted the
// account's sealed values, then the change is committed and any local changes it held back are listed.
import { call } from '../../ipc/commands';
import { errorText } from '../../ipc/bridge';
import type { HeldBackChange, RotationStage } from '../../ipc/types';

export type ChangePhase =
  | { phase: 'idle' }
  | { phase: 'requesting' }
  | { phase: 'approval'; url: string }
  | { phase: 'acknowledge' }
  // A stage call still runs: past the approval (known once devices were acknowledged) the core begins the
  // change and re-encrypts the account's sealed values in that call, reporting nothing until it answers.
  | { phase: 'staging'; approved: boolean }
  | { phase: 'committing'; reencrypted: number; cleared: number }
  | { phase: 'done'; heldBack: HeldBackChange[] }
  | { phase: 'failed'; error: string; canCancel: boolean };

export interface ChangeInput {
  current: string;
  next: string;
  confirm: string;
  upgrade?: boolean;
}

export interface ChangeOptions {
  // Between two polls of a waiting approval.
  wait: () => Promise<void>;
  // True once the user gave up waiting: the request is withdrawn.
  cancelled: () => boolean;
  // Asked when devices of the account cannot read the new format; true goes on regardless.
  acknowledge: () => Promise<boolean>;
  // Settles when a stage call has run long enough to be reported as staging: a status poll that is still
  // pending answers at once. Never, when absent.
  stagingAfter?: () => Promise<void>;
}

// What the form refuses before anything is sent.
export function changeInputError(input: ChangeInput): string | null {
  if (input.next !== input.confirm) return 'The two new passwords differ.';
  if (!input.upgrade && input.next === input.current) return 'New password must differ';
  return null;
}

async function stageOnce(options: ChangeOptions, report: (p: ChangePhase) => void, acknowledgeDevices: boolean): Promise<RotationStage> {
  const staged = call('vault_rotation_stage', { acknowledgeDevices });
  if (acknowledgeDevices) {
    report({ phase: 'staging', approved: true });
    return staged;
  }
  let answered = false;
  void options.stagingAfter?.().then(() => {
    if (!answered) report({ phase: 'staging', approved: false });
  });
  try {
    return await staged;
  } finally {
    answered = true;
  }
}

async function stageUntilDecided(options: ChangeOptions, report: (p: ChangePhase) => void, url: string): Promise<RotationStage | null> {
  let acknowledgeDevices = false;
  for (;;) {
    if (options.cancelled()) return null;
    const staged = await stageOnce(options, report, acknowledgeDevices);
    if (staged.state === 'ready') return staged;
    if (staged.state === 'needs_acknowledgement') {
      report({ phase: 'acknowledge' });
      if (!(await options.acknowledge())) return null;
      acknowledgeDevices = true;
      continue;
    }
    report({ phase: 'approval', url });
    await options.wait();
  }
}

// Runs the whole change; every step is reported, the last one as 'done' or 'failed'.
export async function changeVaultPassword(input: ChangeInput, report: (p: ChangePhase) => void, options: ChangeOptions): Promise<void> {
  const refused = changeInputError(input);
  if (refused) return report({ phase: 'failed', error: refused, canCancel: false });
  report({ phase: 'requesting' });
  let url: string;
  try {
    const request = await call('vault_rotation_create', { currentPassword: input.current, newPassword: input.next, upgrade: input.upgrade ?? false });
    url = request.approval_url;
  } catch (e) {
    return report({ phase: 'failed', error: errorText(e), canCancel: false });
  }
  report({ phase: 'approval', url });
  let committing = false;
  try {
    const staged = await stageUntilDecided(options, report, url);
    if (!staged || staged.state !== 'ready') {
      await call('vault_rotation_abort');
      return report({ phase: 'idle' });
    }
    committing = true;
    report({ phase: 'committing', reencrypted: staged.reencrypted, cleared: staged.untransformable.length });
    await call('vault_rotation_commit');
    const heldBack = await call('vault_rotation_quarantine').catch(() => []);
    report({ phase: 'done', heldBack });
  } catch (e) {
    // Before the commit the change can still be withdrawn; once it started, the next unlock finishes it.
    report({ phase: 'failed', error: errorText(e), canCancel: !committing });
  }
}

// The local changes a change held back: sent again, or dropped for the service's copies.
export async function settleHeldBack(requeue: boolean): Promise<string | null> {
  try {
    await call('vault_rotation_resolve_quarantine', { requeue });
    return null;
  } catch (e) {
    return errorText(e);
  }
}

export async function cancelChange(): Promise<string | null> {
  try {
    await call('vault_rotation_abort');
    return null;
  } catch (e) {
    return errorText(e);
  }
}
