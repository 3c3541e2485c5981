// The mesh security events' pass: its calls in order, the cursor kept per account, the account checked
// before and after the fetch, a gap in the history refused until the user goes past it, unreadable answers
// never taken in, the schedule of 30 s after the previous pass ended, and the inbox in plain words.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { MeshSecurityEvent } from '../src/ipc/types';
import {
  createMeshSecurity,
  joinedNotice,
  MAX_IMMEDIATE_PASSES,
  mergeInbox,
  readPage,
  SECURITY_PASS_MS,
  STORAGE_PREFIX,
  type KeyValueStorage,
} from '../src/store/meshSecurity';
import { MeshSecurityInboxView } from '../src/ui/MeshSecurityInbox';
import { whenText } from '../src/ui/clock';
import { FakeCore, settle } from './fakeBridge';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const ev = (sequence: number, label = `device ${sequence}`, platform = 'linux-x64'): MeshSecurityEvent => ({
  sequence,
  device_id: `dev-${sequence}`,
  label,
  platform,
});

// The core and its broker as far as the pass meets them: the signed-in account, the account's events and its
// acknowledgements; the events command uses the caller's cursor only for the account it names, as the core does.
class Broker {
  account: string | null = 'acct-a';
  events = new Map<string, MeshSecurityEvent[]>();
  historyFrom = new Map<string, number>();
  acks: { account: string; cursor: number }[] = [];
  log: string[] = [];
  // Runs between the fetch and the answer (a sign-out, an account switch).
  duringFetch: (() => void) | null = null;
  fetchFails: string | null = null;
  ackFails: string | null = null;
  core = new FakeCore();

  constructor() {
    this.core
      .on('mesh_security_account', () => {
        this.log.push(`account:${this.account}`);
        return this.account;
      })
      .on('mesh_security_events', async (a) => {
        this.log.push(`events:${a.cursor}:${a.expectedAccount ?? '-'}`);
        const account = this.account;
        if (account === null) throw 'Mesh account changed or is not signed in';
        if (this.fetchFails) throw this.fetchFails;
        const cursor = a.expectedAccount === account ? a.cursor : 0;
        this.duringFetch?.();
        if (this.account !== account) throw 'Account changed';
        const all = this.events.get(account) ?? [];
        const page = all.filter((e) => e.sequence > cursor);
        const last = Math.max(this.resetFor.has(account) ? 0 : cursor, ...all.map((e) => e.sequence));
        return { account, data: { cursor: last, events: page, history_truncated: cursor < (this.historyFrom.get(account) ?? 0) } };
      })
      .on('mesh_security_events_ack', (a) => {
        this.log.push(`ack:${a.account}:${a.cursor}`);
        if (a.account !== this.account) throw 'Account changed';
        if (this.ackFails) throw this.ackFails;
        this.acks.push({ account: a.account, cursor: a.cursor });
        return null;
      });
  }

  // The broker starts the account's history anew: its position goes back to 0 and events are numbered from 1.
  resetHistory(account: string): void {
    this.events.set(account, []);
    this.resetFor.add(account);
  }
  resetFor = new Set<string>();

  add(account: string, ...events: MeshSecurityEvent[]): void {
    this.events.set(account, [...(this.events.get(account) ?? []), ...events]);
  }
}

function memoryStorage(): KeyValueStorage & { map: Map<string, string> } {
  const map = new Map<string, string>();
  return { map, getItem: (k) => map.get(k) ?? null, setItem: (k, v) => void map.set(k, v) };
}

let broker: Broker;
let storage: ReturnType<typeof memoryStorage>;
let notices: string[];

function security() {
  return createMeshSecurity({
    notify: (text) => {
      notices.push(text);
      broker.log.push('notice');
    },
    storage,
    now: () => Date.UTC(2026, 11, 28, 9, 30),
  });
}

const stored = (account: string) => JSON.parse(storage.map.get(STORAGE_PREFIX + account) ?? 'null');

beforeEach(() => {
  broker = new Broker();
  broker.core.install();
  storage = memoryStorage();
  notices = [];
});

afterEach(() => {
  vi.useRealTimers();
  broker.core.uninstall();
});

