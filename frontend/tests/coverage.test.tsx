// Saved commands under the vault as the page shows them: a body the vault has not opened reads as locked
// (never as an empty or sealed command) and goes back untouched on save; the settings dialog shows the
// account's coverage with this device's state and sends waiting changes; coverage codes read as sentences.
import { describe, expect, test } from 'vitest';
import type { CoverageStatus } from '../src/ipc/types';
import { explain, syncErrorSentence } from '../src/ui/errors';
import { HostForm, SnippetForm } from '../src/ui/Forms';
import { SettingsDialog } from '../src/ui/Settings';
import { Sidebar } from '../src/ui/Sidebar';
import { hostRecord, signedInCore } from './fakeBridge';
import { viewHarness } from './mountView';

const { current, mount, q, all, click, during } = viewHarness();
const noop = () => {};

const locked = { raw: 'vault:v2:AAAA', state: 'Locked', plaintext: null };
const lockedSnippet = {
  id: 's1',
  label: 'disk',
  command: 'vault:unavailable',
  description: null,
  groupId: null,
  packageId: null,
  targetHosts: [],
  createdAt: 1,
  updatedAt: 1,
  commandBodies: { '["command"]': locked },
};

function coverage(over: Partial<CoverageStatus> = {}): CoverageStatus {
  return {
    vault_coverage: { revision: 1, enabled: ['commands-e2ee-1'], state: 'active' },
    readiness: { ready: true, blocking_devices: [] },
    local_operation: false,
    local_committing: false,
    local_ready: true,
    recoverable_commands: [],
    recovery_required: false,
    pending_hosts: [],
    pending_snippets: [],
    ...over,
  };
}

describe('a command body the vault has not opened', () => {
  test('a host form shows the startup command as locked and saves the placeholder back unchanged', async () => {
    const h = hostRecord({ startupCommand: 'vault:unavailable', commandBodies: { '["startup_command"]': locked } });
    await mount(signedInCore({ hosts: [h] }).on('hosts_update', () => null), <HostForm host={h} onClose={noop} />);
    expect(q('host-startup-locked')!.textContent).toContain('Locked in the vault');
    expect(current.mounted!.host.textContent).not.toContain('vault:unavailable');
    await click(q('form-save'));
    const [{ host }] = current.core.callsOf('hosts_update');
    expect(host.startupCommand).toBe('vault:unavailable');
    expect(host.commandBodies).toBeUndefined();
  });

  test('a snippet form keeps the locked command and its name; the list shows it locked and does not run it', async () => {
    const c = signedInCore({ snippets: [lockedSnippet] }).on('snippets_create', () => null);
    await mount(c, <SnippetForm snippet={lockedSnippet as never} onClose={noop} />);
    expect(q('snippet-command-locked')).not.toBeNull();
    await click(q('form-save'));
    const [{ snippet }] = current.core.callsOf('snippets_create');
    expect(snippet).toMatchObject({ command: 'vault:unavailable', label: 'disk' });
    current.mounted!.unmount();
    current.mounted = null;

    await mount(signedInCore({ snippets: [lockedSnippet] }), <Sidebar />);
    await click(q('section-snippets'));
    const row = all('snippet-row')[0]!;
    expect(row.textContent).toContain('Locked in the vault');
    expect(row.textContent).not.toContain('vault:');
    const run = Array.from(row.querySelectorAll('button')).find((b) => b.textContent === 'Run') as HTMLButtonElement;
    expect(run.disabled).toBe(true);
  });
});

