import { useCallback, useEffect, useState, type DragEvent, type FormEvent } from 'react';
import { Icon } from './Icon';
import { call } from '../ipc/commands';
import { errorText } from '../ipc/bridge';
import type { SftpFileEntry } from '../ipc/types';
import type { Tab, Transfer } from '../store/state';
import { useApp, useAppState } from './context';
import { ConfirmDialog } from './Forms';
import { ErrorLine, Modal } from './Modal';
import { baseName, droppedPaths, formatSize, joinRemote, keptBothName, parentRemote } from './paths';
import { pageStorage } from '../store/pageStorage';

// What a finished row says of itself beside its name; a running row shows its progress instead.
const ENDED: Partial<Record<Transfer['state'], { mark: string; text: string }>> = {
  done: { mark: '✓', text: 'Done' },
  failed: { mark: '!', text: 'Failed' },
  cancelled: { mark: '×', text: 'Cancelled' },
};

// Where downloads go, kept on this device for every file panel and the next start.
export const DOWNLOAD_FOLDER_KEY = 'orv.sftpDownloadFolder.v1';

function readDownloadFolder(): string {
  try {
    return pageStorage()?.getItem(DOWNLOAD_FOLDER_KEY) ?? '';
  } catch {
    return '';
  }
}

function saveDownloadFolder(dir: string): void {
  try {
    pageStorage()?.setItem(DOWNLOAD_FOLDER_KEY, dir);
  } catch {
    // A storage that refuses only loses the folder for the next panel.
  }
}

// The names in a local folder, or null when it cannot be read (the core still refuses to replace a file).
async function localNames(dir: string): Promise<Set<string> | null> {
  try {
    return new Set((await call('fs_read_dir', { path: dir })).map((f) => f.name));
  } catch {
    return null;
  }
}

// A download whose name a local file already has, waiting for the user's choice.
interface Clash {
  entry: SftpFileEntry;
  dir: string;
  taken: Set<string>;
}

export function TransferRow({ t }: { t: Transfer }) {
  const app = useApp();
  const percent = t.total > 0 ? Math.min(100, Math.round((t.transferred / t.total) * 100)) : t.state === 'done' ? 100 : 0;
  const ended = ENDED[t.state];
  return (
    <div className={`transfer ${t.state}`} data-testid="transfer" data-state={t.state}>
      <div className="transfer-head">
        {ended && (
          <span className="transfer-mark" title={ended.text} data-testid="transfer-mark">
            {ended.mark}
          </span>
        )}
        <span className="transfer-name">
          {t.operation === 'download' ? '↓' : '↑'} {t.name}
        </span>
        <span className="transfer-size">
          {ended && t.state !== 'done' ? `${ended.text} · ` : ''}
          {formatSize(t.transferred)}
          {t.total > 0 ? ` / ${formatSize(t.total)}` : ''}
        </span>
        {t.state === 'running' ? (
          <button className="icon-button" title="Cancel" onClick={() => void app.cancelTransfer(t.taskId)} data-testid="transfer-cancel">
            ×
          </button>
        ) : (
          // No tooltip: the button's word says it, and at the panel's right edge the tooltip would run off the
          // window.
          <button className="button small" onClick={() => app.dismissTransfer(t.taskId)} data-testid="transfer-dismiss">
            Dismiss
          </button>
        )}
      </div>
      <div className="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent} data-testid="transfer-progress">
        <div className="progress-fill" style={{ width: `${percent}%` }} />
      </div>
      {t.error && t.state === 'failed' && (
        <span className="transfer-error" title={t.error} data-testid="transfer-error">
          {t.error}
        </span>
      )}
    </div>
  );
}

