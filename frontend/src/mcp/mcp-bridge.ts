// The front end's side of the local MCP server: hears `mcp_request`, runs the named tool against the page's
// state and the core's commands, asks the user where the tool requires it, and answers with
// `mcp_tool_reply`. A heartbeat every minute lets the core tell a listener that stopped hearing requests to
// register anew.
import { errorText, listen, type UnlistenFn } from '../ipc/bridge';
import { call, utf8Bytes } from '../ipc/commands';
import type { Host, PortForward } from '../ipc/types';
import type { App } from '../store/actions';
import type { Tab } from '../store/state';
import { type Approvals, fill, MCP_CONFIRM } from './approvals';
import { hasControlCharacters, isSealed, lastLines, shownCommand, shownLabel } from './terminalText';
import {
  CLOUD_PREFIX,
  cloudMachines,
  cloudName,
  cloudTarget,
  isMesh,
  isMeshMobile,
  lookupHost,
  MAKER_SITE,
  mirrorRowId,
  openCloudMachine,
  waitForTab,
} from './hostTargets';
import { startupCommandOf } from '../store/app/terminals';
import { isMeshSelf } from '../store/meshHosts';
import { meshOverrides } from './meshOverrides';
import { tmuxTools } from './tmuxTools';

export const AUTO_APPROVE_KEY = 'opencode:auto-approve-input';
export const HEARTBEAT_MS = 60_000;
const OPEN_WAIT_MS = 15_000;

type Args = Record<string, unknown>;
type Tool = (args: Args) => Promise<unknown>;

interface Request {
  request_id: string;
  tool: string;
  args: Args;
}

const str = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const num = (v: unknown): number | null => (typeof v === 'number' ? v : null);

function portOf(field: string, value: unknown): number {
  if (typeof value !== 'number' || !Number.isInteger(value) || value < 1 || value > 65535)
    throw new Error(`${field} must be an integer between 1 and 65535 (got ${JSON.stringify(value ?? null)})`);
  return value;
}

function refuseControl(tool: string, field: string, value: string): void {
  if (hasControlCharacters(value)) throw new Error(`${tool}: ${field} must not contain control characters`);
}

export interface McpBridgeOptions {
  approvals: Approvals;
  heartbeatMs?: number;
  openWaitMs?: number;
}

