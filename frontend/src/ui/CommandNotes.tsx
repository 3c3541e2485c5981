import { useCallback, useEffect, useState } from 'react';
import type { CommandNote, Host, NoteConflict, NoteResolution, Snippet } from '../ipc/types';
import type { NoteList } from '../store/app/notes';
import { useApp, useAppState } from './context';
import { CommandText } from './LockedBody';
import { ErrorLine, Modal } from './Modal';
import { countOf } from './words';
import { useNewestRead } from './useNewestRead';

// One saved command that notes can be written on.
export interface NotedCommand {
  hostId: string;
  commandId: string;
  label: string;
  command: string;
}

// Notes on a snippet belong to no host; they are kept under this name in the host's place.
export const SNIPPET_NOTES_HOST = 'snippets';

export function snippetCommand(s: Snippet): NotedCommand {
  return { hostId: SNIPPET_NOTES_HOST, commandId: s.id, label: s.label, command: s.command };
}

// A host's saved commands: its startup command and each named one it keeps in `startup_commands`.
export function hostCommands(h: Host): NotedCommand[] {
  const out: NotedCommand[] = [];
  if (h.startupCommand) out.push({ hostId: h.id, commandId: 'startup_command', label: 'Startup command', command: h.startupCommand });
  const list = h.extra?.startup_commands;
  if (Array.isArray(list)) {
    list.forEach((c: unknown, i) => {
      if (!c || typeof c !== 'object') return;
      const { id, name, command } = c as Record<string, unknown>;
      if (typeof command !== 'string') return;
      const commandId = typeof id === 'string' ? id : typeof name === 'string' ? name : `startup_commands:${i}`;
      out.push({ hostId: h.id, commandId, label: typeof name === 'string' ? name : `Command ${i + 1}`, command });
    });
  }
  return out;
}

// Whether the account's sync service keeps notes; asked once when first needed.
export function useNotesSupported(): boolean | null {
  const app = useApp();
  const supported = useAppState((s) => s.notes.supported);
  useEffect(() => {
    if (supported === null) void app.loadNotesSupport();
  }, [app, supported]);
  return supported;
}

// An edit is saved against the note as it was when editing began: a change another device made meanwhile
// (brought in by a pull while the editor is open) is then reported as a conflict instead of overwritten.
function NoteRow({ note, onSave, onDelete }: { note: CommandNote; onSave: (text: string, base: CommandNote) => Promise<boolean>; onDelete: () => void }) {
  const [editing, setEditing] = useState<{ draft: string; base: CommandNote } | null>(null);
  if (editing !== null)
    return (
      <div className="note-row" data-testid="note-row" data-note-id={note.id} data-editing="true">
        <textarea rows={3} value={editing.draft} onChange={(e) => setEditing({ ...editing, draft: e.target.value })} autoFocus data-testid="note-edit-text" />
        <div className="row-actions">
          <button type="button" className="button small" onClick={() => setEditing(null)}>
            Cancel
          </button>
          <button
            type="button"
            className="button small primary"
            disabled={editing.draft.trim() === ''}
            onClick={async () => (await onSave(editing.draft, editing.base)) && setEditing(null)}
            data-testid="note-edit-save"
          >
            Save
          </button>
        </div>
      </div>
    );
  return (
    <div className="note-row" data-testid="note-row" data-note-id={note.id}>
      <p className="note-text" data-testid="note-text">
        {note.text}
      </p>
      {note.sync_status !== 0 && <small className="muted">Not synced yet</small>}
      <div className="row-actions">
        <button type="button" className="button small" onClick={() => setEditing({ draft: note.text, base: note })} data-testid="note-edit">
          Edit
        </button>
        <button type="button" className="button small" onClick={onDelete} data-testid="note-delete">
          Delete
        </button>
      </div>
    </div>
  );
}

// The notes on one saved command: read, added, changed and deleted here; the core syncs them.
export function CommandNotes({ hostId, commandId }: { hostId: string; commandId: string }) {
  const app = useApp();
  const supported = useNotesSupported();
  const revision = useAppState((s) => s.notes.revision);
  const [list, setList] = useState<NoteList | null>(null);
  const [draft, setDraft] = useState('');
  const [error, setError] = useState<string | null>(null);
  // Only the newest read is shown: an older answer arriving late would bring back a deleted note.
  const newRead = useNewestRead();

  const reload = useCallback(async () => {
    const newest = newRead();
    const next = await app.listNotes(hostId, commandId);
    if (newest()) setList(next);
  }, [app, hostId, commandId, newRead]);

  useEffect(() => {
    if (supported) void reload();
  }, [supported, revision, reload]);

  if (supported === false)
    return (
      <p className="muted" data-testid="notes-unsupported">
        Notes on commands are not available for this account yet.
      </p>
    );
  if (!supported || !list) return null;

  const after = async (failed: string | null) => {
    setError(failed);
    await reload();
    return !failed;
  };
  const add = async () => {
    if (await after(await app.saveNote(hostId, commandId, draft))) setDraft('');
  };

  return (
    <div className="command-notes" data-testid="command-notes">
      <ErrorLine text={list.error} testId="notes-error" />
      {list.notes.map((n) => (
        <NoteRow
          key={n.id}
          note={n}
          onSave={async (text, base) => after(await app.saveNote(hostId, commandId, text, base))}
          onDelete={async () => void after(await app.deleteNote(n.id))}
        />
      ))}
      <textarea rows={2} placeholder="Add a note" value={draft} onChange={(e) => setDraft(e.target.value)} data-testid="note-new-text" />
      <button type="button" className="button small" disabled={draft.trim() === ''} onClick={() => void add()} data-testid="note-add">
        Add note
      </button>
      <ErrorLine text={error} testId="note-save-error" />
    </div>
  );
}

