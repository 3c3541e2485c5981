// Records exchanged with the core, in the JSON forms the core reads and writes.

export interface SshConfig {
  port: number;
  username: string;
  password?: string | null;
  privateKey?: string | null;
  passphrase?: string | null;
  keepaliveInterval?: number | null;
}

export type CommandBodyState = 'Plaintext' | 'Opened' | 'Locked' | 'Unsupported' | 'AuthenticationFailed';

export interface CommandBody {
  raw: string;
  state: CommandBodyState;
  plaintext: string | null;
}

export interface Host {
  id: string;
  label: string;
  address: string;
  port: number;
  groupId?: string | null;
  identityId?: string | null;
  tags: string[];
  notes?: string | null;
  os?: string | null;
  startupSnippetId?: string | null;
  startupCommand?: string | null;
  sshConfig: SshConfig;
  createdAt: number;
  updatedAt: number;
  vaultProtected: boolean;
  credentialsLocked: boolean;
  hostType: string;
  syncStatus: number;
  extra: Record<string, unknown>;
  // Only in lists: the state of each saved command body.
  commandBodies?: Record<string, CommandBody>;
}

export interface Identity {
  id: string;
  label: string;
  username: string;
  password?: string | null;
  privateKey?: string | null;
  passphrase?: string | null;
  createdAt: number;
  updatedAt: number;
}

export interface Group {
  id: string;
  label: string;
  parentId?: string | null;
  color?: string | null;
  icon?: string | null;
  createdAt: number;
  updatedAt: number;
}

export interface Snippet {
  id: string;
  label: string;
  command: string;
  description?: string | null;
  groupId?: string | null;
  packageId?: string | null;
  targetHosts: string[];
  createdAt: number;
  updatedAt: number;
  commandBodies?: Record<string, CommandBody>;
}

export interface ClosedTab {
  id: string;
  type: string;
  label: string;
  cwd?: string | null;
  hostId?: string | null;
  hostAddress?: string | null;
  hostPort?: number | null;
  tabColor?: string | null;
  closedAt: number;
  extra?: unknown;
}

export type VaultStatus = 'not_setup' | 'locked' | 'unlocked';

export interface VaultConfig {
  verifier: unknown;
  timeout_minutes: number;
  created_at: number;
  vault_id: unknown;
  format: unknown;
  kdf: unknown;
  wrapped_dek: unknown;
}

export interface HostKeyRecord {
  alg: string;
  fingerprint: string;
  first_seen_ms: number;
}

export interface HostKeyChange {
  host: string;
  port: number;
  host_key_identity?: string | null;
  expected: HostKeyRecord;
  offered: HostKeyRecord;
}

export type SshStatus = 'connecting' | 'connected' | 'disconnected' | 'reconnecting' | 'error';

export interface SshStatusEvent {
  sessionId: string;
  status: SshStatus;
  attempt: number | null;
  nextRetryMs: number | null;
  reason: string | null;
  phase: 'tcp_handshake' | 'unlock_key' | 'open_shell' | null;
}

export type TerminalEvent =
  | { event: 'ssh_data'; sessionId: string; data: string }
  | { event: 'ssh_shell_ready'; sessionId: string }
  | { event: 'ssh_disconnected'; sessionId: string; reason: string }
  | { event: 'pty_data'; sessionId: string; data: string }
  | { event: 'pty_exit'; sessionId: string; code: number };

export type ForwardStatus = 'active' | 'error' | 'disconnected' | 'stopped';

export interface PortForward {
  id: string;
  ssh_id: string;
  forward_type: string;
  local_port: number;
  remote_host: string;
  remote_port: number;
  status: ForwardStatus;
}

export interface SftpFileAttrs {
  size: number;
  uid: number;
  gid: number;
  mode: number;
  atime: number;
  mtime: number;
}

