// The account's cloud machines: the list as the web service gives it, the rename, and the connect, which asks
// the core for SSH access to the machine and opens a terminal tab with it.
import { errorText } from '../ipc/bridge';
import { call } from '../ipc/commands';
import type { CloudVM, CloudVmSshAccess } from '../ipc/types';

export interface CloudVmView {
  machines: CloudVM[];
  maxInstances: number;
  loaded: boolean;
  loading: boolean;
  // The machine a rename or a connect is running for.
  busyFor: string | null;
  error: string | null;
}

// The name the list shows: the user's label, else the machine's own name.
export const machineLabel = (m: CloudVM) => (m.display_name && m.display_name.trim() !== '' ? m.display_name : m.vm_name);

export const canConnect = (m: CloudVM) => m.status === 'running' && !!m.public_ip;

// One line about a machine: its state and where it is.
export function machineLine(m: CloudVM): string {
  const parts = [m.status === 'running' ? 'Running' : m.status.charAt(0).toUpperCase() + m.status.slice(1)];
  if (m.public_ip) parts.push(m.public_ip);
  if (m.region) parts.push(m.region);
  if (m.size) parts.push(m.size);
  return parts.join(' · ');
}

// The panel's one statement about the list: how many machines there are and how many the account may have,
// or, while the sidebar's search narrows the list, how many of them match; `shown` is the number that match.
export function listLine(v: CloudVmView, shown = v.machines.length, query = ''): string {
  if (!v.loaded) return '';
  const n = v.machines.length;
  const machines = `${n} cloud machine${n === 1 ? '' : 's'}`;
  const q = query.trim();
  if (q !== '' && n > 0) return `${shown === 0 ? 'None' : shown} of your ${machines} ${shown === 1 || shown === 0 ? 'matches' : 'match'} “${q}”.`;
  const limit = v.maxInstances > 0 ? ` (your account may have up to ${v.maxInstances})` : '';
  return `${n === 0 ? 'No cloud machines' : machines}${limit}.`;
}

export interface CloudVmStore {
  get(): CloudVmView;
  subscribe(listener: () => void): () => void;
  load(): Promise<void>;
  // True when the web service took the name.
  rename(vmName: string, displayName: string): Promise<boolean>;
  // Opens a terminal tab on the machine through `openTab`; the tab's id, or null on failure.
  connect(m: CloudVM, openTab: (access: CloudVmSshAccess, label: string) => Promise<string | null>): Promise<string | null>;
}

export function createCloudVmStore(): CloudVmStore {
  let view: CloudVmView = { machines: [], maxInstances: 0, loaded: false, loading: false, busyFor: null, error: null };
  const listeners = new Set<() => void>();
  const set = (change: Partial<CloudVmView>) => {
    view = { ...view, ...change };
    for (const l of Array.from(listeners)) l();
  };
  async function load() {
    if (view.loading) return;
    set({ loading: true, error: null });
    try {
      const list = await call('cloud_vm_list');
      set({ machines: list.instances, maxInstances: list.max_instances, loaded: true, loading: false });
    } catch (e) {
      set({ loading: false, error: errorText(e) });
    }
  }
  return {
    get: () => view,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    load,
    async rename(vmName, displayName) {
      if (view.busyFor) return false;
      set({ busyFor: vmName, error: null });
      try {
        const name = await call('cloud_vm_set_display_name', { vmName, displayName });
        set({ machines: view.machines.map((m) => (m.vm_name === vmName ? { ...m, display_name: name } : m)), busyFor: null });
        return true;
      } catch (e) {
        set({ busyFor: null, error: errorText(e) });
        return false;
      }
    },
    async connect(m, openTab) {
      if (view.busyFor) return null;
      set({ busyFor: m.vm_name, error: null });
      try {
        const access = await call('cloud_vm_ssh_access', { vmName: m.vm_name });
        set({ busyFor: null });
        return await openTab(access, machineLabel(m));
      } catch (e) {
        const error = errorText(e);
        set({ busyFor: null });
        // The machine may have changed meanwhile: the list is read again, the error kept.
        await load();
        set({ error });
        return null;
      }
    },
  };
}