describe('one pass', () => {
  test('reads the account, fetches after its cursor, reads the account again, takes the events in, tells, then acknowledges', async () => {
    broker.add('acct-a', ev(1, 'Beta Desk'), ev(2, 'phone', 'android-arm64'));
    const s = security();
    expect(await s.pass()).toBe('later');
    expect(broker.log).toEqual(['account:acct-a', 'events:0:acct-a', 'account:acct-a', 'notice', 'ack:acct-a:2']);
    expect(notices).toEqual(['2 new devices joined your mesh: Beta Desk, phone.']);
    expect(stored('acct-a').cursor).toBe(2);
    expect(s.store.getState().inbox.events.map((e) => e.label)).toEqual(['Beta Desk', 'phone']);

    // The next pass asks after the stored cursor; nothing new: no notice, the cursor acknowledged again.
    broker.log = [];
    await s.pass();
    expect(broker.log).toEqual(['account:acct-a', 'events:2:acct-a', 'account:acct-a', 'ack:acct-a:2']);
    broker.add('acct-a', ev(3, 'Gamma'));
    await s.pass();
    expect(notices.at(-1)).toBe('A new device joined your mesh: Gamma (Linux).');
    expect(stored('acct-a').events.map((e: MeshSecurityEvent) => e.sequence)).toEqual([1, 2, 3]);
    expect(broker.acks.at(-1)).toEqual({ account: 'acct-a', cursor: 3 });
  });

  test('only events above the stored cursor are taken in, once each', async () => {
    storage.setItem(STORAGE_PREFIX + 'acct-a', JSON.stringify({ cursor: 2, events: [] }));
    // A broker that sends the events at and below the cursor too.
    broker.core.on('mesh_security_events', () => ({
      account: 'acct-a',
      data: { cursor: 4, events: [ev(1), ev(2), ev(4), ev(3), ev(4)], history_truncated: false },
    }));
    const s = security();
    await s.pass();
    expect(s.store.getState().inbox.events.map((e) => e.sequence)).toEqual([3, 4]);
    expect(notices).toEqual(['2 new devices joined your mesh: device 3, device 4.']);
  });

  test('each account has its own cursor and inbox', async () => {
    broker.add('acct-a', ev(1, 'a-one'), ev(2, 'a-two'));
    broker.add('acct-b', ev(1, 'b-one'));
    const s = security();
    await s.pass();
    broker.account = 'acct-b';
    broker.log = [];
    await s.pass();
    expect(broker.log).toContain('events:0:acct-b');
    expect(s.store.getState()).toMatchObject({ account: 'acct-b' });
    expect(s.store.getState().inbox.events.map((e) => e.label)).toEqual(['b-one']);
    broker.account = 'acct-a';
    broker.log = [];
    await s.pass();
    expect(broker.log).toContain('events:2:acct-a');
    expect(s.store.getState().inbox.events.map((e) => e.label)).toEqual(['a-one', 'a-two']);
    expect(broker.acks).toEqual([
      { account: 'acct-a', cursor: 2 },
      { account: 'acct-b', cursor: 1 },
      { account: 'acct-a', cursor: 2 },
    ]);
  });

  test.each([
    [
      'the account switched during the fetch',
      (b: Broker): void => {
        b.account = 'acct-b';
      },
      'now',
    ],
    [
      'the user signed out during the fetch',
      (b: Broker): void => {
        b.account = null;
      },
      'later',
    ],
  ] as const)('%s: the answer is dropped, nothing stored or acknowledged', async (_, change, next) => {
    broker.add('acct-a', ev(1));
    broker.duringFetch = () => {
      broker.duringFetch = null;
      change(broker);
    };
    const s = security();
    expect(await s.pass()).toBe(next);
    expect(broker.acks).toEqual([]);
    expect(notices).toEqual([]);
    expect(stored('acct-a')).toBeNull();
    expect(s.store.getState().account).toBe(broker.account);
  });

  test('an answer for another account is dropped even when the account reads the same', async () => {
    broker.add('acct-a', ev(1));
    broker.core.on('mesh_security_events', () => ({ account: 'acct-b', data: { cursor: 1, events: [ev(1)], history_truncated: false } }));
    const s = security();
    expect(await s.pass()).toBe('now');
    expect(broker.acks).toEqual([]);
    expect(stored('acct-a')).toBeNull();
  });

  test('a gap in the history is refused until the user goes past it', async () => {
    broker.add('acct-a', ev(1, 'early'));
    const s = security();
    await s.pass();
    broker.add('acct-a', ev(2, 'lost'), ev(3, 'late'));
    broker.historyFrom.set('acct-a', 2);
    await s.pass();
    expect(s.store.getState().truncated).toBe(true);
    expect(stored('acct-a').cursor).toBe(1);
    expect(broker.acks).toEqual([{ account: 'acct-a', cursor: 1 }]);
    expect(notices).toHaveLength(1);
    // Refused again on the next pass, as long as the user has not chosen.
    await s.pass();
    expect(s.store.getState().truncated).toBe(true);
    expect(broker.acks).toHaveLength(1);

    s.acceptGap();
    await s.pass();
    expect(s.store.getState().truncated).toBe(false);
    expect(s.store.getState().inbox.events.map((e) => e.label)).toEqual(['early', 'lost', 'late']);
    expect(broker.acks.at(-1)).toEqual({ account: 'acct-a', cursor: 3 });
  });

  test.each([
    ['a negative cursor', { cursor: -1, events: [], history_truncated: false }],
    ['an event numbered above the cursor', { cursor: 1, events: [ev(2)], history_truncated: false }],
    ['an event without a label', { cursor: 1, events: [{ sequence: 1, device_id: 'd', platform: 'linux' }], history_truncated: false }],
    ['no history_truncated', { cursor: 1, events: [ev(1)] }],
    ['no events array', { cursor: 5, history_truncated: false }],
  ])('an answer with %s is not taken in', async (_, data) => {
    storage.setItem(STORAGE_PREFIX + 'acct-a', JSON.stringify({ cursor: 4, events: [] }));
    broker.core.on('mesh_security_events', () => ({ account: 'acct-a', data }));
    const s = security();
    await s.pass();
    expect(s.store.getState().error).toBe("The mesh service's answer could not be read.");
    expect(stored('acct-a')).toEqual({ cursor: 4, events: [] });
    expect(broker.acks).toEqual([]);
  });

  test('a cursor that went back (a history started anew) is taken, so the devices that join after it show', async () => {
    broker.add('acct-a', ev(1, 'Alpha'), ev(2, 'Beta'), ev(3, 'Gamma'));
    const s = security();
    await s.pass();
    expect(stored('acct-a').cursor).toBe(3);

    broker.resetHistory('acct-a');
    await s.pass();
    // The cursor below the stored one: asked again from the new history's start, which is empty yet.
    expect(broker.log.slice(-5)).toEqual(['events:3:acct-a', 'account:acct-a', 'events:0:acct-a', 'account:acct-a', 'ack:acct-a:0']);
    expect(s.store.getState().error).toBeNull();
    expect(stored('acct-a').cursor).toBe(0);

    // The new history numbers its events from 1 again: they are not taken for the earlier ones.
    broker.add('acct-a', ev(1, 'Delta'), ev(2, 'Epsilon'));
    await s.pass();
    expect(s.store.getState().error).toBeNull();
    expect(notices.at(-1)).toBe('2 new devices joined your mesh: Delta, Epsilon.');
    expect(s.store.getState().inbox.events.map((e) => e.label)).toEqual(['Alpha', 'Beta', 'Gamma', 'Delta', 'Epsilon']);
    expect(broker.acks.at(-1)).toEqual({ account: 'acct-a', cursor: 2 });
  });

  // A history started anew, answer by answer: this device took five joins in (cursor 5); each row gives the
  // broker's answers in the order the pass asks, with the cursor each is asked from. Device ids name the joins:
  // those of the new history are new ones.
  const joined = (sequence: number, label: string): MeshSecurityEvent => ({ ...ev(sequence, label), device_id: `dev-new-${label}` });
  const page = (cursor: number, events: MeshSecurityEvent[], history_truncated = false) => ({ cursor, events, history_truncated });
  const fiveTakenIn = () => {
    const events = [1, 2, 3, 4, 5].map((n) => ({ ...ev(n, `old ${n}`), noticedAt: 1 }));
    storage.setItem(STORAGE_PREFIX + 'acct-a', JSON.stringify({ cursor: 5, events }));
    return events;
  };
  function scriptedAnswers(answers: [number, ReturnType<typeof page>][]) {
    const asked: number[] = [];
    broker.core.on('mesh_security_events', (a) => {
      asked.push(a.cursor);
      const next = answers.shift();
      if (!next) throw 'no more answers';
      if (next[0] !== a.cursor) throw `asked from ${a.cursor}, expected ${next[0]}`;
      return { account: 'acct-a', data: next[1] };
    });
    return asked;
  }

  test.each([
    {
      name: 'two devices joined after it: the pass asks again from the start of the new history',
      answers: [
        [5, page(2, [])],
        [0, page(2, [joined(1, 'A'), joined(2, 'B')])],
      ],
      shown: ['A', 'B'],
      cursor: 2,
    },
    {
      name: 'the answer to the old cursor already lists the new history: each device is taken once',
      answers: [
        [5, page(2, [joined(1, 'A'), joined(2, 'B')])],
        [0, page(2, [joined(1, 'A'), joined(2, 'B')])],
      ],
      shown: ['A', 'B'],
      cursor: 2,
    },
    {
      name: 'the new history grew between the two asks',
      answers: [
        [5, page(2, [])],
        [0, page(3, [joined(1, 'A'), joined(2, 'B'), joined(3, 'C')])],
      ],
      shown: ['A', 'B', 'C'],
      cursor: 3,
    },
    {
      name: 'a history rebuilt from the joins already shown, renumbered, with one new: only the new one is added',
      answers: [
        [5, page(3, [])],
        [0, page(3, [{ ...ev(1, 'old 4'), device_id: 'dev-4' }, { ...ev(2, 'old 5'), device_id: 'dev-5' }, joined(3, 'C')])],
      ],
      shown: ['C'],
      cursor: 3,
    },
    {
      name: 'a history put back to an earlier point: nothing is shown twice',
      answers: [
        [5, page(3, [])],
        [0, page(3, [ev(1, 'old 1'), ev(2, 'old 2'), ev(3, 'old 3')])],
      ],
      shown: [],
      cursor: 3,
    },
  ] as { name: string; answers: [number, ReturnType<typeof page>][]; shown: string[]; cursor: number }[])(
    'a history started anew: $name',
    async ({ answers, shown, cursor }) => {
      const before = fiveTakenIn();
      const asked = scriptedAnswers(answers);
      const s = security();
      expect(await s.pass()).toBe('later');
      expect(asked).toEqual([5, 0]);
      expect(s.store.getState().error).toBeNull();
      const labels = s.store.getState().inbox.events.map((e) => e.label);
      expect(labels).toEqual([...before.map((e) => e.label), ...shown]);
      expect(stored('acct-a').cursor).toBe(cursor);
      expect(broker.acks).toEqual([{ account: 'acct-a', cursor }]);
      expect(notices).toEqual(shown.length === 0 ? [] : [joinedNotice(shown.map((label, i) => joined(i + 1, label)))]);
    },
  );

  test('a history started anew whose second ask fails or has a gap keeps the old cursor, so its devices come later', async () => {
    fiveTakenIn();
    const asked = scriptedAnswers([
      [5, page(2, [])],
      [0, page(2, [joined(2, 'B')], true)],
      [5, page(2, [])],
      [0, page(2, [joined(2, 'B')], true)],
    ]);
    const s = security();
    await s.pass();
    expect(s.store.getState().truncated).toBe(true);
    expect(stored('acct-a').cursor).toBe(5);
    expect(broker.acks).toEqual([]);
    s.acceptGap();
    await s.pass();
    expect(s.store.getState().inbox.events.at(-1)?.label).toBe('B');
    expect(stored('acct-a').cursor).toBe(2);

    // A failed second ask: nothing taken, the cursor stays; the next pass takes the devices in.
    fiveTakenIn();
    asked.length = 0;
    let fails = true;
    broker.core.on('mesh_security_events', (a) => {
      asked.push(a.cursor);
      if (a.cursor === 0 && fails) {
        fails = false;
        throw 'network error: connection reset';
      }
      return { account: 'acct-a', data: a.cursor === 0 ? page(2, [joined(1, 'A'), joined(2, 'B')]) : page(2, []) };
    });
    const t = security();
    await t.pass();
    expect(t.store.getState().error).toBe('network error: connection reset');
    expect(stored('acct-a').cursor).toBe(5);
    await t.pass();
    expect(asked).toEqual([5, 0, 5, 0]);
    expect(t.store.getState().inbox.events.slice(-2).map((e) => e.label)).toEqual(['A', 'B']);
    expect(stored('acct-a').cursor).toBe(2);
    expect(broker.acks.at(-1)).toEqual({ account: 'acct-a', cursor: 2 });
  });

  test('a failed fetch or acknowledgement is shown; the next pass acknowledges again', async () => {
    broker.add('acct-a', ev(1));
    broker.fetchFails = 'network error: connection refused';
    const s = security();
    await s.pass();
    expect(s.store.getState().error).toBe('network error: connection refused');
    expect(broker.log).toEqual(['account:acct-a', 'events:0:acct-a', 'account:acct-a']);
    expect(stored('acct-a')).toBeNull();

    broker.fetchFails = null;
    broker.ackFails = 'server error: busy';
    await s.pass();
    expect(s.store.getState().error).toBe('server error: busy');
    expect(stored('acct-a').cursor).toBe(1);
    broker.ackFails = null;
    await s.pass();
    expect(broker.acks).toEqual([{ account: 'acct-a', cursor: 1 }]);
    expect(s.store.getState().error).toBeNull();
    expect(notices).toHaveLength(1);
  });

  test('signed out, the fetch still runs (it sends the queued cancellations) and nothing else', async () => {
    broker.account = null;
    const s = security();
    expect(await s.pass()).toBe('later');
    expect(broker.log).toEqual(['account:null', 'events:0:-']);
    expect(broker.core.callsOf('mesh_security_events')).toEqual([{ cursor: 0 }]);
    expect(s.store.getState().account).toBeNull();
  });

  test("this device's own join is neither announced nor listed to it; the others' are, and every cursor is acknowledged", async () => {
    // The broker's device list marks the device this device's saved enrolment names.
    let listed = 0;
    let self: string | null = 'dev-2';
    broker.core.on('mesh_list_devices', () => {
      listed += 1;
      return ['dev-1', 'dev-2', 'dev-4'].map((id) => ({ id, name: id, this_device: id === self }));
    });
    broker.add('acct-a', ev(1, 'Beta Desk'), ev(2, 'This Laptop'));
    const s = security();
    await s.pass();
    expect(notices).toEqual(['A new device joined your mesh: Beta Desk (Linux).']);
    expect(s.store.getState().inbox.events.map((e) => e.label)).toEqual(['Beta Desk']);
    expect(stored('acct-a')).toMatchObject({ cursor: 2 });
    expect(broker.acks.at(-1)).toEqual({ account: 'acct-a', cursor: 2 });
    // Its own join alone: no notice at all, still acknowledged.
    broker.add('acct-a', { ...ev(3, 'This Laptop'), device_id: 'dev-2' });
    await s.pass();
    expect(notices).toHaveLength(1);
    expect(broker.acks.at(-1)).toEqual({ account: 'acct-a', cursor: 3 });
    // A pass with nothing new does not ask the device list again.
    const asked = listed;
    await s.pass();
    expect(listed).toBe(asked);
    // Enrolled anew, this device has another id: the list is asked again for it.
    self = 'dev-4';
    broker.add('acct-a', ev(4, 'This Laptop'));
    await s.pass();
    expect(notices).toHaveLength(1);
    expect(s.store.getState().inbox.events.map((e) => e.label)).toEqual(['Beta Desk']);
  });

  test.each([
    ['the device list fails', (c: FakeCore) => c.fail('mesh_list_devices', 'network error: connection refused')],
    ['no device is this one (no enrolment saved here)', (c: FakeCore) => c.on('mesh_list_devices', () => [{ id: 'dev-1', name: 'x', this_device: false }])],
  ])('%s: no join is left out', async (_, devices) => {
    devices(broker.core);
    broker.add('acct-a', ev(1, 'Beta Desk'));
    const s = security();
    await s.pass();
    expect(notices).toEqual(['A new device joined your mesh: Beta Desk (Linux).']);
    expect(s.store.getState().inbox.events.map((e) => e.label)).toEqual(['Beta Desk']);
  });

  test('an own join listed before this device knew its id leaves the list at the next pass', async () => {
    storage.setItem(STORAGE_PREFIX + 'acct-a', JSON.stringify({ cursor: 2, events: [{ ...ev(1, 'Beta Desk'), noticedAt: 1 }, { ...ev(2, 'This Laptop'), noticedAt: 1 }] }));
    broker.add('acct-a', ev(1, 'Beta Desk'), ev(2, 'This Laptop'));
    broker.core.on('mesh_list_devices', () => [{ id: 'dev-2', name: 'This Laptop', this_device: true }]);
    const s = security();
    await s.pass();
    expect(s.store.getState().inbox.events.map((e) => e.label)).toEqual(['Beta Desk']);
    expect(stored('acct-a').events.map((e: MeshSecurityEvent) => e.device_id)).toEqual(['dev-1']);
    expect(notices).toEqual([]);
  });

  test('an inbox the page storage cannot keep lasts in memory', async () => {
    const refusing: KeyValueStorage = {
      getItem: () => null,
      setItem: () => {
        throw new Error('QuotaExceededError');
      },
    };
    broker.add('acct-a', ev(1));
    const s = createMeshSecurity({ notify: () => {}, storage: refusing });
    await s.pass();
    broker.log = [];
    await s.pass();
    expect(broker.log).toContain('events:1:acct-a');
  });
});

