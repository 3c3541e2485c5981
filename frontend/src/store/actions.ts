// What the user (and later the agent's tool executor) can do: each operation calls the core's commands,
// records the outcome in the store and shows a failure with the core's own text.
import { call, on } from '../ipc/commands';
import { errorText, type UnlistenFn } from '../ipc/bridge';
import {
  isSealed,
  isSealedBody,
  type ClosedTab,
  type Group,
  type Host,
  type HostKeyChange,
  type Identity,
  type Snippet,
} from '../ipc/types';
import { TerminalHub, type FlowLimits } from '../terminal/hub';
import { createStore, type Store } from './store';
import { initialState, reducer, tabTitle, type Action, type State, type Tab } from './state';

export type AppStore = Store<State, Action>;

export const HOST_KEY_MARKER = 'HOST_KEY_CHANGED:';

export function newId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return `${Date.now().toString(16)}-${Math.random().toString(16).slice(2, 10)}`;
}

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

// The single startup command of a host, when it is one the shell may receive.
function startupCommandOf(host: Host): string | null {
  const c = host.startupCommand;
  if (!c || c.trim() === '' || isSealedBody(c)) return null;
  return c;
}

export interface TerminalSize {
  cols: number;
  rows: number;
}

export interface AppOptions {
  flow?: FlowLimits;
}

