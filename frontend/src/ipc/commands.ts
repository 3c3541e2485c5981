// The typed face of the core's commands and events. Every command the front end calls is listed here with
// its argument object and its result; `call` and `on` only accept names from these maps.
import { Channel, invoke, listen, type UnlistenFn } from './bridge';
import type {
  ClosedTab,
  CloudVmList,
  CloudVmSshAccess,
  CloudVaultStatus,
  HeldBackChange,
  RotationRequest,
  RotationStage,
  VaultCloudState,
  CommandNote,
  CoverageMigration,
  CoverageStatus,
  Credits,
  CreateShareArgs,
  CreateShareResponse,
  FeedbackProgress,
  FeedbackSubmitRequest,
  FeedbackSubmitResult,
  FsEntry,
  Group,
  Host,
  HostKeyChange,
  Identity,
  LoggedIn,
  MeshDebugInfo,
  MeshPeerView,
  MeshPingResult,
  MeshSshAccessDevice,
  MeshSshAccessPolicy,
  MeshStatusView,
  MeshBrokerStatus,
  MeshDevice,
  MeshEnrollmentPending,
  MeshSecurityEvents,
  NoteConflict,
  NoteResolution,
  OpencodeWorkspace,
  UnfinishedRestore,
  BackupReport,
  TuiLaunchSpec,
  PortForward,
  Settings,
  ShareSummary,
  SftpFileEntry,
  Snippet,
  SshStatusEvent,
  SyncAction,
  SyncPullDone,
  SyncPullStart,
  SyncPushDone,
  SyncPushStart,
  SyncState,
  TerminalEvent,
  TransferProgress,
  UpdateCheckResult,
  UpdateStatus,
  UserInfo,
  VscodeLaunchResult,
  VscodeLocalInfo,
  VscodeRemoteInfo,
  VaultConfig,
  VaultResetBegin,
  VaultResetPoll,
  VaultStatus,
  VpnConfig,
  VpnMode,
  VpnStatus,
  WireCommandNote,
} from './types';

type None = Record<string, never>;
type Opt<T> = T | null | undefined;

export interface Commands {
  // Account
  auth_is_authenticated: { args: None; result: boolean };
  auth_login_start: { args: { provider: string }; result: string };
  auth_await_callback: { args: { reauthOnly?: boolean }; result: null };
  auth_login_cancel: { args: None; result: null };
  auth_get_user_info: { args: None; result: UserInfo };
  auth_get_credits: { args: None; result: Credits };
  auth_clear_session: { args: None; result: null };
  auth_unsynced_count: { args: None; result: number };
  auth_logout_expired: { args: None; result: boolean };

  // Vault
  vault_status: { args: None; result: VaultStatus };
  vault_create: { args: { password: string; timeoutMinutes: number }; result: VaultConfig };
  vault_unlock: { args: { password: string }; result: null };
  vault_get_cloud_state: { args: None; result: VaultCloudState };
  vault_unlock_with_cloud_meta: { args: { password: string; meta: Record<string, unknown>; timeoutMinutes: number }; result: null };
  vault_unlock_with_sample: { args: { password: string; sampleCiphertext: string; timeoutMinutes: number }; result: Record<string, unknown> };
  vault_publish_meta: { args: None; result: Record<string, unknown> };
  vault_lock: { args: None; result: null };
  keychain_set_password: { args: { password: string }; result: null };
  keychain_delete_password: { args: None; result: null };
  vault_unlock_with_keychain: { args: None; result: boolean };
  vault_unlock_rotated_remembered: { args: None; result: boolean };
  vault_forget_remembered_if_dead: { args: None; result: boolean };
  vault_rotation_create: { args: { currentPassword: string; newPassword: string; upgrade?: boolean }; result: RotationRequest };
  vault_rotation_stage: { args: { acknowledgeDevices?: boolean }; result: RotationStage };
  vault_rotation_commit: { args: None; result: Record<string, unknown> };
  vault_rotation_abort: { args: None; result: null };
  vault_rotation_state: { args: { refresh?: boolean }; result: CloudVaultStatus };
  vault_rotation_quarantine: { args: None; result: HeldBackChange[] };
  vault_rotation_resolve_quarantine: { args: { requeue: boolean }; result: null };
  vault_unlock_rotated: { args: { password: string; oldPassword?: string }; result: null };
  vault_reset_begin: { args: { password: string; timeoutMinutes: number }; result: VaultResetBegin };
  vault_reset_poll: { args: None; result: VaultResetPoll };
  vault_reset_cancel: { args: None; result: null };