export interface SftpFileEntry {
  filename: string;
  longname: string;
  attrs: SftpFileAttrs;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export interface TransferProgress {
  taskId: string;
  operation: 'upload' | 'download';
  transferred: number;
  total: number;
}

export interface FsEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  size: number;
  modifyTime: number | null;
}

export interface UserInfo {
  email: string | null;
  userName: string | null;
}

export interface Credits {
  credits: number;
  membershipType: string;
}

export interface LoggedIn {
  sessionId: string;
  email: string;
  userName: string;
  tarselId: string;
  loginAt: number;
}

export type Settings = Record<string, string>;

// What the sync engine reports; times are Unix seconds.
export interface SyncState {
  enabled: boolean;
  syncing: boolean;
  last_pull_at: number | null;
  last_push_at: number | null;
  cloud_mtime_host: number;
  cloud_mtime_identity: number;
  cloud_mtime_group: number;
  cloud_mtime_snippet: number;
  cloud_mtime_settings: number;
  pending_count: number;
  pending_settings_push: boolean;
  error: string | null;
}

// One change sent to the sync service; the core reads and checks its fields.
export type SyncAction = Record<string, unknown>;

export interface SyncPushStart {
  categories: string[];
}

export interface SyncPushDone {
  ok: boolean;
  categories: string[];
  vault_mismatch: boolean;
}

// The account's vault as the sync service last described it.
export interface CloudVaultStatus {
  cloud_vault_meta: Record<string, unknown> | null;
  // This device's vault key is no longer the account's: the password set on another device is needed.
  requires_password: boolean;
  // Another device is changing the vault password.
  rotating: boolean;
  label: string | null;
  transition_kind: 'rotation' | 'reset' | null;
  account: string | null;
  retired_vault_ids: string[];
}

// `vault_reset_begin`: the request waits for approval in the browser (the page shows the pairing code), or a
// service without browser-approved resets completes it on the next poll.
export type VaultResetBegin = { state: 'pending'; approval_url: string; pairing_code: string; request_id: string } | { state: 'legacy' };

// `vault_reset_poll`: still waiting, or done; `cleared` counts what the service deleted, per kind.
export type VaultResetPoll = { state: 'pending' } | { state: 'finished'; cleared: Record<string, number>; pull_error: string | null };

// What a vault password typed here can be proven against: the account's vault as the cloud published it, this
// device's vault id, and a credential still sealed in the first vault format.
export interface VaultCloudState {
  cloud_vault_meta: Record<string, unknown> | null;
  local_vault_id: string | null;
  migration_sample: string | null;
}

// The prefixes that mark a stored text as a sealed vault value.
export const SEALED_PREFIXES = ['vault:AES256:', 'vault:v2:'] as const;
// What the core shows in place of a command body it could not open.
export const UNAVAILABLE_BODY = 'vault:unavailable';

export function isSealed(text: string | null | undefined): boolean {
  return typeof text === 'string' && SEALED_PREFIXES.some((p) => text.startsWith(p));
}

// A command body that the vault has not opened: never typed into a terminal.
export function isSealedBody(text: string | null | undefined): boolean {
  return typeof text === 'string' && text.trimStart().startsWith('vault:');
}

// The account's coverage policy: which synced fields are sealed with the vault key.
export interface CoveragePolicy {
  revision: number;
  enabled: string[];
  state: 'disabled' | 'active' | string;
}

export interface PendingEntry {
  id: string;
  label: string;
  deleted: boolean;
}

// `vault_coverage_status`: the service's view (policy, readiness, operation) joined with this device's
// state. While the vault is locked the local members are reduced and the optional ones are absent.
export interface CoverageStatus {
  vault_coverage: CoveragePolicy;
  readiness?: { ready?: boolean; blocking_devices?: { platform?: string; version?: string; client_id?: string }[] };
  operation?: { operation_id?: string; state?: string } | null;
  local_operation: boolean;
  local_committing?: boolean;
  local_ready: boolean;
  recoverable_commands?: { store: string; id: string; label: string }[];
  recovery_required: boolean;
  pending_hosts: PendingEntry[];
  pending_snippets?: PendingEntry[];
}

