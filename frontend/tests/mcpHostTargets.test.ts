// The agent's tools over the hosts it cannot save itself: the account's cloud machines (listed, opened with
// the access the core gives, refused while not running, tmux records attached on them) and mesh devices
// (this machine's entry and mobile peers flagged, mobile peers refused, a device found through its synced
// row, mesh-owned fields refused, the label and commands written to the synced row and this device's
// overrides kept). The fake core answers in the real core's shapes.
import { afterEach, describe, expect, test } from 'vitest';
import { createApprovals, type Approvals } from '../src/mcp/approvals';
import { AUTO_APPROVE_KEY, mountMcpBridge } from '../src/mcp/mcp-bridge';
import { OVERRIDES_KEY, PROTECTED_KEY } from '../src/mcp/meshOverrides';
import type { App } from '../src/store/actions';
import { FakeCore, hostRecord, requestTool, settle, signedInCore, startedApp } from './fakeBridge';

let core: FakeCore | null = null;
let app: App | null = null;
let unmount: (() => void) | null = null;
let approvals: Approvals;
let settings: Map<string, string>;

afterEach(() => {
  unmount?.();
  unmount = null;
  app?.dispose();
  app = null;
  core?.uninstall();
  core = null;
  localStorage.clear();
});

const SELF_KEY = 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIselfkey orvantix-mesh';
const vm = (over: Record<string, unknown> = {}) => ({
  provider: 'aws', vm_id: 'i-1', vm_name: 'box', display_name: 'Build box', region: 'eu', size: 's', os_image: 'ubuntu',
  public_ip: '203.0.113.7', private_ip: null, status: 'running', ssh_username: 'work', domain: null, created_at: null, ...over,
});
const access = { vm_name: 'box', host_key_identity: 'vm:"box"@ab', ssh_private_key: 'PRIVATE', ssh_public_key: 'ssh-ed25519 AAA', ssh_username: 'work', public_ip: '203.0.113.7' };
const meshRow = (over: Record<string, any> = {}) =>
  hostRecord({ hostType: 'orvantix-mesh', address: '100.64.0.9', ...over, extra: { host_type: 'orvantix-mesh', mesh_os: 'win-x64', mesh_pubkey: 'ssh-ed25519 AAAApeer', ...(over.extra ?? {}) } });

async function start(hosts: any[], machines: any[] | null) {
  settings = new Map();
  core = signedInCore({ hosts })
    .on('mcp_tool_reply', () => null)
    .on('mcp_bridge_heartbeat', () => ({ remount: false, consecutive_timeouts: 0 }))
    .on('mesh_self_pubkey', () => `${SELF_KEY}\n`)
    // A mesh device is dialled through this device's own daemon, with its mesh key.
    .on('mesh_status', () => ({ state: { state: 'running' }, socks5Proxy: '127.0.0.1:41177' }))
    .on('mesh_self_private_key', () => 'MESH-PRIVATE')
    .on('ssh_session_start', () => null)
    .on('ssh_set_initial_size', () => null)
    .on('hosts_update', () => null)
    .on('cloud_vm_ssh_access', () => access)
    .on('settings_get', ({ key }) => settings.get(key) ?? null)
    .on('settings_set', ({ key, value }) => {
      settings.set(key, value);
      return null;
    });
  if (machines) core.on('cloud_vm_list', () => ({ instances: machines, max_instances: 2 }));
  else core.fail('cloud_vm_list', 'Not logged in');
  app = await startedApp(core);
  approvals = createApprovals();
  unmount = mountMcpBridge(app, { approvals, heartbeatMs: 3_600_000, openWaitMs: 500 });
  await settle();
}

const request = (tool: string, args: Record<string, unknown> = {}) => requestTool(core!, tool, args);
async function answerDialog(ok: boolean) {
  for (const end = Date.now() + 10_000; Date.now() < end && !approvals.store.getState(); ) await new Promise((r) => setTimeout(r, 5));
  const shown = approvals.store.getState()!;
  approvals.answer(shown.id, ok ? shown.ok : shown.cancel);
  return shown;
}