  // Mesh identity
  mesh_self_pubkey: { args: None; result: string };
  mesh_self_private_key: { args: None; result: string };
  mesh_install_git: { args: None; result: null };
  mesh_platform_opt_out: { args: None; result: boolean };
  mesh_set_platform_opt_out: { args: { optOut: boolean }; result: boolean };
  mesh_reset_identity: { args: None; result: null };
  mesh_enable: { args: { hostname: string }; result: MeshStatusView };
  mesh_disable: { args: None; result: MeshStatusView };
  mesh_status: { args: None; result: MeshStatusView };
  mesh_peers: { args: None; result: MeshPeerView[] };
  mesh_ping_peer: { args: { tailnetIp: string }; result: MeshPingResult };
  mesh_set_accepting_incoming: { args: { accept: boolean }; result: MeshStatusView };
  mesh_get_ssh_access_policy: { args: None; result: MeshSshAccessPolicy };
  mesh_set_ssh_access_policy: { args: { policy: MeshSshAccessPolicy }; result: MeshSshAccessPolicy };
  mesh_list_ssh_access_devices: { args: None; result: MeshSshAccessDevice[] };
  mesh_debug_info: { args: None; result: MeshDebugInfo | null };

  // Mesh broker and security events
  mesh_broker_status: { args: None; result: MeshBrokerStatus };
  mesh_list_devices: { args: None; result: MeshDevice[] };
  mesh_revoke_device: { args: { nodeId: string }; result: null };
  mesh_security_account: { args: None; result: string | null };
  mesh_security_events: { args: { cursor: number; expectedAccount?: Opt<string> }; result: MeshSecurityEvents };
  mesh_security_events_ack: { args: { account: string; cursor: number }; result: null };

  // Terminal share links (a refusal is the text of {"code", "message"}: see shareErrorText)
  share_create: { args: { args: CreateShareArgs }; result: CreateShareResponse };
  share_list: { args: None; result: ShareSummary[] };
  share_revoke: { args: { shareToken: string }; result: null };

  // Registry
  hosts_get_all: { args: None; result: Host[] };
  hosts_create: { args: { host: Host }; result: null };
  hosts_update: { args: { id: string; host: Host }; result: null };
  hosts_delete: { args: { id: string }; result: null };
  groups_get_all: { args: None; result: Group[] };
  groups_create: { args: { group: Group }; result: null };
  groups_delete: { args: { id: string }; result: null };
  identities_get_all: { args: None; result: Identity[] };
  identities_create: { args: { identity: Identity }; result: null };
  identities_delete: { args: { id: string }; result: null };
  snippets_get_all: { args: None; result: Snippet[] };
  snippets_create: { args: { snippet: Snippet }; result: null };
  snippets_delete: { args: { id: string }; result: null };

  // Local terminals and the terminal stream
  pty_spawn: {
    args: {
      sessionId: string;
      cols: number;
      rows: number;
      shell?: Opt<string>;
      cwd?: Opt<string>;
      extraEnv?: Opt<Record<string, string>>;
      startupCommand?: Opt<string>;
      args?: Opt<string[]>;
    };
    result: null;
  };
  pty_write: { args: { sessionId: string; data: number[] }; result: null };
  pty_resize: { args: { sessionId: string; cols: number; rows: number }; result: null };
  pty_kill: { args: { sessionId: string }; result: null };
  pty_get_cwd: { args: { sessionId: string }; result: string | null };
  terminal_stream_register: { args: { channel: Channel<unknown> }; result: null };
  terminal_flow_set_paused: { args: { sessionId: string; paused: boolean }; result: null };
  renderer_heartbeat: { args: { source?: string }; result: null };

