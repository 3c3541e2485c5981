import { useDeferredValue, useEffect, useMemo, useRef, useState, type FormEvent } from 'react';
import { Icon } from './Icon';
import { isSealedBody, type Host, type Identity, type PortForward, type Snippet } from '../ipc/types';
import { loginFor } from '../store/actions';
import { tabTitle } from '../store/state';
import { useApp, useAppState, useTargetHosts } from './context';
import { MESH_PEERS_REFRESH_MS, isMesh, isMeshSelf, isOfflineMeshHost } from '../store/meshHosts';
import { MESH_USER } from '../store/app/terminals';
import { CommandNotesDialog, hostCommands, snippetCommand, useNotesSupported, type NotedCommand } from './CommandNotes';
import { ConfirmDialog, GroupForm, HostForm, IdentityForm, SnippetForm } from './Forms';
import { CommandText } from './LockedBody';
import { ErrorLine, ExplainedError, Modal } from './Modal';
import { registryErrorSentence } from './errors';
import { recentEntries } from './recents';
import { whenText } from './clock';
import { vaultOffer, VaultJoin, VaultSetup, VaultUnlock } from './Vault';
import { ResetResult } from './VaultReset';
import { countOf } from './words';
import { filterHosts, hostListRows, searchTexts } from './hostRows';
import { useRowWindow } from './useRowWindow';
import { MeshPanel } from './MeshPanel';
import { VpnPanel } from './VpnPanel';
import { CloudVmPanel } from './CloudVmPanel';
import { AgentWorkspaces } from './AgentWorkspaces';
import { TmuxSessions } from './TmuxSessions';

export type Section = 'hosts' | 'snippets' | 'identities' | 'groups' | 'forwards' | 'proxy' | 'mesh' | 'cloud' | 'agents' | 'sessions' | 'recents';

// `searched`: the sidebar's search narrows the section's list; the field shows only there. `registry`: the
// section lists the saved records, which a locked vault keeps closed.
const SECTIONS: { id: Section; label: string; searched: boolean; registry?: boolean }[] = [
  { id: 'hosts', label: 'Hosts', searched: true, registry: true },
  { id: 'snippets', label: 'Snippets', searched: true, registry: true },
  { id: 'identities', label: 'Identities', searched: true, registry: true },
  { id: 'groups', label: 'Groups', searched: true, registry: true },
  { id: 'forwards', label: 'Forwards', searched: true },
  { id: 'proxy', label: 'VPN', searched: false },
  { id: 'mesh', label: 'Mesh', searched: false },
  { id: 'cloud', label: 'Cloud', searched: true },
  { id: 'recents', label: 'Recent', searched: true },
  { id: 'agents', label: 'Agents', searched: true },
  { id: 'sessions', label: 'Sessions', searched: true },
];

const sectionOf = (id: Section) => SECTIONS.find((s) => s.id === id)!;

const matches = (q: string, ...fields: (string | null | undefined)[]) =>
  q === '' || fields.some((f) => f != null && f.toLowerCase().includes(q));

type Editing =
  | { kind: 'host'; host: Host | null }
  | { kind: 'identity' }
  | { kind: 'group' }
  | { kind: 'snippet'; snippet: Snippet | null }
  | { kind: 'confirm'; title: string; body: string; action: string; run: () => Promise<string | null> }
  | { kind: 'vault' }
  | { kind: 'notes'; title: string; commands: NotedCommand[] }
  | null;

