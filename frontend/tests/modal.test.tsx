// Dialogs: while any is up, the page is marked so the panels behind stop scrolling (their bars would be painted
// across the dialog); the mark goes once the last one closes, whichever closes first.
import { useState } from 'react';
import { describe, expect, test } from 'vitest';
import { Modal } from '../src/ui/Modal';
import { signedInCore } from './fakeBridge';
import { viewHarness } from './mountView';

const { mount, q, click } = viewHarness();

function TwoDialogs() {
  const [a, setA] = useState(false);
  const [b, setB] = useState(false);
  return (
    <>
      <button data-testid="toggle-a" onClick={() => setA(!a)} />
      <button data-testid="toggle-b" onClick={() => setB(!b)} />
      {a && <Modal title="A" onClose={() => setA(false)}>first</Modal>}
      {b && <Modal title="B" onClose={() => setB(false)}>second</Modal>}
    </>
  );
}

describe('dialogs', () => {
  test('the page stays marked while any dialog is up', async () => {
    const marked = () => document.body.classList.contains('modal-open');
    await mount(signedInCore(), <TwoDialogs />);
    expect(marked()).toBe(false);
    await click(q('toggle-a'));
    await click(q('toggle-b'));
    expect(marked()).toBe(true);
    await click(q('toggle-a'));
    expect(marked()).toBe(true);
    await click(q('toggle-b'));
    expect(marked()).toBe(false);
  });
});
