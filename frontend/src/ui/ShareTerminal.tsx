// "Share terminal" on a tab: a link that lets others watch this terminal (with a password, optionally only
// for given e-mail addresses, optionally allowed to type), published live while the tab is open; the link to
// copy with whether it is live now; the account's shares with their state, and revoking one. The shares made
// in this run are revoked by the core when the program quits.
import { useCallback, useEffect, useState, useSyncExternalStore } from 'react';
import { call } from '../ipc/commands';
import type { ShareSummary } from '../ipc/types';
import type { PublishedShare } from '../share/publishers';
import { useApp } from './context';
import { ErrorLine, Modal } from './Modal';
import { useNewestRead } from './useNewestRead';

// A share command's refusal is the text of {"code", "message"}; the message is what the user reads.
export function shareErrorText(e: unknown): string {
  const text = typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
  try {
    const parsed = JSON.parse(text);
    if (parsed && typeof parsed.message === 'string') return parsed.message;
  } catch {
    // A refusal of the command framework itself is plain text.
  }
  return text;
}

// "a@x.com, b@y.org" into its addresses, without empties.
export function splitList(text: string): string[] {
  return text
    .split(/[\s,;]+/)
    .map((s) => s.trim())
    .filter(Boolean);
}

// What the dialog says of a share this window publishes.
export function liveText(p: PublishedShare): string {
  switch (p.state) {
    case 'connecting':
      return 'Not live yet: connecting to the share service…';
    case 'live':
      return p.allowInput
        ? 'Live: whoever opens the link and gives the password sees this terminal and may type into it.'
        : 'Live: whoever opens the link and gives the password sees this terminal.';
    case 'offline':
      return `Not live: the connection to the share service was lost${p.detail ? ` (${p.detail})` : ''}; trying again…`;
    case 'ended':
      return `Not live: ${p.detail ?? 'this window stopped publishing the terminal.'}`;
  }
}

// The shares of one tab that this window publishes, kept up to date.
function usePublished(sessionId: string): PublishedShare[] {
  const { shares } = useApp();
  const key = useSyncExternalStore(
    (changed) => shares.subscribe(changed),
    () => JSON.stringify(shares.ofSession(sessionId)),
  );
  return JSON.parse(key) as PublishedShare[];
}

export function ShareTerminalDialog({
  sessionId,
  sessionLabel,
  hostLabel,
  cols,
  rows,
  onClose,
}: {
  sessionId: string;
  sessionLabel: string;
  hostLabel: string;
  cols: number;
  rows: number;
  onClose: () => void;
}) {
  const app = useApp();
  const [password, setPassword] = useState('');
  const [emails, setEmails] = useState('');
  const [allowInput, setAllowInput] = useState(false);
  const [shares, setShares] = useState<ShareSummary[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  const published = usePublished(sessionId);
  // The newest share of this tab is the one the dialog shows with its link; once it has ended for good (revoked
  // elsewhere, say) the form is offered again, under a note that says so.
  const newest = published.length > 0 ? published[published.length - 1] : null;
  const mine = newest && newest.state !== 'ended' ? newest : null;
  const endedNote = newest && newest.state === 'ended' ? liveText(newest) : null;

  // Reads overlap (the one after a create and the one when the share goes live): only the newest answer is
  // shown, as an older one arriving late would put back a state the service has left ("not live").
  const newRead = useNewestRead();
  const load = useCallback(async () => {
    const newest = newRead();
    try {
      const list = await call('share_list');
      if (newest()) setShares(list);
    } catch (e) {
      if (newest()) setError(shareErrorText(e));
    }
  }, [newRead]);

  useEffect(() => {
    void load();
  }, [load]);

  // The list says what the service sees: read it again once this tab's share went live or stopped being live.
  const mineState = newest ? `${newest.shareToken}:${newest.state}` : '';
  useEffect(() => {
    if (mineState.endsWith(':live') || mineState.endsWith(':ended')) void load();
  }, [mineState, load]);

  const create = async () => {
    setError(null);
    if (password.length === 0) {
      setError('Give the password that viewers must enter.');
      return;
    }
    setBusy(true);
    try {
      const all = splitList(emails);
      const created = await call('share_create', {
        args: {
          sessionLabel,
          hostLabel,
          password,
          allowedEmails: all.filter((e) => !e.startsWith('@')),
          allowedEmailSuffixes: all.filter((e) => e.startsWith('@')),
          allowInput,
          cols,
          rows,
        },
      });
      setPassword('');
      app.shares.publish(sessionId, created, allowInput, { cols, rows });
      await load();
    } catch (e) {
      setError(shareErrorText(e));
    } finally {
      setBusy(false);
    }
  };

  const revoke = async (token: string) => {
    setError(null);
    app.shares.stop(token);
    try {
      await call('share_revoke', { shareToken: token });
    } catch (e) {
      setError(shareErrorText(e));
    }
    await load();
  };

  const copy = async (url: string) => {
    setError(null);
    try {
      await call('clipboard_write_text', { text: url });
      setCopied(url);
    } catch (e) {
      setError(`Could not copy the link: ${shareErrorText(e)}`);
    }
  };

  return (
    <Modal title="Share terminal" onClose={onClose} testId="share-dialog">
      <div className="share-terminal">
      {mine ? (
        <>
          <label>
            Link
            <span className="share-link-line">
              <input readOnly value={mine.shareUrl} data-testid="share-link" onFocus={(e) => e.currentTarget.select()} />
              <button className="button small" onClick={() => void copy(mine.shareUrl)} data-testid="share-copy">
                {copied === mine.shareUrl ? 'Copied' : 'Copy link'}
              </button>
            </span>
          </label>
          <p className={`share-live ${mine.state}`} data-testid="share-live" data-state={mine.state}>
            {liveText(mine)}
          </p>
        </>
      ) : (
        <>
          {endedNote && (
            <p className="share-live ended" data-testid="share-live" data-state="ended">
              {endedNote}
            </p>
          )}
          <label>
            Password viewers must give
            <input type="password" value={password} onChange={(e) => setPassword(e.target.value)} data-testid="share-password" />
          </label>
          <label>
            Only these e-mail addresses (or @domains), empty for anyone with the link and password
            <input value={emails} onChange={(e) => setEmails(e.target.value)} data-testid="share-emails" />
          </label>
          <label className="check">
            <input type="checkbox" checked={allowInput} onChange={(e) => setAllowInput(e.target.checked)} data-testid="share-allow-input" />
            Viewers may type into this terminal
          </label>
          <button className="button small" disabled={busy} onClick={() => void create()} data-testid="share-create">
            {busy ? 'Creating…' : 'Create link'}
          </button>
        </>
      )}
      <h4>Shares of this account</h4>
      {shares && shares.length === 0 && (
        <p className="muted" data-testid="share-none">
          Nothing is shared.
        </p>
      )}
      {shares?.map((s) => (
        <div className="share-row" key={s.share_token} data-testid="share-row">
          <span>
            {s.session_label || s.host_label} — {s.publisher_online ? 'live' : 'not live'}
            {s.allow_input ? ', viewers may type' : ''}
          </span>
          <span className="share-row-actions">
            <button className="button small" onClick={() => void copy(s.share_url)} data-testid="share-row-copy">
              {copied === s.share_url ? 'Copied' : 'Copy link'}
            </button>
            <button className="button small danger" onClick={() => void revoke(s.share_token)} data-testid="share-revoke">
              Revoke
            </button>
          </span>
        </div>
      ))}
      <ErrorLine text={error} testId="share-error" />
      </div>
    </Modal>
  );
}
