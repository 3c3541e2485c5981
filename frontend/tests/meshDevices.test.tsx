// The account's mesh devices in the settings: the broker's state in plain words, the list with name, address
// and online state, refreshed on its interval (a late answer never replacing a newer one), and a revoke only
// after the confirmation, with the core's text when it is refused.
import { describe, expect, test } from 'vitest';
import { brokerLine, MeshDevicesSection } from '../src/ui/MeshDevices';
import { signedInCore } from './fakeBridge';
import { viewHarness } from './mountView';

const { mount, q, all, click, during, current } = viewHarness();

const device = (id: string, name: string, online: boolean) => ({
  id,
  name,
  tailnet_ip: `100.64.0.${id.length}`,
  tailnet_ip_v6: null,
  platform: 'linux-x64',
  client_version: '',
  registered_at: 0,
  last_seen: 0,
  online,
  pubkey_sha256: null,
});

// `answer` gives the list the broker read when the request came to the reply the page gets (a test holds some
// back).
function meshCore(answer: (list: unknown[]) => unknown = (list) => list) {
  let devices = [device('n1', 'laptop', true), device('node-2', 'desk', false)];
  return signedInCore()
    .on('mesh_broker_status', () => ({ healthy: true, login_server: null, feature_enabled: true, headscale_error: null }))
    .on('mesh_list_devices', () => answer(devices))
    .on('mesh_revoke_device', (a) => {
      devices = devices.filter((d) => d.id !== a.nodeId);
      return null;
    });
}

describe('mesh devices', () => {
  test('the broker line says what the status means', () => {
    const ok = { healthy: true, login_server: null, feature_enabled: true, headscale_error: null };
    expect(brokerLine(ok, null)).toBe('The mesh service is in working order.');
    expect(brokerLine({ ...ok, feature_enabled: false }, null)).toBe('The mesh is not enabled for this account.');
    expect(brokerLine({ ...ok, healthy: false, headscale_error: 'down' }, null)).toBe('The mesh service is not in working order: down');
    expect(brokerLine(null, 'network error: refused')).toBe('The mesh service cannot be reached: network error: refused');
  });

  test('lists the devices, refreshes them and revokes one after the confirmation', async () => {
    await mount(meshCore(), <MeshDevicesSection refreshMs={50} />);
    await during(async () => {});
    const rows = all('mesh-device');
    expect(rows.map((r) => r.textContent)).toEqual(['laptop100.64.0.2onlineneverRevoke…', 'desk100.64.0.6offlineneverRevoke…']);
    expect(q('mesh-broker-line')!.textContent).toBe('The mesh service is in working order.');
    const listed = () => current.core.calls.filter((c) => c.cmd === 'mesh_list_devices').length;
    for (let i = 0; i < 100 && listed() < 2; i++) await during(() => new Promise((r) => setTimeout(r, 50)));
    expect(listed()).toBeGreaterThan(1);

    await click(all('mesh-device-revoke')[1]);
    expect(current.core.calls.some((c) => c.cmd === 'mesh_revoke_device')).toBe(false);
    await click(q('mesh-revoke-confirm'));
    await during(async () => {});
    expect(current.core.calls.find((c) => c.cmd === 'mesh_revoke_device')!.args).toEqual({ nodeId: 'node-2' });
    expect(q('mesh-revoke-dialog')).toBe(null);
    expect(all('mesh-device').length).toBe(1);
  });

  test('a refresh answered only after the read that follows a revoke does not bring the device back', async () => {
    const late: (() => void)[] = [];
    let holding = false;
    const answer = (list: unknown[]) => (holding ? new Promise((resolve) => late.push(() => resolve(list))) : list);
    await mount(meshCore(answer), <MeshDevicesSection refreshMs={300} />);
    await during(async () => {});
    expect(all('mesh-device').length).toBe(2);
    holding = true;
    // The refresh on the interval is held back.
    for (let i = 0; i < 80 && late.length === 0; i++) {
      await new Promise((r) => setTimeout(r, 25));
      await during(async () => {});
    }
    holding = false;
    expect(late.length).toBe(1);
    await click(all('mesh-device-revoke')[1]);
    await click(q('mesh-revoke-confirm'));
    await during(async () => {});
    expect(all('mesh-device').length).toBe(1);
    await during(() => late.forEach((release) => release()));
    expect(all('mesh-device').map((r) => r.textContent)).toEqual(['laptop100.64.0.2onlineneverRevoke…']);
  });

  test('this device\'s row is marked, and each row says when the broker last heard from the device', async () => {
    const now = Math.floor(Date.now() / 1000);
    const rows = [
      { ...device('d1', 'laptop-a', true), last_seen: now - 5, this_device: true },
      { ...device('d22', 'laptop-a', false), last_seen: now - 600, this_device: false },
      { ...device('d333', 'desk', false), last_seen: now - 7200 },
    ];
    await mount(meshCore().on('mesh_list_devices', () => rows), <MeshDevicesSection />);
    await during(async () => {});
    const listed = all('mesh-device');
    expect(listed.map((r) => r.getAttribute('data-this-device'))).toEqual(['true', 'false', 'false']);
    expect(all('mesh-device-this').length).toBe(1);
    expect(listed[0].textContent).toContain('laptop-athis device');
    expect(all('mesh-device-seen').map((c) => c.textContent)).toEqual(['just now', '10 min ago', '2 h ago']);
    expect(all('mesh-device-online').map((c) => c.textContent)).toEqual(['online', 'offline', 'offline']);
  });

  test('a refused revoke keeps the dialog with the core text; an empty mesh says so', async () => {
    await mount(meshCore().fail('mesh_revoke_device', 'mesh device revoked'), <MeshDevicesSection />);
    await during(async () => {});
    await click(all('mesh-device-revoke')[0]);
    await click(q('mesh-revoke-confirm'));
    expect(q('mesh-revoke-error')!.textContent).toBe('mesh device revoked');
    await mount(meshCore().on('mesh_list_devices', () => []), <MeshDevicesSection />);
    await during(async () => {});
    expect(q('mesh-devices-empty')).not.toBe(null);
  });
});
