// The approval dialogs of the agent's tools: one queue for the whole window, a dialog opening only after the
// one before it has closed, whatever its outcome. The dialog itself is drawn by the page (ApprovalDialog), so
// that it is part of the window the user (and an automated walk-through) works in.
import { createStore, type Store } from '../store/store';

export interface ApprovalRequest {
  title: string;
  body: string;
  ok: string;
  cancel: string;
  kind: 'warning';
}

export interface ShownApproval extends ApprovalRequest {
  id: number;
}

type Action = { type: 'shown'; approval: ShownApproval } | { type: 'closed'; id: number };

export type ApprovalStore = Store<ShownApproval | null, Action>;

export function createApprovals() {
  const store: ApprovalStore = createStore<ShownApproval | null, Action>((state, a) => {
    if (a.type === 'shown') return a.approval;
    return state?.id === a.id ? null : state;
  }, null);
  let tail: Promise<unknown> = Promise.resolve();
  let nextId = 0;
  const answers = new Map<number, (granted: boolean) => void>();

  function show(request: ApprovalRequest): Promise<boolean> {
    const id = ++nextId;
    return new Promise<boolean>((resolve) => {
      answers.set(id, resolve);
      store.dispatch({ type: 'shown', approval: { ...request, id } });
    });
  }

  // Queues one approval; true exactly when the user chose the OK button.
  function request(r: ApprovalRequest): Promise<boolean> {
    const turn = tail.then(() => show(r));
    tail = turn.catch(() => false).then(() => releaseMouseCapture());
    return turn;
  }

  // The user's answer to the dialog shown now.
  function answer(id: number, label: string): void {
    const resolve = answers.get(id);
    const shown = store.getState();
    if (!resolve || !shown || shown.id !== id) return;
    answers.delete(id);
    store.dispatch({ type: 'closed', id });
    resolve(label === shown.ok);
  }

  return { store, request, answer };
}

export type Approvals = ReturnType<typeof createApprovals>;

// A modal dialog can leave the page believing a mouse button is still down.
function releaseMouseCapture(): void {
  try {
    console.info('[PhantomMouse] releasing mouse-capture after modal dialog via synthetic mouseup');
    document.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
  } catch (e) {
    console.warn(`[McpConfirmQueue] mouse-capture release failed: ${e instanceof Error ? e.message : String(e)}`);
  }
}

// Fills the catalogue's "{{name}}" placeholders.
export function fill(template: string, values: Record<string, string | number>): string {
  return template.replace(/\{\{(\w+)\}\}/g, (_, k: string) => String(values[k] ?? ''));
}

// The dialog texts (catalogue group mcpConfirm), English.
export const MCP_CONFIRM = {
  sendKeys: { title: 'OrvCode → terminal', ok: 'Send', cancel: 'Deny', body: 'Send {{charCount}} chars to "{{target}}":\n\n{{payload}}' },
  openTab: {
    title: 'OrvCode → terminal',
    ok: 'Open',
    cancel: 'Deny',
    body: 'Open a tab on "{{label}}"?\n\nOnce connected, this types the host\'s startup command into its shell:\n\n{{command}}',
  },
  portForward: {
    title: 'OrvCode → port forward',
    ok: 'Allow',
    cancel: 'Deny',
    openBody: 'Open a port forward on "{{label}}":\n\n{{forward}}',
    updateBody: 'Update port forward on "{{label}}":\n\n{{from}}\nbecomes\n{{to}}',
    stopBody: 'Stop port forward:\n\n{{forward}}',
  },
  hostRegistry: {
    title: 'OrvCode → host registry',
    ok: 'Allow',
    cancel: 'Deny',
    addBody: 'Save new host "{{label}}":\n\n{{connection}}{{startupSummary}}\n\n(no credentials — add a password/key later in the UI)',
    startupSummary: 'startup: {{commands}}',
    updateBody: 'Update saved host "{{label}}":\n\n{{changes}}',
    updateMeshBody: 'Update mesh device "{{label}}":\n\n{{changes}}',
    none: '(none)',
    cleared: '(cleared)',
  },
  deleteHost: {
    title: 'OrvCode → delete host',
    ok: 'Delete',
    cancel: 'Keep',
    body: 'Delete saved host "{{label}}" ({{address}}:{{port}})?\n\nThis removes it from this device AND syncs the deletion to your other devices.',
  },
} as const;