describe('the coverage section of the settings dialog', () => {
  test.each([
    [coverage(), 'sealed with the vault key.', 'coverage-ready'],
    [
      coverage({ vault_coverage: { revision: 0, enabled: [], state: 'disabled' }, local_ready: false }),
      'synced without the vault key',
      null,
    ],
    [
      coverage({ pending_hosts: [{ id: 'h1', label: 'web', deleted: false }], pending_snippets: [{ id: 's1', label: 's1', deleted: true }] }),
      'sealed with the vault key',
      'coverage-waiting',
    ],
    [coverage({ recovery_required: true, local_ready: false }), 'sealed with the vault key', 'coverage-recovery'],
  ])('status %# reads "%s"', async (status, policy, line) => {
    await mount(signedInCore().on('vault_coverage_status', () => status), <SettingsDialog onClose={noop} />);
    expect(q('coverage-policy-text')!.textContent).toContain(policy);
    // The service's number for the policy is a detail, never part of the sentence.
    expect(q('coverage-policy-text')!.textContent).not.toContain('revision');
    expect(q('coverage-policy-details')!.textContent).toMatch(/^policy revision \d+$/);
    for (const id of ['coverage-ready', 'coverage-waiting', 'coverage-recovery']) expect(q(id) !== null).toBe(id === line);
    if (line === 'coverage-waiting') expect(q('coverage-waiting')!.textContent).toBe('2 changes on this device not sent yet.');
  });

  test('the flush sends waiting changes and reads the status again; its refusal reads as a sentence with the code', async () => {
    let waiting = [{ id: 'h1', label: 'web', deleted: false }];
    const c = signedInCore()
      .on('vault_coverage_status', () => coverage({ pending_hosts: waiting, local_ready: waiting.length === 0 }))
      .on('vault_coverage_flush', () => {
        waiting = [];
        return null;
      })
      .on('sync_get_state', () => ({}));
    await mount(c, <SettingsDialog onClose={noop} />);
    expect(q('coverage-waiting')).not.toBeNull();
    await click(q('coverage-flush'));
    expect(current.core.callsOf('vault_coverage_flush')).toHaveLength(1);
    expect(current.core.callsOf('vault_coverage_status')).toHaveLength(2);
    expect(q('coverage-waiting')).toBeNull();
    expect(q('coverage-ready')).not.toBeNull();

    current.core.fail('vault_coverage_flush', 'COVERAGE_RECOVERY_REQUIRED');
    await click(q('coverage-flush'));
    expect(q('coverage-error')!.textContent).toContain('COVERAGE_RECOVERY_REQUIRED');
    expect(q('coverage-error')!.textContent).toContain('wait for your decision');
  });

  test('a status the core cannot read shows its error instead of a state', async () => {
    await mount(signedInCore().fail('vault_coverage_status', 'vault_coverage_busy'), <SettingsDialog onClose={noop} />);
    expect(q('coverage-policy')).toBeNull();
    expect(q('coverage-error-text')!.textContent).toBe('Another device is changing how saved commands are protected. Try again in a moment.');
    expect(q('coverage-error-details')!.textContent).toBe('vault_coverage_busy');
  });
});

describe('coverage codes', () => {
  test.each([
    ['COVERAGE_DOWNGRADE_REJECTED', 'weaker protection'],
    ['Invalid request: COVERAGE_DOWNGRADE_REJECTED', 'weaker protection'],
    ['COVERAGE_HTTP_503', 'The sync service refused the request (HTTP 503).'],
    ['vault_coverage_devices_not_ready', 'Not every device'],
    ['COMMAND_BODY_UNAVAILABLE', 'locked in the vault'],
    ['COVERAGE_CREDENTIAL_SYNC_DISABLED', 'syncing credentials is turned off'],
  ])('%s is explained', (code, sentence) => {
    expect(explain(code)).toContain(sentence);
  });

  test.each([['Some other failure'], ['COVERAGE_'], ['']])('%j has no sentence', (text) => {
    expect(explain(text)).toBeNull();
  });

  test('a sync failure carrying a coverage code reads as that code\'s sentence', () => {
    expect(syncErrorSentence('Invalid request: COVERAGE_DOWNGRADE_REJECTED')).toContain('weaker protection');
    expect(syncErrorSentence('Invalid request: something else')).toBe('The last sync failed.');
  });
});

