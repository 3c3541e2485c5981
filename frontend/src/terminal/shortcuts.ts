// The terminal's keyboard shortcuts. Every combination here is taken from the shell, so each one carries Shift
// or is a key a shell has no use for; plain Ctrl+C, Ctrl+V, Ctrl+W and the rest still reach the shell.

export type ShortcutAction =
  | 'copy'
  | 'paste'
  | 'find'
  | 'zoomIn'
  | 'zoomOut'
  | 'zoomReset'
  | 'newTab'
  | 'closeTab'
  | 'nextTab'
  | 'previousTab';

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

// Actions on the tab list, handled by the workspace wherever the focus is.
export const TAB_ACTIONS: ReadonlySet<ShortcutAction> = new Set(['newTab', 'closeTab', 'nextTab', 'previousTab']);

const WITH_SHIFT: Record<string, ShortcutAction> = {
  c: 'copy',
  v: 'paste',
  f: 'find',
  t: 'newTab',
  w: 'closeTab',
  tab: 'previousTab',
  // Ctrl+Shift+= arrives as "+" on most layouts.
  '+': 'zoomIn',
};

const WITHOUT_SHIFT: Record<string, ShortcutAction> = {
  '=': 'zoomIn',
  '+': 'zoomIn',
  '-': 'zoomOut',
  '0': 'zoomReset',
  tab: 'nextTab',
  pagedown: 'nextTab',
  pageup: 'previousTab',
};

export function shortcutOf(e: KeyLike): ShortcutAction | null {
  if (!e.ctrlKey || e.altKey || e.metaKey) return null;
  const key = e.key.toLowerCase();
  return (e.shiftKey ? WITH_SHIFT[key] : WITHOUT_SHIFT[key]) ?? null;
}

// The tab `step` places after the active one, wrapping around the ends.
export function tabAfter(ids: string[], activeId: string | null, step: 1 | -1): string | null {
  if (ids.length === 0) return null;
  const at = activeId === null ? -1 : ids.indexOf(activeId);
  if (at < 0) return ids[0];
  return ids[(at + step + ids.length) % ids.length];
}

// The terminal's own key filter: false keeps a key from the shell. A shortcut acts once, on its key-down; the
// tab shortcuts are left to the workspace, which sees them first.
export function terminalKeyHandler(run: (action: ShortcutAction) => void): (e: KeyboardEvent) => boolean {
  return (e) => {
    const action = shortcutOf(e);
    if (!action) return true;
    if (e.type === 'keydown' && !TAB_ACTIONS.has(action)) {
      e.preventDefault();
      run(action);
    }
    return false;
  };
}
