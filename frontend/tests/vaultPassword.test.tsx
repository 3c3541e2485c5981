// "Change vault password" as the settings show it: the policy's rules and refusals, the wait for the approval
// at the address the browser opened, the staging while the core re-encrypts, the commit, the changes held
// back, and the failures with what is left to do.
import { describe, expect, test } from 'vitest';
import { act } from 'react';
import { VAULT_PASSWORD_RULES } from '../src/ui/errors';
import { ChangeVaultPassword } from '../src/ui/VaultPassword';
import { settle, signedInCore, type FakeCore } from './fakeBridge';
import { viewHarness } from './mountView';

const { mount, q, all, click, type } = viewHarness();

const CURRENT = 'Old-Password-Horse-1';
const NEXT = 'New-Password-Staple-2';
const URL = 'https://www.example.test/terminal/vault/rotate/0123456789abcdef0123456789abcdef';
const ready = { state: 'ready', reencrypted: 3, untransformable: [] };

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: string) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Stage answers in order (a function is called for its answer); the last one repeats.
function rotationCore(stages: unknown[]): FakeCore {
  let i = 0;
  return signedInCore()
    .on('vault_rotation_create', () => ({ request_id: '0123456789abcdef0123456789abcdef', approval_url: URL }))
    .on('vault_rotation_stage', () => {
      const next = stages[Math.min(i++, stages.length - 1)];
      return typeof next === 'function' ? next() : next;
    })
    .on('vault_rotation_commit', () => ({ vault_meta: { vault_id: 'v2' } }))
    .on('vault_rotation_abort', () => null)
    .on('vault_rotation_quarantine', () => [])
    .on('vault_rotation_resolve_quarantine', () => null);
}

async function ask(next = NEXT, confirm = next) {
  await type(q('rotation-current'), CURRENT);
  await type(q('rotation-new'), next);
  await type(q('rotation-confirm'), confirm);
  // The form's submit runs the whole change; the test goes on while it waits.
  await act(async () => {
    (q('rotation-submit') as HTMLButtonElement).click();
    await settle();
  });
}

const phase = () => q('rotation-phase')?.getAttribute('data-phase') ?? null;
const runs = () => act(() => settle(10));
async function until(check: () => boolean) {
  for (let i = 0; i < 50 && !check(); i++) await runs();
  expect(check()).toBe(true);
}

