import { lazy, Suspense, useEffect, useState } from 'react';
import { Icon } from './Icon';
import type { Tab } from '../store/state';
import { useApp, useAppState } from './context';
import { explain } from './errors';
import { connectReason, hostPort, type ConnectReason } from './connectionStatus';
import { ConfirmDialog, HostForm } from './Forms';
import { Modal } from './Modal';
import { SettingsDialog } from './Settings';
import { SftpPanel } from './SftpPanel';
import { NoteConflictDialog } from './CommandNotes';
import { Sidebar } from './Sidebar';
import { PROVIDERS } from './SignIn';
import { SyncIndicator, UpgradeBanner } from './SyncStatus';
import { TabBar, tabShortcutListener } from './TabBar';
import { VscodePanel } from './VscodePanel';
import { countOf } from './words';

// The terminal (xterm.js and its add-ons) is not part of the workspace's first paint: it is fetched once the
// workspace is up, in time for the first tab.
const loadTerminalPane = () => import('./TerminalPane');
const TerminalPane = lazy(() => loadTerminalPane().then((m) => ({ default: m.TerminalPane })));

export function SessionStrip({ tab, onFiles, filesOpen }: { tab: Tab; onFiles: () => void; filesOpen: boolean }) {
  const app = useApp();
  const [vscodeOpen, setVscodeOpen] = useState(false);
  const [now, setNow] = useState(Date.now());
  const [since, setSince] = useState(Date.now());
  // The countdown starts at the wait the core announced, not at what an old clock reading leaves of it.
  useEffect(() => {
    const at = Date.now();
    setSince(at);
    setNow(at);
  }, [tab.status, tab.attempt]);
  useEffect(() => {
    if (tab.status !== 'reconnecting') return;
    const t = setInterval(() => setNow(Date.now()), 500);
    return () => clearInterval(t);
  }, [tab.status]);

  const where = hostPort(tab);
  let text = '';
  switch (tab.status) {
    case 'starting':
      text = tab.type === 'ssh' ? 'Starting…' : 'Starting shell…';
      break;
    case 'connecting':
      text = tab.phase === 'open_shell' ? 'Opening shell…' : tab.phase === 'unlock_key' ? 'Unlocking the private key…' : `Connecting to ${where}…`;
      if (tab.attempt) text += ` (attempt ${tab.attempt + 1})`;
      break;
    case 'reconnecting': {
      const left = Math.max(0, Math.ceil(((tab.nextRetryMs ?? 0) - (now - since)) / 1000));
      text = tab.everConnected ? `Connection lost. Retrying in ${left}s` : `Could not connect to ${where}. Retrying in ${left}s`;
      break;
    }
    case 'error':
      text = tab.everConnected || tab.type !== 'ssh' ? 'Connection failed' : `Could not connect to ${where}`;
      break;
    case 'disconnected':
      text = 'Disconnected';
      break;
    case 'exited':
      text = tab.exitCode === null ? 'The shell could not start' : 'The shell has exited';
      break;
    default:
      text = '';
  }
  const canReconnect = ['error', 'disconnected', 'exited'].includes(tab.status);
  const canCancel = tab.type === 'ssh' && ['starting', 'connecting', 'reconnecting'].includes(tab.status);
  const showReason = !!tab.reason && tab.status !== 'connected' && tab.status !== 'connecting';
  return (
    <div className={`session-strip ${tab.status}`} data-testid="session-strip" data-status={tab.status}>
      {text && (
        <span className="strip-text" data-testid="session-text">
          {text}
        </span>
      )}
      {showReason && tab.type === 'ssh' && <ConnectReasonView reason={connectReason(tab.reason!, where, { cloudMachine: !!tab.cloudVmId })} hostId={tab.hostId} />}
      {showReason && tab.type !== 'ssh' && <ReasonLine text={tab.reason!} />}
      <span className="spacer" />
      {canCancel && (
        <button className="button small" onClick={() => void app.cancelConnect(tab.id)} data-testid="cancel-connect">
          Cancel
        </button>
      )}
      {canReconnect && (
        <button className="button small primary" onClick={() => void app.reconnectTab(tab.id)} data-testid="reconnect">
          {tab.type === 'ssh' ? 'Reconnect' : 'Restart'}
        </button>
      )}
      {tab.type === 'ssh' && (
        <button className={filesOpen ? 'button small on' : 'button small'} onClick={onFiles} disabled={tab.status !== 'connected' && !filesOpen} data-testid="open-sftp">
          Files
        </button>
      )}
      {tab.type === 'ssh' && (
        <button className={vscodeOpen ? 'button small on' : 'button small'} onClick={() => setVscodeOpen(!vscodeOpen)} disabled={tab.status !== 'connected' && !vscodeOpen} aria-expanded={vscodeOpen} data-testid="open-vscode">
          VS Code
        </button>
      )}
      {tab.type === 'ssh' && vscodeOpen && <VscodePanel tab={tab} />}
    </div>
  );
}