export function Sidebar() {
  const app = useApp();
  const vault = useAppState((s) => s.vault.status);
  const offer = useAppState((s) => vaultOffer(s.vault.cloud, s.vault.checked, s.sync.state));
  const joinable = offer === 'join';
  const registryError = useAppState((s) => s.registryError);
  const resetDone = useAppState((s) => s.vault.resetDone !== null);
  const [section, setSection] = useState<Section>('hosts');
  // Each section keeps its own search: words typed to find a host do not empty the cloud machines' list.
  const [queries, setQueries] = useState<Partial<Record<Section, string>>>({});
  const [editing, setEditing] = useState<Editing>(null);
  const close = () => setEditing(null);
  const locked = vault === 'locked';
  const { searched, registry = false } = sectionOf(section);
  const query = searched ? (queries[section] ?? '') : '';
  const setQuery = (q: string) => setQueries((all) => ({ ...all, [section]: q }));
  const banner = <VaultBanner vault={vault} offer={offer} onOpen={() => setEditing({ kind: 'vault' })} />;

  return (
    <aside className="sidebar" data-testid="sidebar">
      <nav className="section-tabs" role="tablist">
        {SECTIONS.map((s) => (
          // No tooltip: the tab shows its whole name, and a tooltip would only cover the panel's first line.
          <button key={s.id} role="tab" aria-selected={section === s.id} className={section === s.id ? 'on' : ''} onClick={() => setSection(s.id)} data-testid={`section-${s.id}`}>
            {s.label}
          </button>
        ))}
      </nav>
      {resetDone ? (
        // Read before anything else, also should the vault lock again meanwhile.
        <div className="sidebar-body">
          <ResetResult />
        </div>
      ) : locked && registry ? (
        <div className="sidebar-body">
          <VaultUnlock />
        </div>
      ) : (
        <>
          {searched && (
            <div className="search">
              <input type="search" placeholder="Search" value={query} onChange={(e) => setQuery(e.target.value)} data-testid="search" />
            </div>
          )}
          <div className="sidebar-body">
            {registryError && !locked && registry && <ExplainedError text={registryError} sentence={registryErrorSentence(registryError)} testId="registry-error" />}
            {section === 'hosts' && <HostList query={query} setEditing={setEditing} />}
            {section === 'snippets' && <SnippetList query={query} setEditing={setEditing} />}
            {section === 'identities' && <IdentityList query={query} setEditing={setEditing} />}
            {section === 'groups' && <GroupList query={query} setEditing={setEditing} />}
            {section === 'forwards' && <ForwardList query={query} />}
            {section === 'proxy' && <ProxySection />}
            {section === 'mesh' && <MeshPanel />}
            {/* After the mesh panel, in its scroll: the panel's end (the devices that joined, which its checks
                add to) is reached by scrolling and never sits under the offer. */}
            {section === 'mesh' && banner}
            {section === 'cloud' && <CloudVmPanel query={query} />}
            {section === 'recents' && <RecentList query={query} />}
            {section === 'agents' && <AgentWorkspaces query={query} />}
            {section === 'sessions' && <TmuxSessions query={query} />}
          </div>
        </>
      )}
      {/* Below the section's body, so that the offer appearing, changing or going away never moves the
          section's controls under the pointer. */}
      {section !== 'mesh' && banner}
      {editing?.kind === 'host' && <HostForm host={editing.host} onClose={close} />}
      {editing?.kind === 'identity' && <IdentityForm onClose={close} />}
      {editing?.kind === 'group' && <GroupForm onClose={close} />}
      {editing?.kind === 'snippet' && <SnippetForm snippet={editing.snippet} onClose={close} />}
      {editing?.kind === 'confirm' && <ConfirmDialog title={editing.title} body={editing.body} action={editing.action} onConfirm={editing.run} onClose={close} />}
      {editing?.kind === 'notes' && <CommandNotesDialog title={editing.title} commands={editing.commands} onClose={close} />}
      {editing?.kind === 'vault' && (
        <Modal title="Vault" onClose={close} testId="vault-dialog">
          {joinable ? <VaultJoin onDone={close} /> : <VaultSetup onDone={close} />}
        </Modal>
      )}
      <div className="sidebar-foot">
        <button className="button small" onClick={() => void app.openLocalTab()} data-testid="new-local-tab">
          + Local terminal
        </button>
      </div>
    </aside>
  );
}

type SetEditing = (e: Editing) => void;

