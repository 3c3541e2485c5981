// The account's mesh security events: which devices joined the account's mesh since this device last looked.
// A pass runs 30 s after the previous one ended: it reads the signed-in account, fetches the events after the
// cursor this device keeps for that account, reads the account again and drops the answer when the account
// moved meanwhile (trying again at once while someone is signed in), refuses an answer whose history has a
// gap, takes the new events into the account's inbox (but this device's own join: it is no new device to
// itself), stores the cursor, tells the user and acknowledges the cursor to the broker. An answer whose cursor
// is below the one asked from comes from a history the broker started anew: the events it numbered up to the
// stored cursor were never sent, so the pass asks again from the new history's start and takes in what the
// inbox does not show yet. Each fetch also lets the core send the enrolment cancellations still queued on this
// device, so a pass runs while nobody is signed in too (its fetch then only does that).
//
// The inbox and the cursor are kept per account in the page's storage, which lives in the program's data
// directory.
import { errorText } from '../ipc/bridge';
import { call } from '../ipc/commands';
import type { MeshSecurityEvent, MeshSecurityEvents } from '../ipc/types';
import { pageStorage, type KeyValueStorage } from './pageStorage';
import { createStore, type Store } from './store';

export const SECURITY_PASS_MS = 30_000;
// A pass given up because the account moved is run again at once, but not more often than this in a row.
export const MAX_IMMEDIATE_PASSES = 3;
// The newest entries an inbox keeps.
export const INBOX_LIMIT = 200;
export const STORAGE_PREFIX = 'orv.meshSecurity.v1:';
// The devices a notice names; the list in the mesh panel has them all.
const NOTICE_NAMES = 5;

export interface InboxEvent extends MeshSecurityEvent {
  // When this device took the event in (ms since the epoch): the broker's event carries no time.
  noticedAt: number;
}

export interface Inbox {
  // The last event taken in; 0: none.
  cursor: number;
  // Oldest first.
  events: InboxEvent[];
}

export interface SecurityView {
  // The account whose inbox is shown; null while nobody is signed in or before the first look.
  account: string | null;
  inbox: Inbox;
  // The last answer had a gap in the history: the events were not taken in.
  truncated: boolean;
  // Why the last pass failed, as the core worded it.
  error: string | null;
}

export const EMPTY_INBOX: Inbox = { cursor: 0, events: [] };
const EMPTY_VIEW: SecurityView = { account: null, inbox: EMPTY_INBOX, truncated: false, error: null };

export type { KeyValueStorage };

export interface SecurityDeps {
  // Shows a notice to the user.
  notify: (text: string) => void;
  storage?: KeyValueStorage | null;
  now?: () => number;
}

const isCount = (v: unknown): v is number => typeof v === 'number' && Number.isSafeInteger(v) && v >= 0;
const isEvent = (v: unknown): v is MeshSecurityEvent => {
  if (!v || typeof v !== 'object') return false;
  const e = v as Record<string, unknown>;
  return isCount(e.sequence) && e.sequence > 0 && typeof e.device_id === 'string' && typeof e.label === 'string' && typeof e.platform === 'string';
};

export interface EventPage {
  cursor: number;
  events: MeshSecurityEvent[];
  truncated: boolean;
}

// The broker's `data` as this side reads it, or null when it is not that shape (an event numbered above the
// page's cursor included): an answer that cannot be read is never taken in, so no joined device is skipped.
export function readPage(data: unknown): EventPage | null {
  if (!data || typeof data !== 'object' || Array.isArray(data)) return null;
  const d = data as Record<string, unknown>;
  if (!isCount(d.cursor) || !Array.isArray(d.events) || typeof d.history_truncated !== 'boolean') return null;
  const cursor = d.cursor;
  if (!d.events.every((e) => isEvent(e) && e.sequence <= cursor)) return null;
  const events = (d.events as MeshSecurityEvent[]).map(({ sequence, device_id, label, platform }) => ({ sequence, device_id, label, platform }));
  return { cursor, events, truncated: d.history_truncated };
}