describe('turning coverage on from the settings dialog', () => {
  const disabled = { revision: 0, enabled: [], state: 'disabled' };
  // The turn-on is the whole account's: it says so and asks before anything is sent.
  async function turnOn() {
    await click(q('coverage-turn-on'));
    expect(current.core.callsOf('vault_coverage_migrate')).toEqual([]);
    expect(q('coverage-turn-on-text')!.textContent).toContain('on every device of the account');
    await click(q('coverage-turn-on-confirm'));
  }

  test('"Not now" at the question sends nothing and offers the turn-on again', async () => {
    const c = signedInCore()
      .on('vault_coverage_status', () => coverage({ vault_coverage: disabled }))
      .on('sync_get_state', () => ({}));
    await mount(c, <SettingsDialog onClose={noop} />);
    await click(q('coverage-turn-on'));
    expect(q('coverage-turn-on')).toBeNull();
    await click(q('coverage-turn-on-cancel'));
    expect(q('coverage-turn-on-confirmation')).toBeNull();
    expect(q('coverage-turn-on')).not.toBeNull();
    expect(current.core.callsOf('vault_coverage_migrate')).toEqual([]);
  });
  const committed = { operation_id: 'op-1', vault_coverage: { revision: 1, enabled: ['commands-e2ee-1'], state: 'active' } };

  test('hosts to fold are listed first; the confirmed run shows its progress and the sealed result', async () => {
    let policy: CoverageStatus['vault_coverage'] = disabled;
    let finish: (v: unknown) => void = () => {};
    const c = signedInCore()
      .on('vault_coverage_status', () => coverage({ vault_coverage: policy }))
      .on('sync_get_state', () => ({}))
      .on('vault_coverage_migrate', (args) => {
        if (!args.confirmScalar)
          return { state: 'scalar_confirmation', hosts: [{ id: 'h1', label: 'web' }, { id: 'h2', label: 'db' }] };
        return new Promise((resolve) => {
          finish = (v) => {
            policy = committed.vault_coverage;
            resolve(v);
          };
        });
      });
    await mount(c, <SettingsDialog onClose={noop} />);
    await turnOn();
    expect(current.core.callsOf('vault_coverage_migrate')).toEqual([{ action: 'begin', confirmScalar: false }]);
    expect(all('coverage-scalar-host').map((e) => e.textContent)).toEqual(['web', 'db']);
    expect(q('coverage-turn-on')).toBeNull();

    await click(q('coverage-scalar-confirm'));
    expect(current.core.callsOf('vault_coverage_migrate')[1]).toEqual({ action: 'begin', confirmScalar: true });
    expect(q('coverage-progress')!.textContent).toContain('Sealing every saved command');
    // While it runs, the list it answered is gone and the policy line says what holds until it is done.
    expect(q('coverage-scalar-confirmation')).toBeNull();
    expect(q('coverage-policy-text')!.textContent).toBe('Saved commands are synced without the vault key until the sealing below is done.');

    await during(() => finish(committed));
    expect(q('coverage-progress')).toBeNull();
    expect(q('coverage-migrated')).not.toBeNull();
    expect(q('coverage-scalar-confirmation')).toBeNull();
    expect(q('coverage-policy')!.textContent).toContain('policy revision 1');
  });

  test('"Not now" leaves the hosts to fold unchanged and offers the turn-on again', async () => {
    const c = signedInCore()
      .on('vault_coverage_status', () => coverage({ vault_coverage: disabled }))
      .on('sync_get_state', () => ({}))
      .on('vault_coverage_migrate', () => ({ state: 'scalar_confirmation', hosts: [{ id: 'h1', label: 'web' }] }));
    await mount(c, <SettingsDialog onClose={noop} />);
    await turnOn();
    expect(q('coverage-policy-text')!.textContent).toBe('Saved commands are synced without the vault key.');
    await click(q('coverage-scalar-cancel'));
    expect(q('coverage-scalar-confirmation')).toBeNull();
    expect(q('coverage-turn-on')).not.toBeNull();
    expect(current.core.callsOf('vault_coverage_migrate')).toEqual([{ action: 'begin', confirmScalar: false }]);
  });

  test('a refused start reads as a sentence with its code and nothing is left waiting', async () => {
    const c = signedInCore()
      .on('vault_coverage_status', () => coverage({ vault_coverage: disabled }))
      .on('sync_get_state', () => ({}))
      .fail('vault_coverage_migrate', 'COVERAGE_DEVICES_NOT_READY');
    await mount(c, <SettingsDialog onClose={noop} />);
    await turnOn();
    expect(q('coverage-migration-error-text')!.textContent).toBe('Not every device of this account can protect saved commands yet.');
    expect(q('coverage-migration-error-details')!.textContent).toBe('COVERAGE_DEVICES_NOT_READY');
    expect(q('coverage-turn-on')).not.toBeNull();
  });

  test.each([
    [false, 'resume', 'coverage-resume', false],
    [false, 'abort', 'coverage-abort', false],
    [true, 'resume', 'coverage-resume', true],
  ])('an interrupted operation (committing %s) offers %s', async (committing, action, button, abortDisabled) => {
    const c = signedInCore()
      .on('vault_coverage_status', () =>
        coverage({ vault_coverage: disabled, local_operation: true, local_committing: committing }),
      )
      .on('sync_get_state', () => ({}))
      .on('vault_coverage_migrate', () => (action === 'abort' ? { state: 'aborted' } : committed));
    await mount(c, <SettingsDialog onClose={noop} />);
    expect(q('coverage-turn-on')).toBeNull();
    expect((q('coverage-abort') as HTMLButtonElement).disabled).toBe(abortDisabled);
    await click(q(button));
    expect(current.core.callsOf('vault_coverage_migrate')).toEqual([{ action, confirmScalar: false }]);
    expect(q('coverage-migrated') !== null).toBe(action === 'resume');
  });
});

