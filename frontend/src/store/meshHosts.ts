// The host records mesh devices publish of themselves through sync, and which of them is this device's own:
// the one carrying this device's mesh public key. That record is what the others reach this device by; from
// here it is no target (no terminal, no proxy exit, no session host). The mesh daemon's peers tell which of the
// other devices are offline.
import type { Host, MeshPeerView } from '../ipc/types';

export const MESH_TYPE = 'orvantix-mesh';

export const isMesh = (h: Host) => h.hostType === MESH_TYPE || h.extra?.host_type === MESH_TYPE;

// `selfKey` is this device's mesh public key line (trimmed), or null/empty while unknown.
export function isMeshSelf(h: Host, selfKey: string | null): boolean {
  if (!selfKey || !isMesh(h)) return false;
  const key = h.extra?.mesh_pubkey;
  return typeof key === 'string' && key.trim() === selfKey;
}

// How often the Hosts list asks the mesh daemon again which devices are online, while it lists a mesh device.
export const MESH_PEERS_REFRESH_MS = 10_000;

// A device whose record's address the daemon lists as an offline peer: no connection reaches it until it is back.
// A device the daemon does not list (the mesh is off, or it left) is not known to be offline.
export function isOfflineMeshHost(h: Host, peers: MeshPeerView[]): boolean {
  if (!isMesh(h)) return false;
  const address = h.address.trim();
  return peers.some((p) => p.tailnetIp === address && !p.online);
}

// The hosts a connection, an exit or a session record may point at: all but this device's own record.
export function targetHosts(hosts: Host[], selfKey: string | null): Host[] {
  return selfKey ? hosts.filter((h) => !isMeshSelf(h, selfKey)) : hosts;
}
