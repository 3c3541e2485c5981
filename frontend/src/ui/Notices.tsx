import { useEffect } from 'react';
import { useApp, useAppState } from './context';
import { explain } from './errors';

// The short messages in the window's corner, each gone after a while (an error after longer) or when dismissed.
export function Notices() {
  const app = useApp();
  const notices = useAppState((s) => s.notices);
  useEffect(() => {
    if (notices.length === 0) return;
    const oldest = notices[0];
    const t = setTimeout(() => app.dismissNotice(oldest.id), oldest.kind === 'error' ? 9000 : 5000);
    return () => clearTimeout(t);
  }, [notices, app]);
  return (
    <div className="notices" aria-live="polite">
      {notices.map((n) => {
        const why = explain(n.text);
        return (
          <div key={n.id} className={`notice ${n.kind}`} role={n.kind === 'error' ? 'alert' : 'status'} data-testid="notice">
            {why ? (
              <span>
                {why}
                <small className="details" data-testid="notice-details">
                  {n.text}
                </small>
              </span>
            ) : (
              <span>{n.text}</span>
            )}
            <button className="icon-button" aria-label="Dismiss" onClick={() => app.dismissNotice(n.id)}>
              ×
            </button>
          </div>
        );
      })}
    </div>
  );
}
