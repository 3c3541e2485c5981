import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeCore, settle } from './fakeBridge';
import { officeHost } from './vpnFixtures';
import { byteText, createVpnStore, exitSentence, formOfStatus, HELPER_DIED, helperDied, requestOf, STOPPED, statusSentence, type VpnExits, type VpnForm } from '../src/store/vpn';
import type { Host, HostKeyChange, Identity, VpnStatus } from '../src/ipc/types';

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
  exitHostId: '',
  ruleUrl: '',
  tunDnsMode: 'virtual',
  tunDnsServer: '',
  tunMaxSessions: '',
  ...over,
});

const host = (over: Partial<Host> = {}): Host =>
  officeHost({ port: 2222, sshConfig: { port: 2222, username: 'bob', password: 'pw' }, ...over });

const keyIdentity: Identity = { id: 'i1', label: 'Key', username: 'carol', privateKey: '-----BEGIN OPENSSH PRIVATE KEY-----\n', passphrase: 'pp', createdAt: 0, updatedAt: 0 };
const exits = (hosts: Host[] = [host()], identities: Identity[] = [keyIdentity]): VpnExits => ({ hosts, identities });

const change: HostKeyChange = {
  host: '203.0.113.7',
  port: 2222,
  expected: { alg: 'ssh-ed25519', fingerprint: 'SHA256:old', first_seen_ms: 1 },
  offered: { alg: 'ssh-ed25519', fingerprint: 'SHA256:new', first_seen_ms: 2 },
};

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

describe('the exit of the form', () => {
  it('sends a saved host with its own login or its identity’s, and a trimmed ruleset address', () => {
    expect(requestOf(form({ exitHostId: 'h1', ruleUrl: ' https://rules.example/list ' }), exits())).toEqual({
      config: {
        listenHost: '127.0.0.1',
        port: 1080,
        ruleUrl: 'https://rules.example/list',
        egress: {
          type: 'ssh',
          hostId: 'h1',
          hostLabel: 'Office',
          params: { host: '203.0.113.7', port: 2222, username: 'bob', password: 'pw', privateKeyPem: null, passphrase: null },
        },
      },
      mode: 'proxyOnly',
    });
    const viaIdentity = requestOf(form({ exitHostId: 'h1' }), exits([host({ identityId: 'i1' })]));
    expect(viaIdentity).toMatchObject({
      config: { egress: { params: { username: 'carol', password: null, privateKeyPem: keyIdentity.privateKey, passphrase: 'pp' } } },
    });
  });

  it.each([
    [form({ exitHostId: 'gone' }), exits(), 'The exit host is no longer saved. Pick another one.'],
    [form({ exitHostId: 'h1' }), exits([host({ sshConfig: { port: 22, username: 'b', password: 'vault:v2:sealed' } })]), 'The saved credentials are locked. Unlock the vault to connect.'],
    [form({ exitHostId: 'h1', ruleUrl: 'http://rules.example/' }), exits(), 'The ruleset address must begin with https://.'],
  ])('%o is refused before anything is sent', (f, e, sentence) => {
    expect(requestOf(f, e)).toBe(sentence);
  });
});

