import { Fragment, useState, type FormEvent, type ReactNode } from 'react';
import { Icon } from './Icon';
import type { CloudVaultStatus, SyncState, VaultCloudState } from '../ipc/types';
import { useApp, useAppState } from './context';
import { explain, VAULT_PASSWORD_RULES, wrongVaultPassword } from './errors';
import { VaultReset } from './VaultReset';

export const AUTO_LOCK_CHOICES = [
  { minutes: 0, label: 'Never' },
  { minutes: 5, label: 'After 5 minutes' },
  { minutes: 15, label: 'After 15 minutes' },
  { minutes: 30, label: 'After 30 minutes' },
  { minutes: 60, label: 'After 1 hour' },
];

// The sentence leads; the core's own text (a code or a library's wording) follows as the details. Without a
// sentence of its own the text is shown alone, or after `fallback`.
export function VaultError({ text, fallback, testId = 'vault-error' }: { text: string | null; fallback?: string; testId?: string }) {
  if (!text) return null;
  const sentence = wrongVaultPassword(text) ? 'Wrong vault password' : (explain(text) ?? fallback ?? null);
  return (
    <div className="error-line" role="alert" data-testid={testId}>
      <span data-testid="vault-error-text">{sentence ?? text}</span>
      {sentence && (
        <small className="details" data-testid="vault-error-details">
          {text}
        </small>
      )}
    </div>
  );
}

// The approval page's address, to compare with the one the browser opened: a block of its own that breaks
// after a slash, and inside a part only when one part is wider than the block.
export function ApprovalAddress({ url, testId }: { url: string; testId: string }) {
  const parts = url.split(/(?<=\/)(?!\/)/);
  return (
    <code className="approval-url" data-testid={testId}>
      {parts.map((part, i) => (
        <Fragment key={i}>
          {i > 0 && <wbr />}
          {part}
        </Fragment>
      ))}
    </code>
  );
}

// A refusal is about the password it was given: a changed password takes it away.
function clearsError(setError: (e: string | null) => void) {
  return (set: (v: string) => void, value: string) => {
    set(value);
    setError(null);
  };
}

export interface NewPasswordFormProps {
  testId: string;
  title: string;
  intro: string;
  submitLabel: string;
  busyLabel: string;
  submitTestId: string;
  // Answers null when the password was taken, else the core's error text (shown under the button).
  submit: (password: string, minutes: number, remember: boolean) => Promise<string | null>;
  onDone?: () => void;
  children?: ReactNode;
}

// A new vault password with the policy's rules, its confirmation and the lock choices: the set-up's form, and
// the reset's.
export function NewPasswordForm(p: NewPasswordFormProps) {
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [minutes, setMinutes] = useState(15);
  const [remember, setRemember] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [tried, setTried] = useState(false);
  const mismatch = confirm !== password;
  // Shown once the second field has something in it, or when the set-up was asked for without it.
  const mismatchShown = mismatch && (confirm !== '' || tried);
  const edited = clearsError(setError);

  async function submit(e: FormEvent) {
    e.preventDefault();
    setTried(true);
    if (mismatch || busy) return;
    setBusy(true);
    const failed = await p.submit(password, minutes, remember);
    setBusy(false);
    setError(failed);
    if (!failed) p.onDone?.();
  }

  return (
    <form className="vault-form" onSubmit={submit} data-testid={p.testId}>
      <h3>{p.title}</h3>
      <p className="muted">{p.intro}</p>
      {p.children}
      <label>
        Vault password
        <input type="password" autoFocus value={password} onChange={(e) => edited(setPassword, e.target.value)} aria-describedby="vault-rules" data-testid="vault-password" />
        <span className="hint" id="vault-rules" data-testid="vault-rules">
          {VAULT_PASSWORD_RULES}
        </span>
      </label>
      <label>
        Confirm password
        <input type="password" value={confirm} onChange={(e) => edited(setConfirm, e.target.value)} aria-invalid={mismatchShown} data-testid="vault-confirm" />
        <span className="field-error" role={mismatchShown ? 'alert' : undefined} data-testid="vault-confirm-error">
          {mismatchShown ? 'The two passwords differ.' : ''}
        </span>
      </label>
      <LockChoices minutes={minutes} setMinutes={setMinutes} remember={remember} setRemember={setRemember} testId="vault-timeout" />
      <button className="button primary" type="submit" disabled={busy || password === '' || mismatchShown} data-testid={p.submitTestId}>
        {busy ? p.busyLabel : p.submitLabel}
      </button>
      {/* Below the button, so that a refusal does not move it. */}
      <VaultError text={error} />
    </form>
  );
}

export function VaultSetup({ onDone }: { onDone?: () => void }) {
  const app = useApp();
  return (
    <NewPasswordForm
      testId="vault-setup"
      title="Set up the vault"
      intro="The vault encrypts your saved passwords and keys with a password only you know. It cannot be recovered if you forget it."
      submitLabel="Create vault"
      busyLabel="Setting up…"
      submitTestId="vault-create"
      submit={app.createVault}
      onDone={onDone}
    />
  );
}