describe('the vault password change form', () => {
  test.each([
    { what: 'two new passwords that differ', next: NEXT, confirm: 'Something-Else-99', fails: null, sentence: 'The two new passwords differ.', details: null },
    {
      what: 'the current password again',
      next: CURRENT,
      confirm: CURRENT,
      fails: null,
      sentence: 'The new vault password must differ from the current one.',
      details: 'New password must differ',
    },
    { what: 'a short password', next: NEXT, confirm: NEXT, fails: 'PASSWORD_TOO_SHORT', sentence: 'The vault password needs at least 12 characters.', details: 'PASSWORD_TOO_SHORT' },
    {
      what: 'a weak password',
      next: NEXT,
      confirm: NEXT,
      fails: 'PASSWORD_TOO_WEAK',
      sentence: 'This password follows an obvious pattern or a common word. Choose another one.',
      details: 'PASSWORD_TOO_WEAK',
    },
    { what: 'a wrong current password', next: NEXT, confirm: NEXT, fails: 'Invalid password', sentence: 'Wrong vault password', details: 'Invalid password' },
    {
      what: 'unsynced changes',
      next: NEXT,
      confirm: NEXT,
      fails: 'Sync pending changes before changing the vault password',
      sentence: 'Some changes have not been synced yet. Sync, then change the password.',
      details: 'Sync pending changes before changing the vault password',
    },
  ])('the rules show before anything is sent; $what is refused in words, with the core text', async ({ next, confirm, fails, sentence, details }) => {
    const core = rotationCore([ready]);
    if (fails) core.fail('vault_rotation_create', fails);
    await mount(core, <ChangeVaultPassword pollMs={1} stagingAfterMs={1} />);
    expect(q('rotation-rules')!.textContent).toBe(VAULT_PASSWORD_RULES);
    await ask(next, confirm);
    expect(core.callsOf('vault_rotation_create')).toHaveLength(fails ? 1 : 0);
    expect(q('vault-error-text')!.textContent).toBe(sentence);
    expect(q('vault-error-details')?.textContent ?? null).toBe(details);
    // Nothing was started, so nothing is offered to cancel, and the form can be filled in again.
    expect(q('rotation-cancel')).toBeNull();
    expect((q('rotation-new') as HTMLInputElement).disabled).toBe(false);
    expect(core.callsOf('vault_rotation_stage')).toHaveLength(0);
  });

  test('while the approval waits the opened address shows; giving up withdraws the request', async () => {
    const core = rotationCore([{ state: 'pending' }]);
    await mount(core, <ChangeVaultPassword pollMs={1} />);
    await ask();
    expect(core.callsOf('vault_rotation_create')).toEqual([{ currentPassword: CURRENT, newPassword: NEXT, upgrade: false }]);
    await until(() => core.callsOf('vault_rotation_stage').length >= 3);
    // Status polls that answer at once are no staging.
    expect(phase()).toBe('approval');
    expect(q('rotation-url')!.textContent).toBe(URL);
    // The address may break only after the slashes of its path, not inside "https://".
    const pieces = Array.from(q('rotation-url')!.childNodes).map((n) => (n.nodeName === 'WBR' ? '|' : n.textContent)).join('');
    expect(pieces).toBe('https://|www.example.test/|terminal/|vault/|rotate/|0123456789abcdef0123456789abcdef');
    expect(q('rotation-phase')!.textContent).toContain('Waiting for approval…');
    expect((q('rotation-submit') as HTMLButtonElement).disabled).toBe(true);
    expect((q('rotation-new') as HTMLInputElement).disabled).toBe(true);

    await click(q('rotation-stop'));
    await until(() => core.callsOf('vault_rotation_abort').length === 1);
    expect(q('rotation-phase')).toBeNull();
    expect(core.callsOf('vault_rotation_commit')).toHaveLength(0);
    expect((q('rotation-new') as HTMLInputElement).value).toBe('');
  });

  test('a stage call that runs on reads as staging; the re-encrypted count follows while the commit runs', async () => {
    const staging = deferred<unknown>();
    const commit = deferred<unknown>();
    const cleared = { store: 'hosts', entity_id: 'h1', path: ['sshConfig', 'password'] };
    const core = rotationCore([{ state: 'pending' }, () => staging.promise]).on('vault_rotation_commit', () => commit.promise);
    await mount(core, <ChangeVaultPassword pollMs={1} stagingAfterMs={1} />);
    await ask();
    await until(() => phase() === 'staging');
    expect(q('rotation-phase')!.getAttribute('data-approved')).toBe('false');
    expect(q('rotation-phase')!.textContent).toContain('Checking the approval; once it is given, re-encrypting');
    // The core cannot be stopped inside a stage call.
    expect(q('rotation-stop')).toBeNull();
    expect(core.callsOf('vault_rotation_stage')).toHaveLength(2);

    staging.resolve({ state: 'ready', reencrypted: 3, untransformable: [cleared] });
    await until(() => phase() === 'committing');
    expect(q('rotation-phase')!.textContent).toBe(
      'Re-encrypted 3 synced values; 1 that could not be opened will be cleared. Installing the new password…',
    );
    commit.resolve({ vault_meta: { vault_id: 'v2' } });
    await until(() => q('rotation-done') !== null);
    expect(q('rotation-done')!.textContent).toBe('The vault password was changed on all your devices.');
    expect(core.callsOf('vault_rotation_abort')).toHaveLength(0);
  });

  test('after the devices that cannot follow are acknowledged, the staging is known to be approved', async () => {
    const staging = deferred<unknown>();
    const core = rotationCore([{ state: 'needs_acknowledgement' }, () => staging.promise]);
    await mount(core, <ChangeVaultPassword pollMs={1} stagingAfterMs={60_000} />);
    await ask();
    await until(() => q('rotation-acknowledge') !== null);
    await click(q('rotation-acknowledge-go'));
    expect(phase()).toBe('staging');
    expect(q('rotation-phase')!.getAttribute('data-approved')).toBe('true');
    expect(q('rotation-phase')!.textContent).toContain("Approved. Re-encrypting the account's synced values");
    expect(core.callsOf('vault_rotation_stage').map((a) => a.acknowledgeDevices)).toEqual([false, true]);
    staging.resolve(ready);
    await until(() => q('rotation-done') !== null);
  });

  test('changes held back by the change are listed and settled; a refused settle shows the core text', async () => {
    const held = [
      { kind: 'host', id: 'h1', label: 'web', deleted: false },
      { kind: 'note', id: 'n1', label: 'deploy notes', deleted: true },
    ];
    const core = rotationCore([ready]).on('vault_rotation_quarantine', () => held).fail('vault_rotation_resolve_quarantine', 'Database error: database is locked');
    await mount(core, <ChangeVaultPassword pollMs={1} />);
    await ask();
    await until(() => q('rotation-held-back') !== null);
    expect(all('held-back-row').map((r) => r.textContent)).toEqual(['Host web', 'Note deploy notes (deleted)']);
    expect(q('rotation-done')).toBeNull();

    await click(q('held-back-requeue'));
    expect(core.callsOf('vault_rotation_resolve_quarantine')).toEqual([{ requeue: true }]);
    expect(q('held-back-error')!.textContent).toBe('Database error: database is locked');
    expect(q('rotation-held-back')).not.toBeNull();

    core.on('vault_rotation_resolve_quarantine', () => null);
    await click(q('held-back-drop'));
    expect(core.callsOf('vault_rotation_resolve_quarantine')).toEqual([{ requeue: true }, { requeue: false }]);
    expect(q('rotation-held-back')).toBeNull();
  });

  test.each([
    {
      what: 'a refused approval can still be cancelled',
      fail: ['vault_rotation_stage', 'Approval rejected or expired'],
      sentence: 'The change was not approved in the browser, or the approval expired.',
      canCancel: true,
    },
    {
      what: 'commands that could not be re-encrypted can still be cancelled',
      fail: ['vault_rotation_stage', 'COVERAGE_ROTATION_INCOMPLETE'],
      sentence: 'Some protected saved commands could not be re-encrypted. Cancel the change and sync first.',
      canCancel: true,
    },
    {
      what: 'a commit that failed is finished by the next unlock, not cancelled',
      fail: ['vault_rotation_commit', 'Rotation network failure; retry to reconcile'],
      sentence: 'The sync service could not be reached.',
      canCancel: false,
    },
  ])('a failure reads in words with the core text: $what', async ({ fail: [cmd, text], sentence, canCancel }) => {
    const core = rotationCore([ready]).fail(cmd, text);
    await mount(core, <ChangeVaultPassword pollMs={1} />);
    await ask();
    await until(() => q('rotation-error') !== null);
    expect(q('vault-error-text')!.textContent).toBe(sentence);
    expect(q('vault-error-details')!.textContent).toBe(text);
    expect(q('rotation-cancel') !== null).toBe(canCancel);
    if (!canCancel) return;
    await click(q('rotation-cancel'));
    expect(core.callsOf('vault_rotation_abort')).toHaveLength(1);
    expect(q('rotation-error')).toBeNull();
  });

  test('a cancel the core refuses shows its text and offers no second cancel', async () => {
    const core = rotationCore([ready]).fail('vault_rotation_stage', 'Approval rejected or expired').fail('vault_rotation_abort', 'Commit started; retry commit');
    await mount(core, <ChangeVaultPassword pollMs={1} />);
    await ask();
    await until(() => q('rotation-cancel') !== null);
    await click(q('rotation-cancel'));
    expect(q('vault-error-text')!.textContent).toBe('Commit started; retry commit');
    expect(q('rotation-cancel')).toBeNull();
  });
});
