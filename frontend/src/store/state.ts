// The application state and its reducer. Terminal output does not pass through here (the terminal hub keeps
// it); the state holds what the views and the agent's tools read: account, vault, registry, tabs, forwards,
// transfers, settings, recents and the messages shown to the user.
import type {
  ClosedTab,
  CloudVaultStatus,
  VaultCloudState,
  Group,
  Host,
  HostKeyChange,
  Identity,
  MeshPeerView,
  NoteConflict,
  PortForward,
  Settings,
  Snippet,
  SshStatusEvent,
  SyncState,
  TransferProgress,
  VaultStatus,
} from '../ipc/types';

export type AccountStatus = 'unknown' | 'signedOut' | 'signingIn' | 'signedIn';

export interface Account {
  status: AccountStatus;
  email: string | null;
  userName: string | null;
  credits: number | null;
  membershipType: string | null;
  // The last sign-in failure, as the core worded it.
  loginError: string | null;
  // The last sign-out happened because the server ended the session.
  sessionExpired: boolean;
  freshLoginRequired: boolean;
}

export interface Vault {
  status: VaultStatus | 'unknown';
  // The silent unlock with the remembered password is running.
  autoUnlocking: boolean;
  // The core holds a remembered password: it opened the vault, or was handed one in this run.
  remembered: boolean;
  // Read while this device has no vault: the account's own, if it has one, is unlocked rather than set up.
  cloud: VaultCloudState | null;
  // The service has answered about the account's vault since the page started (a pull, or the generation check
  // that comes before each sync): until then a device without a vault cannot tell a new account from one whose
  // vault is set up elsewhere.
  checked: boolean;
  // A reset finished here: what the service cleared, shown until the user has read it.
  resetDone: ResetOutcome | null;
}

export interface ResetOutcome {
  // The service's count per name of what it cleared.
  cleared: Record<string, number>;
  // The first sync after the reset failed with this text.
  pullError: string | null;
}

export interface Sync {
  // The core's sync state as last read; null until read after sign-in.
  state: SyncState | null;
  // Between "sync:pushStart" and "sync:pushDone".
  pushing: boolean;
  // Between "sync:pullStart" and "sync:pullDone".
  pulling: boolean;
  // A sync the user asked for waits for its answer.
  requested: boolean;
  // Why the last sync the user asked for was refused, as the core worded it: a push refused before it
  // starts leaves the core's state as it was.
  failure: string | null;
  // The vault password was changed (or the vault reset) on another device: the vault waits for the new one.
  passwordChanged: boolean;
  // This version is too old for the account's vault; nothing syncs until it is updated.
  upgradeRequired: boolean;
  // The account's vault as the last generation or rotation event described it.
  cloud: CloudVaultStatus | null;
}

export interface Notes {
  // Whether the account's sync service keeps notes on saved commands; null until asked.
  supported: boolean | null;
  // Grows whenever the notes may have changed underneath an open list (a pull, a resolved conflict).
  revision: number;
  // Refused note changes waiting for the user's decision, the one shown first.
  conflicts: NoteConflict[];
}

export type TabType = 'local' | 'ssh';
export type TabStatus =
  | 'starting'
  | 'running'
  | 'exited'
  | 'connecting'
  | 'connected'
  | 'disconnected'
  | 'reconnecting'
  | 'error';

export interface Tab {
  id: string; // the session id
  type: TabType;
  label: string; // the host label or the shell's name
  customLabel: string | null;
  color: string | null;
  hostId: string | null;
  hostAddress: string | null;
  hostPort: number | null;
  status: TabStatus;
  phase: string | null;
  attempt: number | null;
  nextRetryMs: number | null;
  reason: string | null;
  // Set by the first "connected" and kept across reconnects: a later failure is a lost connection.
  everConnected: boolean;
  cwd: string | null;
  exitCode: number | null;
  sftpOpen: boolean;
  // A coding-agent tab: the agent runs in a local terminal against a workspace.
  agent?: boolean;
  // A tab opened for a tmux session record, with the record's name as its command name.
  recordId?: string;
  commandName?: string | null;
  // A tab on one of the account's cloud machines: "cloud-vm-" and the machine's name.
  cloudVmId?: string;
}