// The auto-lock period and the remember choice, as the set-up and the join forms both offer them.
function LockChoices(p: { minutes: number; setMinutes: (m: number) => void; remember: boolean; setRemember: (r: boolean) => void; testId: string }) {
  return (
    <>
      <label>
        Lock automatically
        <select value={p.minutes} onChange={(e) => p.setMinutes(Number(e.target.value))} data-testid={p.testId}>
          {AUTO_LOCK_CHOICES.map((c) => (
            <option key={c.minutes} value={c.minutes}>
              {c.label}
            </option>
          ))}
        </select>
      </label>
      <label className="check">
        <input type="checkbox" checked={p.remember} onChange={(e) => p.setRemember(e.target.checked)} />
        Remember the password on this computer
      </label>
    </>
  );
}

// Whether the account already has a vault this device can open instead of setting up one of its own.
export function accountHasVault(cloud: VaultCloudState | null): boolean {
  return Boolean(cloud?.cloud_vault_meta || cloud?.migration_sample);
}

// What the vault banner of a device without a vault offers: the account's vault whenever the core knows it; a
// vault of its own only once the service has said the account has none (a pull has answered, now or in an
// earlier run, or sync is off); until then it says it is checking.
export type VaultOffer = 'join' | 'checking' | 'setup';
export function vaultOffer(cloud: VaultCloudState | null, checked: boolean, sync: SyncState | null): VaultOffer {
  if (accountHasVault(cloud)) return 'join';
  const known = checked || sync?.last_pull_at != null || sync?.enabled === false;
  return known ? 'setup' : 'checking';
}

// A device without a vault of its own joins the account's: the password is the one set on the other device.
// Credentials sealed by an older version (and no published vault) are opened the same way.
export function VaultJoin({ onDone }: { onDone?: () => void }) {
  const app = useApp();
  const cloud = useAppState((s) => s.vault.cloud);
  const [password, setPassword] = useState('');
  const [minutes, setMinutes] = useState(15);
  const [remember, setRemember] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const edited = clearsError(setError);
  const older = !cloud?.cloud_vault_meta;

  async function submit(e: FormEvent) {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    const failed = await app.unlockAccountVault(password, minutes, remember);
    setBusy(false);
    setError(failed);
    if (!failed) onDone?.();
  }

  return (
    <form className="vault-form" onSubmit={submit} data-testid="vault-join" data-kind={older ? 'older' : 'account'}>
      <h3>Unlock your account's vault</h3>
      <p className="muted" data-testid="vault-join-text">
        {older
          ? 'Your synced credentials were sealed by an older version. Enter the vault password they were sealed with to open them on this computer.'
          : 'You set up the vault on another device. Enter the same vault password to open your saved passwords and keys on this computer.'}
      </p>
      <label>
        Vault password
        <input type="password" autoFocus value={password} onChange={(e) => edited(setPassword, e.target.value)} data-testid="join-password" />
      </label>
      <LockChoices minutes={minutes} setMinutes={setMinutes} remember={remember} setRemember={setRemember} testId="join-timeout" />
      <button className="button primary" type="submit" disabled={busy || password === ''} data-testid="join-submit">
        {busy ? 'Unlocking…' : 'Unlock'}
      </button>
      <VaultError text={error} />
    </form>
  );
}

// Why the vault asks for a password: the ordinary lock, or a password changed (or a vault reset) elsewhere.
function unlockReason(changed: boolean, cloud: CloudVaultStatus | null): string {
  if (!changed) return 'Your hosts and saved credentials are locked. Enter the vault password to unlock them.';
  const label = cloud?.label ? ` (${cloud.label})` : '';
  const what = cloud?.transition_kind === 'reset' ? 'The vault was reset' : 'The vault password was changed';
  return `${what} on another device${label}. Enter the new password set there to unlock the vault on this device.`;
}

export function VaultUnlock() {
  const app = useApp();
  const [resetting, setResetting] = useState(false);
  const autoUnlocking = useAppState((s) => s.vault.autoUnlocking);
  const changed = useAppState((s) => s.sync.passwordChanged);
  const cloud = useAppState((s) => s.sync.cloud);
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const edited = clearsError(setError);

  async function submit(e: FormEvent) {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    const failed = await app.unlockVault(password, remember);
    setBusy(false);
    setError(failed);
    if (!failed) setPassword('');
  }

  if (resetting) return <VaultReset onClose={() => setResetting(false)} />;
  return (
    <form className="vault-form" onSubmit={submit} data-testid="vault-unlock">
      <div className="lock-badge" aria-hidden>
        <Icon name="lock" size={28} />
      </div>
      <h3 data-testid="vault-locked">Vault locked</h3>
      <p className={changed ? 'notice-text' : 'muted'} data-testid="unlock-reason" data-reason={changed ? 'password-changed' : 'locked'}>
        {unlockReason(changed, cloud)}
      </p>
      <label>
        {changed ? 'New vault password' : 'Vault password'}
        <input type="password" autoFocus value={password} onChange={(e) => edited(setPassword, e.target.value)} data-testid="unlock-password" />
      </label>
      <label className="check">
        <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} data-testid="unlock-remember" />
        Remember the password on this computer
      </label>
      <button className="button primary" type="submit" disabled={busy || autoUnlocking || password === ''} data-testid="unlock-submit">
        {busy || autoUnlocking ? 'Unlocking…' : 'Unlock'}
      </button>
      <VaultError text={error} />
      <button className="button link" type="button" onClick={() => setResetting(true)} data-testid="unlock-forgot">
        Forgot vault password?
      </button>
    </form>
  );
}
