import { describe, expect, test } from 'vitest';
import { CommandNotes, CommandNotesDialog, NoteConflictDialog, SNIPPET_NOTES_HOST } from '../src/ui/CommandNotes';
import { Sidebar } from '../src/ui/Sidebar';
import { act } from 'react';
import { hostRecord, settle, signedInCore } from './fakeBridge';
import { viewHarness } from './mountView';

const { current, mount, q, all, click, type, emit } = viewHarness();
const texts = (id: string) => all(id).map((e) => e.textContent);

// A note as `command_notes_list` answers it: the sync form with the queue fields.
function listed(over: Record<string, unknown> = {}) {
  return {
    id: 'n1',
    host_id: 'h1',
    command_id: 'startup_command',
    text: 'restart nginx after deploy',
    color: null,
    sort_key: '2026-01-01T00:00:00.000Z',
    updated_at: 500,
    sync_status: 0,
    base_updated_at: 0,
    ...over,
  };
}

// A signed-in core that keeps notes in memory the way the commands change them.
function notesCore(supported = true, notes: any[] = []) {
  const box = { supported, notes };
  const c = signedInCore()
    .on('command_notes_supported', () => box.supported)
    .on('command_notes_list', ({ hostId, commandId }) => box.notes.filter((n) => n.host_id === hostId && n.command_id === commandId))
    .on('command_note_save', ({ note }) => {
      box.notes = [...box.notes.filter((n) => n.id !== note.id), { ...note, sync_status: 1, base_updated_at: 0 }];
      return null;
    })
    .on('command_note_delete', ({ id }) => {
      box.notes = box.notes.filter((n) => n.id !== id);
      return null;
    });
  return { core: c, box };
}

