// Changing the vault password from the settings: the request, the wait for the browser's approval, the
// acknowledgement of devices that cannot follow, the commit, the changes held back, and what a failure leaves
// the user to do; and, on another device, the unlock with the password set there.
import { afterEach, describe, expect, test } from 'vitest';
import { changeInputError, changeVaultPassword, type ChangePhase, type ChangeInput } from '../src/store/app/rotation';
import { explain } from '../src/ui/errors';
import { FakeCore, settle, signedInCore, startedApp } from './fakeBridge';

let core: FakeCore;
afterEach(() => core?.uninstall());

const input: ChangeInput = { current: 'Old-Password-Horse-1', next: 'New-Password-Staple-2', confirm: 'New-Password-Staple-2' };
const URL = 'https://www.example.test/terminal/vault/rotate/0123456789abcdef0123456789abcdef';

// Stage answers in order; the last one repeats.
function rotationCore(stages: unknown[], over: (c: FakeCore) => void = () => {}): FakeCore {
  const c = new FakeCore();
  let i = 0;
  c.on('vault_rotation_create', () => ({ request_id: '0123456789abcdef0123456789abcdef', approval_url: URL }))
    .on('vault_rotation_stage', () => stages[Math.min(i++, stages.length - 1)])
    .on('vault_rotation_commit', () => ({ vault_meta: { vault_id: 'v2' } }))
    .on('vault_rotation_abort', () => null)
    .on('vault_rotation_quarantine', () => []);
  over(c);
  c.install();
  return c;
}

async function run(change: ChangeInput, opts: { cancelAfter?: number; acknowledge?: boolean } = {}) {
  const phases: ChangePhase[] = [];
  let waits = 0;
  await changeVaultPassword(change, (p) => phases.push(p), {
    wait: async () => {
      waits++;
    },
    cancelled: () => opts.cancelAfter !== undefined && waits >= opts.cancelAfter,
    acknowledge: async () => opts.acknowledge ?? false,
  });
  return { phases, waits, names: phases.map((p) => p.phase), last: phases[phases.length - 1] };
}

const ready = { state: 'ready', reencrypted: 3, untransformable: [] };
const cmds = () => core.calls.map((c) => c.cmd);

describe('changing the vault password', () => {
  test('refusals of the form itself send nothing', () => {
    const cases: [Partial<ChangeInput>, string | null][] = [
      [{ confirm: 'Something-Else-99' }, 'The two new passwords differ.'],
      [{ next: input.current, confirm: input.current }, 'New password must differ'],
      [{ next: input.current, confirm: input.current, upgrade: true }, null],
      [{}, null],
    ];
    for (const [over, error] of cases) expect(changeInputError({ ...input, ...over })).toBe(error);
  });

  test('waits for approval, then commits and reports the re-encrypted values', async () => {
    core = rotationCore([{ state: 'pending' }, { state: 'pending' }, ready]);
    const { names, waits, last } = await run(input);
    expect(names).toEqual(['requesting', 'approval', 'approval', 'approval', 'committing', 'done']);
    expect(waits).toBe(2);
    expect(last).toEqual({ phase: 'done', heldBack: [] });
    expect(cmds()).toEqual(['vault_rotation_create', 'vault_rotation_stage', 'vault_rotation_stage', 'vault_rotation_stage', 'vault_rotation_commit', 'vault_rotation_quarantine']);
    expect(core.calls[0].args).toEqual({ currentPassword: input.current, newPassword: input.next, upgrade: false });
  });

  test('held-back local changes are listed after the commit', async () => {
    const held = [{ kind: 'host', id: 'h1', label: 'web', deleted: false }];
    core = rotationCore([ready], (c) => c.on('vault_rotation_quarantine', () => held));
    expect((await run(input)).last).toEqual({ phase: 'done', heldBack: held });
  });

  test('giving up while waiting withdraws the request', async () => {
    core = rotationCore([{ state: 'pending' }]);
    const { last } = await run(input, { cancelAfter: 2 });
    expect(last).toEqual({ phase: 'idle' });
    expect(cmds()).toContain('vault_rotation_abort');
    expect(cmds()).not.toContain('vault_rotation_commit');
  });

  test('blocking devices are acknowledged before the change goes on, or it is withdrawn', async () => {
    core = rotationCore([{ state: 'needs_acknowledgement' }, ready]);
    const going = await run(input, { acknowledge: true });
    expect(going.names).toContain('acknowledge');
    expect(core.calls.filter((c) => c.cmd === 'vault_rotation_stage').map((c) => c.args.acknowledgeDevices)).toEqual([false, true]);
    expect(going.last.phase).toBe('done');
    core.uninstall();

    core = rotationCore([{ state: 'needs_acknowledgement' }]);
    const stopped = await run(input, { acknowledge: false });
    expect(stopped.last).toEqual({ phase: 'idle' });
    expect(cmds()).toContain('vault_rotation_abort');
  });

  test('a failure says whether the change can still be cancelled', async () => {
    const cases: [string, (c: FakeCore) => void, ChangePhase][] = [
      ['policy', (c) => c.fail('vault_rotation_create', 'PASSWORD_TOO_SHORT'), { phase: 'failed', error: 'PASSWORD_TOO_SHORT', canCancel: false }],
      ['staging', (c) => c.fail('vault_rotation_stage', 'Approval rejected or expired'), { phase: 'failed', error: 'Approval rejected or expired', canCancel: true }],
      ['commit', (c) => c.fail('vault_rotation_commit', 'Rotation network failure; retry to reconcile'), { phase: 'failed', error: 'Rotation network failure; retry to reconcile', canCancel: false }],
    ];
    for (const [name, over, expected] of cases) {
      core = rotationCore([ready], over);
      expect((await run(input)).last, name).toEqual(expected);
      core.uninstall();
    }
    expect(explain('PASSWORD_TOO_SHORT')).toBe('The vault password needs at least 12 characters.');
  });
});

describe('a password changed on another device', () => {
  test('the unlock prompt moves this device to the new password', async () => {
    core = signedInCore().on('vault_status', () => 'locked').on('vault_unlock_rotated', () => null).on('vault_unlock', () => null);
    const app = await startedApp(core);
    core.emit('vault:generationChanged', { requires_password: true, label: 'laptop' });
    await settle();
    expect(app.store.getState().sync.passwordChanged).toBe(true);
    expect(await app.unlockVault('New-Password-Staple-2', false)).toBeNull();
    expect(core.calls.find((c) => c.cmd === 'vault_unlock_rotated')?.args).toEqual({ password: 'New-Password-Staple-2' });
    expect(core.calls.some((c) => c.cmd === 'vault_unlock')).toBe(false);
    app.dispose();
  });
});
