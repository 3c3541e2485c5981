import { describe, expect, test } from 'vitest';
import type { ClosedTab } from '../src/ipc/types';
import { recentEntries } from '../src/ui/recents';

const tab = (over: Partial<ClosedTab>): ClosedTab => ({ id: 'x', type: 'ssh', label: 'web', closedAt: 0, ...over });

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
