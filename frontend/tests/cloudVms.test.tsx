import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeCore } from './fakeBridge';
import { viewHarness } from './mountView';
import { canConnect, createCloudVmStore, listLine, machineLabel, machineLine } from '../src/store/cloudVms';
import type { CloudVM, CloudVmSshAccess } from '../src/ipc/types';
import { CloudVmPanel } from '../src/ui/CloudVmPanel';

const vm = (over: Partial<CloudVM> = {}): CloudVM => ({
  provider: 'aws',
  vm_id: 'i-1',
  vm_name: 'vm-a',
  display_name: null,
  region: 'eu',
  size: 'small',
  os_image: null,
  public_ip: '203.0.113.5',
  private_ip: null,
  status: 'running',
  ssh_username: 'work',
  domain: null,
  created_at: null,
  ...over,
});

const access: CloudVmSshAccess = {
  vm_name: 'vm-a',
  host_key_identity: 'vm:"vm-a"@00',
  ssh_private_key: '-----BEGIN OPENSSH PRIVATE KEY-----\n…\n-----END OPENSSH PRIVATE KEY-----\n',
  ssh_public_key: 'ssh-ed25519 AAAA orvantix-cloud-vm',
  ssh_username: 'work',
  public_ip: '203.0.113.5',
};

describe('the cloud machines store', () => {
  let core: FakeCore;
  beforeEach(() => {
    core = new FakeCore();
    core.install();
  });
  afterEach(() => core.uninstall());

  it('lists, renames with the name the service put in effect, and keeps the core’s error text', async () => {
    core.on('cloud_vm_list', () => ({ instances: [vm(), vm({ vm_name: 'vm-b', status: 'stopped', public_ip: null })], max_instances: 3 }));
    core.on('cloud_vm_set_display_name', () => 'Given by the service');
    const store = createCloudVmStore();
    await store.load();
    expect(store.get()).toMatchObject({ loaded: true, maxInstances: 3, error: null });
    expect(listLine(store.get())).toBe('2 cloud machines (your account may have up to 3).');
    expect(await store.rename('vm-a', 'Build')).toBe(true);
    expect(core.callsOf('cloud_vm_set_display_name')).toEqual([{ vmName: 'vm-a', displayName: 'Build' }]);
    expect(machineLabel(store.get().machines[0])).toBe('Given by the service');
    expect(machineLabel(store.get().machines[1])).toBe('vm-b');

    core.fail('cloud_vm_set_display_name', 'Set display name failed: display name is longer than 64 bytes');
    expect(await store.rename('vm-a', 'x'.repeat(65))).toBe(false);
    expect(store.get().error).toBe('Set display name failed: display name is longer than 64 bytes');
    expect(machineLabel(store.get().machines[0])).toBe('Given by the service');
    core.fail('cloud_vm_list', 'Not logged in');
    await store.load();
    expect(store.get().error).toBe('Not logged in');
  });

  it('connects through the access the core gives, and reads the list again when the machine changed', async () => {
    core.on('cloud_vm_list', () => ({ instances: [vm()], max_instances: 1 }));
    core.on('cloud_vm_ssh_access', () => access);
    const store = createCloudVmStore();
    await store.load();
    const opened: [CloudVmSshAccess, string][] = [];
    const id = await store.connect(vm({ display_name: 'Build' }), async (a, label) => {
      opened.push([a, label]);
      return 'tab-1';
    });
    expect(id).toBe('tab-1');
    expect(opened).toEqual([[access, 'Build']]);
    expect(core.callsOf('cloud_vm_ssh_access')).toEqual([{ vmName: 'vm-a' }]);

    core.fail('cloud_vm_ssh_access', 'VM changed while resolving SSH access; retry');
    core.on('cloud_vm_list', () => ({ instances: [vm({ status: 'stopped' })], max_instances: 1 }));
    expect(await store.connect(vm(), async () => 'never')).toBeNull();
    expect(store.get().error).toBe('VM changed while resolving SSH access; retry');
    expect(store.get().machines[0].status).toBe('stopped');
    expect(store.get().busyFor).toBeNull();
  });

  it('says what a machine is and whether it can be reached', () => {
    expect(machineLine(vm())).toBe('Running · 203.0.113.5 · eu · small');
    expect(machineLine(vm({ status: 'stopped', public_ip: null, region: null, size: null }))).toBe('Stopped');
    expect(canConnect(vm())).toBe(true);
    expect(canConnect(vm({ status: 'stopped' }))).toBe(false);
    expect(canConnect(vm({ public_ip: null }))).toBe(false);
    expect(machineLabel(vm({ display_name: '  ' }))).toBe('vm-a');
  });
});