describe('list_hosts', () => {
  test('flags this machine and mobile peers among mesh rows and lists the cloud machines after the hosts', async () => {
    await start(
      [
        hostRecord({ id: 'h1', label: 'web' }),
        meshRow({ id: 'self', label: 'This PC', extra: { mesh_pubkey: SELF_KEY } }),
        meshRow({ id: 'phone', label: 'Phone', extra: { mesh_os: 'ios-arm64' } }),
        meshRow({ id: 'tablet', label: 'Tablet', extra: { is_mesh_mobile: true } }),
        meshRow({ id: 'laptop', label: 'Laptop' }),
      ],
      [vm(), vm({ vm_name: 'spare', display_name: '  ', public_ip: null, status: 'stopped' })],
    );
    const rows = (await request('list_hosts')).result.hosts;
    const flags = rows.map((r: any) => [r.id, r.kind, r.is_mesh_self ?? false, r.is_mesh_mobile ?? false]);
    expect(flags).toEqual([
      ['h1', 'ssh', false, false],
      ['self', 'orvantix-mesh', true, false],
      ['phone', 'orvantix-mesh', false, true],
      ['tablet', 'orvantix-mesh', false, true],
      ['laptop', 'orvantix-mesh', false, false],
      ['cloud-vm-box', 'orvantix-vm', false, false],
      ['cloud-vm-spare', 'orvantix-vm', false, false],
    ]);
    expect(rows.slice(5)).toEqual([
      { id: 'cloud-vm-box', label: 'Build box', address: '203.0.113.7', port: 22, kind: 'orvantix-vm', tags: [], startup_commands: [], vm_status: 'running' },
      { id: 'cloud-vm-spare', label: 'spare', address: '', port: 22, kind: 'orvantix-vm', tags: [], startup_commands: [], vm_status: 'stopped' },
    ]);
    expect(JSON.stringify(rows)).not.toContain('pw');
  });

  test('signed out, there are no cloud rows and the saved hosts are still listed', async () => {
    await start([hostRecord({ id: 'h1' })], null);
    expect((await request('list_hosts')).result.hosts.map((r: any) => r.id)).toEqual(['h1']);
  });
});

describe('open_terminal_tab', () => {
  test('a running cloud machine opens a tab with the access the core gave, under its display name', async () => {
    await start([], [vm()]);
    const r = await request('open_terminal_tab', { host_id: 'cloud-vm-box' });
    expect(r.error).toBeUndefined();
    expect(r.result.host_label).toBe('Build box');
    expect(core!.callsOf('cloud_vm_ssh_access')).toEqual([{ vmName: 'box' }]);
    const dialled = core!.callsOf('ssh_session_start')[0];
    expect(dialled).toMatchObject({ sessionId: r.result.session_id, host: '203.0.113.7', port: 22, username: 'work', privateKey: 'PRIVATE', hostKeyIdentity: 'vm:"box"@ab' });
    expect(app!.store.getState().tabs.find((t) => t.id === r.result.session_id)).toMatchObject({ label: 'Build box', cloudVmId: 'cloud-vm-box' });
  });

  test.each([
    ['a stopped machine', 'cloud-vm-spare', 'Orvantix VM "spare" is stopped — it must be running before a tab can be opened; ask the user to start it from the sidebar or https://orvantix.com'],
    ['the bare prefix', 'cloud-vm-', 'no host with id "cloud-vm-"'],
    ['a mobile mesh peer', 'phone', 'host "phone" is a mobile mesh peer — it takes no inbound connections'],
  ])('%s is refused without dialling', async (_, hostId, error) => {
    await start([meshRow({ id: 'phone', extra: { mesh_os: 'android' } })], [vm(), vm({ vm_name: 'spare', display_name: null, status: 'stopped' })]);
    expect((await request('open_terminal_tab', { host_id: hostId })).error).toBe(error);
    expect(core!.callsOf('cloud_vm_ssh_access')).toEqual([]);
    expect(core!.callsOf('ssh_session_start')).toEqual([]);
  });

  test("a machine the core cannot give access to fails with the core's text; a device is found through its synced row", async () => {
    await start([meshRow({ id: 'mesh-node1', label: 'Laptop', extra: { mesh_sync_row_id: 'row-1' } })], [vm()]);
    core!.fail('cloud_vm_ssh_access', 'VM changed while resolving SSH access; retry');
    expect((await request('open_terminal_tab', { host_id: 'cloud-vm-box' })).error).toBe('VM changed while resolving SSH access; retry');
    const r = await request('open_terminal_tab', { host_id: 'row-1' });
    expect(r.result.host_label).toBe('Laptop');
    expect(app!.store.getState().tabs.find((t) => t.id === r.result.session_id)?.hostId).toBe('mesh-node1');
    expect(core!.callsOf('ssh_session_start').at(-1)).toMatchObject({ socks5Proxy: '127.0.0.1:41177', privateKey: 'MESH-PRIVATE' });
    // A reconnect from the tab dials through the daemon again, never the mesh address as a plain host.
    await app!.reconnectTab(r.result.session_id);
    expect(core!.callsOf('ssh_session_start').map((c) => c.socks5Proxy)).toEqual(['127.0.0.1:41177', '127.0.0.1:41177']);
  });
});

