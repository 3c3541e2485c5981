// Terminal tabs, local and SSH: opening, reconnecting, closing and reopening them, their sizes, the
// commands typed into them, and the prompt about a changed server key.
import { call } from '../../ipc/commands';
import { errorText } from '../../ipc/bridge';
import { isSealed, isSealedBody, type ClosedTab, type CloudVmSshAccess, type Host, type HostKeyChange, type Identity, type Snippet } from '../../ipc/types';
import { isMeshSelf } from '../meshHosts';
import { tabTitle, type Tab } from '../state';
import { newId, type AppContext, type TerminalSize } from './context';

export const HOST_KEY_MARKER = 'HOST_KEY_CHANGED:';

// The change carried by a connection error that reports a changed server key, or null.
export function hostKeyChangeOf(reason: string | null | undefined): HostKeyChange | null {
  if (!reason) return null;
  const at = reason.indexOf(HOST_KEY_MARKER);
  if (at < 0) return null;
  try {
    return JSON.parse(reason.slice(at + HOST_KEY_MARKER.length)) as HostKeyChange;
  } catch {
    return null;
  }
}

// A command body typed into a shell: every line ends in a carriage return, as the Enter key sends.
export function toTerminalLineEndings(text: string): string {
  let s = text.replace(/\r\n/g, '\r').replace(/\n/g, '\r');
  if (!s.endsWith('\r')) s += '\r';
  return s;
}

export interface Login {
  username: string;
  password: string | null;
  privateKey: string | null;
  passphrase: string | null;
}

// How this device reaches the SSH server of a peer device: port 22 of its mesh address, as the mesh user, through
// this device's mesh daemon's SOCKS5 port on loopback (the mesh status names it: each device has its own).
export const MESH_SSH_PORT = 22;
export const MESH_USER = 'mesh';
// The host type of the records mesh devices publish of themselves.
export const MESH_HOST_TYPE = 'orvantix-mesh';
export const MESH_NOT_RUNNING = "Turn the mesh on in the Mesh panel first: other devices are reached through this device's mesh.";

export const CREDENTIALS_LOCKED = 'The saved credentials are locked. Unlock the vault to connect.';

// The login a host connects with: its identity's when it names one, else its own.
export function loginFor(host: Host, identities: Identity[]): Login | { error: string } {
  const identity = host.identityId ? identities.find((i) => i.id === host.identityId) : undefined;
  const src = identity ?? host.sshConfig;
  const login: Login = {
    username: identity ? identity.username : host.sshConfig.username,
    password: src.password ?? null,
    privateKey: src.privateKey ?? null,
    passphrase: src.passphrase ?? null,
  };
  if (isSealed(login.password) || isSealed(login.privateKey) || isSealed(login.passphrase)) return { error: CREDENTIALS_LOCKED };
  return login;
}

// The single startup command of a host, when it is one the shell may receive: what opening a tab on the
// host types into its shell once connected (a mesh device's tab types nothing).
export function startupCommandOf(host: Host): string | null {
  if (host.hostType === MESH_HOST_TYPE) return null;
  const c = host.startupCommand;
  if (!c || c.trim() === '' || isSealedBody(c)) return null;
  return c;
}

export interface TerminalDeps {
  loadRecents: () => Promise<void>;
  loadForwards: () => Promise<void>;
}