describe('notes on a command', () => {
  test('lists the command’s notes and adds one in the sync form, then reads the list again', async () => {
    const { core: c } = notesCore(true, [listed()]);
    await mount(c, <CommandNotes hostId="h1" commandId="startup_command" />);
    expect(current.core.callsOf('command_notes_list')).toEqual([{ hostId: 'h1', commandId: 'startup_command' }]);
    expect(texts('note-text')).toEqual(['restart nginx after deploy']);
    expect((q('note-add') as HTMLButtonElement).disabled).toBe(true);

    await type(q('note-new-text'), 'check the cert first');
    await click(q('note-add'));
    const [sent] = current.core.callsOf('command_note_save');
    expect(sent.authToken).toBe('');
    expect(sent.note).toEqual({
      id: expect.any(String),
      host_id: 'h1',
      command_id: 'startup_command',
      text: 'check the cert first',
      color: null,
      sort_key: expect.any(String),
      updated_at: 0,
    });
    expect(sent.note.id).not.toBe('');
    expect(texts('note-text')).toEqual(['restart nginx after deploy', 'check the cert first']);
    expect((q('note-new-text') as HTMLTextAreaElement).value).toBe('');
  });

  test('an edit sends the listed note with the new text, without the queue fields, keeping unknown keys', async () => {
    const { core: c } = notesCore(true, [listed({ sync_status: 1, base_updated_at: 400, pinned: true })]);
    await mount(c, <CommandNotes hostId="h1" commandId="startup_command" />);
    await click(q('note-edit'));
    expect((q('note-edit-text') as HTMLTextAreaElement).value).toBe('restart nginx after deploy');
    await type(q('note-edit-text'), 'restart nginx and php-fpm');
    await click(q('note-edit-save'));
    expect(current.core.callsOf('command_note_save')).toEqual([
      {
        note: {
          id: 'n1',
          host_id: 'h1',
          command_id: 'startup_command',
          text: 'restart nginx and php-fpm',
          color: null,
          sort_key: '2026-01-01T00:00:00.000Z',
          updated_at: 500,
          pinned: true,
        },
        authToken: '',
      },
    ]);
    expect(texts('note-text')).toEqual(['restart nginx and php-fpm']);
    expect(q('note-edit-text')).toBeNull();
  });

  test('an edit is saved against the note as it was when editing began, though a pull brought a newer copy meanwhile', async () => {
    const { core: c, box } = notesCore(true, [listed()]);
    await mount(c, <CommandNotes hostId="h1" commandId="startup_command" />);
    await click(q('note-edit'));
    box.notes = [listed({ text: 'changed on the other device', updated_at: 900, color: 'red' })];
    await emit('sync:pullCompleted', null);
    expect(current.core.callsOf('command_notes_list')).toHaveLength(2);
    // The editor stays open with what was typed.
    expect((q('note-edit-text') as HTMLTextAreaElement).value).toBe('restart nginx after deploy');
    await type(q('note-edit-text'), 'restart nginx twice');
    await click(q('note-edit-save'));
    const [sent] = current.core.callsOf('command_note_save');
    expect(sent.note).toMatchObject({ id: 'n1', text: 'restart nginx twice', color: null, updated_at: 500 });
  });

  test('delete sends the note’s id and the list loses it', async () => {
    const { core: c } = notesCore(true, [listed(), listed({ id: 'n2', text: 'second' })]);
    await mount(c, <CommandNotes hostId="h1" commandId="startup_command" />);
    await click(all('note-delete')[0]);
    expect(current.core.callsOf('command_note_delete')).toEqual([{ id: 'n1', authToken: '' }]);
    expect(texts('note-text')).toEqual(['second']);
  });

  test('a refused save shows the core’s text and keeps what was typed', async () => {
    const { core: c } = notesCore(true);
    c.fail('command_note_save', 'Database error: disk I/O error');
    await mount(c, <CommandNotes hostId="h1" commandId="startup_command" />);
    await type(q('note-new-text'), 'keep me');
    await click(q('note-add'));
    expect(q('note-save-error')!.textContent).toBe('Database error: disk I/O error');
    expect((q('note-new-text') as HTMLTextAreaElement).value).toBe('keep me');
    expect(all('note-row')).toHaveLength(0);
  });

  test('without notes on the account’s service: a plain sentence, no list read, and no Notes buttons', async () => {
    const { core: c } = notesCore(false);
    await mount(c, <CommandNotes hostId="h1" commandId="startup_command" />);
    expect(q('notes-unsupported')!.textContent).toBe('Notes on commands are not available for this account yet.');
    expect(q('command-notes')).toBeNull();
    expect(current.core.callsOf('command_notes_list')).toEqual([]);
    current.mounted!.unmount();

    const snippet = { id: 's1', label: 'logs', command: 'journalctl -f', targetHosts: [], createdAt: 1, updatedAt: 1 };
    const c2 = notesCore(false).core.on('snippets_get_all', () => [snippet]);
    c2.on('hosts_get_all', () => [hostRecord({ startupCommand: 'uptime' })]);
    await mount(c2, <Sidebar />);
    expect(all('host-row')).toHaveLength(1);
    expect(q('host-notes')).toBeNull();
    await click(q('section-snippets'));
    expect(all('snippet-row')).toHaveLength(1);
    expect(q('snippet-notes')).toBeNull();
  });

  test('a pull reads the open list again and asks again whether the service keeps notes', async () => {
    const { core: c, box } = notesCore(false);
    await mount(c, <CommandNotes hostId="h1" commandId="startup_command" />);
    expect(q('notes-unsupported')).not.toBeNull();
    box.supported = true;
    box.notes = [listed({ text: 'from the other device' })];
    await emit('sync:pullCompleted', null);
    expect(texts('note-text')).toEqual(['from the other device']);
    box.notes = [];
    await emit('sync:pullCompleted', { forced: true });
    expect(all('note-row')).toHaveLength(0);
    expect(current.core.callsOf('command_notes_list')).toHaveLength(2);
  });
});

