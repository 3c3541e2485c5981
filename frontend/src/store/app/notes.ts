// Notes on saved commands: whether the account's sync service keeps them, the notes of one command, the
// user's changes (stored at once, pushed by the core behind the answer) and the conflicts the service reports.
import { call, on } from '../../ipc/commands';
import { errorText, type UnlistenFn } from '../../ipc/bridge';
import type { CommandNote, NoteResolution, WireCommandNote } from '../../ipc/types';
import { newId, type AppContext } from './context';

// The core authenticates the background push by the account's session; the token is handed on unread.
const authToken = '';

export interface NoteList {
  notes: CommandNote[];
  error: string | null;
}

// The sync form of a listed note: the queue fields are the core's own and would come back as unknown keys.
export function wireNote(note: CommandNote): WireCommandNote {
  const { sync_status: _status, base_updated_at: _base, ...wire } = note;
  return wire;
}

async function answer(p: Promise<unknown>): Promise<string | null> {
  try {
    await p;
    return null;
  } catch (e) {
    return errorText(e);
  }
}

export function noteActions({ get, dispatch, notify }: AppContext) {
  // Several views may ask at once: they share one question.
  let asking: Promise<void> | null = null;
  function loadNotesSupport(): Promise<void> {
    asking ??= (async () => {
      const supported = await call('command_notes_supported').catch(() => null);
      if (supported !== null) dispatch({ type: 'notes/set', patch: { supported } });
    })().finally(() => (asking = null));
    return asking;
  }

  async function listNotes(hostId: string, commandId: string): Promise<NoteList> {
    try {
      return { notes: await call('command_notes_list', { hostId, commandId }), error: null };
    } catch (e) {
      return { notes: [], error: errorText(e) };
    }
  }

  // A new note goes after the command's earlier ones; an edit keeps every other field as the core listed it.
  function saveNote(hostId: string, commandId: string, text: string, note: CommandNote | null = null): Promise<string | null> {
    const wire: WireCommandNote = note
      ? { ...wireNote(note), text }
      : { id: newId(), host_id: hostId, command_id: commandId, text, color: null, sort_key: new Date().toISOString(), updated_at: 0 };
    return answer(call('command_note_save', { note: wire, authToken }));
  }

  const deleteNote = (id: string) => answer(call('command_note_delete', { id, authToken }));

  // Answers the conflict on screen. The core forgets the conflict whatever it answers, so the dialog closes
  // either way; a refusal is shown as a notice with the core's text.
  async function resolveNoteConflict(resolution: NoteResolution): Promise<string | null> {
    const conflict = get().notes.conflicts[0];
    if (!conflict) return null;
    const forkId = resolution === 'keep_both' ? newId() : null;
    const failed = await answer(
      call('command_note_resolve_conflict', { id: conflict.id, resolution, theirs: conflict.theirs, forkId, authToken }),
    );
    dispatch({ type: 'notes/conflictClosed', id: conflict.id });
    dispatch({ type: 'notes/changed' });
    if (failed) notify(failed);
    return failed;
  }

  // Leaves the conflict parked; the core presents it again after its next note sync.
  function postponeNoteConflict(): void {
    const conflict = get().notes.conflicts[0];
    if (conflict) dispatch({ type: 'notes/conflictClosed', id: conflict.id });
  }

  async function listenNotes(): Promise<UnlistenFn[]> {
    return [await on('sync:noteConflict', (conflict) => dispatch({ type: 'notes/conflict', conflict }))];
  }

  return { loadNotesSupport, listNotes, saveNote, deleteNote, resolveNoteConflict, postponeNoteConflict, listenNotes };
}