export function mountMcpBridge(app: App, options: McpBridgeOptions): () => void {
  const { store } = app;
  const { approvals } = options;
  const get = () => store.getState();
  let disposed = false;
  let remounting = false;
  let release: UnlistenFn | null = null;
  const openQueue = new Map<string, Promise<unknown>>();

  const autoApprove = () => get().settings[AUTO_APPROVE_KEY] === 'true';
  const ask = (group: { title: string; ok: string; cancel: string }, body: string) =>
    approvals.request({ title: group.title, ok: group.ok, cancel: group.cancel, body, kind: 'warning' });
  const askUnlessAuto = async (group: { title: string; ok: string; cancel: string }, body: string) =>
    autoApprove() || (await ask(group, body));

  const tabOf = (id: unknown) => get().tabs.find((t) => t.id === id);
  const tabLabel = (t: Tab) => t.customLabel ?? t.label;
  const typeOf = (t: Tab) => t.type ?? 'unknown';
  const isTerminal = (t: Tab) => t.type === 'ssh' || t.type === 'local' || t.type === undefined;
  const hostOf = (id: string) => get().hosts.find((h) => h.id === id);

  // Opens for one host run one after another, each after the one before it has settled.
  function inOpenQueue<T>(key: string, open: () => Promise<T>): Promise<T> {
    const previous = openQueue.get(key) ?? Promise.resolve();
    const run = previous.catch(() => null).then(open);
    openQueue.set(key, run);
    return run.finally(() => {
      if (openQueue.get(key) === run) openQueue.delete(key);
    });
  }

  function terminalTab(tool: string, id: unknown): Tab {
    const tab = tabOf(id);
    if (!tab) throw new Error(`no terminal session with id "${String(id)}"`);
    if (!isTerminal(tab)) throw new Error(`session "${tab.id}" is type "${typeOf(tab)}" — ${tool} only supports ssh/local terminal tabs`);
    return tab;
  }

  // Whether the user lets a tab opened on the host type the host's startup command (which may have arrived by
  // sync from another device) into its shell: asked with the command shown whole, unless auto-approve is on.
  // The command checked is the one the opening reads right after, asked again if it changed meanwhile.
  async function startupAllowed(hostId: string): Promise<boolean> {
    let shown: string | null = null;
    for (;;) {
      const host = hostOf(hostId);
      const command = host ? startupCommandOf(host) : null;
      if (!host || command === null || command === shown || autoApprove()) return true;
      if (!(await ask(MCP_CONFIRM.openTab, fill(MCP_CONFIRM.openTab.body, { label: shownLabel(host.label), command: shownCommand(command) })))) return false;
      shown = command;
    }
  }

  // ---- terminals ----

  const terminalTools: Record<string, Tool> = {
    async list_terminals() {
      const terminals = get()
        .tabs.filter(isTerminal)
        .map((t) => {
          const row: Record<string, unknown> = {
            session_id: t.id,
            kind: t.type === 'ssh' ? 'ssh' : 'local',
            is_opencode: t.agent === true,
            label: tabLabel(t),
          };
          if (t.hostAddress && t.hostAddress !== 'localhost' && t.hostAddress !== 'opencode') row.host_address = t.hostAddress;
          if (t.hostPort !== null && t.hostPort > 0) row.host_port = t.hostPort;
          row.status = t.status;
          row.cwd = t.cwd;
          return row;
        });
      return { terminals };
    },

    async open_terminal_tab(args) {
      const hostId = str(args.host_id);
      if (!hostId) throw new Error('open_terminal_tab requires a host_id');
      const waitMs = options.openWaitMs ?? OPEN_WAIT_MS;
      if (cloudName(hostId) !== null && !lookupHost(get().hosts, hostId)) {
        if (hostId === CLOUD_PREFIX) throw new Error(`no host with id "${hostId}"`);
        const target = cloudTarget(hostId, await cloudMachines())!;
        if (target.status !== null && target.status !== 'running')
          throw new Error(
            `Orvantix VM "${target.label}" is ${target.status} — it must be running before a tab can be opened; ask the user to start it from the sidebar or ${MAKER_SITE}`,
          );
        return inOpenQueue(hostId, async () => ({ session_id: await openCloudMachine(app, target, waitMs), host_label: target.label }));
      }
      const host = lookupHost(get().hosts, hostId);
      if (!host) throw new Error(`no host with id "${hostId}"`);
      if (isMeshMobile(host)) throw new Error(`host "${hostId}" is a mobile mesh peer — it takes no inbound connections`);
      return inOpenQueue(host.id, async () => {
        if (!(await startupAllowed(host.id))) return { opened: false, reason: 'user denied' };
        const before = new Set(get().tabs.map((t) => t.id));
        void app.restoreHostTab(host.id);
        const id = await waitForTab(app, before, (t) => t.hostId === host.id, host.id, waitMs);
        return { session_id: id, host_label: host.label };
      });
    },

    async read_terminal_buffer(args) {
      const tab = terminalTab('read_terminal_buffer', args.session_id);
      const lines = Math.max(1, num(args.lines) ?? 200);
      return lastLines(app.hub.text(tab.id), lines);
    },

    async send_keys(args) {
      const text = str(args.text) ?? '';
      if (isSealed(text)) throw new Error('COMMAND_BODY_UNAVAILABLE');
      const tab = terminalTab('send_keys', args.session_id);
      const enter = args.append_newline === true;
      if (!autoApprove()) {
        // Control keys show as their pictures (Ctrl-B as "␂"), so the user sees each key that is sent.
        const payload = enter ? `${shownCommand(text)}\n[+Enter]` : shownCommand(text);
        const body = fill(MCP_CONFIRM.sendKeys.body, { charCount: text.length, target: shownLabel(tabLabel(tab)), payload });
        if (!(await ask(MCP_CONFIRM.sendKeys, body))) return { sent: false, reason: 'user denied' };
      }
      const data = utf8Bytes(enter ? `${text}\r` : text);
      const local = tab.type === 'local' || (tab.type === undefined && hostOf(tab.hostId ?? '')?.hostType === 'local');
      try {
        await call(local ? 'pty_write' : 'ssh_write', { sessionId: tab.id, data });
      } catch (e) {
        const reason = errorText(e);
        if (!local) console.warn(`ssh.write failed session:${tab.id.slice(0, 8)} bytes:${data.length} error:${reason}`);
        throw new Error(reason || (local ? 'local.write failed' : 'ssh.write failed'));
      }
      return { sent: true };
    },

    async update_terminal_label(args) {
      const tab = tabOf(args.session_id);
      if (!tab) return { updated: false, reason: `no terminal session with id "${String(args.session_id)}"` };
      terminalTab('update_terminal_label', tab.id);
      app.renameTab(tab.id, (str(args.label) ?? '').trim());
      return { updated: true };
    },
  };

  // ---- hosts ----

  function commandsOf(host: Host, override?: Record<string, unknown>[]): { name: string; command: string; singleton?: boolean }[] {
    const rows = (override ?? (host.extra?.startup_commands as { name?: string; command?: unknown; singleton?: unknown }[] | undefined)) ?? null;
    if (Array.isArray(rows))
      return rows
        .filter((r) => typeof r.command === 'string' && !isSealed(r.command))
        .map((r) => ({ name: typeof r.name === 'string' ? r.name : '', command: r.command as string, ...(typeof r.singleton === 'boolean' ? { singleton: r.singleton } : {}) }));
    const single = host.startupCommand;
    if (single && single.trim() !== '' && !isSealed(single)) return [{ name: '', command: single }];
    return [];
  }

  type StartupInput = { name?: unknown; command?: unknown; singleton?: unknown };
  function startupRows(given: StartupInput[], existing: Record<string, unknown>[]): Record<string, unknown>[] {
    const taken = new Set<number>();
    const now = Date.now();
    return given
      .filter((e) => typeof e.command === 'string' && e.command.trim() !== '')
      .map((e) => {
        const at = existing.findIndex((r, i) => !taken.has(i) && r.command === e.command);
        const old = at >= 0 ? existing[at] : null;
        if (at >= 0) taken.add(at);
        const singleton = typeof e.singleton === 'boolean' ? e.singleton : old?.singleton;
        const row: Record<string, unknown> = { ...(old ?? {}), id: old?.id ?? crypto.randomUUID(), name: (str(e.name) ?? '').trim(), command: e.command };
        if (typeof singleton === 'boolean') row.singleton = singleton;
        else delete row.singleton;
        const changed = !old || old.name !== row.name || old.command !== row.command || old.singleton !== row.singleton;
        row.updated_at = changed ? now : old?.updated_at ?? now;
        return row;
      });
  }

  // Writes the agent's startup commands into `next` (rows and tombstones, over those of `old`, or over
  // `existing` when given); answers the change line.
  function rebuildCommands(next: Host, old: Host, given: StartupInput[], existing?: Record<string, unknown>[]): string {
    const before = existing ?? (old.extra?.startup_commands as Record<string, unknown>[] | undefined) ?? [];
    const rows = startupRows(given, before);
    const kept = new Set(rows.map((r) => r.id));
    const tombstones = ((old.extra?.deleted_startup_commands as { id: string }[] | undefined) ?? []).filter((t) => !kept.has(t.id));
    for (const r of before) if (!kept.has(r.id)) tombstones.push({ id: r.id as string, deleted_at: Date.now() } as { id: string });
    next.extra.startup_commands = rows;
    next.extra.deleted_startup_commands = tombstones;
    next.startupCommand = (rows[0]?.command as string | undefined) ?? null;
    return `startup commands → ${rows.length ? shownCommands(rows) : MCP_CONFIRM.hostRegistry.cleared}`;
  }

  const tagsLine = (tags: string[]) => `tags → ${tags.length ? tags.map((t) => shownLabel(String(t))).join(', ') : MCP_CONFIRM.hostRegistry.none}`;
  // A host's startup commands as the dialogs show them, each with its hidden characters written out.
  const shownCommands = (rows: Record<string, unknown>[]) => rows.map((r) => shownCommand(r.command as string)).join(' ; ');

  // update_host on a mesh device: where the device is reached belongs to the mesh; the label and commands
  // go into the device's synced row, the tags and commands also into this device's own overrides.
  async function updateMeshHost(id: string, old: Host, args: Args) {
    const given = (k: string) => args[k] !== undefined && args[k] !== null;
    const owned = ['address', 'port', 'username', 'notes', 'os'].filter(given);
    if (owned.length)
      throw new Error(
        `mesh device "${id}": ${owned.join('/')} are owned by the mesh protocol and cannot be edited — editable fields for a mesh entry are label, tags, startup_commands`,
      );
    const tags = Array.isArray(args.tags) ? (args.tags as unknown[]).filter((t): t is string => typeof t === 'string') : null;
    const commands = Array.isArray(args.startup_commands) ? (args.startup_commands as StartupInput[]) : null;
    if (isMeshMobile(old) && (tags || commands)) throw new Error(`mesh device "${id}" is a mobile peer — only label can be edited`);
    const changes: string[] = [];
    const label = (str(args.label) ?? '').trim();
    if (label) {
      refuseControl('update_host', 'label', label);
      changes.push(`label → ${shownLabel(label)}`);
    }
    if (tags) changes.push(tagsLine(tags));
    const override = meshOverrides.get(old.id);
    const next: Host = { ...old, sshConfig: { ...old.sshConfig }, extra: { ...(old.extra ?? {}) } };
    if (commands) changes.push(rebuildCommands(next, old, commands, override.startup_commands));
    if (!changes.length) throw new Error('update_host: no fields supplied — nothing to change');
    const rowId = mirrorRowId(old);
    if ((label || commands) && !rowId)
      throw new Error(`mesh device "${id}": its sync-mirror row has not been pulled yet — retry after the next sync (tags-only edits work meanwhile)`);
    const body = fill(MCP_CONFIRM.hostRegistry.updateMeshBody, { label: shownLabel(old.label), changes: changes.join('\n') });
    if (!(await askUnlessAuto(MCP_CONFIRM.hostRegistry, body))) return { updated: false, reason: 'user denied' };
    if (label || commands) {
      const row = (await call('hosts_get_all')).find((h) => h.id === rowId);
      if (!row) throw new Error(`mesh device "${id}": sync-mirror row ${rowId} not found in the DB`);
      const mirror: Host = { ...row, extra: { ...(row.extra ?? {}) }, updatedAt: Date.now() };
      if (label) mirror.label = label;
      if (commands) {
        mirror.extra.startup_commands = next.extra.startup_commands;
        mirror.extra.deleted_startup_commands = next.extra.deleted_startup_commands;
        mirror.startupCommand = next.startupCommand;
      }
      const failed = await app.updateHost(mirror);
      if (failed) throw new Error(failed);
    }
    if (tags || commands)
      meshOverrides.set(old.id, { ...(tags ? { tags } : {}), ...(commands ? { startup_commands: next.extra.startup_commands as Record<string, unknown>[] } : {}) });
    await app.loadHosts();
    return { updated: true };
  }

  const hostTools: Record<string, Tool> = {
    async list_hosts() {
      const all = get().hosts;
      const selfKey = all.some(isMesh) ? ((await call('mesh_self_pubkey').catch(() => '')) ?? '').trim() : '';
      const hosts: Record<string, unknown>[] = all.map((h) => {
        const mesh = isMesh(h);
        const override = mesh ? meshOverrides.get(h.id) : {};
        const row: Record<string, unknown> = { id: h.id, label: h.label, address: h.address, port: h.port, kind: h.hostType || 'ssh' };
        if (h.groupId) row.group_id = h.groupId;
        if (h.notes) row.notes = h.notes;
        if (h.os) row.os = h.os;
        row.tags = override.tags ?? h.tags ?? [];
        row.startup_commands = commandsOf(h, override.startup_commands);
        if (isMeshSelf(h, selfKey)) row.is_mesh_self = true;
        if (isMeshMobile(h)) row.is_mesh_mobile = true;
        return row;
      });
      for (const m of (await cloudMachines()) ?? [])
        hosts.push({
          id: `${CLOUD_PREFIX}${m.vm_name}`,
          label: cloudTarget(`${CLOUD_PREFIX}${m.vm_name}`, [m])!.label,
          address: m.public_ip ?? '',
          port: 22,
          kind: 'orvantix-vm',
          tags: [],
          startup_commands: [],
          vm_status: m.status,
        });
      return { hosts };
    },

    async add_host(args) {
      const label = (str(args.label) ?? '').trim();
      const address = (str(args.address) ?? '').trim();
      if (!label) throw new Error('add_host requires a non-empty label');
      if (!address) throw new Error('add_host requires a non-empty address');
      const port = portOf('port', args.port ?? 22);
      const username = (str(args.username) ?? '').trim() || 'root';
      refuseControl('add_host', 'label', label);
      refuseControl('add_host', 'address', address);
      refuseControl('add_host', 'username', username);
      const startup = startupRows(Array.isArray(args.startup_commands) ? (args.startup_commands as StartupInput[]) : [], []);
      const summary = startup.length ? `\n${fill(MCP_CONFIRM.hostRegistry.startupSummary, { commands: shownCommands(startup) })}` : '';
      const connection = `${shownLabel(username)}@${shownLabel(address)}:${port}`;
      const body = fill(MCP_CONFIRM.hostRegistry.addBody, { label: shownLabel(label), connection, startupSummary: summary });
      if (!(await askUnlessAuto(MCP_CONFIRM.hostRegistry, body))) return { created: false, reason: 'user denied' };
      const now = Date.now();
      const host: Host = {
        id: crypto.randomUUID(),
        label,
        address,
        port,
        tags: Array.isArray(args.tags) ? (args.tags as string[]) : [],
        ...(str(args.notes) ? { notes: str(args.notes) } : {}),
        ...(str(args.os) ? { os: str(args.os) } : {}),
        startupCommand: (startup[0]?.command as string | undefined) ?? null,
        sshConfig: { port, username } as Host['sshConfig'],
        createdAt: now,
        updatedAt: now,
        vaultProtected: false,
        credentialsLocked: false,
        hostType: 'ssh',
        syncStatus: 0,
        extra: startup.length ? { startup_commands: startup } : {},
      };
      const failed = await app.addHost(host);
      if (failed) throw new Error(failed);
      return { created: true, host_id: host.id };
    },

    async update_host(args) {
      const id = str(args.host_id);
      if (!id) throw new Error('a host_id is required');
      const old = lookupHost(get().hosts, id);
      if (!old) throw new Error(`no saved host with id "${id}"`);
      if (isMesh(old)) return updateMeshHost(id, old, args);
      const next: Host = { ...old, sshConfig: { ...old.sshConfig }, extra: { ...(old.extra ?? {}) } };
      const changes: string[] = [];
      for (const field of ['label', 'address'] as const) {
        const v = (str(args[field]) ?? '').trim();
        if (!v) continue;
        refuseControl('update_host', field, v);
        next[field] = v;
        changes.push(`${field} → ${shownLabel(v)}`);
      }
      if (args.port !== undefined && args.port !== null) {
        const port = portOf('port', args.port);
        next.port = port;
        next.sshConfig.port = port;
        changes.push(`port → ${port}`);
      }
      const user = (str(args.username) ?? '').trim();
      if (user) {
        refuseControl('update_host', 'username', user);
        next.sshConfig.username = user;
        changes.push(`username → ${shownLabel(user)}`);
      }
      if (Array.isArray(args.tags)) {
        next.tags = args.tags as string[];
        changes.push(tagsLine(next.tags));
      }
      for (const field of ['notes', 'os'] as const) {
        const v = str(args[field]);
        if (v === null) continue;
        next[field] = v === '' ? null : v;
        changes.push(`${field} → ${v === '' ? MCP_CONFIRM.hostRegistry.cleared : shownCommand(v)}`);
      }
      if (Array.isArray(args.startup_commands)) changes.push(rebuildCommands(next, old, args.startup_commands as StartupInput[]));
      if (!changes.length) throw new Error('update_host: no fields supplied — nothing to change');
      const body = fill(MCP_CONFIRM.hostRegistry.updateBody, { label: shownLabel(old.label), changes: changes.join('\n') });
      if (!(await askUnlessAuto(MCP_CONFIRM.hostRegistry, body))) return { updated: false, reason: 'user denied' };
      next.updatedAt = Date.now();
      const failed = await app.updateHost(next);
      if (failed) throw new Error(failed);
      return { updated: true };
    },

    async delete_host(args) {
      const id = str(args.host_id);
      if (!id) throw new Error('a host_id is required');
      const host = lookupHost(get().hosts, id);
      if (!host) throw new Error(`no saved host with id "${id}"`);
      if (isMesh(host))
        throw new Error(`host "${id}" is a Orvantix Mesh device — mesh entries appear while the device is on the mesh and cannot be deleted here; remove the device from the mesh instead`);
      const body = fill(MCP_CONFIRM.deleteHost.body, { label: shownLabel(host.label), address: shownLabel(host.address), port: host.port });
      if (!(await ask(MCP_CONFIRM.deleteHost, body))) return { deleted: false, reason: 'user denied' };
      const failed = await app.removeHost(host.id);
      if (failed) throw new Error(failed);
      return { deleted: true };
    },
  };

  // ---- port forwards ----

  const forwardText = (f: { local_port: number; remote_host: string; remote_port: number }, arrow = '  →  ') =>
    `127.0.0.1:${f.local_port}${arrow}${shownLabel(f.remote_host)}:${f.remote_port}`;
  const liveForward = async (id: string): Promise<PortForward | undefined> =>
    (await call('port_forward_list')).find((f) => f.id === id && f.status !== 'stopped');

  const forwardTools: Record<string, Tool> = {
    async create_port_forward(args) {
      const tab = tabOf(args.session_id);
      if (!tab) throw new Error(`no terminal session with id "${String(args.session_id)}"`);
      if (tab.type !== undefined && tab.type !== 'ssh')
        throw new Error(`session "${tab.id}" is type "${tab.type}" — port forwarding requires a connected ssh session`);
      if (tab.status !== 'connected') throw new Error(`session "${tab.id}" is "${tab.status}" — it must be connected to create a forward`);
      const localPort = portOf('local_port', args.local_port);
      const remotePort = portOf('remote_port', args.remote_port);
      const remoteHost = str(args.remote_host) ?? '';
      if (!remoteHost) throw new Error('remote_host is required');
      const row = { local_port: localPort, remote_host: remoteHost, remote_port: remotePort };
      const body = fill(MCP_CONFIRM.portForward.openBody, { label: shownLabel(tabLabel(tab)), forward: forwardText(row) });
      if (!(await askUnlessAuto(MCP_CONFIRM.portForward, body))) return { created: false, reason: 'user denied' };
      const forwardId = `pf-${Date.now()}`;
      try {
        await call('port_forward_start_local', { forwardId, sshId: tab.id, localPort, remoteHost, remotePort });
      } catch (e) {
        throw new Error(errorText(e) || 'port_forward_start_local failed');
      }
      void app.loadForwards();
      return { created: true, forward: { id: forwardId, ssh_id: tab.id, forward_type: 'local', ...row, status: 'active' } };
    },

    async update_port_forward(args) {
      const id = str(args.forward_id);
      if (!id) throw new Error('update_port_forward requires a forward_id');
      const current = await liveForward(id);
      if (!current) throw new Error(`no active port forward with id "${id}"`);
      const localPort = portOf('local_port', args.local_port ?? current.local_port);
      const remotePort = portOf('remote_port', args.remote_port ?? current.remote_port);
      const remoteHost = str(args.remote_host) ?? current.remote_host;
      if (!remoteHost) throw new Error('remote_host cannot be empty');
      const tab = tabOf(current.ssh_id);
      if (!tab || tab.status !== 'connected')
        throw new Error(`the forward's ssh session (${current.ssh_id}) is no longer connected — cannot rebind`);
      const next = { local_port: localPort, remote_host: remoteHost, remote_port: remotePort };
      const body = fill(MCP_CONFIRM.portForward.updateBody, { label: shownLabel(tabLabel(tab)), from: forwardText(current, ' → '), to: forwardText(next, ' → ') });
      if (!(await askUnlessAuto(MCP_CONFIRM.portForward, body))) return { updated: false, reason: 'user denied' };
      try {
        await call('port_forward_stop', { forwardId: id });
      } catch (e) {
        throw new Error(errorText(e) || 'port_forward_stop failed during update');
      }
      try {
        await call('port_forward_start_local', { forwardId: id, sshId: current.ssh_id, localPort, remoteHost, remotePort });
      } catch (e) {
        const restored = await call('port_forward_start_local', {
          forwardId: id,
          sshId: current.ssh_id,
          localPort: current.local_port,
          remoteHost: current.remote_host,
          remotePort: current.remote_port,
        }).then(() => true, () => false);
        throw new Error(`${errorText(e) || 'rebind failed during update'} — ${restored ? 'original forward restored' : 'original forward could NOT be restored'}`);
      } finally {
        void app.loadForwards();
      }
      return { updated: true, forward: { id, ssh_id: current.ssh_id, forward_type: 'local', ...next, status: 'active' } };
    },

    async delete_port_forward(args) {
      const id = str(args.forward_id);
      if (!id) throw new Error('delete_port_forward requires a forward_id');
      const current = await liveForward(id);
      if (!current) return { deleted: true };
      const body = fill(MCP_CONFIRM.portForward.stopBody, { forward: forwardText(current) });
      if (!(await askUnlessAuto(MCP_CONFIRM.portForward, body))) return { deleted: false, reason: 'user denied' };
      try {
        await call('port_forward_remove', { forwardId: id });
      } catch (e) {
        throw new Error(errorText(e) || 'port_forward_stop failed');
      }
      void app.loadForwards();
      return { deleted: true };
    },
  };

  const tmux = tmuxTools({ app, ask, autoApprove, inOpenQueue, openWaitMs: options.openWaitMs ?? OPEN_WAIT_MS });
  const tools: Record<string, Tool> = { ...terminalTools, ...hostTools, ...forwardTools, ...tmux };

  async function handle(req: Request): Promise<void> {
    const { request_id: requestId, tool } = req;
    console.info(`[McpBridge] ← ${tool} request_id:${requestId}`);
    const run = tools[tool];
    try {
      if (!run) throw new Error(`unknown MCP tool: ${tool}`);
      const result = await run(req.args ?? {});
      await call('mcp_tool_reply', { requestId, result });
    } catch (e) {
      const message = e instanceof Error ? e.message : String(e);
      console.warn(`[McpBridge] ${tool} failed: ${message}`);
      await call('mcp_tool_reply', { requestId, error: message }).catch(() => null);
    }
  }

  const register = () => listen<Request>('mcp_request', (e) => void handle(e.payload));

  void register().then((un) => {
    if (disposed) un();
    else release = un;
  });

  const timer = setInterval(async () => {
    if (disposed || remounting) return;
    try {
      const beat = await call('mcp_bridge_heartbeat', { didRemount: false });
      if (disposed || !beat.remount) return;
      remounting = true;
      console.error(`[McpBridge] bridge listener presumed dead consecutive_timeouts:${beat.consecutive_timeouts} — remounting`);
      const old = release;
      release = null;
      let fresh: UnlistenFn;
      try {
        fresh = await register();
      } catch {
        if (release === null) release = old;
        return;
      }
      release = fresh;
      old?.();
      await call('mcp_bridge_heartbeat', { didRemount: true });
    } catch {
      // the next tick tries again
    } finally {
      remounting = false;
    }
  }, options.heartbeatMs ?? HEARTBEAT_MS);

  return () => {
    disposed = true;
    clearInterval(timer);
    release?.();
    release = null;
  };
}