// The answer of `vault_coverage_migrate`: the hosts whose single startup command must be folded into their
// list before coverage can go on (asked once, answered with `confirmScalar`), the service's commit, or an
// abort.
export type CoverageMigration =
  | { state: 'scalar_confirmation'; hosts: { id: string; label: string }[] }
  | { state: 'aborted' }
  | { operation_id: string; vault_coverage: CoveragePolicy; state?: undefined };

// What to keep of the edits this device held when another device changed how saved commands are protected.
export type CoverageResolution = 'theirs' | 'mine' | 'both';

// A note on one saved command, in its sync form: keys the program does not know travel beside the named ones
// and go back unchanged.
export interface WireCommandNote {
  id: string;
  host_id: string;
  command_id: string;
  text: string;
  color?: string | null;
  sort_key: string;
  updated_at: number;
  [key: string]: unknown;
}

// A note as the core lists it: its sync form with the local queue state.
export interface CommandNote extends WireCommandNote {
  sync_status: number;
  base_updated_at: number;
}

export type NoteResolution = 'keep_mine' | 'keep_theirs' | 'keep_both' | 'confirm_delete';

// A note change the sync service refused; it waits here until the user decides.
export interface NoteConflict {
  id: string;
  code: string;
  mine: WireCommandNote | null;
  // The change refused was this device's delete of the note.
  mine_pending_delete: boolean;
  theirs: WireCommandNote | null;
  message: string | null;
}

export interface SyncPullStart {
  forced?: boolean;
}

export interface SyncPullDone {
  ok: boolean;
  forced?: boolean;
}

// What the user sends as feedback; with `attach_log` the core uploads its logs and crash report first.
export interface FeedbackSubmitRequest {
  description: string;
  attach_log: boolean;
}

export interface FeedbackSubmitResult {
  success: boolean;
  feedback_id: string | null;
  error: string | null;
  // Why the logs were not attached; the text was still sent.
  log_upload_error?: string;
  dump_count: number;
}

export type FeedbackStage = 'preparing' | 'findingFiles' | 'compressing' | 'uploading';

export interface FeedbackProgress {
  type: FeedbackStage;
  percent?: number;
  error?: string;
}

// A vault password change as the core reports it: the server's approval request, then each staging answer.
export interface RotationRequest {
  request_id: string;
  approval_url: string;
  blocking_devices?: unknown[];
  [key: string]: unknown;
}

export type RotationStage =
  | { state: 'pending' }
  | { state: 'needs_acknowledgement' }
  | { state: 'ready'; reencrypted: number; untransformable: { store: string; entity_id: string; path: string[] }[] };

// A local change a password change held back for the user's decision.
export interface HeldBackChange {
  kind: 'host' | 'note';
  id: string;
  label: string;
  deleted: boolean;
}

// The updater's status, as `update-status` and `update_get_info` carry it.
export interface UpdateStatus {
  checking: boolean;
  available: boolean;
  downloading: boolean;
  downloaded: boolean;
  installing: boolean;
  version: string | null;
  progress: number;
  error: string | null;
}

export interface UpdateCheckResult {
  available: boolean;
  version: string | null;
  skipped_in_flight?: boolean;
  no_manifest?: boolean;
}