describe('notes in the sidebar', () => {
  test('a snippet’s Notes opens its command with the notes kept under the snippet', async () => {
    const snippet = { id: 's1', label: 'logs', command: 'journalctl -f', targetHosts: [], createdAt: 1, updatedAt: 1 };
    const { core: c } = notesCore(true, [listed({ host_id: SNIPPET_NOTES_HOST, command_id: 's1', text: 'needs sudo' })]);
    c.on('snippets_get_all', () => [snippet]);
    await mount(c, <Sidebar />);
    await click(q('section-snippets'));
    await click(q('snippet-notes'));
    expect(q('notes-dialog')!.getAttribute('aria-label')).toBe('Notes on logs');
    expect(q('noted-command')!.querySelector('code')!.textContent).toBe('journalctl -f');
    expect(current.core.callsOf('command_notes_list')).toEqual([{ hostId: SNIPPET_NOTES_HOST, commandId: 's1' }]);
    expect(texts('note-text')).toEqual(['needs sudo']);
  });

  test('a host’s Notes shows each of its commands; a host without commands has no Notes button', async () => {
    const withCommands = hostRecord({
      startupCommand: 'tmux attach',
      extra: { startup_commands: [{ name: 'logs', command: 'tail -f /var/log/syslog' }, 'not a command', { id: 'c9', name: 'top', command: 'htop' }] },
    });
    const plain = hostRecord({ id: 'h2', label: 'db' });
    const { core: c } = notesCore(true);
    c.on('hosts_get_all', () => [withCommands, plain]);
    await mount(c, <Sidebar />);
    expect(all('host-notes')).toHaveLength(1);
    await click(q('host-notes'));
    expect(all('noted-command').map((s) => s.querySelector('code')!.textContent)).toEqual(['tmux attach', 'tail -f /var/log/syslog', 'htop']);
    expect(current.core.callsOf('command_notes_list')).toEqual([
      { hostId: 'h1', commandId: 'startup_command' },
      { hostId: 'h1', commandId: 'logs' },
      { hostId: 'h1', commandId: 'c9' },
    ]);
    // The support question was asked once for all the views that needed it.
    expect(current.core.callsOf('command_notes_supported')).toHaveLength(1);
  });
});

// A conflict as the core sends it.
function conflict(over: Record<string, unknown> = {}) {
  return {
    id: 'n1',
    code: 'cas_conflict',
    mine: { id: 'n1', host_id: 'h1', command_id: 'startup_command', text: 'my text', color: null, sort_key: '', updated_at: 500 },
    mine_pending_delete: false,
    theirs: { id: 'n1', host_id: 'h1', command_id: 'startup_command', text: 'their text', color: null, sort_key: '', updated_at: 700, tag: 'x' },
    message: null,
    ...over,
  };
}

