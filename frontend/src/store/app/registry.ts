// The saved records: hosts, identities, groups and snippets; and which mesh devices among the hosts are offline.
import { call } from '../../ipc/commands';
import { errorText } from '../../ipc/bridge';
import type { Group, Host, Identity, MeshPeerView, Snippet } from '../../ipc/types';
import { isMesh } from '../meshHosts';
import type { AppContext } from './context';

// This device's mesh public key, asked only when a mesh device is listed (a failed read leaves it unknown).
async function meshSelfKey(hosts: Host[]): Promise<string | null> {
  if (!hosts.some(isMesh)) return null;
  const key = await call('mesh_self_pubkey').catch(() => '');
  return (key ?? '').trim() || null;
}

export function registryActions({ get, dispatch, attempt }: AppContext) {
  async function loadRegistry(): Promise<void> {
    try {
      const [hosts, identities, groups, snippets] = await Promise.all([
        call('hosts_get_all'),
        call('identities_get_all'),
        call('groups_get_all'),
        call('snippets_get_all'),
      ]);
      // When the list's answer arrived, for whoever times the first rows (bench/frontend_scale.mjs).
      globalThis.performance?.mark?.('hosts-listed');
      dispatch({ type: 'registry/loaded', hosts, meshSelfKey: await meshSelfKey(hosts), identities, groups, snippets });
    } catch (e) {
      dispatch({ type: 'registry/failed', error: errorText(e) });
    }
  }

  async function loadHosts(): Promise<void> {
    try {
      const hosts = await call('hosts_get_all');
      dispatch({ type: 'registry/loaded', hosts, meshSelfKey: await meshSelfKey(hosts) });
    } catch (e) {
      dispatch({ type: 'registry/failed', error: errorText(e) });
    }
  }

  // The mesh daemon's peers, for the Hosts list's offline marks. Asked only while a mesh device is listed; a
  // failed read knows nothing of them, so nothing is marked offline then.
  async function loadMeshPeers(): Promise<void> {
    let peers: MeshPeerView[] = [];
    if (get().hosts.some(isMesh)) peers = await call('mesh_peers').catch(() => []);
    if (peers.length > 0 || get().meshPeers.length > 0) dispatch({ type: 'mesh/peers', peers });
  }

  // Each edit answers null when stored, else the core's error text, which the form shows.
  async function edit(p: Promise<unknown>, reload: () => Promise<void>): Promise<string | null> {
    try {
      await p;
    } catch (e) {
      return errorText(e);
    }
    await reload();
    return null;
  }

  async function addHost(host: Host): Promise<string | null> {
    return edit(call('hosts_create', { host }), loadHosts);
  }

  async function updateHost(host: Host): Promise<string | null> {
    return edit(call('hosts_update', { id: host.id, host }), loadHosts);
  }

  async function removeHost(id: string): Promise<string | null> {
    const failed = await edit(call('hosts_delete', { id }), loadHosts);
    if (!failed) dispatch({ type: 'host/removed', id });
    return failed;
  }

  const reloadIdentities = async () => {
    const identities = await attempt(call('identities_get_all'));
    if (identities) dispatch({ type: 'registry/loaded', identities });
  };
  const reloadGroups = async () => {
    const groups = await attempt(call('groups_get_all'));
    if (groups) dispatch({ type: 'registry/loaded', groups });
  };
  const reloadSnippets = async () => {
    const snippets = await attempt(call('snippets_get_all'));
    if (snippets) dispatch({ type: 'registry/loaded', snippets });
  };

  const addIdentity = (identity: Identity) => edit(call('identities_create', { identity }), reloadIdentities);
  const removeIdentity = (id: string) => edit(call('identities_delete', { id }), reloadIdentities);
  const addGroup = (group: Group) => edit(call('groups_create', { group }), reloadGroups);
  const removeGroup = (id: string) => edit(call('groups_delete', { id }), async () => {
    await reloadGroups();
    await loadHosts();
  });
  const saveSnippet = (snippet: Snippet) => edit(call('snippets_create', { snippet }), reloadSnippets);
  const removeSnippet = (id: string) => edit(call('snippets_delete', { id }), reloadSnippets);

  return {
    loadRegistry,
    loadHosts,
    loadMeshPeers,
    addHost,
    updateHost,
    removeHost,
    addIdentity,
    removeIdentity,
    addGroup,
    removeGroup,
    saveSnippet,
    removeSnippet,
  };
}