describe('the full VPN request', () => {
  const exitParams = { host: '203.0.113.7', port: 2222, username: 'bob', password: 'pw', privateKeyPem: null, passphrase: null };
  const egress = { type: 'ssh', hostId: 'h1', hostLabel: 'Office', params: exitParams };
  it.each([
    [form({ mode: 'tun', exitHostId: 'h1' }), { listenHost: '127.0.0.1', port: 1080, egress, tunDnsMode: 'virtual' }],
    [
      form({ mode: 'tun', exitHostId: 'h1', tunDnsMode: 'overTcp', tunDnsServer: ' 1.1.1.1 ', tunMaxSessions: ' 64 ', username: 'u', password: 'p' }),
      { listenHost: '127.0.0.1', port: 1080, egress, tunDnsMode: 'overTcp', tunDnsServer: '1.1.1.1', tunMaxSessions: 64 },
    ],
    // The server only counts for DNS over TCP; the proxy of the full VPN never takes credentials.
    [form({ mode: 'tun', exitHostId: 'h1', tunDnsServer: '9.9.9.9', tunMaxSessions: '65535' }), { listenHost: '127.0.0.1', port: 1080, egress, tunDnsMode: 'virtual', tunMaxSessions: 65535 }],
  ])('%o sends the helper settings', (f, config) => {
    expect(requestOf(f, exits())).toEqual({ config, mode: 'tun' });
  });

  it.each([
    [form({ mode: 'tun' }), 'The full VPN needs an exit host: traffic cannot leave straight from this computer.'],
    [form({ mode: 'tun', exitHostId: 'h1', listenHost: '0.0.0.0' }), 'The full VPN listens on 127.0.0.1 only.'],
    [form({ mode: 'tun', exitHostId: 'h1', tunMaxSessions: '0' }), 'The session limit must be a number from 1 to 65535.'],
    [form({ mode: 'tun', exitHostId: 'h1', tunMaxSessions: '65536' }), 'The session limit must be a number from 1 to 65535.'],
    [form({ mode: 'tun', exitHostId: 'h1', tunMaxSessions: '1e3' }), 'The session limit must be a number from 1 to 65535.'],
  ])('%o is refused before anything is sent', (f, sentence) => {
    expect(requestOf(f, exits())).toBe(sentence);
  });

  it.each([
    [running({ mode: 'tun', state: 'error', lastError: HELPER_DIED }), true],
    [running({ mode: 'tun', state: 'error', lastError: 'VPN egress password auth failed' }), false],
    [running({ mode: 'tun' }), false],
    [running({ mode: 'proxyOnly', state: 'error', lastError: HELPER_DIED }), false],
  ])('a dead helper is told apart: %o', (status, died) => {
    expect(helperDied(status)).toBe(died);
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

  it('trusts a changed exit key and starts again with the same exit', async () => {
    core.on('vpn_status', () => running({ state: 'error', egressType: 'ssh', egressState: { kind: 'hostKeyChanged', change } }));
    core.on('ssh_trust_host_key', () => null);
    core.on('vpn_start', () => running({ egressType: 'ssh', egressState: { kind: 'connected' } }));
    const store = createVpnStore();
    await store.init();
    store.setForm({ exitHostId: 'h1' });
    await store.trustExitKey(exits());
    expect(core.callsOf('ssh_trust_host_key')).toEqual([{ change }]);
    expect(core.callsOf('vpn_start')[0].config.egress).toMatchObject({ type: 'ssh', hostId: 'h1' });
    expect(store.get().status.egressState).toEqual({ kind: 'connected' });
  });

  it('starts the full VPN and follows the error status of a helper that died', async () => {
    core.on('vpn_status', () => STOPPED);
    const tunRunning = running({ mode: 'tun', egressType: 'ssh', egressLabel: 'Office', egressState: { kind: 'connected' } });
    core.on('vpn_start', () => tunRunning);
    const store = createVpnStore();
    await store.init();
    store.setForm({ mode: 'tun', exitHostId: 'h1', tunMaxSessions: '500' });
    await store.start(exits());
    expect(core.callsOf('vpn_start')[0]).toMatchObject({ mode: 'tun', config: { tunDnsMode: 'virtual', tunMaxSessions: 500 } });
    expect(helperDied(store.get().status)).toBe(false);
    expect(statusSentence(store.get().status)).toBe('All TCP traffic of this computer goes through the tunnel and the proxy on 127.0.0.1:1080.');
    core.emit('vpn:status', { ...tunRunning, state: 'error', lastError: HELPER_DIED });
    await settle();
    expect(helperDied(store.get().status)).toBe(true);
  });

  it('a full VPN that could not start shows the proxy given back in the form, and a restart restarts that', async () => {
    const before = running({ listenAddr: '127.0.0.1:2080', egressType: 'ssh', egressHostId: 'h1', egressLabel: 'Office', authEnabled: true });
    core.on('vpn_status', () => before);
    core.fail('vpn_start', 'TUN helper launch failed: elevation failed/denied (pkexec exit:127)');
    const store = createVpnStore();
    await store.init();
    // Opened while that proxy runs: the form shows it.
    expect(store.get().form).toMatchObject({ mode: 'proxyOnly', port: '2080', exitHostId: 'h1' });
    store.setForm({ mode: 'tun', username: 'alice', password: 'pw' });
    await store.start(exits());
    expect(core.callsOf('vpn_start')[0].mode).toBe('tun');
    expect(store.get().error).toContain('TUN helper launch failed');
    expect(store.get().form).toMatchObject({ mode: 'proxyOnly', port: '2080', exitHostId: 'h1', username: 'alice', password: 'pw' });
    core.on('vpn_start', () => before);
    await store.start(exits());
    expect(core.callsOf('vpn_start')[1]).toMatchObject({ mode: 'proxyOnly', config: { port: 2080, auth: { username: 'alice', password: 'pw' } } });
  });

  it('a failed start that leaves nothing running, or runs what was asked for, keeps the form as chosen', async () => {
    core.on('vpn_status', () => STOPPED);
    core.fail('vpn_start', 'TUN helper launch failed: elevation failed/denied (pkexec exit:126)');
    const store = createVpnStore();
    await store.init();
    store.setForm({ mode: 'tun', exitHostId: 'h1' });
    await store.start(exits());
    expect(store.get().form).toMatchObject({ mode: 'tun', exitHostId: 'h1' });
    core.on('vpn_status', () => running({ mode: 'systemProxy', listenAddr: '127.0.0.1:3080' }));
    core.fail('vpn_start', 'system proxy could not be set');
    store.setForm({ mode: 'systemProxy', exitHostId: '', port: '4080' });
    await store.start(exits());
    expect(store.get().form).toMatchObject({ mode: 'systemProxy', port: '4080' });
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

describe('the form of what runs', () => {
  it.each([
    ['a stopped proxy leaves the form', STOPPED, form({ mode: 'tun', port: '9' })],
    ['a proxy on the network', running({ mode: 'systemProxy', listenAddr: '0.0.0.0:1081' }), form({ mode: 'systemProxy', listenHost: '0.0.0.0', port: '1081' })],
    ['through a saved host', running({ listenAddr: '127.0.0.1:7000', egressType: 'ssh', egressHostId: 'h2' }), form({ port: '7000', exitHostId: 'h2' })],
    ['straight out', running({ listenAddr: '127.0.0.1:7000' }), form({ port: '7000' })],
    ['an address it cannot read keeps the typed one', running({ listenAddr: null }), form({ port: '9', exitHostId: '' })],
  ])('%s', (_, status, expected) => {
    expect(formOfStatus(form({ mode: 'tun', port: '9', exitHostId: 'h1', username: 'u', password: 'p' }), status)).toEqual({
      ...expected,
      ...(status.state === 'stopped' ? { exitHostId: 'h1' } : {}),
      username: 'u',
      password: 'p',
    });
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
    [running(), null],
    [running({ egressLabel: 'Office', egressState: { kind: 'connected' } }), 'Traffic leaves through Office.'],
    [running({ egressLabel: 'Office', egressState: { kind: 'reconnecting', attempt: 0 } }), 'Reconnecting to Office…'],
    [running({ egressLabel: 'Office', egressState: { kind: 'reconnecting', attempt: 2 } }), 'Reconnecting to Office (attempt 3)…'],
    [running({ egressLabel: 'Office', egressState: { kind: 'failed', error: 'VPN egress password auth failed' } }), 'Could not reach Office; trying again. VPN egress password auth failed'],
    [
      running({ egressLabel: 'Office', egressState: { kind: 'hostKeyChanged', change } }),
      'The host key of Office has changed (now SHA256:new, was SHA256:old). Traffic stops until you trust the new key.',
    ],
  ])('the exit of %o', (status, sentence) => {
    expect(exitSentence(status)).toBe(sentence);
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
