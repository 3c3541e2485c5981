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

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const pad = (n: number) => String(n).padStart(2, '0');
const dayStart = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();

// When a tab was closed, in one form whatever the system's locale: "Today 14:05", "Yesterday 09:12",
// "12 Dec 2026" (local time).
export function closedAtText(closedAt: number, now: Date = new Date()): string {
  const at = new Date(closedAt);
  const time = `${pad(at.getHours())}:${pad(at.getMinutes())}`;
  const today = dayStart(now);
  const day = dayStart(at);
  if (day === today) return `Today ${time}`;
  const yesterday = dayStart(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1));
  if (day === yesterday) return `Yesterday ${time}`;
  return `${at.getDate()} ${MONTHS[at.getMonth()]} ${at.getFullYear()}`;
}