export interface Transfer {
  taskId: string;
  sftpId: string;
  operation: 'upload' | 'download';
  name: string;
  transferred: number;
  total: number;
  state: 'running' | 'done' | 'failed' | 'cancelled';
  error: string | null;
}

export interface Notice {
  id: number;
  kind: 'error' | 'info';
  text: string;
  // A notice about a state that ends on its own is taken away when it does.
  topic?: 'rotation';
}

export interface HostKeyPrompt {
  sessionId: string;
  change: HostKeyChange;
}

export interface State {
  account: Account;
  vault: Vault;
  sync: Sync;
  notes: Notes;
  hosts: Host[];
  // False until the host list has been read once since start or since it was cleared: an empty list
  // before then says nothing about the user's hosts.
  hostsLoaded: boolean;
  // This device's mesh public key line, read with the hosts when one of them is a mesh device: it tells this
  // device's own mesh record apart (null while unknown).
  meshSelfKey: string | null;
  // The mesh daemon's peers as last read for the Hosts list (empty while none is listed, the mesh is off or the
  // read failed): which mesh devices are offline.
  meshPeers: MeshPeerView[];
  identities: Identity[];
  groups: Group[];
  snippets: Snippet[];
  // Why the registry could not be read (for example a locked vault), or null.
  registryError: string | null;
  tabs: Tab[];
  activeTabId: string | null;
  forwards: PortForward[];
  transfers: Transfer[];
  settings: Settings;
  recents: ClosedTab[];
  notices: Notice[];
  hostKeyPrompt: HostKeyPrompt | null;
}

export const initialState: State = {
  account: {
    status: 'unknown',
    email: null,
    userName: null,
    credits: null,
    membershipType: null,
    loginError: null,
    sessionExpired: false,
    freshLoginRequired: false,
  },
  vault: { status: 'unknown', autoUnlocking: false, remembered: false, cloud: null, checked: false, resetDone: null },
  sync: { state: null, pushing: false, pulling: false, requested: false, failure: null, passwordChanged: false, upgradeRequired: false, cloud: null },
  notes: { supported: null, revision: 0, conflicts: [] },
  hosts: [],
  hostsLoaded: false,
  meshSelfKey: null,
  meshPeers: [],
  identities: [],
  groups: [],
  snippets: [],
  registryError: null,
  tabs: [],
  activeTabId: null,
  forwards: [],
  transfers: [],
  settings: {},
  recents: [],
  notices: [],
  hostKeyPrompt: null,
};

export type Action =
  | { type: 'account/set'; patch: Partial<Account> }
  | { type: 'account/signedOut'; expired: boolean }
  | { type: 'vault/set'; patch: Partial<Vault> }
  | { type: 'sync/set'; patch: Partial<Sync> }
  | { type: 'notes/set'; patch: Partial<Omit<Notes, 'conflicts'>> }
  | { type: 'notes/changed' }
  | { type: 'notes/conflict'; conflict: NoteConflict }
  | { type: 'notes/conflictClosed'; id: string }
  | { type: 'registry/loaded'; hosts?: Host[]; meshSelfKey?: string | null; identities?: Identity[]; groups?: Group[]; snippets?: Snippet[] }
  | { type: 'registry/failed'; error: string }
  | { type: 'mesh/peers'; peers: MeshPeerView[] }
  | { type: 'registry/cleared' }
  | { type: 'host/added'; host: Host }
  | { type: 'host/updated'; host: Host }
  | { type: 'host/removed'; id: string }
  | { type: 'tab/opened'; tab: Tab }
  | { type: 'tab/patched'; id: string; patch: Partial<Tab> }
  | { type: 'tab/closed'; id: string }
  | { type: 'tab/activated'; id: string }
  | { type: 'tab/moved'; id: string; toIndex: number }
  | { type: 'ssh/status'; event: SshStatusEvent }
  | { type: 'forwards/loaded'; forwards: PortForward[] }
  | { type: 'transfer/started'; transfer: Transfer }
  | { type: 'transfer/progress'; progress: TransferProgress }
  | { type: 'transfer/finished'; taskId: string; state: Transfer['state']; error: string | null }
  | { type: 'transfer/dismissed'; taskId: string }
  | { type: 'settings/loaded'; settings: Settings }
  | { type: 'settings/set'; key: string; value: string }
  | { type: 'recents/loaded'; recents: ClosedTab[] }
  | { type: 'notice/shown'; notice: Notice }
  | { type: 'notice/dismissed'; id: number }
  | { type: 'hostKey/prompt'; prompt: HostKeyPrompt | null };

