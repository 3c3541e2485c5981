// Publishing a shared terminal: the hello with the publisher token before anything else, what the tab printed
// before and after as UTF-8 bytes, viewers' typing only for a share that allows it, a lost connection made anew
// with the kept copy, the final closes, a service that does not keep up, and the addresses output may go to.
// Then the same through the window's publishers, fed by the real terminal hub and typing into the real session.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { pieces, publishUrlProblem, SharePublisher, type PublishState } from '../src/share/publisher';
import { SharePublishers } from '../src/share/publishers';
import { TerminalHub } from '../src/terminal/hub';
import { FakeCore, settle } from './fakeBridge';
import { socketFactory } from './fakeShareSocket';

const target = (allowInput = false) => ({ wsUrl: 'wss://svc.example/ws/share/t1', publisherToken: 'pub-secret', allowInput, cols: 100, rows: 30 });

function publisher(allowInput = false, options = {}) {
  const sockets = socketFactory();
  const typed: string[] = [];
  const states: [PublishState, string | null][] = [];
  const p = new SharePublisher(target(allowInput), { input: (t) => typed.push(t), state: (s, d) => states.push([s, d]) }, {
    socket: sockets.factory,
    retryMs: [100, 400],
    ...options,
  });
  return { p, sockets, typed, states };
}

describe('share publisher', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  test('says hello with the token, then sends what the tab printed before and since, as UTF-8 bytes', () => {
    const { p, sockets, states } = publisher();
    p.start('$ echo grüße\r\n');
    const s = sockets.last();
    expect(s.url).toBe('wss://svc.example/ws/share/t1');
    expect(s.binaryType).toBe('arraybuffer');
    p.output('before open ');
    s.open();
    // Nothing but the hello until the service accepts the token.
    p.output('before ready\r\n');
    expect(s.sent).toEqual([JSON.stringify({ type: 'hello', publisher_token: 'pub-secret', cols: 100, rows: 30 })]);
    s.say({ type: 'ready' });
    p.output('grüße ✓\r\n');
    expect(s.bytes()).toBe('$ echo grüße\r\nbefore open before ready\r\ngrüße ✓\r\n');
    expect(s.sent.length).toBe(3);
    expect(states).toEqual([['live', null]]);
    p.resize(120, 40);
    p.resize(120, 40);
    expect(s.texts().filter((m) => m.type === 'resize')).toEqual([{ type: 'resize', cols: 120, rows: 40 }]);
  });

  test.each([
    { allowInput: false, typed: [] },
    { allowInput: true, typed: ['ls\r'] },
  ])('viewers type into the terminal only when the share allows it (allowInput $allowInput)', ({ allowInput, typed: want }) => {
    const { p, sockets, typed } = publisher(allowInput);
    p.start('');
    const s = sockets.last();
    s.open();
    // Before the service accepted this publisher nothing it says is typing.
    s.say({ type: 'input', data: 'early' });
    s.say({ type: 'ready' });
    s.say({ type: 'input', data: 'ls\r' });
    s.say({ type: 'input', data: 42 });
    expect(typed).toEqual(want);
  });

  test('a lost connection is made anew after the pauses, with the hello and the kept copy again', () => {
    const { p, sockets, states } = publisher(false, { keepChars: 10 });
    p.start('0123456789');
    sockets.last().open();
    sockets.last().say({ type: 'ready' });
    sockets.last().drop(1006);
    expect(states.at(-1)).toEqual(['offline', null]);
    p.output('abcdef');
    vi.advanceTimersByTime(99);
    expect(sockets.made.length).toBe(1);
    vi.advanceTimersByTime(1);
    expect(sockets.made.length).toBe(2);
    // The second loss waits the next pause.
    sockets.last().drop(1006);
    vi.advanceTimersByTime(399);
    expect(sockets.made.length).toBe(2);
    vi.advanceTimersByTime(1);
    const s = sockets.last();
    s.open();
    s.say({ type: 'ready' });
    expect(s.texts()[0].type).toBe('hello');
    // Only whole pieces are dropped from the front of the copy.
    expect(s.bytes()).toBe('abcdef');
    expect(states.at(-1)).toEqual(['live', null]);
    // Once live again the pauses start from the first.
    s.drop(1006);
    vi.advanceTimersByTime(100);
    expect(sockets.made.length).toBe(4);
  });

  test.each([
    { code: 4401, detail: 'The service refused this terminal as the share\u2019s publisher.' },
    { code: 4404, detail: 'The share has ended.' },
  ])('a close with $code is final', ({ code, detail }) => {
    const { p, sockets, states } = publisher();
    p.start('x');
    sockets.last().open();
    sockets.last().drop(code);
    vi.advanceTimersByTime(60000);
    expect(sockets.made.length).toBe(1);
    expect(states.at(-1)).toEqual(['ended', detail]);
    expect(p.state).toBe('ended');
  });

  test('a service that does not keep up gets a new connection; a stopped publisher ends a socket still connecting', () => {
    const { p, sockets } = publisher(false, { maxBuffered: 1000 });
    p.start('');
    const first = sockets.last();
    first.open();
    first.say({ type: 'ready' });
    first.bufferedAmount = 1001;
    p.output('more');
    expect(first.closedWith).toBe(1000);
    expect(sockets.made.length).toBe(2);
    p.stop();
    expect(sockets.last().closedWith).toBe(1000);
    vi.advanceTimersByTime(60000);
    expect(sockets.made.length).toBe(2);
    expect(p.state).toBe('ended');
  });

  test('large output goes in frames of at most 64 Ki characters, never cutting a character; a copy keeps its end', () => {
    expect(pieces('ab😀cd', 3)).toEqual(['ab', '😀c', 'd']);
    expect(pieces('', 3)).toEqual([]);
    const { p, sockets } = publisher(false, { keepChars: 200 * 1024 });
    const big = 'x'.repeat(150 * 1024) + '😀'.repeat(10) + 'END';
    p.start('z'.repeat(300 * 1024) + 'TAIL');
    const s = sockets.last();
    s.open();
    s.say({ type: 'ready' });
    p.output(big);
    const frames = s.sent.filter((m) => typeof m !== 'string') as { bytes: string }[];
    expect(frames.every((f) => f.bytes.length <= 64 * 1024)).toBe(true);
    expect(frames.map((f) => f.bytes).join('')).toBe('z'.repeat(200 * 1024 - 4) + 'TAIL' + big);
    expect(frames.some((f) => f.bytes.includes('\uFFFD'))).toBe(false);
  });

  test.each([
    ['wss://svc.example/ws/share/t', null],
    ['ws://127.0.0.1:8444/ws/share/t', null],
    ['ws://localhost:8444/ws/share/t', null],
    ['ws://svc.example/ws/share/t', 'The service asked to publish to ws://svc.example, which is not a secure WebSocket.'],
    ['https://svc.example/ws', 'The service asked to publish to https://svc.example, which is not a secure WebSocket.'],
    ['not a url', 'The service gave no valid address to publish to.'],
  ])('output goes to %s: %s', (url, problem) => {
    expect(publishUrlProblem(url)).toBe(problem);
  });

  test('an address output may not go to ends the publisher before any connection', () => {
    const sockets = socketFactory();
    const states: [PublishState, string | null][] = [];
    const p = new SharePublisher({ ...target(), wsUrl: 'ws://svc.example/x' }, { input: () => {}, state: (s, d) => states.push([s, d]) }, { socket: sockets.factory });
    p.start('secret output');
    expect(sockets.made.length).toBe(0);
    expect(states).toEqual([['ended', 'The service asked to publish to ws://svc.example, which is not a secure WebSocket.']]);
  });
});

