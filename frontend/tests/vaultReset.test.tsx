// The forgotten vault password from the unlock screen: a new password, the pairing code to compare with the
// approval page while the reset waits, then what the service cleared; refusals read as sentences and leave
// nothing waiting, and a poll that fails while the request is still held is tried again or withdrawn.
import { describe, expect, test } from 'vitest';
import { act } from 'react';
import type { VaultResetPoll } from '../src/ipc/types';
import { clearedLines, stepAfterBegin, stepAfterPoll, type ResetStep } from '../src/ui/resetFlow';
import { Sidebar } from '../src/ui/Sidebar';
import { VaultReset } from '../src/ui/VaultReset';
import { settle, signedInCore, type FakeCore } from './fakeBridge';
import { viewHarness } from './mountView';

const { current, mount, q, click, type, during } = viewHarness();

const PASSWORD = 'Fresh-Vault-Password-42';
const APPROVAL_URL = 'https://www.example.test/terminal/vault/rotate/7d460edba98c713b44e5c7a24a3a5d75';
const pending: ResetStep = { kind: 'pending', pairingCode: '042917', approvalUrl: APPROVAL_URL };

describe('the steps of a reset', () => {
  test('begin answers lead to the wait for approval or straight to the completion', () => {
    expect(stepAfterBegin({ state: 'pending', approval_url: APPROVAL_URL, pairing_code: '042917', request_id: 'r' })).toEqual(pending);
    expect(stepAfterBegin({ state: 'pending', approval_url: '', pairing_code: '042917', request_id: 'r' })).toEqual({ ...pending, approvalUrl: null });
    expect(stepAfterBegin({ state: 'legacy' })).toEqual({ kind: 'legacy' });
  });

  test.each<[string, ResetStep, VaultResetPoll | string, ResetStep]>([
    ['still waiting', pending, { state: 'pending' }, pending],
    ['another poll running', pending, 'Vault reset operation in progress', pending],
    ['refused', pending, 'VAULT_RESET_REJECTED', { kind: 'failed', error: 'VAULT_RESET_REJECTED' }],
    [
      'finished',
      { kind: 'legacy' },
      { state: 'finished', cleared: { hosts: 1, identities: 0 }, pull_error: null },
      { kind: 'finished', cleared: { hosts: 1, identities: 0 }, pullError: null },
    ],
    ['no longer waiting', { kind: 'password' }, { state: 'pending' }, { kind: 'password' }],
  ])('a poll answer: %s', (_, step, answer, next) => {
    expect(stepAfterPoll(step, answer)).toEqual(next);
  });

  // The errors after which the core has dropped the request end the flow; after the others it still holds
  // the request, so the page offers another poll.
  const APPROVAL_REQUIRED = 'This reset needs approval in your browser — update OrvTerminal';
  const UPGRADE_REQUIRED = "This account's vault needs a newer OrvTerminal — update to keep syncing";
  test.each([
    'No active reset',
    'VAULT_RESET_REJECTED',
    APPROVAL_REQUIRED,
    UPGRADE_REQUIRED,
    'Authentication failed: HTTP 401',
    'Authentication failed: Not authenticated',
    'Invalid request: HTTP 400',
    'Invalid request: VAULT_RESET_REJECTED',
  ])('a poll error the request does not outlive ends the reset: %s', (error) => {
    expect(stepAfterPoll(pending, error)).toEqual({ kind: 'failed', error });
  });

  test.each([
    'Network error: error sending request',
    'Server error: HTTP 502 shape:non_json',
    'Server error: vault reset rejected status:-1',
    'Rotation network failure; retry to reconcile',
    'Rotation request failed HTTP 409',
    'Account changed during reset',
    'Missing reset grant',
    'Invalid reset approval state',
    'The server offered an older vault format; refusing to downgrade',
    'Database error: disk I/O error',
    'Not authenticated',
  ])('a poll error that leaves the request held can be tried again: %s', (error) => {
    expect(stepAfterPoll(pending, error)).toEqual({ kind: 'retry', error, resume: pending });
    expect(stepAfterPoll({ kind: 'legacy' }, error)).toEqual({ kind: 'retry', error, resume: { kind: 'legacy' } });
  });

  // The records stay and lose what was sealed in them; sealed notes go whole; a name this version does not
  // know keeps the service's own word.
  test('what was cleared reads per kind, and nothing cleared says so', () => {
    expect(clearedLines({ hosts: 2, identities: 1, command_notes: 3, widgets: 4, groups: 0, snippets: 1 })).toEqual([
      'Sealed data of 2 hosts',
      'Sealed data of 1 identity',
      '3 command notes',
      'widgets: 4',
      'Sealed data of 1 snippet',
    ]);
    expect(clearedLines({ hosts: 0 })).toEqual(['Nothing sealed was stored in the account.']);
  });
});

