// Whether a terminal brought to the front takes the keyboard. It is made a frame or more after its tab comes to
// the front (later on a busy machine, or when a tab is opened for the user by the agent or a flow), and by then
// the user may be typing in a field elsewhere: a form in the sidebar, a dialog. Taking the focus then would send
// the rest of that typing to the shell. Another terminal's input, a button or a box to tick is no such field,
// nor is a field no longer shown (the find bar of a tab sent behind).
const NOT_TYPED_INTO = new Set(['button', 'checkbox', 'color', 'file', 'image', 'radio', 'range', 'reset', 'submit']);

export function mayTakeFocus(focused: Element | null): boolean {
  if (!focused || !focused.isConnected || focused.closest('.xterm')) return true;
  if (focused.getClientRects().length === 0) return true;
  if (focused instanceof HTMLInputElement) return NOT_TYPED_INTO.has(focused.type);
  if (focused instanceof HTMLTextAreaElement || focused instanceof HTMLSelectElement) return false;
  return !(focused instanceof HTMLElement && focused.isContentEditable);
}