// The vault's offer for a device whose vault is not set up: unlock the account's vault, set one up, or the check
// for an account vault while it runs.
function VaultBanner({ vault, offer, onOpen }: { vault: string; offer: ReturnType<typeof vaultOffer>; onOpen: () => void }) {
  if (vault !== 'not_setup') return null;
  if (offer === 'join')
    return (
      <div className="banner" data-testid="vault-banner" data-kind="join">
        <span>Your account has a vault. Unlock it to use your saved credentials here.</span>
        <button className="button small primary" onClick={onOpen} data-testid="vault-join-open">
          Unlock vault
        </button>
      </div>
    );
  if (offer === 'checking')
    return (
      <div className="banner" data-testid="vault-banner" data-kind="checking">
        <span>Checking whether your account already has a vault…</span>
      </div>
    );
  if (offer === 'setup')
    return (
      <div className="banner" data-testid="vault-banner">
        <span>Your saved credentials are not encrypted.</span>
        <button className="button small primary" onClick={onOpen} data-testid="vault-setup-open">
          Set up vault
        </button>
      </div>
    );
  return null;
}

function AddButton({ label, onClick, testId }: { label: string; onClick: () => void; testId: string }) {
  return (
    <button className="add-row" onClick={onClick} data-testid={testId}>
      + {label}
    </button>
  );
}

// Shown only when the account's sync service keeps notes.
function NotesButton({ onClick, testId }: { onClick: () => void; testId: string }) {
  return (
    <button className="icon-button" title="Notes" onClick={onClick} data-testid={testId}>
      ✍
    </button>
  );
}

function Empty({ text, testId }: { text: string; testId?: string }) {
  return (
    <p className="empty" data-testid={testId}>
      {text}
    </p>
  );
}

// What an empty host list says: nothing until the list has been read (a returning user's hosts are
// still on their way, or the read failed and its error is shown above).
function emptyHostsText(hostCount: number, loaded: boolean, failed: boolean): string | null {
  if (hostCount > 0) return 'No host matches.';
  if (loaded) return 'No hosts yet.';
  return failed ? null : 'Loading…';
}

// The proxy panel with the saved hosts it may send traffic through.
function ProxySection() {
  const hosts = useTargetHosts();
  const identities = useAppState((s) => s.identities);
  return <VpnPanel hosts={hosts} identities={identities} />;
}

// While the list shows a mesh device, the mesh daemon is asked now and then which devices are offline.
function useMeshPeers(hosts: Host[]) {
  const app = useApp();
  const listsMesh = useMemo(() => hosts.some(isMesh), [hosts]);
  useEffect(() => {
    if (!listsMesh) return;
    void app.loadMeshPeers();
    const timer = setInterval(() => void app.loadMeshPeers(), MESH_PEERS_REFRESH_MS);
    return () => clearInterval(timer);
  }, [app, listsMesh]);
}

function HostList({ query, setEditing }: { query: string; setEditing: SetEditing }) {
  const hosts = useAppState((s) => s.hosts);
  useMeshPeers(hosts);
  const hostsLoaded = useAppState((s) => s.hostsLoaded);
  const registryFailed = useAppState((s) => s.registryError !== null);
  const groups = useAppState((s) => s.groups);
  // Typing stays quick with many hosts: the list follows the search once the field has shown the key.
  const search = useDeferredValue(query);
  const texts = useMemo(() => searchTexts(hosts, groups), [hosts, groups]);
  const shown = useMemo(() => filterHosts(hosts, texts, search), [hosts, texts, search]);
  const rows = useMemo(() => hostListRows(shown, groups), [shown, groups]);
  const emptyText = emptyHostsText(hosts.length, hostsLoaded, registryFailed);
  const list = useRef<HTMLDivElement>(null);
  const win = useRowWindow(list, rows);

  return (
    <div className="host-list" data-testid="host-list">
      <AddButton label="New host" onClick={() => setEditing({ kind: 'host', host: null })} testId="add-host" />
      {shown.length === 0 && emptyText !== null && <Empty text={emptyText} testId={hostsLoaded || hosts.length > 0 ? undefined : 'hosts-loading'} />}
      <div ref={list} data-testid="host-rows">
        <div style={{ height: win.before }} />
        {rows.slice(win.start, win.end).map((r) =>
          r.kind === 'group' ? (
            <div key={r.key} className="group-head">
              <span className="dot" style={{ background: r.group.color ?? 'var(--muted)' }} />
              {r.group.label}
            </div>
          ) : (
            <HostRow key={r.key} host={r.host} setEditing={setEditing} />
          ),
        )}
        <div style={{ height: win.after }} />
      </div>
    </div>
  );
}