describe('attach_tmux_session on a cloud machine', () => {
  const record = (over: Record<string, unknown> = {}) => ({ id: 'rec1', name: 'dev', tmux_name: 'ot-abcdefgh', host_id: 'cloud-vm-box', created_at: 1, updated_at: 1, ...over });

  test('opens a tab on the machine with the record bootstrap, and reuses it on the next attach', async () => {
    await start([], [vm()]);
    settings.set('tmux_sessions_v1', JSON.stringify([record()]));
    const r = await request('attach_tmux_session', { record_id: 'rec1' });
    expect(r.error).toBeUndefined();
    expect(r.result).toMatchObject({ reused: false, tmux_name: 'ot-abcdefgh' });
    const dialled = core!.callsOf('ssh_session_start')[0];
    expect(dialled).toMatchObject({ host: '203.0.113.7', hostKeyIdentity: 'vm:"box"@ab', bootstrapRecordId: 'rec1', bootstrapRecordHostId: 'cloud-vm-box' });
    expect(dialled.bootstrapScript).toContain('ot-abcdefgh');
    app!.store.dispatch({ type: 'tab/patched', id: r.result.session_id, patch: { status: 'connected' } });
    expect((await request('attach_tmux_session', { record_id: 'rec1' })).result).toEqual({ session_id: r.result.session_id, reused: true, tmux_name: 'ot-abcdefgh' });
    expect(core!.callsOf('cloud_vm_ssh_access')).toHaveLength(1);
    const listed = (await request('list_tmux_sessions')).result.tmux_sessions[0];
    expect(listed).toMatchObject({ host_label: 'Build box', host_kind: 'orvantix-vm', attached_session_id: r.result.session_id });
  });

  test('a stopped machine is refused with its label', async () => {
    await start([], [vm({ status: 'stopped' })]);
    settings.set('tmux_sessions_v1', JSON.stringify([record()]));
    expect((await request('attach_tmux_session', { record_id: 'rec1' })).error).toBe(
      'Orvantix VM "Build box" is stopped — it must be running before the session can attach; ask the user to start it',
    );
    expect(core!.callsOf('ssh_session_start')).toEqual([]);
  });
});

