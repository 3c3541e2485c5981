import { afterEach, describe, expect, test, vi } from 'vitest';
import { startHeartbeat } from '../src/ipc/heartbeat';

describe('page heartbeat', () => {
  afterEach(() => vi.useRealTimers());

  test('beats "boot" at once, then "timer" every period, and a refused beat changes nothing', async () => {
    vi.useFakeTimers();
    const sent: string[] = [];
    const send = vi.fn(async (source: string) => {
      sent.push(source);
      if (sent.length === 2) throw 'core busy';
      return null;
    });
    const stop = startHeartbeat(send, 10_000);
    expect(sent).toEqual(['boot']);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(sent).toEqual(['boot']);
    await vi.advanceTimersByTimeAsync(10_001);
    expect(sent).toEqual(['boot', 'timer', 'timer']);
    stop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(sent).toHaveLength(3);
  });
});
