import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeCore, settle } from './fakeBridge';
import { byteText, createVpnStore, requestOf, STOPPED, statusSentence, type VpnForm } from '../src/store/vpn';
import type { VpnStatus } from '../src/ipc/types';

const running = (over: Partial<VpnStatus> = {}): VpnStatus => ({
  ...STOPPED,
  state: 'running',
  listenAddr: '127.0.0.1:1080',
  ...over,
});

const form = (over: Partial<VpnForm> = {}): VpnForm => ({
  mode: 'proxyOnly',
  listenHost: '127.0.0.1',
  port: '1080',
  username: '',
  password: '',
  ...over,
});

describe('the VPN request of the form', () => {
  it.each([
    [form(), { config: { listenHost: '127.0.0.1', port: 1080, egress: { type: 'direct' } }, mode: 'proxyOnly' }],
    [form({ port: '' }), { config: { listenHost: '127.0.0.1', port: 0, egress: { type: 'direct' } }, mode: 'proxyOnly' }],
    [
      form({ mode: 'systemProxy', listenHost: '0.0.0.0', username: 'u', password: 'p' }),
      { config: { listenHost: '0.0.0.0', port: 1080, auth: { username: 'u', password: 'p' }, egress: { type: 'direct' } }, mode: 'systemProxy' },
    ],
  ])('%o becomes the start arguments', (f, expected) => {
    expect(requestOf(f)).toEqual(expected);
  });

  it.each([
    [form({ port: '65536' }), 'The port must be a number from 0 to 65535.'],
    [form({ port: '80a' }), 'The port must be a number from 0 to 65535.'],
    [form({ port: '-1' }), 'The port must be a number from 0 to 65535.'],
    [form({ username: 'u' }), 'Give both a user name and a password, or neither.'],
    [form({ password: 'p' }), 'Give both a user name and a password, or neither.'],
  ])('%o is refused before anything is sent', (f, sentence) => {
    expect(requestOf(f)).toBe(sentence);
  });
});

describe('the VPN store', () => {
  let core: FakeCore;
  beforeEach(() => {
    core = new FakeCore();
    core.install();
  });
  afterEach(() => core.uninstall());

  it('reads the status at start and follows every vpn:status event until it stops listening', async () => {
    core.on('vpn_status', () => running({ bytesDown: 5 }));
    const store = createVpnStore();
    const unlisten = await store.init();
    expect(store.get().status.bytesDown).toBe(5);
    core.emit('vpn:status', running({ bytesDown: 9, activeConnections: 2 }));
    expect(store.get().status).toMatchObject({ bytesDown: 9, activeConnections: 2 });
    unlisten();
    expect(core.listening('vpn:status')).toBe(0);
  });

  it('starts with the form, shows the answer, and stops back to the stopped status', async () => {
    core.on('vpn_status', () => STOPPED);
    core.on('vpn_start', () => running({ authEnabled: true }));
    core.on('vpn_stop', () => null);
    const store = createVpnStore();
    await store.init();
    store.setForm({ username: 'alice', password: 's3cret', port: '' });
    await store.start();
    expect(core.callsOf('vpn_start')).toEqual([
      { config: { listenHost: '127.0.0.1', port: 0, auth: { username: 'alice', password: 's3cret' }, egress: { type: 'direct' } }, mode: 'proxyOnly' },
    ]);
    expect(store.get()).toMatchObject({ busy: false, error: null, status: { state: 'running', authEnabled: true } });
    await store.stop();
    expect(store.get().status).toEqual(STOPPED);
  });

  it('keeps the core’s error text, sends nothing for a bad form, and clears the error on the next edit', async () => {
    core.on('vpn_status', () => STOPPED);
    core.fail('vpn_start', 'bind 127.0.0.1:1080 failed: Address already in use (os error 98)');
    const store = createVpnStore();
    await store.init();
    await store.start();
    expect(store.get().error).toBe('bind 127.0.0.1:1080 failed: Address already in use (os error 98)');
    expect(store.get().status.state).toBe('stopped');
    store.setForm({ port: 'x' });
    expect(store.get().error).toBeNull();
    await store.start();
    expect(store.get().error).toBe('The port must be a number from 0 to 65535.');
    expect(core.callsOf('vpn_start')).toHaveLength(1);
  });

  it('tells its subscribers of each change', async () => {
    core.on('vpn_status', () => STOPPED);
    const store = createVpnStore();
    let seen = 0;
    store.subscribe(() => (seen += 1));
    await store.init();
    core.emit('vpn:status', running());
    await settle();
    expect(seen).toBeGreaterThanOrEqual(2);
  });
});

describe('what the panel says', () => {
  it.each([
    [STOPPED, 'The local proxy is off.'],
    [running(), 'SOCKS5 and HTTP proxy on 127.0.0.1:1080.'],
    [running({ authEnabled: true, systemProxyApplied: true }), 'SOCKS5 and HTTP proxy on 127.0.0.1:1080 with a user name and password. The desktop’s proxy setting points at it.'],
    [running({ state: 'error', lastError: 'broken' }), 'The local proxy on 127.0.0.1:1080 has a problem: broken'],
  ])('%o', (status, sentence) => {
    expect(statusSentence(status)).toBe(sentence);
  });

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KiB'],
    [1073741824, '1.0 GiB'],
  ])('%d bytes read as %s', (n, text) => {
    expect(byteText(n)).toBe(text);
  });
});
