import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { TerminalHub, TEXT_BUFFER_CAP, type TerminalSink } from '../src/terminal/hub';
import { FakeCore, settle } from './fakeBridge';

// A view that shows text only when the test says so, like a terminal busy rendering.
class SlowView implements TerminalSink {
  shown = '';
  waiting: { data: string; done: () => void }[] = [];
  write(data: string, done: () => void) {
    this.waiting.push({ data, done });
  }
  drain() {
    for (const w of this.waiting.splice(0)) {
      this.shown += w.data;
      w.done();
    }
  }
}

let core: FakeCore;
let events: string[];
let kinds: Record<string, 'local' | 'ssh'>;

function makeHub(limits = { high: 100, low: 20 }) {
  return new TerminalHub(
    {
      exited: (id, code) => events.push(`exit ${id} ${code}`),
      shellReady: (id) => events.push(`ready ${id}`),
      disconnected: (id, reason) => events.push(`gone ${id} ${reason}`),
      error: (text) => events.push(`error ${text}`),
    },
    (id) => kinds[id] ?? null,
    limits,
  );
}

beforeEach(() => {
  core = new FakeCore();
  core.install();
  events = [];
  kinds = { p1: 'local', s1: 'ssh' };
});
afterEach(() => core.uninstall());

describe('terminal hub', () => {
  test('registers its channel and routes channel messages and fallback events to the session view', async () => {
    const hub = makeHub();
    await hub.start();
    const reg = core.callsOf('terminal_stream_register');
    expect(reg).toHaveLength(1);
    expect(reg[0].channel).toMatch(/^__CHANNEL__:\d+$/);

    const view = new SlowView();
    hub.attach('p1', view);
    core.sendOnTerminalChannel({ event: 'pty_data', sessionId: 'p1', data: 'hello ' });
    core.emit('pty_data', { event: 'pty_data', sessionId: 'p1', data: 'world' });
    view.drain();
    expect(view.shown).toBe('hello world');

    core.sendOnTerminalChannel({ event: 'pty_exit', sessionId: 'p1', code: -1 });
    core.emit('ssh_shell_ready', 's1');
    core.emit('ssh_disconnected', { event: 'ssh_disconnected', sessionId: 's1', reason: 'remote exit status:0' });
    expect(events).toEqual(['exit p1 -1', 'ready s1', 'gone s1 remote exit status:0']);
  });

  test('keeps output that arrives before the view and writes it first', async () => {
    const hub = makeHub({ high: 1000, low: 10 });
    await hub.start();
    core.sendOnTerminalChannel({ event: 'ssh_data', sessionId: 's1', data: 'banner\r\n' });
    const view = new SlowView();
    hub.attach('s1', view);
    core.sendOnTerminalChannel({ event: 'ssh_data', sessionId: 's1', data: '$ ' });
    view.drain();
    expect(view.shown).toBe('banner\r\n$ ');
  });

  test('pauses a session the view cannot keep up with and resumes it once drained', async () => {
    const hub = makeHub({ high: 100, low: 20 });
    await hub.start();
    const view = new SlowView();
    hub.attach('s1', view);
    core.sendOnTerminalChannel({ event: 'ssh_data', sessionId: 's1', data: 'x'.repeat(60) });
    await settle();
    expect(core.callsOf('terminal_flow_set_paused')).toEqual([]);
    core.sendOnTerminalChannel({ event: 'ssh_data', sessionId: 's1', data: 'y'.repeat(60) });
    await settle();
    expect(core.callsOf('terminal_flow_set_paused')).toEqual([{ sessionId: 's1', paused: true }]);
    expect(hub.isPaused('s1')).toBe(true);
    // More output while paused does not ask again.
    core.sendOnTerminalChannel({ event: 'ssh_data', sessionId: 's1', data: 'z' });
    await settle();
    expect(core.callsOf('terminal_flow_set_paused')).toHaveLength(1);
    view.drain();
    await settle();
    expect(core.callsOf('terminal_flow_set_paused')).toEqual([
      { sessionId: 's1', paused: true },
      { sessionId: 's1', paused: false },
    ]);
    expect(hub.isPaused('s1')).toBe(false);
  });

  test('a session without a view is paused when its held output grows, and a closed tab resumes it', async () => {
    const hub = makeHub({ high: 10, low: 2 });
    await hub.start();
    core.sendOnTerminalChannel({ event: 'pty_data', sessionId: 'p1', data: '0123456789ab' });
    await settle();
    expect(core.callsOf('terminal_flow_set_paused')).toEqual([{ sessionId: 'p1', paused: true }]);
    hub.forget('p1');
    await settle();
    expect(core.callsOf('terminal_flow_set_paused').at(-1)).toEqual({ sessionId: 'p1', paused: false });
  });

  test('keeps at most the text cap of whole chunks, always the newest', async () => {
    const hub = makeHub({ high: 10 * TEXT_BUFFER_CAP, low: 0 });
    await hub.start();
    hub.attach('p1', { write: (_d, done) => done() });
    const half = 'a'.repeat(TEXT_BUFFER_CAP / 2);
    core.sendOnTerminalChannel({ event: 'pty_data', sessionId: 'p1', data: half });
    core.sendOnTerminalChannel({ event: 'pty_data', sessionId: 'p1', data: 'b'.repeat(TEXT_BUFFER_CAP / 2) });
    expect(hub.text('p1').length).toBe(TEXT_BUFFER_CAP);
    core.sendOnTerminalChannel({ event: 'pty_data', sessionId: 'p1', data: 'c' });
    expect(hub.text('p1')).toBe('b'.repeat(TEXT_BUFFER_CAP / 2) + 'c');
    const huge = 'd'.repeat(TEXT_BUFFER_CAP + 5);
    core.sendOnTerminalChannel({ event: 'pty_data', sessionId: 'p1', data: huge });
    expect(hub.text('p1')).toBe(huge);
  });

  test('sends input as UTF-8 byte values to the shell of the session kind and shows a failure', async () => {
    const hub = makeHub();
    await hub.start();
    core.on('pty_write', () => null).fail('ssh_write', 'Session not found: s1');
    await hub.input('p1', 'é\r');
    expect(core.callsOf('pty_write')).toEqual([{ sessionId: 'p1', data: [0xc3, 0xa9, 13] }]);
    await hub.input('s1', 'ls');
    expect(core.callsOf('ssh_write')).toEqual([{ sessionId: 's1', data: [108, 115] }]);
    expect(events).toContain('error Session not found: s1');
    await hub.input('unknown', 'x');
    expect(core.calls.filter((c) => c.args.sessionId === 'unknown')).toEqual([]);
  });

  test("sends a session's keys one call at a time, in the order typed, each after the answer before", async () => {
    const hub = makeHub();
    await hub.start();
    const answers: (() => void)[] = [];
    core.on('ssh_write', () => new Promise<null>((resolve) => answers.push(() => resolve(null))));
    core.on('pty_write', () => null);
    const typed = ['e', 'c', 'h', 'o', '\r'].map((key) => hub.input('s1', key));
    // Another session's input does not wait behind this one.
    await hub.input('p1', 'x');
    expect(core.callsOf('pty_write')).toHaveLength(1);
    for (let i = 0; i < typed.length; i++) {
      await settle();
      expect(core.callsOf('ssh_write')).toHaveLength(i + 1);
      answers[i]();
    }
    await Promise.all(typed);
    expect(core.callsOf('ssh_write').map((c) => String.fromCharCode(...c.data))).toEqual(['e', 'c', 'h', 'o', '\r']);
  });

  test('stop releases the event listeners', async () => {
    const hub = makeHub();
    await hub.start();
    expect(core.listening('pty_data')).toBe(1);
    hub.stop();
    expect(core.listening('pty_data')).toBe(0);
  });
});
