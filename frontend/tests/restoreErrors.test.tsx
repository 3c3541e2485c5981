// The restore dialog's sentence for a restore whose undoing failed too: it never says that nothing in the
// folder changed, and it names the folder that holds the earlier copies, as the core gives it.
import { describe, expect, test } from 'vitest';
import { restoreErrorSentence } from '../src/ui/restoreErrors';
import { AgentWorkspaces } from '../src/ui/AgentWorkspaces';
import { signedInCore } from './fakeBridge';
import { viewHarness } from './mountView';

const { mount, q, click, type } = viewHarness();

const kept = '/home/me/.orv-restore-k1x9-alpha';
const undoFailed = `io: deeper/new.txt: Permission denied (os error 13); the restore could not be undone: its staging folder is kept: ${kept}`;

describe('a restore that could not be undone', () => {
  test('says what was kept and where, not that nothing changed', () => {
    const words = restoreErrorSentence(undoFailed);
    expect(words).not.toContain('Nothing in the folder was changed.');
    expect(words).toContain('some of its files are now the backup\'s');
    expect(words).toContain(`kept in "${kept}"`);
    // A refusal before anything moved still says that nothing changed.
    expect(restoreErrorSentence('io: deeper/new.txt: Permission denied (os error 13)')).toContain(
      'Nothing in the folder was changed.',
    );
  });

  test('is told so in the dialog, with the exact text in its details', async () => {
    const core = signedInCore()
      .on('opencode_workspaces_list', () => [{ id: 'w1', label: 'alpha', path: '/home/me/alpha', createdAt: 1 }])
      .fail('opencode_workspace_restore', undoFailed);
    await mount(core, <AgentWorkspaces query="" />);
    await click(q('workspace-restore'));
    await type(q('workspace-path'), '/home/me/alpha');
    await type(q('workspace-zip'), '/home/me/b.zip');
    await click(q('workspace-submit'));
    const text = q('workspace-restore-error-text')!.textContent!;
    expect(text).toContain(kept);
    expect(text).not.toContain('Nothing in the folder was changed.');
    expect(q('workspace-restore-error-details')!.textContent).toBe(undoFailed);
  });
});