describe('the window publishers', () => {
  let core: FakeCore;
  beforeEach(() => {
    core = new FakeCore();
    core.on('pty_write', () => null);
    core.install();
  });
  afterEach(() => core.uninstall());

  test.each([false, true])('publish a tab from its hub and type viewers\u2019 input into it only when allowed (%s)', async (allowInput) => {
    const hub = new TerminalHub({ exited: () => {}, shellReady: () => {}, disconnected: () => {}, error: () => {} }, () => 'local');
    await hub.start();
    core.sendOnTerminalChannel({ event: 'pty_data', sessionId: 'tab1', data: 'prompt$ ' });
    const sockets = socketFactory();
    const publishers = new SharePublishers(hub, { socket: sockets.factory });
    const heard: string[] = [];
    publishers.subscribe(() => heard.push(publishers.get('t1')?.state ?? 'gone'));
    publishers.publish('tab1', { share_token: 't1', share_url: 'http://127.0.0.1:1/share/t1', publisher_token: 'p', ws_url: 'ws://127.0.0.1:1/ws/share/t1' }, allowInput, { cols: 80, rows: 24 });
    const s = sockets.last();
    s.open();
    s.say({ type: 'ready' });
    core.sendOnTerminalChannel({ event: 'pty_data', sessionId: 'tab1', data: 'hello\r\n' });
    core.sendOnTerminalChannel({ event: 'pty_data', sessionId: 'other', data: 'not this tab' });
    expect(s.bytes()).toBe('prompt$ hello\r\n');
    s.say({ type: 'input', data: 'whoami\r' });
    await settle();
    const writes = core.callsOf('pty_write');
    if (allowInput) expect(writes).toEqual([{ sessionId: 'tab1', data: Array.from(new TextEncoder().encode('whoami\r')) }]);
    else expect(writes).toEqual([]);
    publishers.resized('tab1', { cols: 90, rows: 20 });
    expect(s.texts().at(-1)).toEqual({ type: 'resize', cols: 90, rows: 20 });
    expect(publishers.ofSession('tab1').map((p) => p.state)).toEqual(['live']);
    // The tab closes: its share stops being live and hears no more output.
    publishers.stopSession('tab1');
    expect(s.closedWith).toBe(1000);
    core.sendOnTerminalChannel({ event: 'pty_data', sessionId: 'tab1', data: 'after' });
    expect(s.bytes()).toBe('prompt$ hello\r\n');
    expect(publishers.ofSession('tab1')).toEqual([]);
    expect(heard).toContain('live');
    hub.stop();
  });
});
