import { useEffect, useState } from 'react';
import { call } from '../ipc/commands';
import { errorText, isDesktop } from '../ipc/bridge';
import { useApp, useAppState } from './context';
import { accountHasVault } from './Vault';

type VaultLine = { state: 'loading' } | { state: 'ready'; text: string } | { state: 'unavailable'; reason: string };

const VAULT_TEXT: Record<string, string> = { not_setup: 'not set up', locked: 'locked', unlocked: 'unlocked' };

// The browser sign-in is given up after this long; kept under the core's own wait (3 minutes) so the form can
// say in plain words what happened.
export const SIGN_IN_TIME_LIMIT_MS = 170_000;

// A device without a vault of its own, on an account that has one (made on another device), has that vault
// locked here rather than none: it is the one it unlocks, never one to set up.
async function seenStatus(status: string, known: boolean): Promise<string> {
  if (status !== 'not_setup') return status;
  if (known) return 'locked';
  const cloud = await call('vault_get_cloud_state').catch(() => null);
  return accountHasVault(cloud) ? 'locked' : status;
}

export const PROVIDERS = [
  { id: 'google', label: 'Continue with Google' },
  { id: 'apple', label: 'Continue with Apple' },
  { id: 'azure', label: 'Continue with Microsoft' },
];

export function SignInScreen() {
  const app = useApp();
  const account = useAppState((s) => s.account);
  // What the window learned of the account's vault before a sign-out.
  const known = useAppState((s) => accountHasVault(s.vault.cloud));
  const [name, setName] = useState('OrvTerminal');
  const [version, setVersion] = useState('');
  const [vault, setVault] = useState<VaultLine>({ state: 'loading' });
  const [timedOut, setTimedOut] = useState(false);

  useEffect(() => {
    if (!isDesktop()) {
      setVault({ state: 'unavailable', reason: 'not running in the desktop program' });
      return;
    }
    call('plugin:app|name').then(setName, () => {});
    call('plugin:app|version').then(setVersion, () => {});
    call('vault_status').then(
      async (v) => setVault({ state: 'ready', text: VAULT_TEXT[await seenStatus(v, known)] ?? String(v) }),
      (e) => setVault({ state: 'unavailable', reason: errorText(e) }),
    );
  }, [known]);

  const waiting = account.status === 'signingIn';
  const checking = account.status === 'unknown';

  useEffect(() => {
    if (!waiting) return;
    setTimedOut(false);
    const timer = setTimeout(() => {
      setTimedOut(true);
      void app.cancelSignIn();
    }, SIGN_IN_TIME_LIMIT_MS);
    return () => clearTimeout(timer);
  }, [waiting, app]);

  return (
    <main className="signin" data-testid="signin-screen">
      <div className="signin-card">
        <div className="brand-mark" aria-hidden>
          ›_
        </div>
        <h1 data-testid="app-name">{name}</h1>
        <p className="version" data-testid="app-version">
          {version ? `Version ${version}` : ''}
        </p>
        {account.sessionExpired && (
          <p className="notice-line" data-testid="session-expired">
            Your session has ended. Sign in again to continue.
          </p>
        )}
        {checking && <p className="muted">Checking your account…</p>}
        {!checking && !waiting && (
          <div className="provider-list">
            {PROVIDERS.map((p) => (
              <button key={p.id} className="button primary wide" data-testid={`signin-${p.id}`} onClick={() => void app.signIn(p.id)}>
                {p.label}
              </button>
            ))}
          </div>
        )}
        {waiting && (
          <div className="waiting" data-testid="signin-waiting">
            <span className="spinner" aria-hidden />
            <p>Finish signing in in your browser…</p>
            <button className="button" data-testid="signin-cancel" onClick={() => void app.cancelSignIn()}>
              Cancel
            </button>
          </div>
        )}
        {timedOut && !waiting && (
          <p className="notice-line" role="alert" data-testid="signin-timeout">
            Sign-in took too long and was cancelled. Choose a sign-in option to try again.
          </p>
        )}
        {account.loginError && (
          <p className="error-line" role="alert" data-testid="signin-error">
            {account.loginError}
          </p>
        )}
        <section className="status">
          <span className="label">Vault</span>
          <span data-testid="vault-status" data-state={vault.state}>
            {vault.state === 'loading' && 'checking…'}
            {vault.state === 'ready' && vault.text}
            {vault.state === 'unavailable' && 'not available'}
          </span>
          {vault.state === 'unavailable' && (
            <span className="detail" data-testid="vault-detail">
              {vault.reason}
            </span>
          )}
        </section>
      </div>
    </main>
  );
}
