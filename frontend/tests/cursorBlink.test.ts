import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { cursorBlink } from '../src/terminal/cursorBlink';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

test('the cursor blinks from a wake until the user has left the terminal alone for the whole time', () => {
  const calls: boolean[] = [];
  const blink = cursorBlink((on) => calls.push(on), 1000);
  blink.wake();
  vi.advanceTimersByTime(900);
  // Each key starts the time again without telling the terminal twice.
  blink.wake();
  vi.advanceTimersByTime(900);
  expect(calls).toEqual([true]);
  vi.advanceTimersByTime(100);
  expect(calls).toEqual([true, false]);
  // Nothing more runs while idle.
  expect(vi.getTimerCount()).toBe(0);
  blink.wake();
  expect(calls).toEqual([true, false, true]);
});

test('a disposed blink sets nothing more', () => {
  const calls: boolean[] = [];
  const blink = cursorBlink((on) => calls.push(on), 1000);
  blink.wake();
  blink.dispose();
  vi.advanceTimersByTime(5000);
  expect(calls).toEqual([true]);
  expect(vi.getTimerCount()).toBe(0);
});