const { current, mount, q, all, click, type } = viewHarness();

describe('the cloud machines panel', () => {
  it('renames a machine in place and opens a terminal tab on a running one with its key and identity', async () => {
    const core = new FakeCore();
    core.on('cloud_vm_list', () => ({ instances: [vm(), vm({ vm_name: 'vm-b', status: 'stopped' })], max_instances: 2 }));
    core.on('cloud_vm_set_display_name', (a) => a.displayName);
    core.on('cloud_vm_ssh_access', () => access);
    core.on('ssh_session_start', () => null);
    core.on('ssh_set_initial_size', () => null);
    await mount(core, <CloudVmPanel />);
    const rows = all('cloud-vm-row');
    expect(rows).toHaveLength(2);
    expect(q('cloud-vm-quota')!.textContent).toBe('2 cloud machines (your account may have up to 2).');
    expect((rows[1].querySelector('[data-testid="cloud-vm-connect"]') as HTMLButtonElement).disabled).toBe(true);

    await click(rows[0].querySelector('[data-testid="cloud-vm-rename"]'));
    await type(q('cloud-vm-name'), 'Build box');
    await click(q('cloud-vm-save'));
    expect(q('cloud-vm-rename-form')).toBeNull();
    expect(all('cloud-vm-label')[0].textContent).toBe('Build box');

    await click(all('cloud-vm-connect')[0]);
    const started = current.core.callsOf('ssh_session_start');
    expect(started).toHaveLength(1);
    expect(started[0]).toMatchObject({
      host: '203.0.113.5',
      port: 22,
      username: 'work',
      privateKey: access.ssh_private_key,
      hostKeyIdentity: access.host_key_identity,
    });
    const tab = current.app.store.getState().tabs[0];
    expect(tab).toMatchObject({ id: started[0].sessionId, type: 'ssh', label: 'Build box', hostAddress: '203.0.113.5' });
    // A reconnect starts the same login again.
    await current.app.reconnectTab(tab.id);
    expect(current.core.callsOf('ssh_session_start')).toHaveLength(2);
    expect(current.core.callsOf('ssh_session_start')[1]).toMatchObject({ sessionId: tab.id, hostKeyIdentity: access.host_key_identity });
  });
});

describe('the cloud panel says one thing about its list', () => {
  it.each([
    // machines, quota, search, the line, rows shown
    [[], 3, '', 'No cloud machines (your account may have up to 3).', 0],
    [[], 0, '', 'No cloud machines.', 0],
    [[], 3, 'web', 'No cloud machines (your account may have up to 3).', 0],
    [[vm()], 0, '', '1 cloud machine.', 1],
    [[vm(), vm({ vm_name: 'vm-b', display_name: 'web' })], 3, 'web', '1 of your 2 cloud machines matches “web”.', 1],
    [[vm(), vm({ vm_name: 'vm-b' })], 3, 'nothing', 'None of your 2 cloud machines matches “nothing”.', 0],
  ] as const)('%j machines, quota %i, search %j', async (machines, max, query, line, rows) => {
    const core = new FakeCore();
    core.on('cloud_vm_list', () => ({ instances: machines, max_instances: max }));
    await mount(core, <CloudVmPanel query={query} />);
    expect(q('cloud-vm-quota')!.textContent).toBe(line);
    expect(all('cloud-vm-row')).toHaveLength(rows);
    // No second statement beside it that could say otherwise.
    expect(current.mounted!.host.querySelectorAll('p.muted')).toHaveLength(0);
  });
});
