import { expect, test } from 'vitest';
import { terminalShowDelay } from '../src/terminal/showDelay';

test('a tab shown after a pause gets its terminal at once; tabs flicked past in a burst wait for the burst to stop', () => {
  const app = {};
  expect(terminalShowDelay(app, 1000, 250)).toBe(0);
  expect(terminalShowDelay(app, 1100, 250)).toBe(250);
  expect(terminalShowDelay(app, 1300, 250)).toBe(250);
  expect(terminalShowDelay(app, 1600, 250)).toBe(0);
  // Another window's tabs do not count.
  expect(terminalShowDelay({}, 1610, 250)).toBe(0);
});