// The core's text is on screen only when there is no sentence for it; otherwise it is in the Details.
function ReasonLine({ text }: { text: string }) {
  return (
    <span className="strip-reason" title={text} data-testid="session-reason">
      {explain(text) ?? text}
    </span>
  );
}

// A readable sentence first; the core's whole text on demand, unshortened and selectable.
function ConnectReasonView({ reason, hostId }: { reason: ConnectReason; hostId: string | null }) {
  const [open, setOpen] = useState(false);
  const [editing, setEditing] = useState(false);
  const host = useAppState((s) => s.hosts.find((h) => h.id === hostId) ?? null);
  return (
    <>
      {reason.sentence ? (
        <span className="strip-reason" data-testid="session-reason">
          {reason.sentence}
        </span>
      ) : (
        <ReasonLine text={reason.details} />
      )}
      <button className={open ? "button small on" : "button small"} onClick={() => setOpen(!open)} aria-expanded={open} data-testid="session-details-toggle">
        Details
      </button>
      {reason.credentials && host && (
        <button className="button small" onClick={() => setEditing(true)} data-testid="edit-credentials">
          Edit credentials
        </button>
      )}
      {open && (
        <pre className="strip-details" data-testid="session-details">
          {reason.details}
        </pre>
      )}
      {editing && <HostForm host={host} focus={reason.field} onClose={() => setEditing(false)} />}
    </>
  );
}

function HostKeyDialog() {
  const app = useApp();
  const prompt = useAppState((s) => s.hostKeyPrompt);
  if (!prompt) return null;
  const { change } = prompt;
  return (
    <Modal
      title="The server's host key has changed"
      onClose={() => app.rejectHostKey()}
      testId="host-key-dialog"
      footer={
        <>
          <button className="button" onClick={() => app.rejectHostKey()}>
            Cancel
          </button>
          <button className="button danger" onClick={() => void app.trustHostKey()} data-testid="host-key-trust">
            Trust the new key and connect
          </button>
        </>
      }
    >
      <p>
        <strong>
          {change.host}:{change.port}
        </strong>{' '}
        offered a different key than the one trusted before. This happens when the server was reinstalled, but it can
        also mean that someone is intercepting the connection.
      </p>
      <dl className="key-compare">
        <dt>Trusted key</dt>
        <dd className="mono">
          {change.expected.alg} {change.expected.fingerprint}
        </dd>
        <dt>Offered key</dt>
        <dd className="mono" data-testid="host-key-offered">
          {change.offered.alg} {change.offered.fingerprint}
        </dd>
      </dl>
    </Modal>
  );
}

// The confirmation before a sign-out that keeps unsynced records on this device.
function keptOnSignOut(count: number, account: string | null): string {
  const records = `${countOf(count, 'record')} ${count === 1 ? 'has' : 'have'}`;
  const them = count === 1 ? 'It stays' : 'They stay';
  return `${records} not been synced yet. ${them} on this device for ${account ?? 'this account'} and will be there again when you sign in to that account.`;
}

