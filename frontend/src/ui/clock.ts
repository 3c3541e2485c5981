// Times as every list of the window shows them, in one form: the system's clock, 12 or 24 hours as its locale
// has it ("13:59", or "1:59 PM"), after "Today" or "Yesterday" or a date (local time).

export type HourCycle = 'h11' | 'h12' | 'h23' | 'h24';

// A clock: its hour cycle, and the locale that writes a 12-hour time (the system's when not named).
export interface Clock {
  cycle: HourCycle;
  locale?: string;
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const pad = (n: number) => String(n).padStart(2, '0');
const dayStart = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();

let system: Clock | null = null;

// The system's clock: the hour cycle of its locale, read once.
export function systemClock(): Clock {
  system ??= { cycle: new Intl.DateTimeFormat(undefined, { hour: 'numeric' }).resolvedOptions().hourCycle ?? 'h23' };
  return system;
}

// The time of day: "09:05" on a 24-hour clock; on a 12-hour one as the locale writes it ("9:05 AM").
export function clockText(at: Date, clock: Clock = systemClock()): string {
  if (clock.cycle === 'h23' || clock.cycle === 'h24') return `${pad(at.getHours())}:${pad(at.getMinutes())}`;
  return new Intl.DateTimeFormat(clock.locale, { hour: 'numeric', minute: '2-digit', hourCycle: clock.cycle }).format(at);
}

// "Today 14:05", "Yesterday 09:12", and for an earlier day its date, "12 Dec 2026" ("12 Dec 2026 14:05" with
// `withTime`, for a list where the hour of an older entry matters too).
export function whenText(atMs: number, now: Date = new Date(), { withTime = false, clock = systemClock() }: { withTime?: boolean; clock?: Clock } = {}): string {
  const at = new Date(atMs);
  const time = clockText(at, clock);
  const day = dayStart(at);
  if (day === dayStart(now)) return `Today ${time}`;
  if (day === dayStart(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1))) return `Yesterday ${time}`;
  const date = `${at.getDate()} ${MONTHS[at.getMonth()]} ${at.getFullYear()}`;
  return withTime ? `${date} ${time}` : date;
}