// The notices of a topic whose state has ended are taken away; the list is kept as it was when there are none.
function endedNotices(notices: Notice[], topic: Notice['topic']): Notice[] {
  return notices.some((n) => n.topic === topic) ? notices.filter((n) => n.topic !== topic) : notices;
}

function patchTab(state: State, id: string, patch: Partial<Tab>): State {
  let found = false;
  const tabs = state.tabs.map((t) => {
    if (t.id !== id) return t;
    found = true;
    return { ...t, ...patch };
  });
  return found ? { ...state, tabs } : state;
}

function applySshStatus(state: State, e: SshStatusEvent): State {
  return patchTab(state, e.sessionId, {
    status: e.status,
    phase: e.phase,
    attempt: e.attempt,
    nextRetryMs: e.nextRetryMs,
    reason: e.reason,
    ...(e.status === 'connected' ? { everConnected: true } : {}),
  });
}

// The core presents every parked conflict again after each note sync: one already queued keeps its place
// and takes the newer copy, unless it is the one on screen, which must not change under the user.
function queueConflict(queue: NoteConflict[], conflict: NoteConflict): NoteConflict[] {
  const at = queue.findIndex((c) => c.id === conflict.id);
  if (at < 0) return [...queue, conflict];
  if (at === 0) return queue;
  return queue.map((c, i) => (i === at ? conflict : c));
}

function nextActive(tabs: Tab[], closedIndex: number): string | null {
  if (tabs.length === 0) return null;
  return tabs[Math.min(closedIndex, tabs.length - 1)].id;
}

