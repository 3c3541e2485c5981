// Dialogs: while any is up, the page is marked so the panels behind stop scrolling (their bars would be painted
// across the dialog); the mark goes once the last one closes, whichever closes first.
import { useState } from 'react';
import { describe, expect, test } from 'vitest';
import { HostForm } from '../src/ui/Forms';
import { Modal } from '../src/ui/Modal';
import { hostRecord, signedInCore } from './fakeBridge';
import { viewHarness } from './mountView';

const { mount, q, click, type, during } = viewHarness();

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

describe('an edit dialog with unsaved changes', () => {
  function Editing() {
    const [open, setOpen] = useState(true);
    return open ? <HostForm host={hostRecord()} onClose={() => setOpen(false)} /> : <p data-testid="closed">closed</p>;
  }
  const backdrop = () => document.querySelector('.modal-backdrop')!;
  const outsideClick = () => during(() => backdrop().dispatchEvent(new MouseEvent('mousedown', { bubbles: true })));
  const escape = () => during(() => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
  const label = () => (q('host-label') as HTMLInputElement | null)?.value;

  test('an untouched dialog closes on a click outside', async () => {
    await mount(signedInCore(), <Editing />);
    await outsideClick();
    expect(q('closed')).not.toBeNull();
  });

  test('a click outside keeps it and what was typed', async () => {
    await mount(signedInCore(), <Editing />);
    await type(q('host-label'), 'web, renamed');
    await outsideClick();
    expect(q('discard-dialog')).toBeNull();
    expect(label()).toBe('web, renamed');
  });

  test.each([
    { how: 'Escape', close: () => escape() },
    { how: 'Cancel', close: () => click(q('form-cancel')) },
    { how: 'the × button', close: () => click(document.querySelector('[data-testid="host-form"] [aria-label="Close"]')) },
  ])('$how asks first: Keep editing keeps the typing, Discard drops it', async ({ close }) => {
    await mount(signedInCore(), <Editing />);
    await type(q('host-label'), 'web, renamed');
    await close();
    expect(q('discard-dialog')).not.toBeNull();
    await click(q('discard-keep'));
    expect(q('discard-dialog')).toBeNull();
    expect(label()).toBe('web, renamed');
    // Escape on the question answers it alone, as Keep editing.
    await close();
    await escape();
    expect(q('discard-dialog')).toBeNull();
    expect(label()).toBe('web, renamed');
    await close();
    await click(q('discard-confirm'));
    expect(q('closed')).not.toBeNull();
  });

  test('typing the first value back leaves nothing to lose', async () => {
    await mount(signedInCore(), <Editing />);
    await type(q('host-label'), 'changed');
    await type(q('host-label'), 'web');
    await escape();
    expect(q('discard-dialog')).toBeNull();
    expect(q('closed')).not.toBeNull();
  });
});
