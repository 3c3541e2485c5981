import { describe, expect, test } from 'vitest';
import type { UpdateStatus } from '../src/ipc/types';
import { checkResultText, RESTART_TO_INSTALL, updateNotice } from '../src/ui/updateNotice';
import { CheckForUpdates, UpdateNotice } from '../src/ui/UpdateNotice';
import { FakeCore } from './fakeBridge';
import { viewHarness } from './mountView';

const status = (over: Partial<UpdateStatus> = {}): UpdateStatus => ({
  checking: false,
  available: false,
  downloading: false,
  downloaded: false,
  installing: false,
  version: null,
  progress: 0,
  error: null,
  ...over,
});

describe('update notice', () => {
  test('follows the phases of an update', () => {
    const cases: [Partial<UpdateStatus>, ReturnType<typeof updateNotice>][] = [
      [{}, null],
      [{ checking: true }, null],
      [{ available: true, version: '9.9.9' }, { text: 'OrvTerminal 9.9.9 is available', canInstall: false, error: undefined }],
      [
        { available: true, downloading: true, version: '9.9.9', progress: 41.7 },
        { text: 'Downloading OrvTerminal 9.9.9… 41%', progress: 41, canInstall: false },
      ],
      // A server announcing a shorter length than it sends pushes the count past 100.
      [
        { available: true, downloading: true, version: '9.9.9', progress: 180 },
        { text: 'Downloading OrvTerminal 9.9.9… 100%', progress: 100, canInstall: false },
      ],
      [
        { available: true, downloaded: true, version: '9.9.9', progress: 100 },
        { text: 'OrvTerminal 9.9.9 is ready', canInstall: true, error: undefined },
      ],
      [{ downloaded: true, installing: true, version: '9.9.9' }, { text: 'Installing OrvTerminal 9.9.9…', canInstall: false }],
      [
        { available: true, version: '9.9.9', error: 'The signature verification failed' },
        { text: 'OrvTerminal 9.9.9 is available', canInstall: false, error: 'The signature verification failed' },
      ],
      [{ error: 'Update check failed with status: 500 Internal Server Error' }, {
        text: 'Update check failed',
        canInstall: false,
        error: 'Update check failed with status: 500 Internal Server Error',
      }],
    ];
    for (const [over, want] of cases) expect(updateNotice(status(over))).toEqual(want);
    expect(updateNotice(null)).toBeNull();
  });

  test('an installer failure is shown until the next install starts', () => {
    const failed = updateNotice(status({ available: true, version: '9.9.9' }), 'no program');
    expect(failed?.error).toBe('The update could not be installed: no program');
  });

  const { mount, q, click, emit, current } = viewHarness();

  test('shows the download, then offers the restart, which installs', async () => {
    const core = new FakeCore()
      .on('update_get_info', () => status())
      .on('update_restart_and_install', () => null);
    await mount(core, <UpdateNotice />);
    expect(q('update-notice')).toBeNull();
    await emit('update-status', status({ available: true, downloading: true, version: '9.9.9', progress: 50 }));
    expect(q('update-text')?.textContent).toBe('Downloading OrvTerminal 9.9.9… 50%');
    expect((q('update-progress') as HTMLProgressElement).value).toBe(50);
    expect(q('update-install')).toBeNull();
    await emit('update-status', status({ available: true, downloaded: true, version: '9.9.9', progress: 100 }));
    expect(q('update-install')?.textContent).toBe(RESTART_TO_INSTALL);
    await click(q('update-install'));
    expect(current.core.calls.filter((c) => c.cmd === 'update_restart_and_install')).toHaveLength(1);
    await emit('update:installFailed', 'Update package holds no program orvantix_terminal');
    expect(q('update-error')?.textContent).toBe(
      'The update could not be installed: Update package holds no program orvantix_terminal',
    );
  });

  test('a refused install shows the core’s text', async () => {
    const core = new FakeCore()
      .on('update_get_info', () => status({ available: true, downloaded: true, version: '9.9.9' }))
      .fail('update_restart_and_install', 'Install already in progress');
    await mount(core, <UpdateNotice />);
    expect(q('update-text')?.textContent).toBe('OrvTerminal 9.9.9 is ready');
    await click(q('update-install'));
    expect(q('update-error')?.textContent).toBe('The update could not be installed: Install already in progress');
  });

  test.each([
    [{ available: true, version: '9.9.9' }, 'OrvTerminal 9.9.9 is available: it downloads now.'],
    [{ available: false, version: null }, 'OrvTerminal is up to date.'],
    [{ available: false, version: null, no_manifest: true }, 'The update channel offers no release yet.'],
    [{ available: false, version: null, skipped_in_flight: true }, 'A check is already running.'],
  ])('"Check for updates" asks the updater and says what it found (%j)', async (answer, text) => {
    await mount(new FakeCore().on('update_check', () => answer), <CheckForUpdates />);
    expect(q('update-check-button')?.textContent).toBe('Check for updates');
    await click(q('update-check-button'));
    expect(current.core.calls.filter((c) => c.cmd === 'update_check')).toHaveLength(1);
    expect(q('update-check-result')?.textContent).toBe(text);
    expect(q('update-check-error')).toBeNull();
    expect(checkResultText(answer)).toBe(text);
  });

  test('a failed check says so, with the core’s text as the details', async () => {
    await mount(new FakeCore().fail('update_check', 'Update check failed with status: 500'), <CheckForUpdates />);
    await click(q('update-check-button'));
    expect(q('update-check-error')?.textContent).toBe('The update check failed.Update check failed with status: 500');
    expect(q('update-check-result')?.textContent).toBe('');
  });
});
