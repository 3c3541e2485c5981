import { describe, expect, test } from 'vitest';
import type { ClosedTab } from '../src/ipc/types';
import { closedAtText, recentEntries } from '../src/ui/recents';

const tab = (over: Partial<ClosedTab>): ClosedTab => ({ id: 'x', type: 'ssh', label: 'web', closedAt: 0, ...over });
// Local times, so the cases hold in any time zone.
const at = (d: number, h: number, m: number, month = 11, year = 2026) => new Date(year, month, d, h, m).getTime();

describe('recent entries', () => {
  test('drop unnamed attempts, fold the rows of one host into its newest, and keep local tabs apart', () => {
    const rows = [
      tab({ id: 'old', hostId: 'h1', label: 'web (old name)', closedAt: 100 }),
      tab({ id: 'failed', hostId: 'h2', label: '  ', closedAt: 400 }),
      tab({ id: 'new', hostId: 'h1', label: 'web', closedAt: 300 }),
      tab({ id: 'db', hostId: 'h3', label: 'db', closedAt: 200 }),
      tab({ id: 'l1', type: 'local', label: 'Local', hostId: null, closedAt: 250 }),
      tab({ id: 'l2', type: 'local', label: 'Local', hostId: null, closedAt: 50 }),
      tab({ id: 'unnamed', type: 'local', label: '', closedAt: 500 }),
    ];
    expect(recentEntries(rows).map((e) => [e.tab.id, e.tab.label, e.ids])).toEqual([
      ['new', 'web', ['new', 'old']],
      ['l1', 'Local', ['l1']],
      ['db', 'db', ['db']],
      ['l2', 'Local', ['l2']],
    ]);
    // The stored rows are read, never changed.
    expect(rows.map((r) => r.id)).toEqual(['old', 'failed', 'new', 'db', 'l1', 'l2', 'unnamed']);
  });
});

describe('closed-at text', () => {
  const now = new Date(at(18, 16, 30));
  test.each([
    [at(18, 14, 5), 'Today 14:05'],
    [at(18, 0, 0), 'Today 00:00'],
    [at(17, 9, 12), 'Yesterday 09:12'],
    [at(17, 23, 59), 'Yesterday 23:59'],
    [at(16, 23, 59), '16 Dec 2026'],
    [at(12, 8, 0), '12 Dec 2026'],
    [at(3, 8, 0, 0, 2025), '3 Jan 2025'],
  ])('%s reads %s', (when, text) => {
    expect(closedAtText(when, now)).toBe(text);
  });

  test('yesterday across a month and a year boundary', () => {
    const newYear = new Date(2027, 0, 1, 8, 0);
    expect(closedAtText(new Date(2026, 11, 31, 22, 15).getTime(), newYear)).toBe('Yesterday 22:15');
    expect(closedAtText(new Date(2026, 11, 30, 22, 15).getTime(), newYear)).toBe('30 Dec 2026');
  });
});