  // SSH terminals
  ssh_session_start: {
    args: {
      sessionId: string;
      host: string;
      port: number;
      username: string;
      password?: Opt<string>;
      privateKey?: Opt<string>;
      passphrase?: Opt<string>;
      cols: number;
      rows: number;
      keepaliveInterval?: Opt<number>;
      startupCommand?: Opt<string>;
      socks5Proxy?: Opt<string>;
      hostOs?: Opt<string>;
      hostKeyIdentity?: Opt<string>;
      bootstrapScript?: Opt<string>;
      bootstrapRecordId?: Opt<string>;
      bootstrapRecordHostId?: Opt<string>;
    };
    result: null;
  };
  ssh_session_stop: { args: { sessionId: string }; result: null };
  ssh_write: { args: { sessionId: string; data: number[] }; result: null };
  ssh_resize: { args: { sessionId: string; cols: number; rows: number }; result: null };
  ssh_set_initial_size: { args: { sessionId: string; cols: number; rows: number }; result: null };
  ssh_trust_host_key: { args: { change: HostKeyChange }; result: null };

  // Port forwards
  port_forward_start_local: {
    args: { forwardId: string; sshId: string; localPort: number; remoteHost: string; remotePort: number };
    result: number;
  };
  port_forward_stop: { args: { forwardId: string }; result: null };
  port_forward_remove: { args: { forwardId: string }; result: null };
  port_forward_list: { args: None; result: PortForward[] };

  // VPN mode (local proxy)
  vpn_start: { args: { config: VpnConfig; mode: VpnMode }; result: VpnStatus };
  vpn_stop: { args: None; result: null };
  vpn_status: { args: None; result: VpnStatus };
  // VS Code over a live SSH session
  vscode_detect_local: { args: None; result: VscodeLocalInfo };
  vscode_prepare_remote: { args: { sessionId: string }; result: VscodeRemoteInfo };
  vscode_probe_tunnel: { args: { localPort: number }; result: string };
  vscode_launch_remote: {
    args: {
      recordId: string;
      hostKeyId: string;
      localPort: number;
      username: string;
      remotePath: string;
      remotePlatform?: Opt<string>;
    };
    result: VscodeLaunchResult;
  };
  vscode_stop_remote: {
    args: {
      host?: Opt<string>;
      port?: Opt<number>;
      username?: Opt<string>;
      password?: Opt<string>;
      privateKey?: Opt<string>;
      passphrase?: Opt<string>;
      socks5Proxy?: Opt<string>;
      hostKeyIdentity?: Opt<string>;
      liveSessionId?: Opt<string>;
    };
    result: number;
  };
  // The account's cloud machines
  cloud_vm_list: { args: None; result: CloudVmList };
  cloud_vm_set_display_name: { args: { vmName: string; displayName: string }; result: string };
  cloud_vm_ssh_access: { args: { vmName?: Opt<string> }; result: CloudVmSshAccess };

  // SFTP and local files
  sftp_connect_if_needed: { args: { sshSessionId: string }; result: string };
  sftp_disconnect: { args: { sftpId: string }; result: null };
  sftp_list: { args: { sftpId: string; path: string }; result: SftpFileEntry[] };
  sftp_home: { args: { sftpId: string }; result: string };
  sftp_mkdir: { args: { sftpId: string; path: string }; result: null };
  sftp_delete: { args: { sftpId: string; path: string }; result: null };
  sftp_rename: { args: { sftpId: string; oldPath: string; newPath: string }; result: null };
  sftp_upload: { args: { taskId: string; sftpId: string; localPath: string; remotePath: string }; result: null };
  // `replace` false keeps a local file of that name (the download then fails with "Local file already exists: ").
  sftp_download: { args: { taskId: string; sftpId: string; remotePath: string; localPath: string; replace?: boolean }; result: null };
  sftp_cancel_transfer: { args: { taskId: string }; result: null };
  fs_home: { args: None; result: string };
  read_text_file: { args: { path: string }; result: string };
  fs_read_dir: { args: { path: string }; result: FsEntry[] };
  clipboard_write_text: { args: { text: string }; result: null };
  clipboard_read_text: { args: None; result: string };
  clipboard_read_primary_text: { args: None; result: string };