function resetCore(polls: (VaultResetPoll | string)[]): FakeCore {
  const answers = [...polls];
  return signedInCore()
    .on('vault_status', () => 'locked')
    .on('vault_unlock_with_keychain', () => false)
    .on('vault_unlock_rotated_remembered', () => false)
    .on('vault_reset_begin', () => ({ state: 'pending', approval_url: APPROVAL_URL, pairing_code: '042917', request_id: 'x' }))
    .on('vault_reset_poll', () => {
      const next = answers.length > 1 ? answers.shift()! : answers[0];
      if (typeof next === 'string') throw next;
      return next;
    })
    .on('vault_reset_cancel', () => null)
    .on('vault_publish_meta', () => ({}))
    .on('keychain_set_password', () => null);
}

async function askForReset(remember = false) {
  await type(q('vault-password'), PASSWORD);
  await type(q('vault-confirm'), PASSWORD);
  if (remember) await click(q('reset-form')!.querySelector('input[type="checkbox"]'));
  await click(q('reset-submit'));
}

// Lets the reset's polls (a few ms apart here) run.
const polls = () => act(() => settle(20));
// The finished reset shows its result in place of the steps.
const stepShown = () => (q('reset-result') ? 'finished' : q('vault-reset')?.getAttribute('data-step'));
async function pollUntil(step: string) {
  for (let i = 0; i < 50 && stepShown() !== step; i++) await polls();
}