// The VPN mode's local proxy: the start request and the status the core reports (`vpn_status`, "vpn:status").
export type VpnMode = 'proxyOnly' | 'systemProxy' | 'tun';
// The connection to an exit host, as `vpn_start` dials it.
export interface VpnExitParams {
  host: string;
  port: number;
  username: string;
  password?: string | null;
  privateKeyPem?: string | null;
  passphrase?: string | null;
  socks5Proxy?: string | null;
  hostKeyIdentity?: string | null;
}
export type VpnEgress = { type: 'direct' } | { type: 'ssh'; hostId: string; hostLabel: string; params: VpnExitParams };
export interface VpnConfig {
  listenHost: string;
  port: number;
  auth?: { username: string; password: string } | null;
  egress: VpnEgress;
  // The tunnel helper's DNS ("virtual" or "overTcp" with its server) and its cap of proxied sessions.
  tunDnsMode?: 'virtual' | 'overTcp' | null;
  tunDnsServer?: string | null;
  tunMaxSessions?: number | null;
  ruleUrl?: string | null;
}
// The state of the exit: "direct", "connected", "reconnecting" (attempt), "failed" (error), "hostKeyChanged"
// (change).
export type VpnEgressState =
  | { kind: 'direct' }
  | { kind: 'connected' }
  | { kind: 'reconnecting'; attempt: number }
  | { kind: 'failed'; error: string }
  | { kind: 'hostKeyChanged'; change: HostKeyChange };
export interface VpnStatus {
  state: 'stopped' | 'running' | 'error';
  mode: VpnMode;
  listenAddr: string | null;
  egressType: 'direct' | 'ssh' | 'mesh';
  egressHostId: string | null;
  egressLabel: string | null;
  egressState: VpnEgressState;
  activeConnections: number;
  bytesUp: number;
  bytesDown: number;
  authEnabled: boolean;
  systemProxyApplied: boolean;
  lastError: string | null;
}

// The local VS Code, as `vscode_detect_local` finds it.
export interface VscodeLocalInfo {
  installed: boolean;
  cliPath: string | null;
  version: string | null;
}

// What `vscode_prepare_remote` learnt of the host.
export interface VscodeRemoteInfo {
  user: string | null;
  home: string | null;
  memTotalKb: number | null;
  sshdAddr: string | null;
  sshdPort: number | null;
  osName: string | null;
  prepared: boolean;
}

// What `vscode_launch_remote` wrote and opened.
export interface VscodeLaunchResult {
  alias: string;
  uri: string;
  extensionOk: boolean;
}

// One of the account's cloud machines, as the web service describes it; every key is present.
export interface CloudVM {
  provider: string | null;
  vm_id: string | null;
  vm_name: string;
  display_name: string | null;
  region: string | null;
  size: string | null;
  os_image: string | null;
  public_ip: string | null;
  private_ip: string | null;
  status: string;
  ssh_username: string | null;
  domain: string | null;
  created_at: string | null;
}

export interface CloudVmList {
  instances: CloudVM[];
  max_instances: number;
}

// What `cloud_vm_ssh_access` gives for a session to one machine.
export interface CloudVmSshAccess {
  vm_name: string;
  host_key_identity: string;
  ssh_private_key: string;
  ssh_public_key: string;
  ssh_username: string;
  public_ip: string;
}

// A directory registered for coding-agent tabs.
export interface OpencodeWorkspace {
  id: string;
  label: string;
  path: string;
  settingsJson?: string;
  createdAt: number;
  lastUsedAt?: number;
}

// What a backup tells beside its archive: the entries it left out (named pipes, sockets, devices: a zip holds
// only files and folders) and the files whose size changed while they were read.
export interface BackupReport {
  skipped: { name: string; kind: string }[];
  sizeChanged: string[];
}

// A restore cut short that the last start could not finish safely; its staging folder holds the earlier
// copies of the files it replaced.
export interface UnfinishedRestore {
  target: string;
  staging: string;
  journal: string;
  reason: string;
}

// What a coding-agent tab's terminal starts.
export interface TuiLaunchSpec {
  binaryPath: string;
  env: Record<string, string>;
  cwd: string;
  args: string[];
}

// The mesh's state as the core reports it, tagged by `state`.
export type MeshState =
  | { state: 'disabled' }
  | { state: 'starting' }
  | { state: 'running'; tailnet_ip: string; magic_dns: string | null; node_id: string | null }
  | { state: 'failed'; reason: string };

