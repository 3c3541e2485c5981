// The agent workspaces' list is read again after each change; a read that answers after a newer one (a rename's,
// held up, answering after the delete that came next) does not bring back what the later change removed.
import { describe, expect, test } from 'vitest';
import { AgentWorkspaces } from '../src/ui/AgentWorkspaces';
import { signedInCore } from './fakeBridge';
import { viewHarness } from './mountView';

const { mount, q, all, click, during } = viewHarness();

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
});
