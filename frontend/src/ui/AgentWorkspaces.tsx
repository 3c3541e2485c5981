// The coding-agent workspaces in the sidebar: open an agent tab in one, create, rename, delete, back up and
// restore them, and the switch that lets the agent type and change things without asking.
import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../ipc/bridge';
import { call } from '../ipc/commands';
import type { OpencodeWorkspace, UnfinishedRestore } from '../ipc/types';
import { AUTO_APPROVE_KEY } from '../mcp/mcp-bridge';
import { tabTitle, type Tab } from '../store/state';
import { useApp, useAppState } from './context';
import { Icon } from './Icon';
import { Modal } from './Modal';
import { isWithinFolder, parentRemote } from './paths';
import { pageStorage } from '../store/pageStorage';
import { RestoreErrorLine } from './restoreErrors';
import { backupDoneLine } from './backupLine';
import { useNewestRead } from './useNewestRead';

type Editing =
  | { kind: 'create' }
  | { kind: 'rename'; ws: OpencodeWorkspace }
  | { kind: 'delete'; ws: OpencodeWorkspace }
  | { kind: 'restore' }
  | null;

// A backup or restore on its way: what the list says about it, and the row it concerns (a restore into a
// listed workspace's folder names that row too). Back up and Restore stay off until it answers.
interface Running {
  text: string;
  path: string | null;
}

// The folder the last backup went into: the next save dialog opens there.
const BACKUP_FOLDER_KEY = 'workspace_backup_folder';

// The name the save dialog offers: in the last folder used when there is one; a bare name opens in the home
// folder.
function backupDefaultPath(label: string): string {
  const folder = pageStorage()?.getItem(BACKUP_FOLDER_KEY) ?? '';
  return folder === '' ? `${label}.zip` : `${folder.replace(/\/+$/, '')}/${label}.zip`;
}