export function CommandNotesDialog({ title, commands, onClose }: { title: string; commands: NotedCommand[]; onClose: () => void }) {
  return (
    <Modal title={title} onClose={onClose} testId="notes-dialog" wide>
      {commands.map((c) => (
        <section key={c.commandId} className="noted-command" data-testid="noted-command">
          <h3>{c.label}</h3>
          <CommandText command={c.command} className="mono" />
          <CommandNotes hostId={c.hostId} commandId={c.commandId} />
        </section>
      ))}
    </Modal>
  );
}

// What happened, in words, by the service's code.
function conflictText(c: NoteConflict): string {
  if (c.code === 'gone') return 'This note was deleted on another device while it was changed here.';
  if (c.code === 'limit_exceeded') return 'The account already holds as many notes as it may, so this note could not be synced.';
  if (c.mine_pending_delete) return 'This note was deleted here and changed on another device.';
  return 'This note was changed here and on another device.';
}

interface Choice {
  resolution: NoteResolution;
  label: string;
}

// The choices that differ for this conflict: without the other device's copy, keeping theirs or both would
// only delete the note or copy mine.
function choices(c: NoteConflict): Choice[] {
  const keepMine = { resolution: 'keep_mine' as const, label: c.mine_pending_delete ? 'Restore my note' : 'Keep my text' };
  const removeLabel = c.theirs ? 'Delete the note everywhere' : c.code === 'gone' ? 'Delete it here too' : 'Delete the note';
  const remove = { resolution: 'confirm_delete' as const, label: removeLabel };
  if (!c.theirs) return [keepMine, remove];
  return [keepMine, { resolution: 'keep_theirs', label: "Keep the other device's text" }, { resolution: 'keep_both', label: 'Keep both as separate notes' }, remove];
}

function NoteSide({ title, text, testId }: { title: string; text: string; testId: string }) {
  return (
    <div className="note-side">
      <h3>{title}</h3>
      <p className="note-text" data-testid={testId}>
        {text}
      </p>
    </div>
  );
}

// A note change the sync service refused; the next waits behind it.
export function NoteConflictDialog() {
  const app = useApp();
  const queue = useAppState((s) => s.notes.conflicts);
  const [busy, setBusy] = useState(false);
  const conflict = queue[0];
  if (!conflict) return null;
  const mine = conflict.mine_pending_delete ? 'Deleted on this device.' : conflict.mine ? conflict.mine.text : 'No copy on this device.';
  const theirs = conflict.theirs ? conflict.theirs.text : 'Deleted on the other device.';
  const resolve = async (resolution: NoteResolution) => {
    setBusy(true);
    await app.resolveNoteConflict(resolution);
    setBusy(false);
  };
  return (
    <Modal
      title="Note changed on two devices"
      onClose={() => app.postponeNoteConflict()}
      testId="note-conflict"
      wide
      footer={
        <button className="button" onClick={() => app.postponeNoteConflict()} data-testid="conflict-later">
          Decide later
        </button>
      }
    >
      <p data-testid="conflict-what">{conflictText(conflict)}</p>
      {conflict.message && <p className="muted">{conflict.message}</p>}
      <div className="note-sides">
        <NoteSide title="This device" text={mine} testId="conflict-mine" />
        <NoteSide title="Other device" text={theirs} testId="conflict-theirs" />
      </div>
      <div className="conflict-choices">
        {choices(conflict).map((c) => (
          <button key={c.resolution} className="button" disabled={busy} onClick={() => void resolve(c.resolution)} data-testid={`conflict-${c.resolution}`}>
            {c.label}
          </button>
        ))}
      </div>
      {queue.length > 1 && (
        <p className="muted" data-testid="conflict-waiting">
          {`${countOf(queue.length - 1, 'more note', 'more notes')} ${queue.length === 2 ? 'waits' : 'wait'} for a decision.`}
        </p>
      )}
    </Modal>
  );
}
