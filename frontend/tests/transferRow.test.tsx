import { describe, expect, test } from 'vitest';
import type { Transfer } from '../src/store/state';
import { TransferRow } from '../src/ui/SftpPanel';
import { signedInCore } from './fakeBridge';
import { viewHarness } from './mountView';

const { mount, q } = viewHarness();

const row = (change: Partial<Transfer>): Transfer => ({
  taskId: 't1',
  sftpId: 's1',
  operation: 'upload',
  name: 'report.pdf',
  transferred: 0,
  total: 2048,
  state: 'running',
  error: null,
  ...change,
});

describe('a transfer row says how the transfer ended', () => {
  test.each([
    // state, the mark beside the name, whether the error line shows, the words beside the size
    { state: 'done' as const, mark: '✓', error: null, words: '' },
    { state: 'failed' as const, mark: '!', error: 'Permission denied (os error 13)', words: 'Failed · ' },
    { state: 'cancelled' as const, mark: '×', error: 'cancelled', words: 'Cancelled · ' },
  ])('$state', async ({ state, mark, error, words }) => {
    await mount(signedInCore(), <TransferRow t={row({ state, error, transferred: state === 'done' ? 2048 : 512 })} />);
    const el = q('transfer')!;
    expect(el.className).toContain(state);
    expect(q('transfer-mark')?.textContent).toBe(mark);
    expect(el.querySelector('.transfer-size')?.textContent?.startsWith(words)).toBe(true);
    // The button that takes the row away reads as such, never as a check mark a failure would share.
    const dismiss = q('transfer-dismiss')!;
    expect(dismiss.textContent).toBe('Dismiss');
    // Its word says it; a tooltip from the panel's right edge would run off the window.
    expect(dismiss.hasAttribute('title')).toBe(false);
    expect(el.textContent!.split('✓').length - 1).toBe(state === 'done' ? 1 : 0);
    expect(q('transfer-error')?.textContent ?? null).toBe(state === 'failed' ? error : null);
    expect(q('transfer-cancel')).toBeNull();
  });

  test('a running row has its cancel button and no mark', async () => {
    await mount(signedInCore(), <TransferRow t={row({ transferred: 1024 })} />);
    expect(q('transfer-mark')).toBeNull();
    expect(q('transfer-cancel')).not.toBeNull();
    expect(q('transfer-dismiss')).toBeNull();
    expect(q('transfer-progress')?.getAttribute('aria-valuenow')).toBe('50');
  });
});
