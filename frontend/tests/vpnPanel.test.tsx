import { describe, expect, test } from 'vitest';
import { STOPPED } from '../src/store/vpn';
import { VpnPanel } from '../src/ui/VpnPanel';
import { FakeCore } from './fakeBridge';
import { viewHarness } from './mountView';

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
    await during(() => {
      address.value = '0.0.0.0';
      address.dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect(q('vpn-open-warning')).not.toBeNull();
    await click(q('vpn-start'));
    expect(q('vpn-panel')!.textContent).toContain('Not authenticated');
  });
});