export function AgentWorkspaces({ query }: { query: string }) {
  const app = useApp();
  const autoApprove = useAppState((s) => s.settings[AUTO_APPROVE_KEY] === 'true');
  const [list, setList] = useState<OpencodeWorkspace[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const [editing, setEditing] = useState<Editing>(null);
  const [unfinished, setUnfinished] = useState<UnfinishedRestore[]>([]);
  const [running, setRunning] = useState<Running | null>(null);
  useEffect(() => {
    void call('opencode_restores_unfinished')
      .then(setUnfinished)
      .catch(() => undefined);
  }, []);

  const newRead = useNewestRead();

  // Reads the list again; a read that answers after a newer one (the first read, say, after a delete's) is dropped.
  const reload = useCallback(async () => {
    const newest = newRead();
    try {
      const answer = await call('opencode_workspaces_list');
      if (newest()) setList(answer);
    } catch (e) {
      if (newest()) setError(errorText(e));
    }
  }, [newRead]);
  useEffect(() => {
    void reload();
  }, [reload]);

  // Runs one change; its failure is shown with the core's text, here or where `onError` shows it.
  async function run(p: Promise<unknown>, done?: string, onError?: (text: string) => void): Promise<boolean> {
    setError(null);
    setInfo(null);
    try {
      await p;
    } catch (e) {
      (onError ?? setError)(errorText(e));
      return false;
    }
    if (done) setInfo(done);
    await reload();
    return true;
  }

  async function open(ws: OpencodeWorkspace | null, resume = false) {
    const target = ws ?? (await call('opencode_workspace_ensure_default').catch((e) => (setError(errorText(e)), null)));
    if (!target) return;
    await call('opencode_workspace_touch', { id: target.id }).catch(() => null);
    await app.openAgentTab({ workspacePath: target.path, settingsJson: target.settingsJson ?? null, label: `OrvCode · ${target.label}`, resume });
    await reload();
  }

  // Runs a backup or restore with its line shown from the start to the answer.
  async function whileRunning<T>(now: Running, work: () => Promise<T>): Promise<T> {
    setRunning(now);
    try {
      return await work();
    } finally {
      setRunning(null);
    }
  }

  async function backup(ws: OpencodeWorkspace) {
    if (running) return;
    await whileRunning({ text: 'Choosing where to save the backup…', path: ws.path }, async () => {
      const dest = await call('plugin:dialog|save', { title: 'Back up workspace', defaultPath: backupDefaultPath(ws.label) }).catch(() => null);
      if (!dest) return;
      pageStorage()?.setItem(BACKUP_FOLDER_KEY, parentRemote(dest));
      setRunning({ text: `Backing up to ${dest}…`, path: ws.path });
      const answer = call('opencode_workspace_backup', { id: ws.id, destPath: dest });
      if (await run(answer)) setInfo(backupDoneLine(ws.label, dest, await answer));
    });
  }

  async function restore(p: Promise<unknown>, target: string, zip: string, onError: (text: string) => void): Promise<boolean> {
    return whileRunning({ text: `Restoring ${zip} into ${target}…`, path: target }, () => run(p, `Restored into ${target}`, onError));
  }

  const q = query.trim().toLowerCase();
  const shown = list.filter((w) => q === '' || w.label.toLowerCase().includes(q) || w.path.toLowerCase().includes(q));
  const runsIn = (ws: OpencodeWorkspace) => running?.path != null && samePath(running.path, ws.path);
  const runningElsewhere = running !== null && !shown.some(runsIn);
  return (
    <div data-testid="agent-workspaces">
      <div className="agent-actions">
        <button className="button small primary" onClick={() => void open(null)} data-testid="agent-open-default">
          New agent tab
        </button>
        <button className="button small" onClick={() => setEditing({ kind: 'create' })} data-testid="workspace-create">
          + Workspace
        </button>
        <button className="button small" onClick={() => setEditing({ kind: 'restore' })} disabled={running !== null} data-testid="workspace-restore">
          Restore…
        </button>
      </div>
      <label className="check" title="The agent types into terminals and changes hosts and forwards without asking; deleting still asks.">
        <input
          type="checkbox"
          checked={autoApprove}
          onChange={(e) => void app.setSetting(AUTO_APPROVE_KEY, e.target.checked ? 'true' : 'false')}
          data-testid="agent-auto-approve"
        />
        Let the agent act without asking
      </label>
      {shown.length === 0 && <p className="muted">No workspaces yet: an agent tab opens in the default one.</p>}
      <div>
        {shown.map((ws) => (
          // A row a backup or restore runs in shows its running line whole: its buttons stay hidden meanwhile, also
          // while the clicked one keeps the row's focus or the pointer is on it.
          <div key={ws.id} className={runsIn(ws) ? 'list-row busy' : 'list-row'} data-testid="workspace-row" data-id={ws.id} onDoubleClick={() => void open(ws)} title={`Double-click to open an agent tab in ${ws.path}`}>
            <div className="row-main">
              <span className="row-title">{ws.label}</span>
              {runsIn(ws) ? (
                <RunningLine text={running!.text} className="row-sub" testId="workspace-running" />
              ) : (
                <span className="row-sub">{ws.path}</span>
              )}
            </div>
            <div className="row-actions">
              <button className="button small primary" onClick={() => void open(ws)} data-testid="workspace-open">
                Open
              </button>
              <button className="button small" title="Open an agent tab that goes on with the last conversation here" onClick={() => void open(ws, true)} data-testid="workspace-resume">
                Resume
              </button>
              {/* The rest as icons, as the host rows have them: five worded buttons are wider than the sidebar. */}
              <button className="icon-button" title="Rename" aria-label="Rename" onClick={() => setEditing({ kind: 'rename', ws })} data-testid="workspace-rename">
                ✎
              </button>
              <button className="icon-button" title="Back up" aria-label="Back up" disabled={running !== null} onClick={() => void backup(ws)} data-testid="workspace-backup">
                <Icon name="archive" />
              </button>
              <button className="icon-button" title="Delete" aria-label="Delete" onClick={() => setEditing({ kind: 'delete', ws })} data-testid="workspace-delete">
                <Icon name="trash" />
              </button>
            </div>
          </div>
        ))}
      </div>
      {/* Lines that come and go sit under the list, so that no row moves under the pointer. */}
      {runningElsewhere && (
        <RunningLine text={running.text} className="row-sub" testId="workspace-running" />
      )}
      {unfinished.map((u) => (
        <UnfinishedRestoreLine key={u.journal} restore={u} />
      ))}
      {error && (
        <p className="error" data-testid="workspace-error">
          {error}
        </p>
      )}
      {info && (
        <p className="row-sub" title={info} data-testid="workspace-info">
          {info}
        </p>
      )}
      {editing && <WorkspaceDialog editing={editing} onClose={() => setEditing(null)} run={run} restore={restore} runningText={running?.text ?? null} />}
    </div>
  );
}

// What runs, with a spinner; its whole text on hover where the line cuts it.
function RunningLine({ text, className, testId }: { text: string; className: string; testId: string }) {
  return (
    <span className={`${className} running`} role="status" title={text} data-testid={testId}>
      <span className="spinner small" aria-hidden />
      {text}
    </span>
  );
}

// A restore cut short that the start could not finish safely: where the earlier copies of its files wait.
function UnfinishedRestoreLine({ restore: u }: { restore: UnfinishedRestore }) {
  const into = u.target ? `into ${u.target} ` : '';
  return (
    <div className="error-line" role="alert" data-testid="workspace-restore-unfinished">
      <span>
        A restore {into}was cut short and could not be finished safely, so nothing more was moved or removed. The earlier copies of the
        files it replaced are kept in <code data-testid="workspace-restore-unfinished-staging">{u.staging}</code>: take from there what
        you need, then delete that folder.
      </span>
      <details className="details">
        <summary>Details</summary>
        <code>
          {u.reason}; journal: {u.journal}
        </code>
      </details>
    </div>
  );
}

// The local tabs (agents and shells) whose shell works in the folder or below it: where each one is now, as
// the core reads it, else where it started.
function tabsWorkingIn(folder: string, tabs: Tab[], now: Record<string, string | null>): Tab[] {
  return tabs.filter((t) => {
    if (t.type !== 'local' || t.status === 'exited') return false;
    const cwd = now[t.id] ?? t.cwd;
    return cwd != null && isWithinFolder(cwd, folder);
  });
}

function busyWarning(busy: Tab[]): string {
  const names = busy.map((t) => `"${tabTitle(t)}"`).join(', ');
  return (
    `${busy.length === 1 ? 'A tab works' : 'Tabs work'} in this folder: ${names}. The restore replaces the files the backup ` +
    'holds, and what is written to them meanwhile is lost: let the work there finish, or close the tab, first.'
  );
}

// Where each running local tab's shell is now; read again when the dialog opens.
function useTabFolders(tabs: Tab[], enabled: boolean): Record<string, string | null> {
  const [now, setNow] = useState<Record<string, string | null>>({});
  const ids = tabs
    .filter((t) => t.type === 'local' && t.status !== 'exited')
    .map((t) => t.id)
    .join(' ');
  useEffect(() => {
    if (!enabled || ids === '') return;
    let live = true;
    void Promise.all(ids.split(' ').map(async (id) => [id, await call('pty_get_cwd', { sessionId: id }).catch(() => null)] as const)).then((read) => {
      if (live) setNow(Object.fromEntries(read));
    });
    return () => {
      live = false;
    };
  }, [ids, enabled]);
  return now;
}

// Two spellings of one folder ("/a/b" and "/a/b/").
function samePath(a: string, b: string): boolean {
  return isWithinFolder(a, b) && isWithinFolder(b, a);
}

function WorkspaceDialog({
  editing,
  onClose,
  run,
  restore,
  runningText,
}: {
  editing: NonNullable<Editing>;
  onClose: () => void;
  run: (p: Promise<unknown>, done?: string, onError?: (text: string) => void) => Promise<boolean>;
  restore: (p: Promise<unknown>, target: string, zip: string, onError: (text: string) => void) => Promise<boolean>;
  // What runs (a backup or this restore): the dialog's Restore waits for its answer.
  runningText: string | null;
}) {
  const [label, setLabel] = useState(editing.kind === 'rename' ? editing.ws.label : '');
  const [path, setPath] = useState('');
  const [zip, setZip] = useState('');
  const [withFiles, setWithFiles] = useState(false);
  // A refused restore is told here, in the dialog, and the dialog stays open.
  const [refused, setRefused] = useState<string | null>(null);
  useEffect(() => setRefused(null), [path, zip]);
  const tabs = useAppState((s) => s.tabs);
  const tabFolders = useTabFolders(tabs, editing.kind === 'restore');
  const busy = editing.kind === 'restore' && path !== '' ? tabsWorkingIn(path, tabs, tabFolders) : [];

  async function pickFolder() {
    const picked = await call('plugin:dialog|open', { directory: true, title: 'Workspace folder' }).catch(() => null);
    if (typeof picked === 'string') setPath(picked);
  }
  async function pickZip() {
    const picked = await call('plugin:dialog|open', { title: 'Backup to restore' }).catch(() => null);
    if (typeof picked === 'string') setZip(picked);
  }

  async function submit() {
    let ok = false;
    if (editing.kind === 'create') ok = await run(call('opencode_workspace_create', { label: label.trim() || path, path }));
    if (editing.kind === 'rename') ok = await run(call('opencode_workspace_rename', { id: editing.ws.id, label }));
    if (editing.kind === 'delete') ok = await run(call('opencode_workspace_delete', { id: editing.ws.id, deleteFiles: withFiles }));
    if (editing.kind === 'restore') {
      setRefused(null);
      ok = await restore(call('opencode_workspace_restore', { targetPath: path, zipPath: zip }), path, zip, setRefused);
    }
    if (ok) onClose();
  }

  const titles = { create: 'New workspace', rename: 'Rename workspace', delete: 'Delete workspace', restore: 'Restore a backup' };
  const ready =
    (editing.kind === 'create' && path !== '') ||
    (editing.kind === 'rename' && label !== '') ||
    editing.kind === 'delete' ||
    (editing.kind === 'restore' && path !== '' && zip !== '' && runningText === null);
  return (
    <Modal
      title={titles[editing.kind]}
      onClose={onClose}
      testId="workspace-dialog"
      below={
        (busy.length > 0 || refused !== null || (editing.kind === 'restore' && runningText !== null)) && (
          <>
            {editing.kind === 'restore' && runningText !== null && (
              <RunningLine text={runningText} className="hint" testId="workspace-restore-running" />
            )}
            {busy.length > 0 && (
              <p className="hint warn" data-testid="workspace-restore-busy">
                {busyWarning(busy)}
              </p>
            )}
            <RestoreErrorLine text={refused} />
          </>
        )
      }
      footer={
        <>
          <button className="button" onClick={onClose}>
            Cancel
          </button>
          {/* Wide enough for "Restore anyway" from the start: the warning's word does not move the button. */}
          <button className={editing.kind === 'restore' ? 'button primary restore-submit' : 'button primary'} disabled={!ready} onClick={() => void submit()} data-testid="workspace-submit">
            {editing.kind === 'delete' ? 'Delete' : busy.length > 0 ? 'Restore anyway' : editing.kind === 'restore' ? 'Restore' : 'Save'}
          </button>
        </>
      }
    >
      <div className="form-grid">
      {(editing.kind === 'create' || editing.kind === 'rename') && (
        <label>
          Name
          <input value={label} onChange={(e) => setLabel(e.target.value)} data-testid="workspace-label" />
        </label>
      )}
      {(editing.kind === 'create' || editing.kind === 'restore') && (
        <label>
          {editing.kind === 'create' ? 'Folder' : 'Restore into folder'}
          <span className="input-row">
            <input value={path} onChange={(e) => setPath(e.target.value)} data-testid="workspace-path" />
            <button className="button small" type="button" onClick={() => void pickFolder()}>
              Choose…
            </button>
          </span>
        </label>
      )}
      {editing.kind === 'restore' && (
        <label>
          Backup file (zip)
          <span className="input-row">
            <input value={zip} onChange={(e) => setZip(e.target.value)} data-testid="workspace-zip" />
            <button className="button small" type="button" onClick={() => void pickZip()}>
              Choose…
            </button>
          </span>
        </label>
      )}
      {editing.kind === 'delete' && (
        <>
          <p>
            Remove "{editing.ws.label}" from the list? <span className="muted">{editing.ws.path}</span>
          </p>
          <label className="check">
            <input type="checkbox" checked={withFiles} onChange={(e) => setWithFiles(e.target.checked)} data-testid="workspace-delete-files" />
            Also delete the folder and everything in it
          </label>
        </>
      )}
      </div>
    </Modal>
  );
}
