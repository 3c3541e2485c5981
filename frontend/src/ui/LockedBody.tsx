// A saved command the vault has not opened: shown as locked, never as an empty command or as its sealed text.
import { isSealedBody } from '../ipc/types';

export const LOCKED_BODY_TEXT = 'Locked in the vault';

export function LockedBody({ testId = 'locked-body' }: { testId?: string }) {
  return (
    <span className="locked-body muted" title="Unlock the vault to see or change this command" data-testid={testId}>
      🔒 {LOCKED_BODY_TEXT}
    </span>
  );
}

// The command as text, or the locked mark when the vault has not opened it.
export function CommandText({ command, className }: { command: string; className?: string }) {
  if (isSealedBody(command)) return <LockedBody />;
  return <code className={className}>{command}</code>;
}