export function terminalActions({ get, dispatch, notify, attempt, tabOf, hub, sizes, shares }: AppContext, deps: TerminalDeps) {
  const { loadRecents, loadForwards } = deps;

  function baseTab(id: string, type: Tab['type'], label: string): Tab {
    return {
      id,
      type,
      label,
      customLabel: null,
      color: null,
      hostId: null,
      hostAddress: null,
      hostPort: null,
      status: 'starting',
      phase: null,
      attempt: null,
      nextRetryMs: null,
      reason: null,
      everConnected: false,
      cwd: null,
      exitCode: null,
      sftpOpen: false,
    };
  }

  // The size a new session starts with: the last one any view reported.
  let lastSize: TerminalSize = { cols: 120, rows: 32 };

  function setTerminalSize(size: TerminalSize): void {
    if (size.cols > 0 && size.rows > 0) lastSize = size;
  }

  async function spawnLocal(id: string, cwd: string | null): Promise<boolean> {
    const spawned = { ...lastSize };
    try {
      await call('pty_spawn', { sessionId: id, cols: spawned.cols, rows: spawned.rows, cwd });
      dispatch({ type: 'tab/patched', id, patch: { status: 'running', exitCode: null } });
      // The view may have measured itself while the shell was starting.
      const now = sizes.get(id);
      if (now && (now.cols !== spawned.cols || now.rows !== spawned.rows)) await call('pty_resize', { sessionId: id, ...now }).catch(() => null);
      return true;
    } catch (e) {
      dispatch({ type: 'tab/patched', id, patch: { status: 'exited', reason: errorText(e) } });
      notify(errorText(e));
      return false;
    }
  }

  async function openLocalTab(opts: { cwd?: string | null; label?: string; color?: string | null; customLabel?: string | null } = {}): Promise<string> {
    const id = newId();
    dispatch({
      type: 'tab/opened',
      tab: { ...baseTab(id, 'local', opts.label ?? 'Local'), color: opts.color ?? null, customLabel: opts.customLabel ?? null, cwd: opts.cwd ?? null },
    });
    await spawnLocal(id, opts.cwd ?? null);
    return id;
  }

  // A coding-agent tab: the core prepares the agent (its per-tab configuration, environment and working
  // directory), then the agent starts in a local terminal with what it answered.
  async function openAgentTab(opts: { workspacePath?: string | null; settingsJson?: string | null; label?: string; resume?: boolean } = {}): Promise<string> {
    const id = newId();
    dispatch({ type: 'tab/opened', tab: { ...baseTab(id, 'local', opts.label ?? 'OrvCode'), agent: true, cwd: opts.workspacePath ?? null } });
    try {
      const spec = await call('opencode_prepare_tui', {
        sessionId: id,
        workspacePath: opts.workspacePath ?? null,
        workspaceSettingsJson: opts.settingsJson ?? null,
        resume: opts.resume ?? false,
      });
      dispatch({ type: 'tab/patched', id, patch: { cwd: spec.cwd } });
      const spawned = { ...lastSize };
      await call('pty_spawn', { sessionId: id, cols: spawned.cols, rows: spawned.rows, shell: spec.binaryPath, args: spec.args, cwd: spec.cwd, extraEnv: spec.env });
      dispatch({ type: 'tab/patched', id, patch: { status: 'running', exitCode: null } });
      const now = sizes.get(id);
      if (now && (now.cols !== spawned.cols || now.rows !== spawned.rows)) await call('pty_resize', { sessionId: id, ...now }).catch(() => null);
    } catch (e) {
      dispatch({ type: 'tab/patched', id, patch: { status: 'exited', reason: errorText(e) } });
      notify(errorText(e));
    }
    return id;
  }

  // What a record's tab runs on its host, by tab id, so that a reconnect runs it again.
  interface RecordLaunch {
    recordId: string;
    recordHostId: string;
    startupCommand: string;
    bootstrapScript: string;
  }
  const recordLaunches = new Map<string, RecordLaunch>();

  async function startSsh(id: string, host: Host): Promise<boolean> {
    const launch = recordLaunches.get(id);
    const login = loginFor(host, get().identities);
    if ('error' in login) {
      dispatch({ type: 'tab/patched', id, patch: { status: 'error', reason: login.error } });
      notify(login.error);
      return false;
    }
    hub.reset(id);
    try {
      await call('ssh_session_start', {
        sessionId: id,
        host: host.address,
        port: host.port,
        username: login.username,
        password: login.password,
        privateKey: login.privateKey,
        passphrase: login.passphrase,
        cols: lastSize.cols,
        rows: lastSize.rows,
        keepaliveInterval: host.sshConfig.keepaliveInterval ?? null,
        startupCommand: launch ? launch.startupCommand : startupCommandOf(host),
        hostOs: host.os ?? null,
        ...(launch
          ? { bootstrapScript: launch.bootstrapScript, bootstrapRecordId: launch.recordId, bootstrapRecordHostId: launch.recordHostId }
          : {}),
      });
      // A start forgets any size reported before it, so the view's size is given again now.
      const size = sizes.get(id) ?? lastSize;
      await call('ssh_set_initial_size', { sessionId: id, ...size }).catch(() => null);
      return true;
    } catch (e) {
      dispatch({ type: 'tab/patched', id, patch: { status: 'error', reason: errorText(e) } });
      notify(errorText(e));
      return false;
    }
  }

  // Sessions that carry a login of their own instead of a saved host's (a cloud machine's access), by tab id,
  // so that a reconnect can start them again. Kept in memory only, never stored.
  const directLogins = new Map<string, CloudVmSshAccess>();

  async function startDirect(id: string, access: CloudVmSshAccess): Promise<boolean> {
    const launch = recordLaunches.get(id);
    hub.reset(id);
    try {
      await call('ssh_session_start', {
        sessionId: id,
        host: access.public_ip,
        port: 22,
        username: access.ssh_username,
        privateKey: access.ssh_private_key,
        hostKeyIdentity: access.host_key_identity,
        cols: lastSize.cols,
        rows: lastSize.rows,
        ...(launch
          ? {
              startupCommand: launch.startupCommand,
              bootstrapScript: launch.bootstrapScript,
              bootstrapRecordId: launch.recordId,
              bootstrapRecordHostId: launch.recordHostId,
            }
          : {}),
      });
      const size = sizes.get(id) ?? lastSize;
      await call('ssh_set_initial_size', { sessionId: id, ...size }).catch(() => null);
      return true;
    } catch (e) {
      dispatch({ type: 'tab/patched', id, patch: { status: 'error', reason: errorText(e) } });
      notify(errorText(e));
      return false;
    }
  }

  // Opens a terminal tab on a cloud machine with the access the core gave for it, for a tmux session record
  // when one is given; answers the session id.
  async function openCloudTab(access: CloudVmSshAccess, label: string, opts: { record?: RecordLaunch & { commandName: string } } = {}): Promise<string> {
    const id = newId();
    const { record } = opts;
    directLogins.set(id, access);
    if (record) recordLaunches.set(id, record);
    dispatch({
      type: 'tab/opened',
      tab: {
        ...baseTab(id, 'ssh', label),
        hostAddress: access.public_ip,
        hostPort: 22,
        cloudVmId: `cloud-vm-${access.vm_name}`,
        ...(record ? { recordId: record.recordId, commandName: record.commandName } : {}),
      },
    });
    await startDirect(id, access);
    return id;
  }

  // Opens a terminal tab on a saved host; answers the new session id, or null when the host is unknown.
  async function restoreHostTab(
    hostId: string,
    opts: { color?: string | null; customLabel?: string | null; record?: RecordLaunch & { commandName: string } } = {},
  ): Promise<string | null> {
    const host = get().hosts.find((h) => h.id === hostId);
    if (!host) {
      notify(`no host with id "${hostId}"`);
      return null;
    }
    if (isMeshSelf(host, get().meshSelfKey)) {
      notify(`"${host.label}" is this device's own mesh record: other devices reach this device by it.`);
      return null;
    }
    // A device of the mesh is only reached through this device's mesh daemon, as the mesh panel reaches it.
    if (host.hostType === MESH_HOST_TYPE)
      return openMeshPeerTab({ tailnetIp: host.address, hostname: host.label, hostId: host.id });
    const id = newId();
    const { record } = opts;
    if (record) recordLaunches.set(id, record);
    dispatch({
      type: 'tab/opened',
      tab: {
        ...baseTab(id, 'ssh', host.label),
        hostId: host.id,
        hostAddress: host.address,
        hostPort: host.port,
        color: opts.color ?? null,
        customLabel: opts.customLabel ?? null,
        ...(record ? { recordId: record.recordId, commandName: record.commandName } : {}),
      },
    });
    await startSsh(id, host);
    return id;
  }

  // What a dial to a peer device needs: this device's own daemon's SOCKS5 endpoint and its mesh key; null
  // (with a notice) while the mesh is off or the key cannot be had.
  async function meshDialParts(): Promise<{ socks5Proxy: string; privateKey: string } | null> {
    let privateKey: string;
    let socks5Proxy: string | null;
    try {
      socks5Proxy = (await call('mesh_status')).socks5Proxy ?? null;
      privateKey = await call('mesh_self_private_key');
    } catch (e) {
      notify(errorText(e));
      return null;
    }
    if (!socks5Proxy) {
      notify(MESH_NOT_RUNNING);
      return null;
    }
    if (!privateKey) {
      notify("This device's mesh key could not be read or made.");
      return null;
    }
    return { socks5Proxy, privateKey };
  }

  // Dials a peer device for the tab: as the mesh user, with this device's mesh key, through the daemon.
  async function dialMeshPeer(id: string, address: string, parts: { socks5Proxy: string; privateKey: string }) {
    hub.reset(id);
    try {
      await call('ssh_session_start', {
        sessionId: id,
        host: address,
        port: MESH_SSH_PORT,
        username: MESH_USER,
        privateKey: parts.privateKey,
        cols: lastSize.cols,
        rows: lastSize.rows,
        socks5Proxy: parts.socks5Proxy,
      });
      const size = sizes.get(id) ?? lastSize;
      await call('ssh_set_initial_size', { sessionId: id, ...size }).catch(() => null);
    } catch (e) {
      dispatch({ type: 'tab/patched', id, patch: { status: 'error', reason: errorText(e) } });
      notify(errorText(e));
    }
  }

  // Opens a terminal tab on a peer device over the mesh. A peer opened from its saved host record keeps that
  // record's id, so that the tab reconnects through the daemon too.
  async function openMeshPeerTab(peer: {
    tailnetIp: string;
    hostname: string | null;
    hostId?: string;
  }): Promise<string | null> {
    const parts = await meshDialParts();
    if (!parts) return null;
    const id = newId();
    dispatch({
      type: 'tab/opened',
      tab: {
        ...baseTab(id, 'ssh', peer.hostname ?? peer.tailnetIp),
        ...(peer.hostId ? { hostId: peer.hostId } : {}),
        hostAddress: peer.tailnetIp,
        hostPort: MESH_SSH_PORT,
      },
    });
    await dialMeshPeer(id, peer.tailnetIp, parts);
    return id;
  }

  // Starts a tab's session again under the same id.
  async function reconnectTab(id: string): Promise<void> {
    const tab = tabOf(id);
    if (!tab) return;
    if (tab.type === 'local') {
      hub.reset(id);
      dispatch({ type: 'tab/patched', id, patch: { status: 'starting', reason: null } });
      await spawnLocal(id, tab.cwd);
      return;
    }
    const direct = directLogins.get(id);
    if (direct) {
      dispatch({ type: 'tab/patched', id, patch: { status: 'starting', reason: null, attempt: null, nextRetryMs: null } });
      await startDirect(id, direct);
      return;
    }
    const host = get().hosts.find((h) => h.id === tab.hostId);
    if (!host) {
      notify(`no host with id "${tab.hostId ?? ''}"`);
      return;
    }
    if (host.hostType === MESH_HOST_TYPE) {
      const parts = await meshDialParts();
      if (!parts) return;
      dispatch({ type: 'tab/patched', id, patch: { status: 'starting', reason: null, attempt: null, nextRetryMs: null } });
      await dialMeshPeer(id, host.address, parts);
      return;
    }
    dispatch({ type: 'tab/patched', id, patch: { status: 'starting', reason: null, attempt: null, nextRetryMs: null } });
    await startSsh(id, host);
  }

  // Ends a dial or a wait to retry; the tab stays, ready to reconnect. The core reports no status for a
  // dial it abandoned, so the tab is marked stopped here.
  async function cancelConnect(id: string): Promise<void> {
    const tab = tabOf(id);
    if (!tab || tab.type !== 'ssh') return;
    const stopped = await attempt(call('ssh_session_stop', { sessionId: id }));
    if (stopped === undefined) return;
    dispatch({ type: 'tab/patched', id, patch: { status: 'disconnected', reason: null, attempt: null, nextRetryMs: null } });
  }

  async function closeTab(id: string): Promise<void> {
    const tab = tabOf(id);
    if (!tab) return;
    let cwd = tab.cwd;
    if (tab.type === 'local') {
      cwd = (await call('pty_get_cwd', { sessionId: id }).catch(() => null)) ?? cwd;
      // The record stays in the core after the shell ended, until it is killed.
      await call('pty_kill', { sessionId: id }).catch(() => null);
      if (tab.agent) await attempt(call('opencode_cleanup_session', { sessionId: id }));
    } else {
      if (tab.sftpOpen) await call('sftp_disconnect', { sftpId: id }).catch(() => null);
      await attempt(call('ssh_session_stop', { sessionId: id }));
    }
    shares.stopSession(id);
    hub.forget(id);
    sizes.delete(id);
    directLogins.delete(id);
    recordLaunches.delete(id);
    dispatch({ type: 'tab/closed', id });
    const closed: ClosedTab = {
      id,
      type: tab.type,
      label: tabTitle(tab),
      cwd,
      hostId: tab.hostId,
      hostAddress: tab.hostAddress,
      hostPort: tab.hostPort,
      tabColor: tab.color,
      closedAt: Date.now(),
      extra: { customLabel: tab.customLabel, label: tab.label },
    };
    // An agent tab is not reopened as a plain shell.
    if (!tab.agent && (await attempt(call('recents_add', { tab: closed }))) === null) await loadRecents();
    if (tab.type === 'ssh') await loadForwards();
  }

  // Opens a closed tab again and takes it off the list.
  async function reopenClosed(closed: ClosedTab): Promise<string | null> {
    const extra = (closed.extra ?? {}) as { customLabel?: string | null; label?: string };
    const opts = { color: closed.tabColor ?? null, customLabel: extra.customLabel ?? null };
    const id =
      closed.type === 'ssh' && closed.hostId
        ? await restoreHostTab(closed.hostId, opts)
        : await openLocalTab({ ...opts, cwd: closed.cwd ?? null, label: extra.label ?? 'Local' });
    if (id) {
      await attempt(call('recents_remove', { id: closed.id }));
      await loadRecents();
    }
    return id;
  }

  async function reopenLastClosed(): Promise<string | null> {
    const last = get().recents[0];
    return last ? reopenClosed(last) : null;
  }

  const renameTab = (id: string, label: string) =>
    dispatch({ type: 'tab/patched', id, patch: { customLabel: label.trim() === '' ? null : label.trim() } });
  const setTabColor = (id: string, color: string | null) => dispatch({ type: 'tab/patched', id, patch: { color } });
  const activateTab = (id: string) => dispatch({ type: 'tab/activated', id });
  const setActiveSessionId = activateTab;
  const updateSessionStartupCommandName = (id: string, commandName: string) => dispatch({ type: 'tab/patched', id, patch: { commandName } });
  const moveTab = (id: string, toIndex: number) => dispatch({ type: 'tab/moved', id, toIndex });

  async function resizeTab(id: string, size: TerminalSize): Promise<void> {
    setTerminalSize(size);
    if (size.cols > 0 && size.rows > 0) {
      sizes.set(id, size);
      shares.resized(id, size);
    }
    const tab = tabOf(id);
    if (!tab) return;
    if (tab.type === 'local') {
      if (tab.status === 'running') await call('pty_resize', { sessionId: id, ...size }).catch(() => null);
      return;
    }
    await call('ssh_set_initial_size', { sessionId: id, ...size }).catch(() => null);
    if (tab.status === 'connected') await call('ssh_resize', { sessionId: id, ...size }).catch(() => null);
  }

  // Types a saved command into a terminal.
  async function runSnippet(snippet: Snippet, tabId: string): Promise<void> {
    if (isSealedBody(snippet.command)) {
      notify('COMMAND_BODY_UNAVAILABLE');
      return;
    }
    await hub.input(tabId, toTerminalLineEndings(snippet.command));
  }

  // ---- host keys ----

  async function trustHostKey(): Promise<void> {
    const prompt = get().hostKeyPrompt;
    if (!prompt) return;
    dispatch({ type: 'hostKey/prompt', prompt: null });
    const done = await attempt(call('ssh_trust_host_key', { change: prompt.change }));
    if (done === null) await reconnectTab(prompt.sessionId);
  }

  const rejectHostKey = () => dispatch({ type: 'hostKey/prompt', prompt: null });

  return {
    openLocalTab,
    openCloudTab,
    openAgentTab,
    openMeshPeerTab,
    restoreHostTab,
    reconnectTab,
    cancelConnect,
    closeTab,
    reopenClosed,
    reopenLastClosed,
    renameTab,
    setActiveSessionId,
    updateSessionStartupCommandName,
    setTabColor,
    activateTab,
    moveTab,
    resizeTab,
    setTerminalSize,
    runSnippet,
    trustHostKey,
    rejectHostKey,
  };
}
