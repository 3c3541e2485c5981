// The agent workspaces' list is read again after each change; a read that answers after a newer one (a rename's,
// held up, answering after the delete that came next) does not bring back what the later change removed. The
// restore dialog warns when a tab works in the folder it restores into.
import { describe, expect, test } from 'vitest';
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
});