describe('note conflicts', () => {
  const conflictCore = () => signedInCore().on('command_note_resolve_conflict', () => null);

  test.each([
    { resolution: 'keep_mine', label: 'Keep my text' },
    { resolution: 'keep_theirs', label: "Keep the other device's text" },
    { resolution: 'keep_both', label: 'Keep both as separate notes' },
    { resolution: 'confirm_delete', label: 'Delete the note everywhere' },
  ])('“$label” resolves with $resolution and the server’s copy as it came', async ({ resolution, label }) => {
    await mount(conflictCore(), <NoteConflictDialog />);
    await emit('sync:noteConflict', conflict());
    expect(q('conflict-mine')!.textContent).toBe('my text');
    expect(q('conflict-theirs')!.textContent).toBe('their text');
    const button = q(`conflict-${resolution}`)!;
    expect(button.textContent).toBe(label);
    await click(button);
    const [sent] = current.core.callsOf('command_note_resolve_conflict');
    expect(sent).toEqual({ id: 'n1', resolution, theirs: conflict().theirs, forkId: resolution === 'keep_both' ? expect.any(String) : null, authToken: '' });
    if (resolution === 'keep_both') expect(sent.forkId).not.toBe('n1');
    expect(q('note-conflict')).toBeNull();
    expect(current.app.store.getState().notes.revision).toBe(1);
  });

  test('a delete made here is said in words; without the server’s copy only keeping mine or deleting is offered', async () => {
    await mount(conflictCore(), <NoteConflictDialog />);
    await emit('sync:noteConflict', conflict({ code: 'gone', mine_pending_delete: true, theirs: null, message: 'note was removed' }));
    expect(q('conflict-mine')!.textContent).toBe('Deleted on this device.');
    expect(q('conflict-theirs')!.textContent).toBe('Deleted on the other device.');
    expect(q('conflict-what')!.textContent).toBe('This note was deleted on another device while it was changed here.');
    expect(current.mounted!.host.textContent).toContain('note was removed');
    expect(all('note-conflict')[0].querySelectorAll('[data-testid^="conflict-keep"], [data-testid="conflict-confirm_delete"]')).toHaveLength(2);
    expect(q('conflict-keep_mine')!.textContent).toBe('Restore my note');
    expect(q('conflict-confirm_delete')!.textContent).toBe('Delete it here too');
    await click(q('conflict-confirm_delete'));
    expect(current.core.callsOf('command_note_resolve_conflict')).toEqual([{ id: 'n1', resolution: 'confirm_delete', theirs: null, forkId: null, authToken: '' }]);
  });

  test('conflicts queue behind the one shown; the core presenting them again adds none', async () => {
    await mount(conflictCore(), <NoteConflictDialog />);
    await emit('sync:noteConflict', conflict());
    await emit('sync:noteConflict', conflict({ id: 'n2', theirs: { ...conflict().theirs, id: 'n2', text: 'older' } }));
    await emit('sync:noteConflict', conflict({ id: 'n3' }));
    // The next note sync presents every parked conflict again, the second with a newer copy.
    await emit('sync:noteConflict', conflict({ theirs: { ...conflict().theirs, text: 'changed meanwhile' } }));
    await emit('sync:noteConflict', conflict({ id: 'n2', theirs: { ...conflict().theirs, id: 'n2', text: 'newer' } }));
    expect(q('conflict-theirs')!.textContent).toBe('their text');
    expect(q('conflict-waiting')!.textContent).toBe('2 more notes wait for a decision.');

    await click(q('conflict-keep_theirs'));
    expect(q('conflict-theirs')!.textContent).toBe('newer');
    expect(q('conflict-waiting')!.textContent).toBe('1 more note waits for a decision.');
    // Later leaves it parked in the core and shows the next.
    await click(q('conflict-later'));
    expect(current.core.callsOf('command_note_resolve_conflict').map((a) => a.id)).toEqual(['n1']);
    expect(current.app.store.getState().notes.conflicts.map((c) => c.id)).toEqual(['n3']);
    expect(q('conflict-waiting')).toBeNull();
    await click(q('conflict-keep_mine'));
    expect(q('note-conflict')).toBeNull();
    expect(current.core.callsOf('command_note_resolve_conflict').map((a) => a.id)).toEqual(['n1', 'n3']);
  });

  test('Escape puts off the conflict shown over the notes dialog and leaves the notes open; a second closes them', async () => {
    let closed = 0;
    const { core: c } = notesCore(true, [listed()]);
    const commands = [{ hostId: 'h1', commandId: 'startup_command', label: 'Startup command', command: 'uptime' }];
    await mount(
      c.on('command_note_resolve_conflict', () => null),
      <>
        <CommandNotesDialog title="Notes on web" commands={commands} onClose={() => closed++} />
        <NoteConflictDialog />
      </>,
    );
    await emit('sync:noteConflict', conflict());
    // A pull renders the notes dialog again underneath; the conflict stays the one on top.
    await emit('sync:pullCompleted', null);
    const escape = () =>
      act(async () => {
        window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
        await settle();
      });
    await escape();
    expect(q('note-conflict')).toBeNull();
    expect(closed).toBe(0);
    expect(current.app.store.getState().notes.conflicts).toEqual([]);
    await escape();
    expect(closed).toBe(1);
  });

  test('a refused resolution closes the dialog (the core no longer holds the conflict) and shows the core’s text', async () => {
    const c = signedInCore().fail('command_note_resolve_conflict', 'note n1 is not in conflict');
    await mount(c, <NoteConflictDialog />);
    await emit('sync:noteConflict', conflict());
    await click(q('conflict-keep_mine'));
    expect(q('note-conflict')).toBeNull();
    expect(current.app.store.getState().notices.map((n) => n.text)).toEqual(['note n1 is not in conflict']);
  });

  test('sign-out drops the waiting conflicts', async () => {
    await mount(conflictCore(), <NoteConflictDialog />);
    await emit('sync:noteConflict', conflict());
    await emit('auth:loggedOut', { reason: 'user' });
    expect(q('note-conflict')).toBeNull();
  });
});