describe('resetting a forgotten vault password', () => {
  test('the unlock screen leads to the reset form', async () => {
    await mount(resetCore([{ state: 'pending' }]), <Sidebar />);
    await click(q('unlock-forgot'));
    expect(q('reset-form')).not.toBeNull();
    expect(q('vault-unlock')).toBeNull();
    await click(q('reset-back'));
    expect(q('vault-unlock')).not.toBeNull();
  });

  test('the pairing code and the approval address show while the reset waits; the finished reset lists what was cleared', async () => {
    const core = resetCore([{ state: 'pending' }, { state: 'pending' }, { state: 'finished', cleared: { hosts: 2, snippets: 1 }, pull_error: null }]);
    await mount(core, <VaultReset onClose={() => {}} pollMs={1} />);
    await askForReset(true);
    expect(core.callsOf('vault_reset_begin')).toEqual([{ password: PASSWORD, timeoutMinutes: 15 }]);
    expect(q('reset-pairing-code')!.textContent).toBe('042917');
    expect(q('reset-url')!.textContent).toBe(APPROVAL_URL);
    await pollUntil('finished');
    expect(q('reset-result')).not.toBeNull();
    expect(core.callsOf('vault_reset_poll')).toHaveLength(3);
    expect(q('reset-cleared')!.textContent).toBe('Sealed data of 2 hostsSealed data of 1 snippet');
    expect(q('reset-pull-error')).toBeNull();
    expect(core.callsOf('vault_publish_meta')).toHaveLength(1);
    expect(core.callsOf('keychain_set_password')).toEqual([{ password: PASSWORD }]);
    expect(current.app.store.getState().vault.status).toBe('unlocked');
  });

  // The opened vault replaces the unlock view the reset ran in: the result stays in the sidebar until it is
  // read, also should the vault lock again meanwhile, and the finished reset is never withdrawn.
  test('in the sidebar the finished reset shows what was cleared until it is dismissed, then the unlocked lists', async () => {
    const core = resetCore([{ state: 'finished', cleared: { hosts: 1, identities: 0, command_notes: 2 }, pull_error: null }]).on('vault_reset_begin', () => ({
      state: 'legacy',
    }));
    await mount(core, <Sidebar />);
    await click(q('unlock-forgot'));
    await askForReset();
    await pollUntil('finished');
    expect(q('reset-result')).not.toBeNull();
    expect(q('vault-unlock')).toBeNull();
    expect(q('reset-finished')!.textContent).toBe(
      'The vault was reset and is unlocked with the new password. The service cleared what the old password had sealed:',
    );
    expect(Array.from(q('reset-cleared')!.querySelectorAll('li')).map((li) => li.textContent)).toEqual(['Sealed data of 1 host', '2 command notes']);
    expect(current.app.store.getState().vault.status).toBe('unlocked');
    expect(core.callsOf('vault_publish_meta')).toHaveLength(1);
    expect(core.callsOf('vault_reset_cancel')).toHaveLength(0);

    await during(() => current.app.store.dispatch({ type: 'vault/set', patch: { status: 'locked' } }));
    expect(q('reset-result')).not.toBeNull();
    await during(() => current.app.store.dispatch({ type: 'vault/set', patch: { status: 'unlocked' } }));
    await click(q('reset-done'));
    expect(q('reset-result')).toBeNull();
    expect(q('vault-unlock')).toBeNull();
    expect(q('search')).not.toBeNull();
    expect(current.app.store.getState().vault.resetDone).toBeNull();
    expect(core.callsOf('vault_reset_cancel')).toHaveLength(0);
  });

  test('a reset whose poll answers finished after its view closed is still taken up and its result shown', async () => {
    let answer: (v: VaultResetPoll) => void = () => {};
    const core = resetCore([{ state: 'pending' }])
      .on('vault_reset_begin', () => ({ state: 'legacy' }))
      .on('vault_reset_poll', () => new Promise<VaultResetPoll>((resolve) => (answer = resolve)));
    await mount(core, <Sidebar />);
    await click(q('unlock-forgot'));
    await askForReset(true);
    await polls();
    expect(core.callsOf('vault_reset_poll')).toHaveLength(1);
    // Another section closes the unlock view while the poll runs.
    await click(q('section-forwards'));
    expect(q('vault-reset')).toBeNull();
    await during(() => answer({ state: 'finished', cleared: { hosts: 3 }, pull_error: 'Network error: timed out' }));
    expect(current.app.store.getState().vault.status).toBe('unlocked');
    expect(core.callsOf('vault_publish_meta')).toHaveLength(1);
    expect(core.callsOf('keychain_set_password')).toEqual([{ password: PASSWORD }]);
    expect(q('reset-cleared')!.textContent).toBe('Sealed data of 3 hosts');
    expect(q('reset-pull-error')!.textContent).toContain('Network error: timed out');
  });

  test('a refused start reads as a sentence with the core text, and nothing waits', async () => {
    const core = resetCore([{ state: 'pending' }]).fail('vault_reset_begin', 'Invalid pairing code');
    await mount(core, <VaultReset onClose={() => {}} pollMs={1} />);
    await askForReset();
    expect(q('vault-error-text')!.textContent).toBe("The service's pairing code could not be trusted; nothing was opened.");
    expect(q('vault-error-details')!.textContent).toBe('Invalid pairing code');
    expect(q('reset-pairing-code')).toBeNull();
    await polls();
    expect(core.callsOf('vault_reset_poll')).toHaveLength(0);
  });

  test('a rejected reset can be started again; a cancelled one goes back', async () => {
    const core = resetCore(['VAULT_RESET_REJECTED']);
    let closed = 0;
    await mount(core, <VaultReset onClose={() => closed++} pollMs={1} />);
    await askForReset();
    await pollUntil('failed');
    expect(q('vault-error-details')!.textContent).toBe('VAULT_RESET_REJECTED');
    await click(q('reset-again'));
    expect(q('reset-form')).not.toBeNull();
    core.on('vault_reset_poll', () => ({ state: 'pending' }));
    await askForReset();
    await click(q('reset-cancel'));
    expect(core.callsOf('vault_reset_cancel')).toHaveLength(1);
    expect(closed).toBe(1);
  });

  test('a reset left waiting when its view closes is withdrawn', async () => {
    const core = resetCore([{ state: 'pending' }]);
    await mount(core, <VaultReset onClose={() => {}} pollMs={1000} />);
    await askForReset();
    expect(q('reset-pairing-code')).not.toBeNull();
    current.mounted!.unmount();
    current.mounted = null;
    expect(core.callsOf('vault_reset_cancel')).toHaveLength(1);
  });

  test('a finished reset whose first sync failed says so', async () => {
    const core = resetCore([{ state: 'finished', cleared: {}, pull_error: 'Network error: timed out' }]);
    await mount(core, <VaultReset onClose={() => {}} pollMs={1} />);
    await askForReset();
    await pollUntil('finished');
    expect(q('reset-cleared')!.textContent).toBe('Nothing sealed was stored in the account.');
    expect(q('reset-pull-error')!.textContent).toContain('Network error: timed out');
  });

  test('a poll that fails with the request still held shows the core text and polls again on "Try again"', async () => {
    const error = 'Server error: HTTP 502 shape:non_json';
    const core = resetCore([error]);
    await mount(core, <VaultReset onClose={() => {}} pollMs={1} />);
    await askForReset(true);
    await pollUntil('retry');
    expect(q('vault-error-text')!.textContent).toBe('The sync service ran into a problem. Try again later.');
    expect(q('vault-error-details')!.textContent).toBe(error);
    // Nothing polls while the page waits for the user, and nothing is withdrawn.
    const polled = core.callsOf('vault_reset_poll').length;
    await polls();
    expect(core.callsOf('vault_reset_poll')).toHaveLength(polled);
    expect(core.callsOf('vault_reset_cancel')).toHaveLength(0);

    core.on('vault_reset_poll', () => ({ state: 'finished', cleared: { identities: 2 }, pull_error: null }));
    await click(q('reset-retry'));
    await pollUntil('finished');
    expect(core.callsOf('vault_reset_poll')).toHaveLength(polled + 1);
    expect(q('reset-cleared')!.textContent).toBe('Sealed data of 2 identities');
    expect(core.callsOf('keychain_set_password')).toEqual([{ password: PASSWORD }]);
    expect(core.callsOf('vault_reset_cancel')).toHaveLength(0);
  });

  test('a text without a sentence of its own is shown as the core sent it', async () => {
    await mount(resetCore(['Missing reset grant']), <VaultReset onClose={() => {}} pollMs={1} />);
    await askForReset();
    await pollUntil('retry');
    expect(q('vault-error-text')!.textContent).toBe('The reset could not go on just now.');
    expect(q('vault-error-details')!.textContent).toBe('Missing reset grant');
  });

  test('leaving a failed step whose request is held withdraws it; a refused withdrawal keeps the page', async () => {
    const core = resetCore(['Network error: timed out']).fail('vault_reset_cancel', 'Reset started; retry to reconcile');
    let closed = 0;
    await mount(core, <VaultReset onClose={() => closed++} pollMs={1} />);
    await askForReset();
    await pollUntil('retry');
    await click(q('reset-cancel'));
    expect(core.callsOf('vault_reset_cancel')).toHaveLength(1);
    expect(closed).toBe(0);
    expect(q('vault-reset')!.getAttribute('data-step')).toBe('retry');
    expect(q('reset-cancel-error')!.textContent).toContain('Reset started; retry to reconcile');

    core.on('vault_reset_cancel', () => null);
    await click(q('reset-cancel'));
    expect(core.callsOf('vault_reset_cancel')).toHaveLength(2);
    expect(closed).toBe(1);
  });

  test('a held request is withdrawn when the view closes on a failed step; a dropped one is not', async () => {
    const held = resetCore(['Account changed during reset']);
    await mount(held, <VaultReset onClose={() => {}} pollMs={1} />);
    await askForReset();
    await pollUntil('retry');
    expect(q('vault-error-details')!.textContent).toBe('Account changed during reset');
    current.mounted!.unmount();
    current.mounted = null;
    expect(held.callsOf('vault_reset_cancel')).toHaveLength(1);

    const dropped = resetCore(['Invalid request: HTTP 400']);
    let closed = 0;
    await mount(dropped, <VaultReset onClose={() => closed++} pollMs={1} />);
    await askForReset();
    await pollUntil('failed');
    expect(q('reset-retry')).toBeNull();
    expect(q('vault-error-text')!.textContent).toBe('Invalid request: HTTP 400');
    await click(q('reset-back'));
    expect(closed).toBe(1);
    current.mounted!.unmount();
    current.mounted = null;
    expect(dropped.callsOf('vault_reset_cancel')).toHaveLength(0);
  });
});