  // Sync. The core authenticates a push by the account's session; the token is handed on unread.
  sync_get_state: { args: None; result: SyncState };
  sync_push: { args: { actions: SyncAction[]; authToken: string }; result: null };
  sync_pull: { args: { authToken: string }; result: null };
  sync_set_settings_push_pending: { args: { pending: boolean }; result: null };

  // Command coverage: the account's policy with this device's state, and the flush of queued changes.
  vault_coverage_status: { args: None; result: CoverageStatus };
  vault_coverage_flush: { args: None; result: null };
  vault_coverage_migrate: { args: { action: 'begin' | 'resume' | 'abort'; confirmScalar: boolean }; result: CoverageMigration };
  vault_coverage_resolve: { args: { keepMine: boolean; keepBoth?: boolean }; result: null };
  vault_coverage_restore: { args: { store: string; id: string }; result: null };

  // Notes on saved commands. A change is stored at once; the core pushes it in the background.
  command_notes_supported: { args: None; result: boolean };
  command_notes_list: { args: { hostId: string; commandId: string }; result: CommandNote[] };
  command_note_save: { args: { note: WireCommandNote; authToken: string }; result: null };
  command_note_delete: { args: { id: string; authToken: string }; result: null };
  command_note_resolve_conflict: {
    args: { id: string; resolution: NoteResolution; theirs: WireCommandNote | null; forkId: string | null; authToken: string };
    result: null;
  };

  // Settings and recents
  settings_get_all: { args: None; result: Settings };
  settings_get: { args: { key: string }; result: string | null };
  settings_set: { args: { key: string; value: string }; result: null };
  recents_load: { args: None; result: ClosedTab[] };
  recents_add: { args: { tab: ClosedTab }; result: null };
  recents_remove: { args: { id: string }; result: null };
  recents_clear: { args: None; result: null };
  fonts_list_monospace: { args: None; result: string[] };
  set_always_on_top: { args: { value: boolean }; result: null };
  update_global_shortcut: { args: { shortcut: string }; result: null };
  // Whether the tray icon exists and a panel shows it, so that a window closed to it stays in reach.
  tray_available: { args: None; result: boolean };

  // Feedback: always answers with a result; its `error` says why it was not sent.
  feedback_submit: { args: { request: FeedbackSubmitRequest }; result: FeedbackSubmitResult };
  // Updater
  update_get_info: { args: None; result: UpdateStatus };
  update_check: { args: None; result: UpdateCheckResult };
  update_restart_and_install: { args: None; result: null };
  update_reinstall_current: { args: None; result: null };

  // Coding-agent tabs and workspaces
  opencode_prepare_tui: {
    args: { sessionId: string; workspacePath?: Opt<string>; workspaceSettingsJson?: Opt<string>; resume?: Opt<boolean> };
    result: TuiLaunchSpec;
  };
  opencode_cleanup_session: { args: { sessionId: string }; result: null };
  opencode_workspaces_list: { args: None; result: OpencodeWorkspace[] };
  opencode_workspace_create: { args: { label: string; path: string }; result: OpencodeWorkspace };
  opencode_workspace_rename: { args: { id: string; label: string }; result: null };
  opencode_workspace_delete: { args: { id: string; deleteFiles: boolean }; result: null };
  opencode_workspace_touch: { args: { id: string }; result: null };
  opencode_workspace_ensure_default: { args: None; result: OpencodeWorkspace };
  opencode_workspace_backup: { args: { id: string; destPath: string }; result: BackupReport };
  opencode_workspace_restore: { args: { targetPath: string; zipPath: string }; result: null };
  opencode_restores_unfinished: { args: None; result: UnfinishedRestore[] };
  opencode_workspace_default_path: { args: None; result: string };

