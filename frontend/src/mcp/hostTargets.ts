// Where the agent's host ids point: a saved host, a mesh device (its row in the host list is the record that
// device publishes through sync, so the row is its own sync mirror unless it names another), or one of the
// account's cloud machines ("cloud-vm-" and the machine's name), which have no saved host and are read from
// the web service anew each time.
import { call } from '../ipc/commands';
import type { CloudVM, Host } from '../ipc/types';
import type { App } from '../store/actions';
import { machineLabel } from '../store/cloudVms';
import { MESH_TYPE, isMesh } from '../store/meshHosts';

export const CLOUD_PREFIX = 'cloud-vm-';
export const MAKER_SITE = 'https://orvantix.com';

export { MESH_TYPE, isMesh };

// The host row that carries a mesh device's synced label and commands.
export function mirrorRowId(h: Host): string | null {
  const named = h.extra?.mesh_sync_row_id;
  if (typeof named === 'string' && named !== '') return named;
  return isMesh(h) ? h.id : null;
}

// A phone or tablet on the mesh: it takes no inbound connections.
export function isMeshMobile(h: Host): boolean {
  if (!isMesh(h)) return false;
  if (h.extra?.is_mesh_mobile === true) return true;
  const os = h.extra?.mesh_os;
  return typeof os === 'string' && /^(ios|ipados|android)\b/i.test(os);
}

// A host id: the saved host with that id, else a host whose mirror row has that id (the first such, or only
// the one when `unique` is asked and several claim it).
export function lookupHost(hosts: Host[], id: string, unique = false): Host | undefined {
  const own = hosts.find((h) => h.id === id);
  if (own) return own;
  const mirrored = hosts.filter((h) => h.extra?.mesh_sync_row_id === id);
  return unique && mirrored.length !== 1 ? undefined : mirrored[0];
}

export const cloudName = (id: string): string | null => (id.startsWith(CLOUD_PREFIX) ? id.slice(CLOUD_PREFIX.length) : null);

// The account's cloud machines, or null when the web service cannot say (signed out, offline).
export async function cloudMachines(): Promise<CloudVM[] | null> {
  try {
    return (await call('cloud_vm_list')).instances;
  } catch {
    return null;
  }
}

export interface CloudTarget {
  id: string;
  vmName: string;
  label: string;
  // The machine's state when the list knows the machine.
  status: string | null;
}

export function cloudTarget(id: string, machines: CloudVM[] | null): CloudTarget | null {
  const vmName = cloudName(id);
  if (vmName === null) return null;
  const m = machines?.find((x) => x.vm_name === vmName);
  return { id, vmName, label: m ? machineLabel(m) : vmName, status: m && m.status ? m.status : null };
}

// Opens a tab on a cloud machine: asks the core for the machine's current address and key, then opens the
// tab with them; answers the new session's id once the tab is there.
export async function openCloudMachine(
  app: App,
  target: CloudTarget,
  waitMs: number,
  record?: Parameters<App['openCloudTab']>[2],
): Promise<string> {
  const get = () => app.store.getState();
  const before = new Set(get().tabs.map((t) => t.id));
  const access = await call('cloud_vm_ssh_access', { vmName: target.vmName });
  void app.openCloudTab(access, target.label, record);
  return waitForTab(app, before, (t) => t.cloudVmId === target.id, target.id, waitMs);
}

// Waits for a tab that was not there before and matches; fails as the host-tab opening's wait does.
export async function waitForTab(
  app: App,
  before: Set<string>,
  matches: (t: ReturnType<App['store']['getState']>['tabs'][number]) => boolean,
  key: string,
  waitMs: number,
): Promise<string> {
  const deadline = Date.now() + waitMs;
  while (Date.now() < deadline) {
    const fresh = app.store.getState().tabs.find((t) => matches(t) && !before.has(t.id));
    if (fresh) return fresh.id;
    await new Promise((r) => setTimeout(r, 50));
  }
  console.warn(`[OpenTabs] restore: session for host ${key} did not land within 15000ms`);
  throw new Error(`connect saga did not create a session for host ${key} within 15s`);
}
