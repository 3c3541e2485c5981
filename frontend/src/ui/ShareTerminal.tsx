// "Share terminal" on a tab: a link that lets others watch this terminal (with a password, optionally only
// for given e-mail addresses, optionally allowed to type), the account's live shares with their state, and
// revoking one. The shares made in this run are revoked by the core when the program quits.
import { useCallback, useEffect, useState } from 'react';
import { call } from '../ipc/commands';
import type { CreateShareResponse, ShareSummary } from '../ipc/types';
import { ErrorLine, Modal } from './Modal';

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

export function ShareTerminalDialog({
  sessionLabel,
  hostLabel,
  cols,
  rows,
  onClose,
}: {
  sessionLabel: string;
  hostLabel: string;
  cols: number;
  rows: number;
  onClose: () => void;
}) {
  const [password, setPassword] = useState('');
  const [emails, setEmails] = useState('');
  const [allowInput, setAllowInput] = useState(false);
  const [created, setCreated] = useState<CreateShareResponse | null>(null);
  const [shares, setShares] = useState<ShareSummary[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(async () => {
    try {
      setShares(await call('share_list'));
    } catch (e) {
      setError(shareErrorText(e));
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const create = async () => {
    setBusy(true);
    setError(null);
    try {
      const all = splitList(emails);
      setCreated(
        await call('share_create', {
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
        }),
      );
      await load();
    } catch (e) {
      setError(shareErrorText(e));
    } finally {
      setBusy(false);
    }
  };

  const revoke = async (token: string) => {
    setError(null);
    try {
      await call('share_revoke', { shareToken: token });
      if (created?.share_token === token) setCreated(null);
    } catch (e) {
      setError(shareErrorText(e));
    }
    await load();
  };

  return (
    <Modal title="Share terminal" onClose={onClose} testId="share-dialog">
      <div className="share-terminal">
      {created ? (
        <label>
          Link
          <input readOnly value={created.share_url} data-testid="share-link" />
        </label>
      ) : (
        <>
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
          <button className="button small danger" onClick={() => void revoke(s.share_token)} data-testid="share-revoke">
            Revoke
          </button>
        </div>
      ))}
      <ErrorLine text={error} testId="share-error" />
      </div>
    </Modal>
  );
}