function HostRow({ host: h, setEditing }: { host: Host; setEditing: SetEditing }) {
  const app = useApp();
  const identities = useAppState((s) => s.identities);
  // This device's own mesh record: listed (its label can be edited) but no target.
  const self = useAppState((s) => isMeshSelf(h, s.meshSelfKey));
  const offline = useAppState((s) => !self && isOfflineMeshHost(h, s.meshPeers));
  const notesSupported = useNotesSupported();
  const login = loginFor(h, identities);
  const locked = 'error' in login;
  const commands = notesSupported ? hostCommands(h) : [];
  const connect = self ? undefined : () => void app.restoreHostTab(h.id);
  return (
    <div className="list-row" data-testid="host-row" data-host-id={h.id} data-self={self || undefined} data-offline={offline || undefined} onDoubleClick={connect}>
      <div className="row-main">
        <span className="row-title">
          {h.label}
          {self && (
            <span className="badge" data-testid="host-this-device">
              this device
            </span>
          )}
          {offline && (
            <span className="badge offline" title={`${h.label} is offline in your mesh`} data-testid="host-offline">
              offline
            </span>
          )}
        </span>
        <span className="row-sub">
          {/* A mesh device is logged in to as the mesh user, whatever its record's own login says. */}
          {isMesh(h) ? `${MESH_USER}@` : !locked && login.username ? `${login.username}@` : ''}
          {h.address}
          {h.port !== 22 ? `:${h.port}` : ''}
        </span>
      </div>
      {locked && (
        <span className="badge" title="Credentials locked" data-testid="credentials-locked">
          <Icon name="lock" size={12} />
        </span>
      )}
      <div className="row-actions">
        {connect && (
          <button className="button small primary" onClick={connect} data-testid="host-connect">
            Connect
          </button>
        )}
        {commands.length > 0 && <NotesButton onClick={() => setEditing({ kind: 'notes', title: `Notes on ${h.label}`, commands })} testId="host-notes" />}
        <button className="icon-button" title="Edit" onClick={() => setEditing({ kind: 'host', host: h })} data-testid="host-edit">
          ✎
        </button>
        <button
          className="icon-button"
          title="Delete"
          data-testid="host-delete"
          onClick={() => setEditing({ kind: 'confirm', title: 'Delete host', body: `Delete "${h.label}"?`, action: 'Delete', run: () => app.removeHost(h.id) })}
        >
          <Icon name="trash" />
        </button>
      </div>
    </div>
  );
}

function SnippetList({ query, setEditing }: { query: string; setEditing: SetEditing }) {
  const app = useApp();
  const snippets = useAppState((s) => s.snippets);
  const activeTab = useAppState((s) => s.tabs.find((t) => t.id === s.activeTabId) ?? null);
  const notesSupported = useNotesSupported();
  const q = query.trim().toLowerCase();
  const shown = snippets.filter((s) => matches(q, s.label, s.command, s.description));
  return (
    <div data-testid="snippet-list">
      <AddButton label="New snippet" onClick={() => setEditing({ kind: 'snippet', snippet: null })} testId="add-snippet" />
      {shown.length === 0 && <Empty text={snippets.length === 0 ? 'No snippets yet.' : 'No snippet matches.'} />}
      {shown.map((s) => (
        <div key={s.id} className="list-row" data-testid="snippet-row">
          <div className="row-main">
            <span className="row-title">{s.label}</span>
            <CommandText command={s.command} className="row-sub mono" />
          </div>
          <div className="row-actions">
            <button
              className="button small"
              disabled={!activeTab || isSealedBody(s.command)}
              title={activeTab ? `Run in ${tabTitle(activeTab)}` : 'Open a terminal first'}
              onClick={() => activeTab && void app.runSnippet(s, activeTab.id)}
            >
              Run
            </button>
            {notesSupported && (
              <NotesButton onClick={() => setEditing({ kind: 'notes', title: `Notes on ${s.label}`, commands: [snippetCommand(s)] })} testId="snippet-notes" />
            )}
            <button className="icon-button" title="Edit" onClick={() => setEditing({ kind: 'snippet', snippet: s })}>
              ✎
            </button>
            <button
              className="icon-button"
              title="Delete"
              data-testid="snippet-delete"
              onClick={() => setEditing({ kind: 'confirm', title: 'Delete snippet', body: `Delete "${s.label}"?`, action: 'Delete', run: () => app.removeSnippet(s.id) })}
            >
              <Icon name="trash" />
            </button>
          </div>
        </div>
      ))}
    </div>
  );
}

