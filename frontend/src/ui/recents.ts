import type { ClosedTab } from '../ipc/types';

// One recent entry: the newest row of a host (or a single local tab) and every row it stands for.
export interface RecentEntry {
  tab: ClosedTab;
  ids: string[];
}

// The list as shown: only named tabs (a failed attempt with no label is no recent), one entry per host with
// its newest label and time, newest first. The stored rows stay as they are.
export function recentEntries(rows: ClosedTab[]): RecentEntry[] {
  const named = rows.filter((r) => (r.label ?? '').trim() !== '').sort((a, b) => b.closedAt - a.closedAt);
  const byHost = new Map<string, RecentEntry>();
  const out: RecentEntry[] = [];
  for (const tab of named) {
    const seen = tab.hostId ? byHost.get(tab.hostId) : undefined;
    if (seen) {
      seen.ids.push(tab.id);
      continue;
    }
    const entry = { tab, ids: [tab.id] };
    if (tab.hostId) byHost.set(tab.hostId, entry);
    out.push(entry);
  }
  return out;
}