export function reducer(state: State, action: Action): State {
  switch (action.type) {
    case 'account/set':
      return { ...state, account: { ...state.account, ...action.patch } };
    case 'account/signedOut':
      // The core has cleared the account's rows and locked the vault; nothing of the account stays on screen.
      return {
        ...state,
        account: { ...initialState.account, status: 'signedOut', sessionExpired: action.expired },
        vault: { ...state.vault, status: state.vault.status === 'unknown' ? 'unknown' : 'locked', checked: false, resetDone: null },
        sync: initialState.sync,
        notes: initialState.notes,
        hosts: [],
        hostsLoaded: false,
        meshSelfKey: null,
        meshPeers: [],
        identities: [],
        groups: [],
        snippets: [],
        registryError: null,
        settings: {},
        recents: [],
        hostKeyPrompt: null,
      };
    case 'vault/set': {
      const vault = { ...state.vault, ...action.patch };
      // An open vault holds the account's current key, whichever unlock opened it; a change elsewhere that
      // made this device ask for the new password is over once it opens.
      if (vault.status === 'unlocked' && state.sync.passwordChanged)
        return { ...state, vault, sync: { ...state.sync, passwordChanged: false }, notices: endedNotices(state.notices, 'rotation') };
      return { ...state, vault };
    }
    case 'sync/set': {
      const sync = { ...state.sync, ...action.patch };
      // The password change elsewhere is done (this device asks for the new password) or no longer runs.
      const rotationOver = sync.passwordChanged || (sync.cloud !== null && (!sync.cloud.rotating || sync.cloud.requires_password));
      return { ...state, sync, notices: rotationOver ? endedNotices(state.notices, 'rotation') : state.notices };
    }
    case 'notes/set':
      return { ...state, notes: { ...state.notes, ...action.patch } };
    case 'notes/changed':
      return { ...state, notes: { ...state.notes, revision: state.notes.revision + 1 } };
    case 'notes/conflict':
      return { ...state, notes: { ...state.notes, conflicts: queueConflict(state.notes.conflicts, action.conflict) } };
    case 'notes/conflictClosed':
      return { ...state, notes: { ...state.notes, conflicts: state.notes.conflicts.filter((c) => c.id !== action.id) } };
    case 'registry/loaded':
      return {
        ...state,
        hosts: action.hosts ?? state.hosts,
        hostsLoaded: state.hostsLoaded || action.hosts !== undefined,
        meshSelfKey: action.meshSelfKey !== undefined ? action.meshSelfKey : state.meshSelfKey,
        identities: action.identities ?? state.identities,
        groups: action.groups ?? state.groups,
        snippets: action.snippets ?? state.snippets,
        registryError: null,
      };
    case 'registry/failed':
      return { ...state, registryError: action.error };
    case 'mesh/peers':
      return { ...state, meshPeers: action.peers };
    case 'registry/cleared':
      return { ...state, hosts: [], hostsLoaded: false, meshSelfKey: null, meshPeers: [], identities: [], groups: [], snippets: [] };
    case 'host/added':
      return { ...state, hosts: [...state.hosts.filter((h) => h.id !== action.host.id), action.host] };
    case 'host/updated':
      return { ...state, hosts: state.hosts.map((h) => (h.id === action.host.id ? action.host : h)) };
    case 'host/removed':
      return { ...state, hosts: state.hosts.filter((h) => h.id !== action.id) };
    case 'tab/opened':
      return {
        ...state,
        tabs: [...state.tabs.filter((t) => t.id !== action.tab.id), action.tab],
        activeTabId: action.tab.id,
      };
    case 'tab/patched':
      return patchTab(state, action.id, action.patch);
    case 'tab/closed': {
      const index = state.tabs.findIndex((t) => t.id === action.id);
      if (index < 0) return state;
      const tabs = state.tabs.filter((t) => t.id !== action.id);
      const activeTabId = state.activeTabId === action.id ? nextActive(tabs, index) : state.activeTabId;
      return { ...state, tabs, activeTabId };
    }
    case 'tab/activated':
      return state.tabs.some((t) => t.id === action.id) ? { ...state, activeTabId: action.id } : state;
    case 'tab/moved': {
      const from = state.tabs.findIndex((t) => t.id === action.id);
      if (from < 0) return state;
      const tabs = state.tabs.slice();
      const [tab] = tabs.splice(from, 1);
      tabs.splice(Math.max(0, Math.min(action.toIndex, tabs.length)), 0, tab);
      return { ...state, tabs };
    }
    case 'ssh/status':
      return applySshStatus(state, action.event);
    case 'forwards/loaded':
      return { ...state, forwards: action.forwards };
    case 'transfer/started':
      return { ...state, transfers: [...state.transfers.filter((t) => t.taskId !== action.transfer.taskId), action.transfer] };
    case 'transfer/progress': {
      const p = action.progress;
      let found = false;
      const transfers = state.transfers.map((t) => {
        if (t.taskId !== p.taskId || t.state !== 'running') return t;
        found = true;
        return { ...t, transferred: p.transferred, total: p.total };
      });
      return found ? { ...state, transfers } : state;
    }
    case 'transfer/finished':
      return {
        ...state,
        transfers: state.transfers.map((t) =>
          t.taskId === action.taskId
            ? {
                ...t,
                state: action.state,
                error: action.error,
                transferred: action.state === 'done' ? Math.max(t.transferred, t.total) : t.transferred,
              }
            : t,
        ),
      };
    case 'transfer/dismissed':
      return { ...state, transfers: state.transfers.filter((t) => t.taskId !== action.taskId) };
    case 'settings/loaded':
      return { ...state, settings: action.settings };
    case 'settings/set':
      return { ...state, settings: { ...state.settings, [action.key]: action.value } };
    case 'recents/loaded':
      return { ...state, recents: action.recents };
    case 'notice/shown':
      return { ...state, notices: [...state.notices, action.notice].slice(-5) };
    case 'notice/dismissed':
      return { ...state, notices: state.notices.filter((n) => n.id !== action.id) };
    case 'hostKey/prompt':
      return { ...state, hostKeyPrompt: action.prompt };
  }
}

// The tab's title: the label the user gave it, else its own.
export function tabTitle(tab: Tab): string {
  if (tab.customLabel && tab.customLabel.trim() !== '') return tab.customLabel;
  return tab.commandName && tab.commandName.trim() !== '' ? tab.commandName : tab.label;
}
