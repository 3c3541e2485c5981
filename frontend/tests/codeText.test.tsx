import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { createVscodeStore } from '../src/store/vscode';
import type { Tab } from '../src/store/state';
import { CodeText } from '../src/ui/CodeText';
import { VscodePanel } from '../src/ui/VscodePanel';
import { settle, signedInCore } from './fakeBridge';
import { viewHarness } from './mountView';

const { mount, q, current } = viewHarness();

describe('names in backticks show as code', () => {
  it.each([
    ['Install it, with its `code` command on the PATH.', 'Install it, with its code command on the PATH.', ['code']],
    ['Run `a` then `b c`.', 'Run a then b c.', ['a', 'b c']],
    ['No names here.', 'No names here.', []],
    // An unpaired backtick is not markup: the text shows as it stands.
    ['It is `odd.', 'It is `odd.', []],
  ])('%j', async (text, shown, codes) => {
    await mount(signedInCore(), <p data-testid="p"><CodeText text={text} /></p>);
    const p = q('p')!;
    expect(p.textContent).toBe(shown);
    expect(Array.from(p.querySelectorAll('code'), (c) => c.textContent)).toEqual(codes);
  });

  it('the VS Code panel names the missing command as code, without its backticks', async () => {
    const core = signedInCore().on('vscode_detect_local', () => ({ installed: false, cliPath: null, version: null }));
    const store = createVscodeStore();
    const tab = { id: 's1', type: 'ssh', status: 'connected', hostId: null, label: 'box' } as unknown as Tab;
    await mount(core, <VscodePanel tab={tab} store={store} />);
    await act(async () => {
      await store.open({ sessionId: 's1', recordId: 's1', username: null }, '');
      await settle();
    });
    const status = q('vscode-status')!;
    expect(status.textContent).toContain('Install it, with its code command on the PATH.');
    expect(status.textContent).not.toContain('`');
    expect(status.querySelector('code')?.textContent).toBe('code');
    expect(current.core.callsOf('vscode_prepare_remote')).toHaveLength(0);
  });
});