// The answer of `mesh_enable`, `mesh_disable` and `mesh_status`.
export interface MeshStatusView {
  enabled: boolean;
  tailnetIp: string | null;
  acceptingIncoming: boolean;
  state: MeshState;
  selfPublishFailing: boolean;
  serving: boolean;
  serveFailing: boolean;
  localGitMissing: boolean;
  // "127.0.0.1:<port>" of this device's mesh daemon while the mesh runs: every dial to a peer goes through it.
  socks5Proxy?: string | null;
  // This device's mesh private key file while the mesh runs: what OpenSSH's -i names to log in to a peer.
  sshKeyFile?: string | null;
}

// One peer of `mesh_peers`.
export interface MeshPeerView {
  tailnetIp: string | null;
  hostname: string | null;
  online: boolean;
  method: 'direct' | 'derp' | null;
  directAddressFamily: 'v4' | 'v6' | null;
  relayRegion: string | null;
  lastHandshakeMs: number;
}

// The answer of `mesh_ping_peer`: the round trip, or the daemon's reason it failed.
export interface MeshPingResult {
  latencyMs: number | null;
  error: string | null;
}

// One device an SSH access policy names, with its key's "SHA256:" fingerprint.
export interface MeshSshAccessDevice {
  hostId: string;
  label: string;
  address: string;
  fingerprint: string;
}

// Who may log in to this device over the mesh: everyone of the account (enabled false) or only the listed
// devices. A save carries the revision it was read with.
export interface MeshSshAccessPolicy {
  ownerTarselId: string;
  revision: number;
  enabled: boolean;
  allowedDevices: MeshSshAccessDevice[];
}

export interface MeshDerpRegionView {
  regionId: number;
  regionCode: string;
  regionName: string;
  hostName: string | null;
}

// The answer of `mesh_debug_info` while the mesh runs (null otherwise).
export interface MeshDebugInfo {
  tailscaledVersion: string;
  controlUrl: string | null;
  currentDerpRegion: MeshDerpRegionView | null;
  derpRegions: MeshDerpRegionView[];
}

// The mesh broker's view of the account's mesh (snake_case keys, as the broker writes them).
export interface MeshBrokerStatus {
  healthy: boolean;
  login_server: string | null;
  feature_enabled: boolean;
  headscale_error: string | null;
}

export interface MeshDevice {
  id: string;
  name: string;
  tailnet_ip: string;
  tailnet_ip_v6: string | null;
  platform: string;
  client_version: string;
  registered_at: number;
  last_seen: number;
  online: boolean;
  pubkey_sha256: string | null;
  // True on the row of this device's own saved enrolment.
  this_device?: boolean;
}

export interface MeshEnrollmentPending {
  pairingCode: string;
  fingerprint: string;
  // The approval page's address, to open in a browser by hand and copy.
  approvalUrl: string;
  // False when no browser could be asked to open the page.
  browserOpened: boolean;
  // True when the program approves the page itself (the test setting that plays the browser).
  programApproves?: boolean;
}

export interface MeshSecurityEvent {
  sequence: number;
  device_id: string;
  label: string;
  platform: string;
}

export interface MeshSecurityEvents {
  account: string;
  data: { cursor: number; events: MeshSecurityEvent[]; history_truncated: boolean };
}

// A terminal share link: what creating one takes and gives, and one share of the account's list.
export interface CreateShareArgs {
  sessionLabel: string;
  hostLabel: string;
  password: string;
  allowedEmails?: string[];
  allowedEmailSuffixes?: string[];
  allowInput?: boolean;
  cols: number;
  rows: number;
}

export interface CreateShareResponse {
  share_token: string;
  share_url: string;
  publisher_token: string;
  ws_url: string;
}

export interface ShareSummary {
  share_token: string;
  share_url: string;
  session_label: string;
  host_label: string;
  allow_input: boolean;
  created_at: number;
  publisher_online: boolean;
}