// The inbox with the page's events above its cursor added once each, in sequence order, and the page's cursor.
// `restarted`: the page is the start of a history the broker began anew, which numbers its events from 1 again
// (the inbox's earlier events keep their old numbers): every event in it is new but a join the inbox already
// shows, as a history rebuilt from the joins it had, or put back to an earlier point, lists them again. A join is
// named by its device id (each enrolment has its own); an event without one is never left out. `self`: this
// device's own id at the broker, when known: its own join is no new device to it, neither taken in nor kept.
export function mergeInbox(
  inbox: Inbox,
  page: EventPage,
  noticedAt: number,
  restarted = false,
  self: string | null = null,
): { inbox: Inbox; added: InboxEvent[] } {
  const from = restarted ? 0 : inbox.cursor;
  const isSelf = (e: MeshSecurityEvent) => self !== null && self !== '' && e.device_id === self;
  const shown = new Set(restarted ? inbox.events.map((e) => e.device_id).filter((id) => id !== '') : []);
  const known = new Set<number>();
  const added: InboxEvent[] = [];
  for (const e of [...page.events].sort((a, b) => a.sequence - b.sequence)) {
    if (e.sequence <= from || known.has(e.sequence) || shown.has(e.device_id)) continue;
    known.add(e.sequence);
    if (restarted && e.device_id !== '') shown.add(e.device_id);
    if (!isSelf(e)) added.push({ ...e, noticedAt });
  }
  const events = [...inbox.events.filter((e) => !isSelf(e)), ...added].slice(-INBOX_LIMIT);
  return { inbox: { cursor: page.cursor, events }, added };
}

export function readInbox(text: string | null): Inbox {
  if (!text) return EMPTY_INBOX;
  try {
    const v = JSON.parse(text) as Record<string, unknown>;
    if (!v || !isCount(v.cursor) || !Array.isArray(v.events)) return EMPTY_INBOX;
    const events = v.events.filter((e): e is InboxEvent => isEvent(e) && typeof (e as InboxEvent).noticedAt === 'number');
    return { cursor: v.cursor, events };
  } catch {
    return EMPTY_INBOX;
  }
}

// "linux-x64" as "Linux"; a platform this side does not know is shown as the broker named it.
export function platformName(platform: string): string {
  const p = platform.toLowerCase();
  const known: [string, string][] = [
    ['linux', 'Linux'],
    ['windows', 'Windows'],
    ['win', 'Windows'],
    ['macos', 'macOS'],
    ['darwin', 'macOS'],
    ['ios', 'iPhone or iPad'],
    ['android', 'Android'],
  ];
  for (const [prefix, name] of known) if (p === prefix || p.startsWith(`${prefix}-`) || p.startsWith(`${prefix}_`)) return name;
  return platform;
}

export const deviceName = (e: MeshSecurityEvent) => (e.label.trim() === '' ? 'A device without a name' : e.label);

// The notice for newly joined devices.
export function joinedNotice(added: MeshSecurityEvent[]): string {
  if (added.length === 1) {
    const e = added[0];
    return `A new device joined your mesh: ${deviceName(e)}${e.platform ? ` (${platformName(e.platform)})` : ''}.`;
  }
  const named = added.slice(0, NOTICE_NAMES).map(deviceName).join(', ');
  const more = added.length > NOTICE_NAMES ? ` and ${added.length - NOTICE_NAMES} more` : '';
  return `${added.length} new devices joined your mesh: ${named}${more}.`;
}

type PassEnd = 'now' | 'later';

