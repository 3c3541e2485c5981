import { describe, expect, test } from 'vitest';
import { HELPER_DIED, STOPPED, tunFailureSentence } from '../src/store/vpn';
import { VpnPanel } from '../src/ui/VpnPanel';
import { FakeCore } from './fakeBridge';
import { viewHarness } from './mountView';
import { officeHost } from './vpnFixtures';

const { current, mount, q, click, type, emit, during } = viewHarness();

describe('VPN panel', () => {
  test('starts the proxy with the typed port and credentials, shows the live status, and stops it', async () => {
    const core = new FakeCore();
    core.on('vpn_status', () => STOPPED);
    core.on('vpn_start', (args) => ({ ...STOPPED, state: 'running', listenAddr: `127.0.0.1:${args.config.port}`, authEnabled: true }));
    core.on('vpn_stop', () => null);
    await mount(core, <VpnPanel />);
    expect(q('vpn-status')!.textContent).toBe('The local proxy is off.');
    expect(q('vpn-stop')).toBeNull();
    await type(q('vpn-port'), '2080');
    await type(q('vpn-username'), 'alice');
    await type(q('vpn-password'), 'pw');
    await click(q('vpn-start'));
    const sent = current.core.callsOf('vpn_start')[0];
    expect(sent.config.port).toBe(2080);
    expect(sent.config.auth).toEqual({ username: 'alice', password: 'pw' });
    expect(q('vpn-status')!.getAttribute('data-state')).toBe('running');
    expect(q('vpn-status')!.textContent).toContain('with a user name and password');
    await emit('vpn:status', { ...STOPPED, state: 'running', listenAddr: '127.0.0.1:2080', bytesDown: 2048, activeConnections: 1 });
    expect(q('vpn-counters')!.textContent).toBe('1 open · 0 B sent · 2.0 KiB received');
    await click(q('vpn-stop'));
    expect(current.core.callsOf('vpn_stop')).toHaveLength(1);
    expect(q('vpn-status')!.getAttribute('data-state')).toBe('stopped');
  });

  test('shows the core’s error and warns before opening the proxy to the network without credentials', async () => {
    const core = new FakeCore();
    core.on('vpn_status', () => STOPPED);
    core.fail('vpn_start', 'Not authenticated');
    await mount(core, <VpnPanel />);
    const address = q('vpn-address') as HTMLSelectElement;
    expect(q('vpn-open-warning')).toBeNull();
    expect(q('vpn-exit-loopback-note')).toBeNull();
    await during(() => {
      address.value = '0.0.0.0';
      address.dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect(q('vpn-open-warning')).not.toBeNull();
    // What a client on another host still reaches through an exit is said plainly.
    expect(q('vpn-exit-loopback-note')!.textContent).toContain('Only the proxy’s password, or listening on 127.0.0.1');
    await click(q('vpn-start'));
    expect(q('vpn-panel')!.textContent).toContain('Not authenticated');
  });
});

describe('VPN panel exit', () => {
  test('sends the traffic through a picked saved host with a ruleset, shows its state, and trusts a changed key', async () => {
    const core = new FakeCore();
    const office = officeHost();
    const change = {
      host: '203.0.113.7',
      port: 22,
      expected: { alg: 'ssh-ed25519', fingerprint: 'SHA256:old', first_seen_ms: 1 },
      offered: { alg: 'ssh-ed25519', fingerprint: 'SHA256:new', first_seen_ms: 2 },
    };
    const up = { ...STOPPED, state: 'running', listenAddr: '127.0.0.1:1080', egressType: 'ssh', egressLabel: 'Office', egressHostId: 'h1' };
    core.on('vpn_status', () => STOPPED);
    core.on('vpn_start', () => ({ ...up, egressState: { kind: 'connected' } }));
    core.on('ssh_trust_host_key', () => null);
    await mount(core, <VpnPanel hosts={[office]} identities={[]} />);
    expect(q('vpn-rule-url')).toBeNull();
    const exit = q('vpn-exit') as HTMLSelectElement;
    await during(() => {
      exit.value = 'h1';
      exit.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await type(q('vpn-rule-url'), 'https://rules.example/list');
    await click(q('vpn-start'));
    const sent = current.core.callsOf('vpn_start')[0];
    expect(sent.config.egress).toMatchObject({ type: 'ssh', hostId: 'h1', params: { host: '203.0.113.7', username: 'bob', password: 'pw' } });
    expect(sent.config.ruleUrl).toBe('https://rules.example/list');
    expect(q('vpn-exit-state')!.textContent).toBe('Traffic leaves through Office.');
    await emit('vpn:status', { ...up, egressState: { kind: 'reconnecting', attempt: 1 } });
    expect(q('vpn-exit-state')!.textContent).toBe('Reconnecting to Office (attempt 2)…');
    await emit('vpn:status', { ...up, state: 'error', egressState: { kind: 'hostKeyChanged', change } });
    expect(q('vpn-status')!.textContent).toContain('the exit host’s key has changed');
    expect(q('vpn-exit-state')!.getAttribute('data-kind')).toBe('hostKeyChanged');
    await click(q('vpn-trust-key'));
    expect(current.core.callsOf('ssh_trust_host_key')).toEqual([{ change }]);
    expect(current.core.callsOf('vpn_start')).toHaveLength(2);
    expect(q('vpn-trust-key')).toBeNull();
  });
});

describe('VPN panel full VPN', () => {
  test('sends the helper’s DNS and session limit, and shows a banner when the helper dies', async () => {
    const core = new FakeCore();
    const office = officeHost();
    const up = { ...STOPPED, state: 'running', mode: 'tun', listenAddr: '127.0.0.1:1080', egressType: 'ssh', egressLabel: 'Office', egressState: { kind: 'connected' } };
    core.on('vpn_status', () => STOPPED);
    core.on('vpn_start', () => up);
    await mount(core, <VpnPanel hosts={[office]} identities={[]} />);
    const pick = async (id: string, value: string) =>
      during(() => {
        const el = q(id) as HTMLSelectElement;
        el.value = value;
        el.dispatchEvent(new Event('change', { bubbles: true }));
      });
    expect(q('vpn-tun-settings')).toBeNull();
    await pick('vpn-mode', 'tun');
    await pick('vpn-exit', 'h1');
    expect(q('vpn-tun-dns-server')).toBeNull();
    await pick('vpn-tun-dns', 'overTcp');
    await type(q('vpn-tun-dns-server'), '1.1.1.1');
    await type(q('vpn-tun-max-sessions'), '300');
    await click(q('vpn-start'));
    expect(current.core.callsOf('vpn_start')[0]).toMatchObject({
      mode: 'tun',
      config: { tunDnsMode: 'overTcp', tunDnsServer: '1.1.1.1', tunMaxSessions: 300 },
    });
    expect(q('vpn-helper-died')).toBeNull();
    await emit('vpn:status', { ...up, state: 'error', lastError: HELPER_DIED });
    const banner = q('vpn-helper-died')!;
    expect(banner.getAttribute('role')).toBe('alert');
    expect(banner.textContent).toContain('no longer going through the VPN');
    expect(banner.textContent).toContain(HELPER_DIED);
  });
});

describe('VPN panel failed switch into the full VPN', () => {
  const office = officeHost();
  const pick = async (id: string, value: string) =>
    during(() => {
      const el = q(id) as HTMLSelectElement;
      el.value = value;
      el.dispatchEvent(new Event('change', { bubbles: true }));
    });

  test('says what is missing and that the proxy which ran before still runs, with the core’s text in the details', async () => {
    const core = new FakeCore();
    const proxy = { ...STOPPED, state: 'running', listenAddr: '127.0.0.1:1080', egressType: 'ssh', egressHostId: 'h1', egressLabel: 'Office', egressState: { kind: 'connected' } };
    const refusal = 'TUN helper launch failed: elevation failed/denied (pkexec exit:127)';
    core.on('vpn_status', () => proxy);
    core.fail('vpn_start', refusal);
    await mount(core, <VpnPanel hosts={[office]} identities={[]} />);
    await pick('vpn-mode', 'tun');
    await pick('vpn-exit', 'h1');
    await click(q('vpn-start'));
    const failed = q('vpn-tun-failed')!;
    expect(failed.getAttribute('role')).toBe('alert');
    expect(q('vpn-tun-failed-text')!.textContent).toBe(
      'The full VPN could not start: no polkit authentication agent or service is running on this computer that could grant administrator rights.',
    );
    expect(q('vpn-tun-failed-still')!.textContent).toContain(
      'The proxy on 127.0.0.1:1080 keeps running as before, as “Proxy only”, and the form shows its settings again.',
    );
    expect(q('vpn-tun-failed-details')!.textContent).toBe(refusal);
    // The status read after the refusal is the proxy's, still running, not the full VPN's.
    expect(q('vpn-status')!.getAttribute('data-state')).toBe('running');
    expect(q('vpn-status')!.textContent).toBe('SOCKS5 and HTTP proxy on 127.0.0.1:1080.');
    expect(q('vpn-stop')).not.toBeNull();
    // The form shows what runs, not the full VPN that did not start: a restart restarts the proxy.
    expect((q('vpn-mode') as HTMLSelectElement).value).toBe('proxyOnly');
    expect((q('vpn-exit') as HTMLSelectElement).value).toBe('h1');
    expect(q('vpn-tun-settings')).toBeNull();
    // Any other refusal stays the plain error line.
    core.fail('vpn_start', 'Full VPN needs a physical IPv4 network interface: no default route');
    await pick('vpn-mode', 'tun');
    await click(q('vpn-start'));
    expect(q('vpn-tun-failed')).toBeNull();
    expect(q('form-error')!.textContent).toBe('Full VPN needs a physical IPv4 network interface: no default route');
  });

  test('picking an exit or the full VPN changes nothing above the start button', async () => {
    const core = new FakeCore();
    core.on('vpn_status', () => ({ ...STOPPED, state: 'running', listenAddr: '127.0.0.1:1080' }));
    await mount(core, <VpnPanel hosts={[office]} identities={[]} />);
    // Every element before the button in the page's order: what could push it down when it comes or goes.
    const above = () => {
      const start = q('vpn-start')!;
      return Array.from(q('vpn-panel')!.querySelectorAll('*'))
        .filter((el) => el.compareDocumentPosition(start) & Node.DOCUMENT_POSITION_FOLLOWING)
        .filter((el) => !el.contains(start))
        .map((el) => `${el.tagName}:${el.getAttribute('data-testid') ?? ''}:${el.hasAttribute('hidden')}`);
    };
    const before = above();
    expect(q('vpn-start')!.textContent).toBe('Restart proxy');
    await pick('vpn-exit', 'h1');
    expect(q('vpn-rule-url')).not.toBeNull();
    expect(above()).toEqual(before);
    await pick('vpn-mode', 'tun');
    expect(q('vpn-tun-settings')).not.toBeNull();
    expect(above()).toEqual(before);
    await pick('vpn-tun-dns', 'overTcp');
    await pick('vpn-exit', '');
    await pick('vpn-mode', 'systemProxy');
    expect(above()).toEqual(before);
  });

  test('a start, its traffic, its exit, a changed key and a failure add nothing above the start button', async () => {
    const core = new FakeCore();
    const up = { ...STOPPED, state: 'running', listenAddr: '127.0.0.1:1080', egressType: 'ssh', egressHostId: 'h1', egressLabel: 'Office', egressState: { kind: 'connected' } };
    core.on('vpn_status', () => STOPPED);
    core.on('vpn_start', () => up);
    await mount(core, <VpnPanel hosts={[office]} identities={[]} />);
    await pick('vpn-exit', 'h1');
    const above = () => {
      const start = q('vpn-start')!;
      return Array.from(q('vpn-panel')!.querySelectorAll('*'))
        .filter((el) => el.compareDocumentPosition(start) & Node.DOCUMENT_POSITION_FOLLOWING)
        .filter((el) => !el.contains(start))
        .map((el) => `${el.tagName}:${el.getAttribute('data-testid') ?? ''}:${el.textContent}`);
    };
    const before = above();
    await click(q('vpn-start'));
    expect(q('vpn-counters')).not.toBeNull();
    expect(q('vpn-exit-state')!.textContent).toBe('Traffic leaves through Office.');
    await emit('vpn:status', { ...up, bytesDown: 4096, activeConnections: 3 });
    expect(above()).toEqual(before);
    const change = {
      host: '203.0.113.7',
      port: 22,
      expected: { alg: 'ssh-ed25519', fingerprint: 'SHA256:old', first_seen_ms: 1 },
      offered: { alg: 'ssh-ed25519', fingerprint: 'SHA256:new', first_seen_ms: 2 },
    };
    await emit('vpn:status', { ...up, state: 'error', egressState: { kind: 'hostKeyChanged', change } });
    expect(q('vpn-trust-key')).not.toBeNull();
    expect(above()).toEqual(before);
    await emit('vpn:status', { ...up, mode: 'tun', state: 'error', lastError: HELPER_DIED });
    expect(q('vpn-helper-died')).not.toBeNull();
    expect(above()).toEqual(before);
  });
});

describe('full VPN failure sentences', () => {
  test.each([
    ['elevation failed/denied (pkexec exit:127)', 'no polkit authentication agent or service'],
    ['elevation failed/denied (pkexec exit:126)', 'dismissed or is not allowed'],
    ['elevation failed/denied (/usr/bin/pkexec: No such file or directory)', 'pkexec, which asks for administrator rights, is not installed'],
    ['ot-tun-helper not found; tried ["/usr/lib/orvantix-terminal/ot-tun-helper"]', 'the tunnel helper is not installed'],
    ['refusing to run /usr/lib/orvantix-terminal/ot-tun-helper as root: /usr/lib is not owned by root', 'could be changed by users other than the administrator'],
    ['TUN helper did not start (elevation cancelled or setup failed)', 'its tunnel helper did not start'],
  ])('%s', (inner, words) => {
    expect(tunFailureSentence(`TUN helper launch failed: ${inner}`)).toContain(words);
  });

  test('is none for an error that is not the helper’s', () => {
    expect(tunFailureSentence('Not authenticated')).toBeNull();
  });
});