describe('update_host on a mesh device', () => {
  test.each([
    [{ address: '10.0.0.1', port: 2222 }, 'laptop', 'mesh device "laptop": address/port are owned by the mesh protocol and cannot be edited — editable fields for a mesh entry are label, tags, startup_commands'],
    [{ username: 'x', notes: '', os: 'linux' }, 'laptop', 'mesh device "laptop": username/notes/os are owned by the mesh protocol and cannot be edited — editable fields for a mesh entry are label, tags, startup_commands'],
    [{ tags: ['a'] }, 'phone', 'mesh device "phone" is a mobile peer — only label can be edited'],
    [{}, 'laptop', 'update_host: no fields supplied — nothing to change'],
  ])('%j on %s is refused before any dialog', async (fields, id, error) => {
    await start([meshRow({ id: 'laptop' }), meshRow({ id: 'phone', extra: { mesh_os: 'ios' } })], null);
    expect((await request('update_host', { host_id: id, ...fields })).error).toBe(error);
    expect(approvals.store.getState()).toBeNull();
    expect(core!.callsOf('hosts_update')).toEqual([]);
  });

  test('label and commands go to the synced row, tags and commands to this device; protected commands stay in memory', async () => {
    const laptop = meshRow({ id: 'laptop', label: 'Laptop', tags: ['mesh'], extra: { mesh_device_id: 'n1' } });
    await start([laptop, meshRow({ id: 'desk', label: 'Desk' })], null);
    const pending = request('update_host', { host_id: 'laptop', label: 'Work laptop', tags: ['dev'], startup_commands: [{ name: ' logs ', command: 'tail -f log' }] });
    const shown = await answerDialog(true);
    expect(shown.body).toBe('Update mesh device "Laptop":\n\nlabel → Work laptop\ntags → dev\nstartup commands → tail -f log');
    expect((await pending).result).toEqual({ updated: true });
    const written = core!.callsOf('hosts_update')[0];
    expect(written.id).toBe('laptop');
    expect(written.host).toMatchObject({ label: 'Work laptop', address: '100.64.0.9', tags: ['mesh'], startupCommand: 'tail -f log' });
    expect(written.host.extra).toMatchObject({ host_type: 'orvantix-mesh', mesh_device_id: 'n1', startup_commands: [{ name: 'logs', command: 'tail -f log' }] });
    expect(JSON.parse(localStorage.getItem(OVERRIDES_KEY)!).laptop).toMatchObject({ tags: ['dev'], startup_commands: [{ command: 'tail -f log' }] });
    const row = (await request('list_hosts')).result.hosts.find((h: any) => h.id === 'laptop');
    expect(row).toMatchObject({ tags: ['dev'], startup_commands: [{ name: 'logs', command: 'tail -f log' }] });

    localStorage.setItem(PROTECTED_KEY, JSON.stringify(['desk']));
    app!.store.dispatch({ type: 'settings/set', key: AUTO_APPROVE_KEY, value: 'true' });
    expect((await request('update_host', { host_id: 'desk', startup_commands: [{ command: 'secret-tool run' }] })).result).toEqual({ updated: true });
    expect(localStorage.getItem(OVERRIDES_KEY)).not.toContain('secret-tool');
    expect((await request('list_hosts')).result.hosts.find((h: any) => h.id === 'desk').startup_commands).toEqual([{ name: '', command: 'secret-tool run' }]);
  });

  test('a synced row that is gone fails the edit; a tags-only edit needs no row', async () => {
    await start([meshRow({ id: 'laptop', label: 'Laptop', extra: { mesh_sync_row_id: 'row-9' } })], null);
    app!.store.dispatch({ type: 'settings/set', key: AUTO_APPROVE_KEY, value: 'true' });
    expect((await request('update_host', { host_id: 'laptop', label: 'X' })).error).toBe('mesh device "laptop": sync-mirror row row-9 not found in the DB');
    expect((await request('update_host', { host_id: 'laptop', tags: [] })).result).toEqual({ updated: true });
    expect(core!.callsOf('hosts_update')).toEqual([]);
  });
});
