import { describe, expect, test } from 'vitest';
import type { Group, Host } from '../src/ipc/types';
import {
  filterHosts,
  GROUP_HEAD_HEIGHT,
  HOST_ROW_HEIGHT,
  hostListRows,
  OVERSCAN_PX,
  rowOffsets,
  rowWindow,
  searchTexts,
  UNMEASURED_VIEWPORT_PX,
} from '../src/ui/hostRows';
import { hostRecord } from './fakeBridge';

const group = (id: string, label: string): Group => ({ id, label, parentId: null, color: null, icon: null, createdAt: 1, updatedAt: 1 });
const host = (id: string, over: Record<string, unknown> = {}): Host => hostRecord({ id, label: id, ...over });
const keys = (hosts: Host[], groups: Group[]) => hostListRows(hosts, groups).map((r) => r.key);
const many = (n: number) => Array.from({ length: n }, (_, i) => host(`h${i}`, { groupId: `g${i % 10}` }));
const tenGroups = Array.from({ length: 10 }, (_, i) => group(`g${i}`, `Group ${i}`));

describe('grouping', () => {
  test('groups in the order of their first host, each under its head; hosts without a known group last', () => {
    const groups = [group('g1', 'one'), group('g2', 'two')];
    const hosts = [host('a', { groupId: 'g2' }), host('b'), host('c', { groupId: 'g1' }), host('d', { groupId: 'gone' }), host('e', { groupId: 'g2' })];
    expect(keys(hosts, groups)).toEqual(['group:g2', 'a', 'e', 'group:g1', 'c', 'b', 'd']);
  });

  test('a group without a shown host has no head', () => {
    expect(keys([host('a')], [group('g1', 'one')])).toEqual(['a']);
  });

  test('every one of 10,000 hosts gets one row, with one head per group', () => {
    const rows = hostListRows(many(10_000), tenGroups);
    expect(rows).toHaveLength(10_010);
    expect(new Set(rows.map((r) => r.key)).size).toBe(10_010);
  });
});

describe('search', () => {
  const groups = [group('g1', 'Production')];
  const hosts = [
    host('web-1', { address: '10.0.0.1', tags: ['edge'] }),
    host('db', { address: 'db.internal', sshConfig: { port: 22, username: 'postgres' }, groupId: 'g1' }),
  ];
  const found = (query: string) => filterHosts(hosts, searchTexts(hosts, groups), query).map((h) => h.id);

  test.each([
    ['', ['web-1', 'db']],
    ['  WEB ', ['web-1']],
    ['internal', ['db']],
    ['POSTGRES', ['db']],
    ['product', ['db']],
    ['edge', ['web-1']],
    ['nothing', []],
  ])('%j finds %j', (query, ids) => {
    expect(found(query)).toEqual(ids);
  });

  test('a query does not match across two fields', () => {
    expect(found('web-110.0')).toEqual([]);
  });
});

describe('the window of rows', () => {
  const rows = hostListRows(many(10_000), tenGroups);
  const offsets = rowOffsets(rows);
  const total = 10_000 * HOST_ROW_HEIGHT + 10 * GROUP_HEAD_HEIGHT;

  test('the offsets count each row at its height', () => {
    expect(offsets[0]).toBe(0);
    expect(offsets[1]).toBe(GROUP_HEAD_HEIGHT);
    expect(offsets[2]).toBe(GROUP_HEAD_HEIGHT + HOST_ROW_HEIGHT);
    expect(offsets[rows.length]).toBe(total);
  });

  test.each([
    ['the top', 0, 800],
    ['the middle', 200_000, 800],
    ['the end', total - 800, 800],
    ['an unmeasured box', 0, 0],
  ])('at %s, the rows in view and the overscan are rendered, the rest is space', (_, top, height) => {
    const w = rowWindow(offsets, top, height);
    const seen = height > 0 ? height : UNMEASURED_VIEWPORT_PX;
    // The rendered rows cover the view and its overscan, and the spaces make up the rest of the list.
    expect(offsets[w.start]).toBeLessThanOrEqual(Math.max(0, top - OVERSCAN_PX));
    expect(offsets[w.end]).toBeGreaterThanOrEqual(Math.min(total, top + seen + OVERSCAN_PX));
    expect(w.before).toBe(offsets[w.start]);
    expect(w.before + (offsets[w.end] - offsets[w.start]) + w.after).toBe(total);
    // Only a screenful or so of rows: never the whole list.
    expect(w.end - w.start).toBeLessThan((seen + 2 * OVERSCAN_PX) / GROUP_HEAD_HEIGHT + 2);
  });

  test('a view below the end of a list that got shorter keeps the last row', () => {
    const short = rowOffsets(hostListRows(many(3), tenGroups));
    const w = rowWindow(short, 100_000, 800);
    expect(w.end).toBe(short.length - 1);
    expect(w.start).toBe(w.end - 1);
  });

  test('an empty list has no rows and no space', () => {
    expect(rowWindow(rowOffsets([]), 0, 800)).toEqual({ start: 0, end: 0, before: 0, after: 0 });
  });
});
