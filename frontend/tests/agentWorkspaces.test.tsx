// The agent workspaces' list is read again after each change; a read that answers after a newer one (a rename's,
// held up, answering after the delete that came next) does not bring back what the later change removed. The
// restore dialog warns when a tab works in the folder it restores into, and tells a refused restore in words,
// in the dialog. Lines that come and go appear under what the user points at.
import { describe, expect, test } from 'vitest';
import { restoreErrorSentence } from '../src/ui/restoreErrors';
import { AgentWorkspaces } from '../src/ui/AgentWorkspaces';
import { signedInCore } from './fakeBridge';
import { viewHarness } from './mountView';

const { current, mount, q, all, click, type, during } = viewHarness();

const workspace = (id: string, label: string) => ({ id, label, path: `/home/me/${label}`, createdAt: 1 });

describe('agent workspaces', () => {
  test('a read held up behind a later change does not bring back the workspace that change deleted', async () => {
    let stored = [workspace('w1', 'alpha'), workspace('w2', 'beta')];
    const late: (() => void)[] = [];
    let reads = 0;
    const core = signedInCore()
      .on('opencode_workspaces_list', () => {
        const now = stored;
        return ++reads === 2 ? new Promise((resolve) => late.push(() => resolve(now))) : now;
      })
      .on('opencode_workspace_rename', (a) => {
        stored = stored.map((w) => (w.id === a.id ? { ...w, label: a.label } : w));
        return null;
      })
      .on('opencode_workspace_delete', (a) => {
        stored = stored.filter((w) => w.id !== a.id);
        return null;
      });
    await mount(core, <AgentWorkspaces query="" />);
    const labels = () => all('workspace-row').map((r) => r.querySelector('.row-title')!.textContent);
    expect(labels()).toEqual(['alpha', 'beta']);
    // A rename: its read of the list is held up.
    await click(all('workspace-rename')[0]);
    await click(q('workspace-submit'));
    expect(late.length).toBe(1);
    // The delete that follows reads the list at once.
    await click(all('workspace-delete')[1]);
    await click(q('workspace-submit'));
    expect(labels()).toEqual(['alpha']);
    await during(() => late.forEach((release) => release()));
    expect(labels()).toEqual(['alpha']);
  });

  test('the restore dialog warns while a tab works in the folder, where it is now or where it started', async () => {
    // The core's reading of where each shell is now: the second tab went into beta's sources.
    const now: Record<string, string | null> = {};
    const restores: unknown[] = [];
    const core = signedInCore()
      .on('opencode_workspaces_list', () => [workspace('w1', 'alpha'), workspace('w2', 'beta')])
      .on('pty_spawn', () => null)
      .on('pty_get_cwd', (a) => now[a.sessionId] ?? null)
      .on('opencode_workspace_restore', (a) => (restores.push(a), null));
    await mount(core, <AgentWorkspaces query="" />);
    let started = '';
    await during(() => {
      void current.app.openLocalTab({ cwd: '/home/me/alpha', customLabel: 'builds' }).then((id) => (started = id));
    });
    let wandered = '';
    await during(() => {
      void current.app.openLocalTab({ customLabel: 'notes' }).then((id) => (wandered = id));
    });
    now[started] = null;
    now[wandered] = '/home/me/beta/src';
    await click(q('workspace-restore'));
    const warning = () => q('workspace-restore-busy')?.textContent ?? null;
    const button = () => q('workspace-submit')!.textContent;
    const cases: [string, string | null][] = [
      ['/home/me/alpha', 'A tab works in this folder: "builds".'],
      ['/home/me/alpha/', 'A tab works in this folder: "builds".'],
      ['/home/me/beta', 'A tab works in this folder: "notes".'],
      ['/home/me', 'Tabs work in this folder: "builds", "notes".'],
      ['/home/me/alphabet', null],
      ['/home/me/beta/docs', null],
    ];
    for (const [folder, expected] of cases) {
      await type(q('workspace-path'), folder);
      if (expected === null) {
        expect(warning(), folder).toBeNull();
        expect(button(), folder).toBe('Restore');
      } else {
        expect(warning(), folder).toContain(expected);
        expect(warning(), folder).toContain('close');
        expect(button(), folder).toBe('Restore anyway');
      }
    }
    // The user may still go on.
    await type(q('workspace-path'), '/home/me/alpha');
    await type(q('workspace-zip'), '/home/me/alpha.zip');
    await click(q('workspace-submit'));
    expect(restores).toEqual([{ targetPath: '/home/me/alpha', zipPath: '/home/me/alpha.zip' }]);
  });

  test('a refused restore is told in words in the dialog, with the exact text in its details', async () => {
    const raw = 'io: b.txt: Is a directory (os error 21)';
    const core = signedInCore()
      .on('opencode_workspaces_list', () => [workspace('w1', 'alpha')])
      .fail('opencode_workspace_restore', raw);
    await mount(core, <AgentWorkspaces query="" />);
    await click(q('workspace-restore'));
    await type(q('workspace-path'), '/home/me/alpha');
    await type(q('workspace-zip'), '/home/me/b.zip');
    await click(q('workspace-submit'));
    expect(q('workspace-dialog')).not.toBeNull();
    expect(q('workspace-error')).toBeNull();
    expect(q('workspace-restore-error-text')!.textContent).toBe(restoreErrorSentence(raw));
    expect(q('workspace-restore-error-details')!.textContent).toBe(raw);
    // Under the buttons, so that it moves none of them.
    const dialog = q('workspace-dialog')!;
    expect(dialog.querySelector('.modal-below [data-testid="workspace-restore-error"]')).not.toBeNull();
    // Another backup chosen: the refusal of the earlier one goes.
    await type(q('workspace-zip'), '/home/me/c.zip');
    expect(q('workspace-restore-error')).toBeNull();
  });

  test("the core's refusals read as what is in the way and what to do", () => {
    const cases: [string, string][] = [
      ['io: b.txt: Is a directory (os error 21)', 'The backup holds a file "b.txt", but a folder "b.txt" is in its way'],
      ['io: plain: Not a directory (os error 20)', 'a file stands where the backup needs a folder'],
      ['io: linked.txt: Too many levels of symbolic links (os error 40)', '"linked.txt" in the folder is a link'],
      ['io: out: Invalid cross-device link (os error 18)', '"out" leads out of the folder'],
      ['io: No space left on device (os error 28): the backup\'s files need 9 bytes', 'too little free space'],
      ['zip: Truncated ZIP file data', 'not a backup that can be read'],
      ['io: something else', 'The backup could not be restored.'],
    ];
    for (const [raw, words] of cases) {
      expect(restoreErrorSentence(raw), raw).toContain(words);
      expect(restoreErrorSentence(raw), raw).toContain('Nothing in the folder was changed.');
    }
  });

  test('the line a backup leaves and a restore the start kept come under the rows', async () => {
    const core = signedInCore()
      .on('opencode_workspaces_list', () => [workspace('w1', 'alpha'), workspace('w2', 'beta')])
      .on('plugin:dialog|save', () => '/home/me/alpha.zip')
      .on('opencode_workspace_backup', () => null)
      .on('opencode_restores_unfinished', () => [
        { target: '/home/me/alpha', staging: '/home/me/.orv-restore-k1-alpha', journal: '/data/restore-k1', reason: 'its journal cannot be read' },
      ]);
    await mount(core, <AgentWorkspaces query="" />);
    expect(q('workspace-restore-unfinished-staging')!.textContent).toBe('/home/me/.orv-restore-k1-alpha');
    await click(all('workspace-backup')[0]);
    expect(q('workspace-info')!.textContent).toBe('Backed up "alpha" to /home/me/alpha.zip');
    const rows = all('workspace-row');
    const after = (a: Element, b: Element) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
    expect(after(rows[rows.length - 1], q('workspace-info')!)).toBe(true);
    expect(after(rows[rows.length - 1], q('workspace-restore-unfinished')!)).toBe(true);
  });

  test('the line after a backup names what it left out and the files whose size changed while they were read', async () => {
    const answers = [
      { skipped: [], sizeChanged: [] },
      { skipped: [{ name: 'build/jobs', kind: 'named pipe' }, { name: 'agent.sock', kind: 'socket' }], sizeChanged: ['logs/run.log'] },
      { skipped: [], sizeChanged: ['a', 'b', 'c', 'd', 'e', 'f', 'g'] },
    ];
    const core = signedInCore()
      .on('opencode_workspaces_list', () => [workspace('w1', 'alpha')])
      .on('plugin:dialog|save', () => '/home/me/alpha.zip')
      .on('opencode_workspace_backup', () => answers.shift()!);
    await mount(core, <AgentWorkspaces query="" />);
    const lines: string[] = [];
    for (let i = 0; i < 3; ++i) {
      await click(all('workspace-backup')[0]);
      lines.push(q('workspace-info')!.textContent!);
    }
    expect(lines).toEqual([
      'Backed up "alpha" to /home/me/alpha.zip',
      'Backed up "alpha" to /home/me/alpha.zip. Left out 2 entries that are not files or folders: build/jobs (named pipe), agent.sock (socket). A file changed size while it was read, and the backup holds what was read: logs/run.log',
      'Backed up "alpha" to /home/me/alpha.zip. 7 files changed size while they were read, and the backup holds what was read: a, b, c, d, e and 2 more',
    ]);
  });

  // A held answer of the core: resolves (or refuses) when the test says so.
  function held() {
    let release: (answer: unknown) => void = () => undefined;
    const promise = new Promise((resolve) => (release = resolve));
    return { promise, release: (answer: unknown = null) => release(answer) };
  }

  test('from the click on, the row says a backup or restore runs, and Back up and Restore wait for its answer', async () => {
    globalThis.localStorage?.clear();
    const answers: ReturnType<typeof held>[] = [];
    const backups: unknown[] = [];
    const core = signedInCore()
      .on('opencode_workspaces_list', () => [workspace('w1', 'alpha'), workspace('w2', 'beta')])
      .on('plugin:dialog|save', () => '/home/me/keep/alpha.zip')
      .on('opencode_workspace_backup', (a) => {
        backups.push(a);
        const h = held();
        answers.push(h);
        return h.promise;
      })
      .on('opencode_workspace_restore', () => {
        const h = held();
        answers.push(h);
        return h.promise;
      });
    await mount(core, <AgentWorkspaces query="" />);
    const backupButtons = () => all('workspace-backup') as HTMLButtonElement[];
    const restoreButton = () => q('workspace-restore') as HTMLButtonElement;
    const allOff = () => backupButtons().every((b) => b.disabled) && restoreButton().disabled;
    const running = () => all('workspace-running').map((r) => [r.closest('[data-testid="workspace-row"]')?.getAttribute('data-id') ?? null, r.textContent]);

    await click(backupButtons()[0]);
    expect(running()).toEqual([['w1', 'Backing up to /home/me/keep/alpha.zip…']]);
    expect(allOff()).toBe(true);
    // A second click while it runs starts nothing.
    await click(backupButtons()[0]);
    await click(backupButtons()[1]);
    expect(backups).toHaveLength(1);
    await during(() => answers[0].release());
    expect(running()).toEqual([]);
    expect(allOff()).toBe(false);
    expect(q('workspace-info')!.textContent).toBe('Backed up "alpha" to /home/me/keep/alpha.zip');

    // A restore into beta's folder: that row says so, the dialog too, with its Restore off until the answer.
    await click(restoreButton());
    await type(q('workspace-path'), '/home/me/beta');
    await type(q('workspace-zip'), '/home/me/keep/alpha.zip');
    await click(q('workspace-submit'));
    expect(running()).toEqual([['w2', 'Restoring /home/me/keep/alpha.zip into /home/me/beta…']]);
    expect(q('workspace-restore-running')!.textContent).toBe('Restoring /home/me/keep/alpha.zip into /home/me/beta…');
    expect((q('workspace-submit') as HTMLButtonElement).disabled).toBe(true);
    expect(allOff()).toBe(true);
    await during(() => answers[1].release());
    expect(q('workspace-dialog')).toBeNull();
    expect(running()).toEqual([]);
    expect(allOff()).toBe(false);

    // Into a folder no row holds: the line comes under the rows, and stays when the dialog is closed.
    await click(restoreButton());
    await type(q('workspace-path'), '/home/me/elsewhere');
    await type(q('workspace-zip'), '/home/me/keep/alpha.zip');
    await click(q('workspace-submit'));
    await click(Array.from(q('workspace-dialog')!.querySelectorAll('.modal-foot button')).find((b) => b.textContent === 'Cancel')!);
    expect(q('workspace-dialog')).toBeNull();
    expect(running()).toEqual([[null, 'Restoring /home/me/keep/alpha.zip into /home/me/elsewhere…']]);
    expect(allOff()).toBe(true);
    await during(() => answers[2].release());
    expect(running()).toEqual([]);
    expect(allOff()).toBe(false);
  });

  test("Back up's save dialog opens in the home folder first, then in the folder the last backup went to", async () => {
    globalThis.localStorage?.clear();
    const chosen = ['/home/me/backups/alpha.zip', '/home/me/backups/beta.zip'];
    const core = signedInCore()
      .on('opencode_workspaces_list', () => [workspace('w1', 'alpha'), workspace('w2', 'beta')])
      .on('plugin:dialog|save', () => chosen.shift())
      .on('opencode_workspace_backup', () => null);
    await mount(core, <AgentWorkspaces query="" />);
    await click(all('workspace-backup')[0]);
    await click(all('workspace-backup')[1]);
    // A bare name: the core's dialog opens it in the user's home folder.
    expect(core.callsOf('plugin:dialog|save').map((a) => a.defaultPath)).toEqual(['alpha.zip', '/home/me/backups/beta.zip']);
  });
});