describe('the recovery dialog', () => {
  test.each([
    ['theirs', { keepMine: false, keepBoth: false }],
    ['mine', { keepMine: true, keepBoth: false }],
    ['both', { keepMine: false, keepBoth: true }],
  ])('keep %s sends its choice and closes once the core settled it', async (keep, args) => {
    let required = true;
    const c = signedInCore()
      .on('vault_coverage_status', () => coverage({ recovery_required: required, local_ready: !required }))
      .on('sync_get_state', () => ({}))
      .on('vault_coverage_resolve', () => {
        required = false;
        return null;
      });
    await mount(c, <SettingsDialog onClose={noop} />);
    await click(q('coverage-resolve'));
    expect(q('coverage-recovery-dialog')).not.toBeNull();
    await click(q(`coverage-keep-${keep}`));
    expect(current.core.callsOf('vault_coverage_resolve')).toEqual([args]);
    expect(q('coverage-recovery-dialog')).toBeNull();
    expect(q('coverage-recovery')).toBeNull();
  });

  test('a refused choice stays open with its sentence, so the user can choose again', async () => {
    const c = signedInCore()
      .on('vault_coverage_status', () => coverage({ recovery_required: true }))
      .on('sync_get_state', () => ({}))
      .fail('vault_coverage_resolve', 'COVERAGE_EDITS_CHANGED');
    await mount(c, <SettingsDialog onClose={noop} />);
    await click(q('coverage-resolve'));
    await click(q('coverage-keep-mine'));
    expect(q('coverage-recovery-dialog')).not.toBeNull();
    expect(q('coverage-recovery-error-text')!.textContent).toBe('Something changed on this device meanwhile. Choose again.');
    expect(q('coverage-recovery-error-details')!.textContent).toBe('COVERAGE_EDITS_CHANGED');
    expect((q('coverage-keep-theirs') as HTMLButtonElement).disabled).toBe(false);
  });
});

describe('restoring a saved command', () => {
  test('a command that no longer opens is restored from its last readable copy', async () => {
    let recoverable = [{ store: 'snippets', id: 's1', label: 'disk' }];
    const c = signedInCore()
      .on('vault_coverage_status', () => coverage({ recoverable_commands: recoverable }))
      .on('vault_coverage_restore', () => {
        recoverable = [];
        return null;
      });
    await mount(c, <SettingsDialog onClose={noop} />);
    expect(all('coverage-recoverable-row').map((r) => r.textContent)).toEqual(['diskRestore last readable copy']);
    await click(q('coverage-restore'));
    expect(current.core.callsOf('vault_coverage_restore')).toEqual([{ store: 'snippets', id: 's1' }]);
    expect(q('coverage-recoverable')).toBeNull();
  });
});
