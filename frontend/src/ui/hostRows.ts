// The host list's rows for any number of hosts: the search over a text made once per host, the grouping in one
// pass, and the window of rows that covers what the sidebar shows, so that only those rows are rendered.
import type { Group, Host } from '../ipc/types';

// Heights the stylesheet fixes for the host list (`.host-list .list-row`, `.host-list .group-head`).
export const HOST_ROW_HEIGHT = 44;
export const GROUP_HEAD_HEIGHT = 28;
// Rows rendered above and below the visible part, so that a scroll shows rows already there.
export const OVERSCAN_PX = 600;
// The visible height assumed before the sidebar has been measured: the first rows render at once.
export const UNMEASURED_VIEWPORT_PX = 1200;

export type HostListRow = { kind: 'group'; key: string; group: Group } | { kind: 'host'; key: string; host: Host };

// The searched fields of each host, lower-cased and joined by a line end (a search field holds none), so a
// query matches a host when it lies within one of its fields.
export function searchTexts(hosts: Host[], groups: Group[]): string[] {
  const groupLabel = new Map(groups.map((g) => [g.id, g.label]));
  return hosts.map((h) => {
    const fields = [h.label, h.address, h.sshConfig.username, h.groupId ? groupLabel.get(h.groupId) : undefined, ...h.tags];
    return fields
      .filter((f): f is string => f != null)
      .join('\n')
      .toLowerCase();
  });
}

// The hosts that match the search, in their order; `texts` are `searchTexts` of the same hosts.
export function filterHosts(hosts: Host[], texts: string[], query: string): Host[] {
  const q = query.trim().toLowerCase();
  if (q === '') return hosts;
  return hosts.filter((_, i) => texts[i].includes(q));
}

// The rows of the shown hosts: each group with a known id under its head, the groups in the order of their
// first host, and hosts without a (known) group last, without a head.
export function hostListRows(shown: Host[], groups: Group[]): HostListRow[] {
  const byId = new Map(groups.map((g) => [g.id, g]));
  const grouped = new Map<string, Host[]>();
  const loose: Host[] = [];
  for (const h of shown) {
    const id = h.groupId && byId.has(h.groupId) ? h.groupId : null;
    if (id === null) {
      loose.push(h);
      continue;
    }
    const list = grouped.get(id);
    if (list) list.push(h);
    else grouped.set(id, [h]);
  }
  const rows: HostListRow[] = [];
  const addHosts = (list: Host[]) => {
    for (const host of list) rows.push({ kind: 'host', key: host.id, host });
  };
  for (const [id, list] of grouped) {
    rows.push({ kind: 'group', key: `group:${id}`, group: byId.get(id)! });
    addHosts(list);
  }
  addHosts(loose);
  return rows;
}

// Where each row starts, from the top of the list, and the end of the last: one more entry than rows.
export function rowOffsets(rows: HostListRow[]): number[] {
  const offsets = new Array<number>(rows.length + 1);
  let at = 0;
  for (let i = 0; i < rows.length; i++) {
    offsets[i] = at;
    at += rows[i].kind === 'group' ? GROUP_HEAD_HEIGHT : HOST_ROW_HEIGHT;
  }
  offsets[rows.length] = at;
  return offsets;
}

// The rows [start, end) to render and the space left for the rows above (`before`) and below (`after`).
export interface RowWindow {
  start: number;
  end: number;
  before: number;
  after: number;
}

// The last row that starts at or above `y` (0 when none).
function rowAt(offsets: number[], y: number): number {
  let lo = 0;
  let hi = offsets.length - 2;
  if (hi < 0) return 0;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

// The window of rows that covers [top, top + height) of the list, widened by `overscan` on both sides. A
// height of 0 (not measured yet) counts as `UNMEASURED_VIEWPORT_PX`.
export function rowWindow(offsets: number[], top: number, height: number, overscan = OVERSCAN_PX): RowWindow {
  const count = offsets.length - 1;
  const total = offsets[count];
  if (count <= 0) return { start: 0, end: 0, before: 0, after: 0 };
  const from = Math.max(0, top - overscan);
  const to = Math.max(from, top + (height > 0 ? height : UNMEASURED_VIEWPORT_PX) + overscan);
  const start = Math.min(rowAt(offsets, from), count - 1);
  const end = Math.min(count, rowAt(offsets, to) + 1);
  return { start, end, before: offsets[start], after: total - offsets[end] };
}