export function createMeshSecurity({ notify, storage = pageStorage(), now = Date.now }: SecurityDeps) {
  const store: Store<SecurityView, Partial<SecurityView>> = createStore((s, patch) => ({ ...s, ...patch }), EMPTY_VIEW);
  // Where the page's storage is missing or refuses writes, the inboxes last as long as the page.
  const memory = new Map<string, string>();
  // The account whose user chose to go on past a gap in the history.
  let acceptGapFor: string | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let running = false;
  // A pass asked for while one runs: the next starts as soon as that one ends.
  let soon = false;
  let stopped = true;
  let immediate = 0;

  const keyOf = (account: string) => STORAGE_PREFIX + account;
  function load(account: string): Inbox {
    let text: string | null = memory.get(account) ?? null;
    if (text === null) {
      try {
        text = storage?.getItem(keyOf(account)) ?? null;
      } catch {
        text = null;
      }
    }
    return readInbox(text);
  }
  function save(account: string, inbox: Inbox): void {
    const text = JSON.stringify(inbox);
    try {
      if (!storage) throw new Error('no storage');
      storage.setItem(keyOf(account), text);
      memory.delete(account);
    } catch {
      memory.set(account, text);
    }
  }

  const securityAccount = () => call('mesh_security_account').catch(() => null);

  // This device's own id at the broker (the device its saved enrolment names), per account, once learned.
  let own: { account: string; id: string } | null = null;
  // Asked of the broker's device list only when a join may be this device's own: one of a device other than the
  // one known as this device, or joins already listed before this device knew its own id. Unknown (the list
  // failed, or no enrolment is saved here yet): nothing is left out, as a join is never hidden on a guess.
  async function ownDeviceId(account: string, page: EventPage, inbox: Inbox, from: number): Promise<string | null> {
    const known = own?.account === account ? own.id : null;
    const fresh = page.events.some((e) => e.sequence > from && e.device_id !== known);
    if (!fresh && (known !== null || inbox.events.length === 0)) return known;
    try {
      const self = (await call('mesh_list_devices')).find((d) => d.this_device === true);
      if (!self) return known;
      own = { account, id: self.id };
      return self.id;
    } catch {
      return known;
    }
  }

  // Shows the account's inbox (none while nobody is signed in).
  function show(account: string | null): void {
    const s = store.getState();
    if (s.account === account) return;
    store.dispatch({ account, inbox: account === null ? EMPTY_INBOX : load(account), truncated: false, error: null });
  }

  async function signedOutPass(): Promise<PassEnd> {
    show(null);
    try {
      // Only sends the queued cancellations: the core refuses the rest while nobody is signed in.
      await call('mesh_security_events', { cursor: 0 });
      // Someone signed in meanwhile: look again as that account.
      return 'now';
    } catch {
      return 'later';
    }
  }

  // One fetch of the account's events after `cursor`: the page, or how the pass ends (the account moved, the
  // fetch failed, the answer could not be read).
  async function fetchPage(account: string, cursor: number): Promise<EventPage | PassEnd> {
    let answer: MeshSecurityEvents | null = null;
    let failure: string | null = null;
    try {
      answer = await call('mesh_security_events', { cursor, expectedAccount: account });
    } catch (e) {
      failure = errorText(e);
    }
    const after = await securityAccount();
    if (after !== account || (answer !== null && answer.account !== account)) {
      show(after);
      return after !== null ? 'now' : 'later';
    }
    if (failure !== null || answer === null) {
      store.dispatch({ error: failure });
      return 'later';
    }
    const page = readPage(answer.data);
    if (!page) {
      store.dispatch({ error: "The mesh service's answer could not be read." });
      return 'later';
    }
    return page;
  }

  // One pass as the calling order has it; answers when the next one starts.
  async function pass(): Promise<PassEnd> {
    const account = await securityAccount();
    if (account === null) return signedOutPass();
    show(account);
    const stored = load(account);
    let page = await fetchPage(account, stored.cursor);
    if (typeof page === 'string') return page;
    // The broker started its history anew: the events it numbered up to the stored cursor did not come. Nothing
    // is stored before the second answer, so a pass that fails here asks the same way again.
    const restarted = page.cursor < stored.cursor;
    if (restarted) {
      page = await fetchPage(account, 0);
      if (typeof page === 'string') return page;
    }
    if (page.truncated && acceptGapFor !== account) {
      store.dispatch({ truncated: true, error: null });
      return 'later';
    }
    if (acceptGapFor === account) acceptGapFor = null;
    const self = await ownDeviceId(account, page, load(account), restarted ? 0 : stored.cursor);
    const { inbox, added } = mergeInbox(load(account), page, now(), restarted, self);
    save(account, inbox);
    if (store.getState().account === account) store.dispatch({ inbox, truncated: false, error: null });
    if (added.length > 0) notify(joinedNotice(added));
    try {
      await call('mesh_security_events_ack', { account, cursor: inbox.cursor });
    } catch (e) {
      if (store.getState().account === account) store.dispatch({ error: errorText(e) });
    }
    return 'later';
  }

  function schedule(end: PassEnd): void {
    if (stopped) return;
    const atOnce = end === 'now' && immediate < MAX_IMMEDIATE_PASSES;
    immediate = atOnce ? immediate + 1 : 0;
    const asked = soon;
    soon = false;
    timer = setTimeout(run, atOnce || asked ? 0 : SECURITY_PASS_MS);
  }

  async function run(): Promise<void> {
    timer = null;
    if (running || stopped) return;
    running = true;
    let end: PassEnd = 'later';
    try {
      end = await pass();
    } catch (e) {
      store.dispatch({ error: errorText(e) });
    } finally {
      running = false;
    }
    schedule(end);
  }

  // Starts the passes (the first at once); answers the function that ends them.
  function start(): () => void {
    if (!stopped) return stop;
    stopped = false;
    void run();
    return stop;
  }

  function stop(): void {
    stopped = true;
    if (timer !== null) clearTimeout(timer);
    timer = null;
  }

  // The window's account changed: its inbox is shown at once (the next pass fetches as usual).
  async function accountChanged(): Promise<void> {
    show(await securityAccount());
  }

  // After the user was told of a gap in the history: the next answer is taken in despite it, and that pass
  // runs now.
  function acceptGap(): void {
    const account = store.getState().account;
    if (account === null) return;
    acceptGapFor = account;
    if (stopped) return;
    if (running) {
      soon = true;
      return;
    }
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(run, 0);
  }

  // Empties the shown list; the cursor stays, so the events do not come back.
  function clearList(): void {
    const { account } = store.getState();
    if (account === null) return;
    const inbox = { cursor: load(account).cursor, events: [] };
    save(account, inbox);
    store.dispatch({ inbox });
  }

  return { store, start, stop, pass, accountChanged, acceptGap, clearList };
}

export type MeshSecurity = ReturnType<typeof createMeshSecurity>;
