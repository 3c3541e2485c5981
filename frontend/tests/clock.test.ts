// The one form of the times the lists show: the system's 12- or 24-hour clock after "Today", "Yesterday" or a
// date.
import { describe, expect, test } from 'vitest';
import { clockText, whenText, type Clock } from '../src/ui/clock';

// Local times, so the cases hold in any time zone.
const at = (d: number, h: number, m: number, month = 11, year = 2026) => new Date(year, month, d, h, m).getTime();
const H24: Clock = { cycle: 'h23' };
const H12: Clock = { cycle: 'h12', locale: 'en-US' };
// A 12-hour time as ICU writes it may part the hour from "PM" with a narrow no-break space.
const plain = (text: string) => text.replace(/\s/g, ' ');

describe('the clock', () => {
  test.each([
    [H24, at(18, 14, 5), '14:05'],
    [H24, at(18, 0, 0), '00:00'],
    [H24, at(18, 9, 7), '09:07'],
    [H12, at(18, 14, 5), '2:05 PM'],
    [H12, at(18, 0, 0), '12:00 AM'],
    [{ cycle: 'h23', locale: 'en-US' } as Clock, at(18, 14, 5), '14:05'],
    [{ cycle: 'h12', locale: 'en-GB' } as Clock, at(18, 14, 5), '2:05 pm'],
  ])('%o writes %s as %s', (clock, when, text) => {
    expect(plain(clockText(new Date(when), clock))).toBe(text);
  });
});

describe('when an entry happened', () => {
  const now = new Date(at(18, 16, 30));
  test.each([
    [at(18, 14, 5), H24, false, 'Today 14:05'],
    [at(18, 0, 0), H24, false, 'Today 00:00'],
    [at(17, 9, 12), H24, false, 'Yesterday 09:12'],
    [at(17, 23, 59), H24, false, 'Yesterday 23:59'],
    [at(16, 23, 59), H24, false, '16 Dec 2026'],
    [at(12, 8, 0), H24, false, '12 Dec 2026'],
    [at(3, 8, 0, 0, 2025), H24, false, '3 Jan 2025'],
    [at(12, 8, 0), H24, true, '12 Dec 2026 08:00'],
    [at(18, 14, 5), H12, false, 'Today 2:05 PM'],
    [at(17, 9, 12), H12, true, 'Yesterday 9:12 AM'],
    [at(29, 13, 57, 10), H12, true, '29 Nov 2026 1:57 PM'],
  ])('%s on %o (time always: %s) reads %s', (when, clock, withTime, text) => {
    expect(plain(whenText(when, now, { withTime, clock }))).toBe(text);
  });

  test('yesterday across a month and a year boundary', () => {
    const newYear = new Date(2027, 0, 1, 8, 0);
    expect(whenText(new Date(2026, 11, 31, 22, 15).getTime(), newYear, { clock: H24 })).toBe('Yesterday 22:15');
    expect(whenText(new Date(2026, 11, 30, 22, 15).getTime(), newYear, { clock: H24 })).toBe('30 Dec 2026');
  });
});