  // MCP bridge: the front end's answer to an `mcp_request` (an error text wins over a result), and its
  // periodic check whether its listener must be re-created.
  mcp_tool_reply: { args: { requestId: string; result?: unknown; error?: string }; result: null };
  mcp_bridge_heartbeat: {
    args: { didRemount: boolean };
    result: { remount: boolean; consecutive_timeouts: number };
  };

  // Framework
  'plugin:app|name': { args: None; result: string };
  'plugin:app|version': { args: None; result: string };
  'plugin:opener|open_url': { args: { url: string }; result: null };
  'plugin:dialog|open': {
    args: { title?: string; multiple?: boolean; directory?: boolean; defaultPath?: string };
    result: string | string[] | null;
  };
  'plugin:dialog|save': { args: { title?: string; defaultPath?: string }; result: string | null };
}

export interface Events {
  'auth:loginStarted': null;
  'auth:loginStatus': string;
  'auth:loggedIn': LoggedIn;
  'auth:reauthenticated': { email: string };
  'auth:loggedOut': { reason: string };
  'auth:creditsUpdated': Credits;
  'auth:freshLoginRequired': Record<string, never>;
  'vault:locked': null;
  'vault:plaintextUpgraded': { hosts: number; identities: number };
  'sync:pullCompleted': { forced?: boolean } | null;
  'sync:pushStart': SyncPushStart;
  'sync:pushDone': SyncPushDone;
  'sync:pullStart': SyncPullStart | null;
  'sync:pullDone': SyncPullDone;
  'sync:noteConflict': NoteConflict;
  // Null when the sync service refused a request for the old key rather than a pull reporting the change.
  'vault:generationChanged': CloudVaultStatus | null;
  'vault:rotationNotice': CloudVaultStatus;
  'vault:clientUpgradeRequired': null;
  'settings:changed': Settings;
  ssh_status: SshStatusEvent;
  'sftp:transferProgress': TransferProgress;
  'feedback:upload-progress': FeedbackProgress;
  // The tray's "Send Feedback..." item.
  'app:open-feedback': null;
  // The terminal stream's fallback road: the whole event, except the shell-ready event's bare session id.
  pty_data: TerminalEvent;
  pty_exit: TerminalEvent;
  ssh_data: TerminalEvent;
  ssh_disconnected: TerminalEvent;
  ssh_shell_ready: string;
  'update-status': UpdateStatus;
  'update:installing': string;
  'update:installFailed': string;
  // A tool call of the local MCP server for the front end to run and answer with mcp_tool_reply.
  mcp_request: { request_id: string; tool: string; args: Record<string, unknown> };
  'vpn:status': VpnStatus;
  // The mesh enrolment waits for approval in the browser: the code and key fingerprint the page shows too.
  'mesh-enrollment-pending': MeshEnrollmentPending;
}

export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K]['args'];
export type ResultOf<K extends CommandName> = Commands[K]['result'];

// Arguments may be left out only for commands that take none.
export function call<K extends CommandName>(
  cmd: K,
  ...args: ArgsOf<K> extends None ? [] | [ArgsOf<K>] : [ArgsOf<K>]
): Promise<ResultOf<K>> {
  return invoke<ResultOf<K>>(cmd, (args[0] ?? {}) as Record<string, unknown>);
}

export function on<K extends keyof Events>(name: K, callback: (payload: Events[K]) => void): Promise<UnlistenFn> {
  return listen<Events[K]>(name, (e) => callback(e.payload));
}

const encoder = new TextEncoder();

// Terminal input travels as an array of byte values.
export function utf8Bytes(text: string): number[] {
  return Array.from(encoder.encode(text));
}