function IdentityList({ query, setEditing }: { query: string; setEditing: SetEditing }) {
  const app = useApp();
  const identities = useAppState((s) => s.identities);
  const q = query.trim().toLowerCase();
  const shown = identities.filter((i: Identity) => matches(q, i.label, i.username));
  return (
    <div data-testid="identity-list">
      <AddButton label="New identity" onClick={() => setEditing({ kind: 'identity' })} testId="add-identity" />
      {shown.length === 0 && <Empty text={identities.length === 0 ? 'No identities yet.' : 'No identity matches.'} />}
      {shown.map((i) => (
        <div key={i.id} className="list-row" data-testid="identity-row">
          <div className="row-main">
            <span className="row-title">{i.label}</span>
            <span className="row-sub">
              {i.username} · {i.privateKey ? 'key' : i.password ? 'password' : 'no secret'}
            </span>
          </div>
          <div className="row-actions">
            <button
              className="icon-button"
              title="Delete"
              data-testid="identity-delete"
              onClick={() => setEditing({ kind: 'confirm', title: 'Delete identity', body: `Delete "${i.label}"? Hosts that use it keep their own login fields.`, action: 'Delete', run: () => app.removeIdentity(i.id) })}
            >
              <Icon name="trash" />
            </button>
          </div>
        </div>
      ))}
    </div>
  );
}

function GroupList({ query, setEditing }: { query: string; setEditing: SetEditing }) {
  const app = useApp();
  const groups = useAppState((s) => s.groups);
  const hosts = useAppState((s) => s.hosts);
  const q = query.trim().toLowerCase();
  const shown = groups.filter((g) => matches(q, g.label));
  return (
    <div data-testid="group-list">
      <AddButton label="New group" onClick={() => setEditing({ kind: 'group' })} testId="add-group" />
      {shown.length === 0 && <Empty text={groups.length === 0 ? 'No groups yet.' : 'No group matches.'} />}
      {shown.map((g) => (
        <div key={g.id} className="list-row" data-testid="group-row">
          <span className="dot" style={{ background: g.color ?? 'var(--muted)' }} />
          <div className="row-main">
            <span className="row-title">{g.label}</span>
            <span className="row-sub">{countOf(hosts.filter((h) => h.groupId === g.id).length, 'host')}</span>
          </div>
          <div className="row-actions">
            <button
              className="icon-button"
              title="Delete"
              data-testid="group-delete"
              onClick={() => setEditing({ kind: 'confirm', title: 'Delete group', body: `Delete "${g.label}"? Its hosts stay, without a group.`, action: 'Delete', run: () => app.removeGroup(g.id) })}
            >
              <Icon name="trash" />
            </button>
          </div>
        </div>
      ))}
    </div>
  );
}