export function AccountBar({ onSettings }: { onSettings: () => void }) {
  const app = useApp();
  const account = useAppState((s) => s.account);
  const vault = useAppState((s) => s.vault.status);
  const [open, setOpen] = useState(false);
  const [kept, setKept] = useState(0);
  const signOut = async () => {
    setOpen(false);
    const count = await app.unsyncedCount();
    if (count) setKept(count);
    else await app.signOut();
  };
  return (
    <header className="top-bar">
      <span className="brand">OrvTerminal</span>
      <span className="spacer" />
      <SyncIndicator />
      {account.freshLoginRequired && (
        <button className="button small" onClick={() => void app.reauthenticate(PROVIDERS[0].id)}>
          Sign in again
        </button>
      )}
      {vault === 'unlocked' && (
        <button className="button small" onClick={() => void app.lockVault()} data-testid="vault-lock" title="Lock the vault">
          <Icon name="unlock" size={12} /> Lock vault
        </button>
      )}
      {vault === 'locked' && (
        <span className="vault-state" data-testid="vault-state-locked">
          <Icon name="lock" size={12} /> Vault locked
        </span>
      )}
      <button className="icon-button" title="Settings" onClick={onSettings} data-testid="open-settings">
        ⚙
      </button>
      <div className="account">
        <button className="account-button" onClick={() => setOpen(!open)} data-testid="account-button">
          <span className="avatar">{(account.userName || account.email || '?').slice(0, 1).toUpperCase()}</span>
          <span className="account-name" data-testid="account-email">
            {account.email ?? account.userName ?? 'Signed in'}
          </span>
        </button>
        {open && (
          <div className="account-menu" role="menu" onMouseLeave={() => setOpen(false)}>
            {account.userName && <div className="menu-line">{account.userName}</div>}
            {account.email && <div className="menu-line muted">{account.email}</div>}
            {account.credits !== null && (
              <div className="menu-line muted">
                {account.credits} credits · {account.membershipType}
              </div>
            )}
            <button role="menuitem" onClick={() => void signOut()} data-testid="sign-out">
              Sign out
            </button>
          </div>
        )}
      </div>
      {kept > 0 && (
        <ConfirmDialog
          title="Sign out"
          body={keptOnSignOut(kept, account.email)}
          action="Sign out"
          onConfirm={async () => {
            await app.signOut();
            return null;
          }}
          onClose={() => setKept(0)}
        />
      )}
    </header>
  );
}

export function Workspace() {
  const app = useApp();
  const tabs = useAppState((s) => s.tabs);
  const activeId = useAppState((s) => s.activeTabId);
  const [filesFor, setFilesFor] = useState<Record<string, boolean>>({});
  const [settings, setSettings] = useState(false);
  const active = tabs.find((t) => t.id === activeId) ?? null;

  useEffect(() => {
    void loadTerminalPane();
  }, []);

  useEffect(() => {
    const onKey = tabShortcutListener(app);
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [app]);

  const filesOpen = !!(active && filesFor[active.id] && active.type === 'ssh');
  return (
    <div className="workspace" data-testid="workspace">
      <AccountBar onSettings={() => setSettings(true)} />
      <UpgradeBanner />
      <div className="workspace-body">
        <Sidebar />
        <main className="main">
          <TabBar />
          {active && !(active.type === 'local' && active.status === 'running') && (
            <SessionStrip key={active.id} tab={active} filesOpen={filesOpen} onFiles={() => setFilesFor({ ...filesFor, [active.id]: !filesFor[active.id] })} />
          )}
          <div className="panes">
            <div className="terminals">
              {tabs.map((t) => (
                <div key={t.id} className={t.id === activeId ? 'pane active' : 'pane'}>
                  <Suspense fallback={null}>
                    <TerminalPane tab={t} active={t.id === activeId} />
                  </Suspense>
                </div>
              ))}
              {tabs.length === 0 && (
                <div className="welcome" data-testid="welcome">
                  <h2>No open terminals</h2>
                  <p className="muted">Connect to a saved host from the list, or open a local shell.</p>
                  <button className="button primary" onClick={() => void app.openLocalTab()} data-testid="welcome-local">
                    Open a local terminal
                  </button>
                </div>
              )}
            </div>
            {filesOpen && active && <SftpPanel key={active.id} tab={active} onClose={() => setFilesFor({ ...filesFor, [active.id]: false })} />}
          </div>
        </main>
      </div>
      <HostKeyDialog />
      <NoteConflictDialog />
      {settings && <SettingsDialog onClose={() => setSettings(false)} />}
    </div>
  );
}
