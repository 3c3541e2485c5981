// The approval dialog of the agent's tools: the queue's current request, with its own two buttons.
import { useSyncExternalStore } from 'react';
import type { Approvals } from '../mcp/approvals';
import { Backdrop } from './Modal';

export function ApprovalDialog({ approvals }: { approvals: Approvals }) {
  const shown = useSyncExternalStore(approvals.store.subscribe, approvals.store.getState);
  if (!shown) return null;
  return (
    <Backdrop>
      <div className="modal" role="alertdialog" aria-label={shown.title} data-testid="mcp-approval" data-kind={shown.kind}>
        <header className="modal-head">
          <h2>{shown.title}</h2>
        </header>
        <div className="modal-body">
          <pre className="approval-body" data-testid="mcp-approval-body">
            {shown.body}
          </pre>
        </div>
        <footer className="modal-foot">
          <button className="button" onClick={() => approvals.answer(shown.id, shown.cancel)} data-testid="mcp-approval-cancel">
            {shown.cancel}
          </button>
          <button className="button primary" onClick={() => approvals.answer(shown.id, shown.ok)} data-testid="mcp-approval-ok">
            {shown.ok}
          </button>
        </footer>
      </div>
    </Backdrop>
  );
}