function ForwardList({ query }: { query: string }) {
  const app = useApp();
  const forwards = useAppState((s) => s.forwards);
  const tabs = useAppState((s) => s.tabs);
  const sshTabs = tabs.filter((t) => t.type === 'ssh' && t.status === 'connected');
  const [sshId, setSshId] = useState('');
  const [localPort, setLocalPort] = useState('');
  const [remoteHost, setRemoteHost] = useState('127.0.0.1');
  const [remotePort, setRemotePort] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const q = query.trim().toLowerCase();
  const shown = forwards.filter((f: PortForward) => matches(q, f.remote_host, String(f.local_port), String(f.remote_port)));
  const chosen = sshTabs.some((t) => t.id === sshId) ? sshId : sshTabs[0]?.id ?? '';
  const sessionLabel = (id: string) => {
    const t = tabs.find((x) => x.id === id);
    return t ? tabTitle(t) : id.slice(0, 8);
  };

  async function submit(e: FormEvent) {
    e.preventDefault();
    if (!chosen || busy) return;
    setBusy(true);
    const failed = await app.startForward(chosen, Number(localPort || 0), remoteHost.trim(), Number(remotePort));
    setBusy(false);
    setError(failed);
    if (!failed) {
      setLocalPort('');
      setRemotePort('');
    }
  }

  return (
    <div data-testid="forward-list">
      <form className="forward-form" onSubmit={submit}>
        <label>
          Over session
          <select value={chosen} onChange={(e) => setSshId(e.target.value)} disabled={sshTabs.length === 0} data-testid="forward-session">
            {sshTabs.length === 0 && <option value="">Connect to a host first</option>}
            {sshTabs.map((t) => (
              <option key={t.id} value={t.id}>
                {tabTitle(t)}
              </option>
            ))}
          </select>
        </label>
        <div className="row">
          <label>
            Local port
            <input className="narrow" inputMode="numeric" placeholder="auto" value={localPort} onChange={(e) => setLocalPort(e.target.value)} data-testid="forward-local-port" />
          </label>
          <label>
            Remote host
            <input value={remoteHost} onChange={(e) => setRemoteHost(e.target.value)} data-testid="forward-remote-host" />
          </label>
          <label>
            Port
            <input className="narrow" inputMode="numeric" value={remotePort} required onChange={(e) => setRemotePort(e.target.value)} data-testid="forward-remote-port" />
          </label>
        </div>
        <ErrorLine text={error} />
        <button className="button small primary" type="submit" disabled={!chosen || busy || remotePort === ''} data-testid="forward-start">
          Start forward
        </button>
      </form>
      {shown.length === 0 && <Empty text="No port forwards." />}
      {shown.map((f) => (
        <div key={f.id} className="list-row" data-testid="forward-row">
          <div className="row-main">
            <span className="row-title mono">
              127.0.0.1:{f.local_port} → {f.remote_host}:{f.remote_port}
            </span>
            <span className="row-sub">
              <span className={`status-pill ${f.status}`}>{f.status}</span> via {sessionLabel(f.ssh_id)}
            </span>
          </div>
          <div className="row-actions">
            {f.status === 'active' && (
              <button className="button small" onClick={() => void app.stopForward(f.id)}>
                Stop
              </button>
            )}
            <button className="icon-button" title="Remove" onClick={() => void app.removeForward(f.id)}>
              <Icon name="trash" />
            </button>
          </div>
        </div>
      ))}
    </div>
  );
}

function RecentList({ query }: { query: string }) {
  const app = useApp();
  const recents = useAppState((s) => s.recents);
  const entries = useMemo(() => recentEntries(recents), [recents]);
  const q = query.trim().toLowerCase();
  const shown = entries.filter(({ tab: r }) => matches(q, r.label, r.hostAddress, r.cwd));
  const now = new Date();
  return (
    <div data-testid="recent-list">
      {entries.length > 0 && (
        <button className="add-row" onClick={() => void app.clearRecents()}>
          Clear list
        </button>
      )}
      {shown.length === 0 && <Empty text="No recently closed tabs." />}
      {shown.map(({ tab: r, ids }) => (
        <div key={r.id} className="list-row" data-testid="recent-row">
          <span className="dot" style={{ background: r.tabColor ?? 'transparent' }} />
          <div className="row-main">
            <span className="row-title">{r.label}</span>
            <span className="row-sub">
              {r.type === 'ssh' ? `${r.hostAddress ?? ''}${r.hostPort && r.hostPort !== 22 ? `:${r.hostPort}` : ''}` : r.cwd ?? 'local'} ·{' '}
              <span data-testid="recent-when">{whenText(r.closedAt, now)}</span>
            </span>
          </div>
          <div className="row-actions">
            <button className="button small" onClick={() => void app.reopenClosed(r)}>
              Reopen
            </button>
            <button className="icon-button" title="Remove" onClick={() => void app.removeRecent(...ids)}>
              ×
            </button>
          </div>
        </div>
      ))}
    </div>
  );
}