describe('the schedule', () => {
  // Lets the promise chains run; `step` > 0 also lets the timers set on the way fire (a timeout of 0 set from
  // inside a timer waits for the clock to move).
  const flush = async (step = 0) => {
    for (let i = 0; i < 50; i++) await vi.advanceTimersByTimeAsync(step);
  };
  const passes = () => broker.core.callsOf('mesh_security_events').length;

  test('a pass starts 30 s after the previous one ended, and stop ends them', async () => {
    vi.useFakeTimers();
    let slow = true;
    const base = broker.core;
    base.on('mesh_security_events', async () => {
      // The first fetch takes 10 s.
      if (slow) await new Promise((r) => setTimeout(r, 10_000));
      slow = false;
      return { account: 'acct-a', data: { cursor: 0, events: [], history_truncated: false } };
    });
    const s = security();
    const stop = s.start();
    await flush();
    expect(passes()).toBe(1);
    await vi.advanceTimersByTimeAsync(10_000 + SECURITY_PASS_MS - 1);
    expect(passes()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    await flush();
    expect(passes()).toBe(2);
    stop();
    await vi.advanceTimersByTimeAsync(5 * SECURITY_PASS_MS);
    expect(passes()).toBe(2);
  });

  test('a pass given up because the account moved runs again at once, a few times in a row at most', async () => {
    vi.useFakeTimers();
    // The account reads differently every time.
    let n = 0;
    broker.core.on('mesh_security_account', () => `acct-${n++}`);
    const s = security();
    s.start();
    await flush(1);
    expect(passes()).toBe(1 + MAX_IMMEDIATE_PASSES);
    await vi.advanceTimersByTimeAsync(SECURITY_PASS_MS);
    await flush(1);
    expect(passes()).toBe(2 + 2 * MAX_IMMEDIATE_PASSES);
    s.stop();
    expect(broker.acks).toEqual([]);
  });

  test('going past a gap runs the next pass at once', async () => {
    vi.useFakeTimers();
    broker.add('acct-a', ev(1));
    broker.historyFrom.set('acct-a', 1);
    const s = security();
    s.start();
    await flush();
    expect(s.store.getState().truncated).toBe(true);
    s.acceptGap();
    await flush();
    expect(passes()).toBe(2);
    expect(broker.acks).toEqual([{ account: 'acct-a', cursor: 1 }]);
    s.stop();
  });
});

describe('plain words', () => {
  test('the notice and the page reader', () => {
    expect(joinedNotice([ev(1, '', 'windows-x64')])).toBe('A new device joined your mesh: A device without a name (Windows).');
    expect(joinedNotice([ev(1, 'x', 'plan9')])).toBe('A new device joined your mesh: x (plan9).');
    expect(joinedNotice([1, 2, 3, 4, 5, 6, 7].map((n) => ev(n, `d${n}`)))).toBe('7 new devices joined your mesh: d1, d2, d3, d4, d5 and 2 more.');
    expect(readPage({ cursor: 2, events: [ev(2)], history_truncated: true })).toEqual({ cursor: 2, events: [ev(2)], truncated: true });
    expect(mergeInbox({ cursor: 0, events: [] }, { cursor: 0, events: [], truncated: false }, 1).added).toEqual([]);
    // This device's own join, by its id: left out of what is added and of what was kept, also from a history
    // started anew; an event without an id is never taken for it.
    const kept = { cursor: 2, events: [{ ...ev(1), noticedAt: 1 }, { ...ev(2), noticedAt: 1 }] };
    const page = { cursor: 3, events: [ev(1), ev(2), ev(3), { ...ev(4), device_id: '' }], truncated: false };
    const merged = (restarted: boolean, self: string | null) => mergeInbox(kept, page, 5, restarted, self);
    expect(merged(false, 'dev-3').inbox.events.map((e) => e.sequence)).toEqual([1, 2, 4]);
    expect(merged(false, 'dev-2').added.map((e) => e.sequence)).toEqual([3, 4]);
    expect(merged(false, 'dev-2').inbox.events.map((e) => e.sequence)).toEqual([1, 3, 4]);
    expect(merged(true, 'dev-1').inbox.events.map((e) => e.sequence)).toEqual([2, 3, 4]);
    expect(merged(false, '').inbox.events.map((e) => e.sequence)).toEqual([1, 2, 3, 4]);
    expect(merged(false, null).inbox.cursor).toBe(3);
  });

  test('the inbox lists the joined devices newest first, says when history is missing, and clears its list', async () => {
    broker.add('acct-a', ev(1, 'Beta Desk', 'linux-x64'), ev(2, 'Pixel', 'android-arm64'));
    const s = security();
    const host = document.createElement('div');
    document.body.appendChild(host);
    const root = createRoot(host);
    await act(async () => root.render(<MeshSecurityInboxView security={s} />));
    expect(host.querySelector('[data-testid="mesh-security"]')).toBeNull();
    await act(async () => {
      await s.pass();
    });
    const rows = () => Array.from(host.querySelectorAll('[data-testid="mesh-security-event"] .row-title'), (e) => e.textContent);
    expect(rows()).toEqual(['Pixel joined your mesh', 'Beta Desk joined your mesh']);
    // When it was noticed, on the clock every list of the window uses, with its hour also on an older day.
    const noticed = whenText(Date.UTC(2026, 11, 28, 9, 30), new Date(), { withTime: true });
    expect(host.querySelector('[data-testid="mesh-security-event"] .row-sub')!.textContent).toBe(`Android · noticed ${noticed}`);

    broker.add('acct-a', ev(3, 'ghost'));
    broker.historyFrom.set('acct-a', 3);
    await act(async () => {
      await s.pass();
    });
    expect(host.querySelector('[data-testid="mesh-security-gap"]')!.textContent).toContain('no longer has the full list');
    expect(rows()).toHaveLength(2);

    await act(async () => {
      (host.querySelector('[data-testid="mesh-security-clear"]') as HTMLButtonElement).click();
      await settle();
    });
    expect(rows()).toEqual([]);
    expect(host.querySelector('[data-testid="mesh-security-empty"]')!.textContent).toBe(
      'No new device has joined since this device started checking.',
    );
    expect(stored('acct-a')).toEqual({ cursor: 2, events: [] });
    act(() => root.unmount());
    host.remove();
  });
});