export function createApp(options: AppOptions = {}) {
  const store: AppStore = createStore(reducer, initialState);
  const get = () => store.getState();
  const dispatch = store.dispatch;
  let noticeId = 0;
  let lastSize: TerminalSize = { cols: 120, rows: 32 };
  // The size each tab's view last reported.
  const sizes = new Map<string, TerminalSize>();
  const unlisten: UnlistenFn[] = [];
  let signInLoad: Promise<void> | null = null;
  let disposed = false;

  const notify = (text: string, kind: 'error' | 'info' = 'error') => {
    const last = get().notices[get().notices.length - 1];
    if (last && last.text === text && last.kind === kind) return;
    dispatch({ type: 'notice/shown', notice: { id: ++noticeId, kind, text } });
  };

  // Runs a command; a failure is shown with the core's text and answers undefined.
  async function attempt<T>(p: Promise<T>): Promise<T | undefined> {
    try {
      return await p;
    } catch (e) {
      notify(errorText(e));
      return undefined;
    }
  }

  const tabOf = (id: string) => get().tabs.find((t) => t.id === id);

  const hub = new TerminalHub(
    {
      exited: (id, code) => dispatch({ type: 'tab/patched', id, patch: { status: 'exited', exitCode: code } }),
      shellReady: () => {},
      disconnected: (id, reason) => dispatch({ type: 'tab/patched', id, patch: { reason } }),
      error: (text) => notify(text),
    },
    (id) => tabOf(id)?.type ?? null,
    options.flow,
  );

  // ---- account ----

  async function loadAccount(): Promise<void> {
    const info = await attempt(call('auth_get_user_info'));
    if (info) dispatch({ type: 'account/set', patch: { email: info.email, userName: info.userName } });
    const credits = await call('auth_get_credits').catch(() => null);
    if (credits) dispatch({ type: 'account/set', patch: { credits: credits.credits, membershipType: credits.membershipType } });
  }

  async function afterSignIn(): Promise<void> {
    if (signInLoad) return signInLoad;
    signInLoad = (async () => {
      dispatch({ type: 'account/set', patch: { status: 'signedIn', loginError: null, sessionExpired: false } });
      await loadAccount();
      await refreshVault();
      if (get().vault.status === 'locked') await unlockWithRemembered();
      await Promise.all([loadRegistry(), loadSettings(), loadRecents(), loadForwards()]);
    })();
    try {
      await signInLoad;
    } finally {
      signInLoad = null;
    }
  }

  // Opens the sign-in page in the browser; when no browser can be started, the user is shown the address.
  async function openSignInPage(url: string): Promise<void> {
    try {
      await call('plugin:opener|open_url', { url });
    } catch (e) {
      notify(`${errorText(e)}. Open this address in your browser: ${url}`, 'info');
    }
  }

  async function signIn(provider: string): Promise<void> {
    dispatch({ type: 'account/set', patch: { status: 'signingIn', loginError: null } });
    try {
      const url = await call('auth_login_start', { provider });
      await openSignInPage(url);
      await call('auth_await_callback', { reauthOnly: false });
      await afterSignIn();
    } catch (e) {
      const text = errorText(e);
      const signedIn = await call('auth_is_authenticated').catch(() => false);
      if (signedIn) {
        dispatch({ type: 'account/set', patch: { status: 'signedIn' } });
        if (text !== 'login_cancelled') notify(text);
        return;
      }
      // A cancelled attempt is the user's own choice; any other failure stays on the sign-in screen.
      const loginError = text === 'login_cancelled' ? null : get().account.loginError ?? text;
      dispatch({ type: 'account/set', patch: { status: 'signedOut', loginError } });
    }
  }

  // A second sign-in for the account already signed in, when the core asks for a fresh one.
  async function reauthenticate(provider: string): Promise<void> {
    try {
      const url = await call('auth_login_start', { provider });
      await openSignInPage(url);
      await call('auth_await_callback', { reauthOnly: true });
      dispatch({ type: 'account/set', patch: { freshLoginRequired: false } });
    } catch (e) {
      if (errorText(e) !== 'login_cancelled') notify(errorText(e));
    }
  }

  const cancelSignIn = () => attempt(call('auth_login_cancel'));

  async function signOut(): Promise<void> {
    const done = await attempt(call('auth_clear_session'));
    // The core announces the sign-out with an event; act on success as well in case it came first.
    if (done === null && get().account.status === 'signedIn') dispatch({ type: 'account/signedOut', expired: false });
  }

  // ---- vault ----

  async function refreshVault(): Promise<void> {
    const status = await attempt(call('vault_status'));
    if (status) dispatch({ type: 'vault/set', patch: { status } });
  }

  async function rememberPassword(password: string, remember: boolean): Promise<void> {
    if (remember) await attempt(call('keychain_set_password', { password }));
  }

  async function createVault(password: string, timeoutMinutes: number, remember: boolean): Promise<string | null> {
    try {
      await call('vault_create', { password, timeoutMinutes });
    } catch (e) {
      return errorText(e);
    }
    dispatch({ type: 'vault/set', patch: { status: 'unlocked' } });
    await rememberPassword(password, remember);
    await loadRegistry();
    return null;
  }

  // Answers null when unlocked, else the core's error text (shown by the form that asked).
  async function unlockVault(password: string, remember: boolean): Promise<string | null> {
    try {
      await call('vault_unlock', { password });
    } catch (e) {
      return errorText(e);
    }
    dispatch({ type: 'vault/set', patch: { status: 'unlocked' } });
    await rememberPassword(password, remember);
    await Promise.all([loadRegistry(), loadSettings()]);
    return null;
  }

  // The silent unlock with the password remembered in the system's credential store.
  async function unlockWithRemembered(): Promise<boolean> {
    dispatch({ type: 'vault/set', patch: { autoUnlocking: true } });
    try {
      let unlocked = await call('vault_unlock_with_keychain');
      if (!unlocked) unlocked = await call('vault_unlock_rotated_remembered');
      if (unlocked) dispatch({ type: 'vault/set', patch: { status: 'unlocked' } });
      return unlocked;
    } catch (e) {
      notify(errorText(e));
      // A remembered password that no longer opens the vault is forgotten when the cloud proves it dead.
      await call('vault_forget_remembered_if_dead').catch(() => false);
      return false;
    } finally {
      dispatch({ type: 'vault/set', patch: { autoUnlocking: false } });
    }
  }

  async function lockVault(): Promise<void> {
    const done = await attempt(call('vault_lock'));
    if (done === null) vaultLocked();
  }

  function vaultLocked(): void {
    dispatch({ type: 'vault/set', patch: { status: 'locked' } });
    dispatch({ type: 'registry/cleared' });
  }

  const forgetRememberedPassword = () => attempt(call('keychain_delete_password'));

  // ---- registry ----

  async function loadRegistry(): Promise<void> {
    try {
      const [hosts, identities, groups, snippets] = await Promise.all([
        call('hosts_get_all'),
        call('identities_get_all'),
        call('groups_get_all'),
        call('snippets_get_all'),
      ]);
      dispatch({ type: 'registry/loaded', hosts, identities, groups, snippets });
    } catch (e) {
      dispatch({ type: 'registry/failed', error: errorText(e) });
    }
  }

  async function loadHosts(): Promise<void> {
    try {
      dispatch({ type: 'registry/loaded', hosts: await call('hosts_get_all') });
    } catch (e) {
      dispatch({ type: 'registry/failed', error: errorText(e) });
    }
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

  // ---- tabs ----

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
      cwd: null,
      exitCode: null,
      sftpOpen: false,
    };
  }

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

  async function startSsh(id: string, host: Host): Promise<boolean> {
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
        startupCommand: startupCommandOf(host),
        hostOs: host.os ?? null,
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

  // Opens a terminal tab on a saved host; answers the new session id, or null when the host is unknown.
  async function restoreHostTab(hostId: string, opts: { color?: string | null; customLabel?: string | null } = {}): Promise<string | null> {
    const host = get().hosts.find((h) => h.id === hostId);
    if (!host) {
      notify(`no host with id "${hostId}"`);
      return null;
    }
    const id = newId();
    dispatch({
      type: 'tab/opened',
      tab: {
        ...baseTab(id, 'ssh', host.label),
        hostId: host.id,
        hostAddress: host.address,
        hostPort: host.port,
        color: opts.color ?? null,
        customLabel: opts.customLabel ?? null,
      },
    });
    await startSsh(id, host);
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
    const host = get().hosts.find((h) => h.id === tab.hostId);
    if (!host) {
      notify(`no host with id "${tab.hostId ?? ''}"`);
      return;
    }
    dispatch({ type: 'tab/patched', id, patch: { status: 'starting', reason: null, attempt: null, nextRetryMs: null } });
    await startSsh(id, host);
  }

  async function closeTab(id: string): Promise<void> {
    const tab = tabOf(id);
    if (!tab) return;
    let cwd = tab.cwd;
    if (tab.type === 'local') {
      cwd = (await call('pty_get_cwd', { sessionId: id }).catch(() => null)) ?? cwd;
      // The record stays in the core after the shell ended, until it is killed.
      await call('pty_kill', { sessionId: id }).catch(() => null);
    } else {
      if (tab.sftpOpen) await call('sftp_disconnect', { sftpId: id }).catch(() => null);
      await attempt(call('ssh_session_stop', { sessionId: id }));
    }
    hub.forget(id);
    sizes.delete(id);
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
    if (await attempt(call('recents_add', { tab: closed })) === null) await loadRecents();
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
  const moveTab = (id: string, toIndex: number) => dispatch({ type: 'tab/moved', id, toIndex });

  async function resizeTab(id: string, size: TerminalSize): Promise<void> {
    setTerminalSize(size);
    if (size.cols > 0 && size.rows > 0) sizes.set(id, size);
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

  // ---- port forwards ----

  async function loadForwards(): Promise<void> {
    const forwards = await call('port_forward_list').catch(() => null);
    if (forwards) dispatch({ type: 'forwards/loaded', forwards });
  }

  async function startForward(sshId: string, localPort: number, remoteHost: string, remotePort: number): Promise<string | null> {
    try {
      await call('port_forward_start_local', { forwardId: newId(), sshId, localPort, remoteHost, remotePort });
    } catch (e) {
      return errorText(e);
    }
    await loadForwards();
    return null;
  }

  async function stopForward(forwardId: string): Promise<void> {
    await attempt(call('port_forward_stop', { forwardId }));
    await loadForwards();
  }

  async function removeForward(forwardId: string): Promise<void> {
    await attempt(call('port_forward_remove', { forwardId }));
    await loadForwards();
  }

  // ---- SFTP ----

  async function openSftp(tabId: string): Promise<string | null> {
    try {
      const sftpId = await call('sftp_connect_if_needed', { sshSessionId: tabId });
      dispatch({ type: 'tab/patched', id: tabId, patch: { sftpOpen: true } });
      return sftpId;
    } catch (e) {
      notify(errorText(e));
      return null;
    }
  }

  async function transfer(
    operation: 'upload' | 'download',
    sftpId: string,
    remotePath: string,
    localPath: string,
    name: string,
  ): Promise<boolean> {
    const taskId = newId();
    dispatch({
      type: 'transfer/started',
      transfer: { taskId, sftpId, operation, name, transferred: 0, total: 0, state: 'running', error: null },
    });
    try {
      if (operation === 'download') await call('sftp_download', { taskId, sftpId, remotePath, localPath });
      else await call('sftp_upload', { taskId, sftpId, localPath, remotePath });
      dispatch({ type: 'transfer/finished', taskId, state: 'done', error: null });
      return true;
    } catch (e) {
      const text = errorText(e);
      dispatch({ type: 'transfer/finished', taskId, state: text === 'cancelled' ? 'cancelled' : 'failed', error: text });
      return false;
    }
  }

  const download = (sftpId: string, remotePath: string, localPath: string, name: string) =>
    transfer('download', sftpId, remotePath, localPath, name);
  const upload = (sftpId: string, localPath: string, remotePath: string, name: string) =>
    transfer('upload', sftpId, remotePath, localPath, name);
  const cancelTransfer = (taskId: string) => attempt(call('sftp_cancel_transfer', { taskId }));
  const dismissTransfer = (taskId: string) => dispatch({ type: 'transfer/dismissed', taskId });

  // ---- settings and recents ----

  async function loadSettings(): Promise<void> {
    const settings = await call('settings_get_all').catch(() => null);
    if (settings) dispatch({ type: 'settings/loaded', settings });
  }

  async function setSetting(key: string, value: string): Promise<string | null> {
    try {
      await call('settings_set', { key, value });
    } catch (e) {
      return errorText(e);
    }
    dispatch({ type: 'settings/set', key, value });
    return null;
  }

  async function loadRecents(): Promise<void> {
    const recents = await call('recents_load').catch(() => null);
    if (recents) dispatch({ type: 'recents/loaded', recents });
  }

  async function removeRecent(id: string): Promise<void> {
    await attempt(call('recents_remove', { id }));
    await loadRecents();
  }

  async function clearRecents(): Promise<void> {
    await attempt(call('recents_clear'));
    await loadRecents();
  }

  const dismissNotice = (id: number) => dispatch({ type: 'notice/dismissed', id });

  // ---- events ----

  async function listenAll(): Promise<void> {
    unlisten.push(
      await on('auth:loggedIn', () => {
        if (get().account.status !== 'signingIn') void afterSignIn();
      }),
      await on('auth:loginStatus', (text) => dispatch({ type: 'account/set', patch: { loginError: text } })),
      await on('auth:loggedOut', (p) => dispatch({ type: 'account/signedOut', expired: p?.reason === 'session_expired' })),
      await on('auth:reauthenticated', (p) => dispatch({ type: 'account/set', patch: { email: p.email, freshLoginRequired: false } })),
      await on('auth:creditsUpdated', (p) =>
        dispatch({ type: 'account/set', patch: { credits: p.credits, membershipType: p.membershipType } }),
      ),
      await on('auth:freshLoginRequired', () => dispatch({ type: 'account/set', patch: { freshLoginRequired: true } })),
      await on('vault:locked', () => vaultLocked()),
      await on('vault:plaintextUpgraded', () => void loadRegistry()),
      await on('sync:pullCompleted', () => void loadRegistry()),
      await on('settings:changed', (settings) => dispatch({ type: 'settings/loaded', settings })),
      await on('ssh_status', (e) => {
        dispatch({ type: 'ssh/status', event: e });
        const change = e.status === 'error' ? hostKeyChangeOf(e.reason) : null;
        if (change) dispatch({ type: 'hostKey/prompt', prompt: { sessionId: e.sessionId, change } });
        // A shell opened again after a reconnect gets the view's present size.
        const size = sizes.get(e.sessionId);
        if (e.status === 'connected' && size) void call('ssh_resize', { sessionId: e.sessionId, ...size }).catch(() => null);
        if (e.status === 'disconnected' || e.status === 'error') void loadForwards();
      }),
      await on('sftp:transferProgress', (p) => dispatch({ type: 'transfer/progress', progress: p })),
    );
  }

  // Starts the page's side: listeners, the terminal stream, then the account.
  async function init(): Promise<void> {
    disposed = false;
    await listenAll();
    await hub.start().catch((e) => notify(errorText(e)));
    // Ended while starting (a view mounted and unmounted at once): release what was registered.
    if (disposed) return dispose();
    const signedIn = await call('auth_is_authenticated').catch(() => false);
    if (signedIn) await afterSignIn();
    else {
      const expired = await call('auth_logout_expired').catch(() => false);
      dispatch({ type: 'account/set', patch: { status: 'signedOut', sessionExpired: expired } });
      await refreshVault();
    }
  }

  function dispose(): void {
    disposed = true;
    for (const u of unlisten.splice(0)) u();
    hub.stop();
  }

  return {
    store,
    hub,
    notify,
    init,
    dispose,
    // account
    signIn,
    reauthenticate,
    cancelSignIn,
    signOut,
    // vault
    refreshVault,
    createVault,
    unlockVault,
    unlockWithRemembered,
    lockVault,
    forgetRememberedPassword,
    // registry
    loadRegistry,
    loadHosts,
    addHost,
    updateHost,
    removeHost,
    addIdentity,
    removeIdentity,
    addGroup,
    removeGroup,
    saveSnippet,
    removeSnippet,
    // tabs
    openLocalTab,
    restoreHostTab,
    reconnectTab,
    closeTab,
    reopenClosed,
    reopenLastClosed,
    renameTab,
    setTabColor,
    activateTab,
    moveTab,
    resizeTab,
    setTerminalSize,
    runSnippet,
    // host keys
    trustHostKey,
    rejectHostKey,
    // forwards
    loadForwards,
    startForward,
    stopForward,
    removeForward,
    // sftp
    openSftp,
    download,
    upload,
    cancelTransfer,
    dismissTransfer,
    // settings, recents, notices
    loadSettings,
    setSetting,
    loadRecents,
    removeRecent,
    clearRecents,
    dismissNotice,
  };
}

export type App = ReturnType<typeof createApp>;