export function SftpPanel({ tab, onClose }: { tab: Tab; onClose: () => void }) {
  const app = useApp();
  const transfers = useAppState((s) => s.transfers);
  const [sftpId, setSftpId] = useState<string | null>(null);
  const [cwd, setCwd] = useState('');
  const [pathInput, setPathInput] = useState('');
  const [entries, setEntries] = useState<SftpFileEntry[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [localDir, setLocalDir] = useState('');
  const [renaming, setRenaming] = useState<{ name: string; value: string } | null>(null);
  const [deleting, setDeleting] = useState<SftpFileEntry | null>(null);
  const [naming, setNaming] = useState(false);
  const [clash, setClash] = useState<Clash | null>(null);
  const [dragging, setDragging] = useState(false);

  // `keep`: the listing that follows a failed change keeps its error on screen until the user's next action.
  const list = useCallback(async (id: string, path: string, keep = false) => {
    setLoading(true);
    try {
      const items = await call('sftp_list', { sftpId: id, path });
      setEntries(items);
      setCwd(path);
      setPathInput(path);
      if (!keep) setError(null);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    let live = true;
    (async () => {
      const id = await app.openSftp(tab.id);
      if (!live || !id) return;
      setSftpId(id);
      const kept = readDownloadFolder();
      if (kept) setLocalDir((d) => d || kept);
      else call('fs_home').then((h) => live && setLocalDir((d) => d || h), () => {});
      try {
        const home = await call('sftp_home', { sftpId: id });
        if (live) await list(id, home);
      } catch (e) {
        if (live) setError(errorText(e));
      }
    })();
    return () => {
      live = false;
    };
  }, [app, tab.id, list]);

  const refresh = () => sftpId && void list(sftpId, cwd);
  const open = (e: SftpFileEntry) => sftpId && e.isDirectory && void list(sftpId, joinRemote(cwd, e.filename));

  // A local file of the same name is never replaced unasked: the user chooses to replace it or keep both.
  async function download(e: SftpFileEntry) {
    if (!sftpId) return;
    const dir = localDir || '.';
    const taken = await localNames(dir);
    if (taken?.has(e.filename)) {
      setClash({ entry: e, dir, taken });
      return;
    }
    await saveAs(e, dir, e.filename, false);
  }

  async function saveAs(e: SftpFileEntry, dir: string, name: string, replace: boolean) {
    if (!sftpId) return;
    await app.download(sftpId, joinRemote(cwd, e.filename), joinRemote(dir, name), name, replace);
  }

  function resolveClash(choice: 'replace' | 'both' | null) {
    const c = clash;
    setClash(null);
    if (!c || !choice) return;
    if (choice === 'replace') void saveAs(c.entry, c.dir, c.entry.filename, true);
    else void saveAs(c.entry, c.dir, keptBothName(c.entry.filename, c.taken), false);
  }

  function changeLocalDir(dir: string) {
    setLocalDir(dir);
    saveDownloadFolder(dir);
  }

  async function uploadPaths(paths: string[]) {
    if (!sftpId || paths.length === 0) return;
    const dir = cwd;
    await Promise.all(paths.map((p) => app.upload(sftpId, p, joinRemote(dir, baseName(p)), baseName(p))));
    if (dir === cwd) await list(sftpId, dir);
  }

  async function pickAndUpload() {
    const picked = await call('plugin:dialog|open', { multiple: true, title: 'Upload files' }).catch((e) => {
      app.notify(errorText(e));
      return null;
    });
    if (!picked) return;
    await uploadPaths(Array.isArray(picked) ? picked : [picked]);
  }

  function onDrop(e: DragEvent) {
    e.preventDefault();
    setDragging(false);
    const paths = droppedPaths(e.dataTransfer.getData('text/uri-list'));
    if (paths.length === 0) {
      app.notify('Drop files from the file manager to upload them.', 'info');
      return;
    }
    void uploadPaths(paths);
  }

  // A change of the folder, then its listing; a refusal stays on screen past that listing.
  async function change(id: string, run: () => Promise<unknown>) {
    setError(null);
    let failed = false;
    try {
      await run();
    } catch (e) {
      failed = true;
      setError(errorText(e));
    }
    await list(id, cwd, failed);
  }

  async function rename() {
    if (!sftpId || !renaming) return;
    const { name, value } = renaming;
    setRenaming(null);
    if (value.trim() === '' || value === name) return;
    await change(sftpId, () => call('sftp_rename', { sftpId, oldPath: joinRemote(cwd, name), newPath: joinRemote(cwd, value.trim()) }));
  }

  async function mkdir(name: string) {
    setNaming(false);
    if (!sftpId || name.trim() === '') return;
    await change(sftpId, () => call('sftp_mkdir', { sftpId, path: joinRemote(cwd, name.trim()) }));
  }

  const mine = transfers.filter((t) => t.sftpId === sftpId);

  return (
    <section
      className={dragging ? 'sftp-panel dragging' : 'sftp-panel'}
      data-testid="sftp-panel"
      onDragOver={(e) => {
        e.preventDefault();
        setDragging(true);
      }}
      onDragLeave={() => setDragging(false)}
      onDrop={onDrop}
    >
      <header className="sftp-head">
        <strong>Files</strong>
        <span className="muted">{tab.hostAddress}</span>
        <span className="spacer" />
        <button className="icon-button" title="Close" onClick={onClose}>
          ×
        </button>
      </header>
      <form
        className="sftp-path"
        onSubmit={(e) => {
          e.preventDefault();
          if (sftpId) void list(sftpId, pathInput);
        }}
      >
        <button type="button" className="icon-button" title="Up" onClick={() => sftpId && void list(sftpId, parentRemote(cwd))} disabled={!sftpId}>
          ↑
        </button>
        <input value={pathInput} onChange={(e) => setPathInput(e.target.value)} spellCheck={false} data-testid="sftp-path" />
        <button type="button" className="icon-button" title="Refresh" onClick={refresh} disabled={!sftpId}>
          ⟳
        </button>
      </form>
      <div className="sftp-tools">
        <button className="button small" onClick={() => void pickAndUpload()} disabled={!sftpId}>
          Upload…
        </button>
        <button className="button small" onClick={() => setNaming(true)} disabled={!sftpId} data-testid="sftp-mkdir">
          New folder
        </button>
      </div>
      {/* Above the lines that come and go (an error, the transfers), so that it stays where it is. */}
      <div className="sftp-local">
        <label>
          Save downloads to
          <input value={localDir} onChange={(e) => changeLocalDir(e.target.value)} spellCheck={false} data-testid="sftp-local-dir" />
        </label>
      </div>
      <ErrorLine text={error} testId="sftp-error" />
      <div className="sftp-list" data-testid="sftp-list" aria-busy={loading}>
        {!sftpId && !error && <p className="empty">Opening the file session…</p>}
        {sftpId && entries.length === 0 && !loading && <p className="empty">This folder is empty.</p>}
        {entries.map((e) => (
          <div key={e.filename} className="file-row" data-testid="sftp-entry" data-name={e.filename} onDoubleClick={() => (e.isDirectory ? open(e) : void download(e))}>
            <span className="file-icon"><Icon name={e.isDirectory ? 'folder' : e.isSymlink ? 'link' : 'file'} /></span>
            {renaming?.name === e.filename ? (
              <input
                className="rename"
                autoFocus
                value={renaming.value}
                onChange={(ev) => setRenaming({ name: e.filename, value: ev.target.value })}
                onBlur={() => void rename()}
                onKeyDown={(ev) => {
                  if (ev.key === 'Enter') void rename();
                  if (ev.key === 'Escape') setRenaming(null);
                }}
                data-testid="sftp-rename-input"
              />
            ) : (
              <span className="file-name">{e.filename}</span>
            )}
            <span className="file-size">{e.isFile ? formatSize(e.attrs.size) : ''}</span>
            <span className="row-actions">
              {e.isFile && (
                <button className="icon-button" title="Download" onClick={() => void download(e)} data-testid="sftp-download">
                  ↓
                </button>
              )}
              <button className="icon-button" title="Rename" onClick={() => setRenaming({ name: e.filename, value: e.filename })} data-testid="sftp-rename">
                ✎
              </button>
              <button className="icon-button" title="Delete" onClick={() => setDeleting(e)} data-testid="sftp-delete">
                <Icon name="trash" />
              </button>
            </span>
          </div>
        ))}
      </div>
      {mine.length > 0 && (
        <div className="transfers" data-testid="transfers">
          {mine.map((t) => (
            <TransferRow key={t.taskId} t={t} />
          ))}
        </div>
      )}
      {dragging && <div className="drop-hint">Drop to upload to {cwd}</div>}
      {clash && <ReplaceDialog name={clash.entry.filename} dir={clash.dir} keptName={keptBothName(clash.entry.filename, clash.taken)} onChoose={resolveClash} />}
      {naming && <NewFolderDialog onClose={() => setNaming(false)} onCreate={(name) => void mkdir(name)} />}
      {deleting && (
        <ConfirmDialog
          title="Delete"
          body={`Delete "${deleting.filename}" on the server?`}
          action="Delete"
          onClose={() => setDeleting(null)}
          onConfirm={async () => {
            try {
              await call('sftp_delete', { sftpId: sftpId!, path: joinRemote(cwd, deleting.filename) });
            } catch (e) {
              return errorText(e);
            }
            await list(sftpId!, cwd);
            return null;
          }}
        />
      )}
    </section>
  );
}

// Asks for the new folder's name in the program's own dialog.
function NewFolderDialog({ onCreate, onClose }: { onCreate: (name: string) => void; onClose: () => void }) {
  const [name, setName] = useState('');
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (name.trim() !== '') onCreate(name);
  };
  return (
    <Modal
      title="New folder"
      onClose={onClose}
      testId="sftp-mkdir-dialog"
      footer={
        <>
          <button className="button" type="button" onClick={onClose}>
            Cancel
          </button>
          <button className="button primary" type="submit" form="sftp-mkdir-form" disabled={name.trim() === ''} data-testid="sftp-mkdir-create">
            Create
          </button>
        </>
      }
    >
      <form id="sftp-mkdir-form" className="form-grid" onSubmit={submit}>
        <label>
          Name
          <input value={name} onChange={(e) => setName(e.target.value)} autoFocus spellCheck={false} data-testid="sftp-mkdir-name" />
        </label>
      </form>
    </Modal>
  );
}

// A download onto a file of the same name: replace it, keep both (the download under a free name) or cancel.
function ReplaceDialog({ name, dir, keptName, onChoose }: { name: string; dir: string; keptName: string; onChoose: (choice: 'replace' | 'both' | null) => void }) {
  return (
    <Modal
      title="File already exists"
      onClose={() => onChoose(null)}
      testId="sftp-replace-dialog"
      footer={
        <>
          <button className="button" onClick={() => onChoose(null)} data-testid="sftp-replace-cancel">
            Cancel
          </button>
          <button className="button" onClick={() => onChoose('both')} data-testid="sftp-replace-both">
            Keep both
          </button>
          <button className="button danger" onClick={() => onChoose('replace')} data-testid="sftp-replace-confirm">
            Replace
          </button>
        </>
      }
    >
      <p data-testid="sftp-replace-text">
        "{name}" already exists in {dir}. Replace it with the download, or keep both and save the download as "{keptName}"?
      </p>
    </Modal>
  );
}
