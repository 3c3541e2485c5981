import { useEffect, useRef, useState, type FocusEvent, type FormEvent, type ReactNode } from 'react';
import { call } from '../ipc/commands';
import { errorText } from '../ipc/bridge';
import { newId } from '../store/actions';
import { isSealedBody, type Group, type Host, type Identity, type Snippet } from '../ipc/types';
import type { CredentialField } from './connectionStatus';
import { useApp, useAppState } from './context';
import { explain } from './errors';
import { check, looksLikeKeyPath, optionalSeconds, port as portRule, required, wholeNumber, type Errors } from './fieldRules';
import { LockedBody } from './LockedBody';
import { ErrorLine, ErrorSlot, Modal, useDialogClose, useUnsaved } from './Modal';

export const COLORS = ['#e06c75', '#e5a84b', '#d7c35b', '#7fbf6a', '#4fb6c9', '#5b8def', '#a77bea', '#d46fb7'];

function FormError({ text }: { text: string | null }) {
  const why = explain(text);
  return (
    <ErrorSlot>
      <ErrorLine text={text && why ? `${text} — ${why}` : text} />
    </ErrorSlot>
  );
}

// `ready` lets a form refuse before anything is sent: it shows its own messages and the dialog stays open.
function useSubmit(save: () => Promise<string | null>, onClose: () => void, ready: () => Promise<boolean> = async () => true) {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    if (!(await ready())) {
      setBusy(false);
      return;
    }
    const failed = await save();
    setBusy(false);
    setError(failed);
    if (!failed) onClose();
  };
  return { error, busy, submit };
}

function Footer({ busy, onClose, label, form }: { busy: boolean; onClose: () => void; label: string; form: string }) {
  const cancel = useDialogClose(onClose);
  return (
    <>
      <button className="button" type="button" onClick={cancel} data-testid="form-cancel">
        Cancel
      </button>
      <button className="button primary" type="submit" form={form} disabled={busy} data-testid="form-save">
        {busy ? 'Saving…' : label}
      </button>
    </>
  );
}

// A checked field keeps its message slot rendered, empty while the value is fine, so nothing below it jumps.
function Field({ label, children, error, details, testId }: { label: string; children: ReactNode; error?: string | null; details?: string | null; testId?: string }) {
  return (
    <label>
      {label}
      {children}
      {error !== undefined && (
        <span className="field-error" role={error ? 'alert' : undefined} data-testid={testId ? `${testId}-error` : undefined}>
          {error ?? ''}
          {error && details && <small className="details">{details}</small>}
        </span>
      )}
    </label>
  );
}

type HostField = 'address' | 'port' | 'username' | 'keepalive';

// What the host form refuses before it asks the core; the login fields count only without an identity.
function hostErrors(v: Record<HostField, string>, usesIdentity: boolean): Errors<HostField> {
  return check(v, {
    address: required('Enter an address'),
    port: portRule,
    keepalive: optionalSeconds,
    ...(usesIdentity ? {} : { username: required('Enter a username') }),
  });
}

interface KeyCheck {
  path: string;
  error: string | null;
}

// A key given as a path must be readable here; the core's text goes into the details line.
async function checkKeyFile(path: string): Promise<KeyCheck> {
  try {
    await call('read_text_file', { path });
    return { path, error: null };
  } catch (e) {
    return { path, error: errorText(e) };
  }
}

// `focus` is the field a connect failure's sentence sends the user to; without one the dialog starts in Label.
// Puts the focus, once the dialog is up, into the first shown field that answers the asked one (the login is
// the password or, for a key login, the key), with its text selected to be typed over.
function useCredentialFocus(asked: CredentialField | null) {
  const fields = useRef(new Map<CredentialField, HTMLInputElement | HTMLTextAreaElement>());
  useEffect(() => {
    const el = asked ? fields.current.get(asked) : undefined;
    el?.focus();
    el?.select();
  }, [asked]);
  return (...answers: CredentialField[]) =>
    (el: HTMLInputElement | HTMLTextAreaElement | null) => {
      for (const f of answers) if (el) fields.current.set(f, el);
      else fields.current.delete(f);
    };
}

export function HostForm({ host, onClose, focus }: { host: Host | null; onClose: () => void; focus?: CredentialField | null }) {
  const app = useApp();
  const identities = useAppState((s) => s.identities);
  const groups = useAppState((s) => s.groups);
  const [label, setLabel] = useState(host?.label ?? '');
  const [address, setAddress] = useState(host?.address ?? '');
  const [port, setPort] = useState(String(host?.port ?? 22));
  const [username, setUsername] = useState(host?.sshConfig.username ?? '');
  const [identityId, setIdentityId] = useState(host?.identityId ?? '');
  const [groupId, setGroupId] = useState(host?.groupId ?? '');
  const [auth, setAuth] = useState<'password' | 'key'>(host?.sshConfig.privateKey ? 'key' : 'password');
  const [password, setPassword] = useState(host?.sshConfig.password ?? '');
  const [privateKey, setPrivateKey] = useState(host?.sshConfig.privateKey ?? '');
  const [passphrase, setPassphrase] = useState(host?.sshConfig.passphrase ?? '');
  const [tags, setTags] = useState((host?.tags ?? []).join(', '));
  const [notes, setNotes] = useState(host?.notes ?? '');
  const [startup, setStartup] = useState(host?.startupCommand ?? '');
  // A body the vault has not opened goes back as the core showed it, which keeps the stored one.
  const startupLocked = isSealedBody(host?.startupCommand);
  const [keepalive, setKeepalive] = useState(host?.sshConfig.keepaliveInterval != null ? String(host.sshConfig.keepaliveInterval) : '');
  const [touched, setTouched] = useState<Partial<Record<HostField, boolean>>>({});
  const [keyCheck, setKeyCheck] = useState<KeyCheck | null>(null);
  const focusField = useCredentialFocus(focus ?? null);
  const usesIdentity = identityId !== '';
  const checksKeyFile = !usesIdentity && auth === 'key' && looksLikeKeyPath(privateKey);
  const errors = hostErrors({ address, port, username, keepalive }, usesIdentity);
  const shown = (f: HostField) => (touched[f] ? (errors[f] ?? null) : null);
  // Takes the field's value as it stands on leaving: a value changed without an input event (a cleared or
  // autofilled field) would otherwise be put back by the next render.
  const leave = (f: HostField, set: (v: string) => void) => (e: FocusEvent<HTMLInputElement>) => {
    set(e.target.value);
    setTouched((t) => ({ ...t, [f]: true }));
  };
  const keyFailure = checksKeyFile && keyCheck?.path === privateKey.trim() ? keyCheck.error : null;
  const dirty = useUnsaved([label, address, port, username, identityId, groupId, auth, password, privateKey, passphrase, tags, notes, startup, keepalive]);

  // Asked again each time: a file that was unreadable may have been fixed meanwhile.
  const checkKey = async (): Promise<string | null> => {
    if (!checksKeyFile) return null;
    const result = await checkKeyFile(privateKey.trim());
    setKeyCheck(result);
    return result.error;
  };

  const ready = async () => {
    setTouched({ address: true, port: true, username: true, keepalive: true });
    const keyError = await checkKey();
    return Object.keys(errors).length === 0 && !keyError;
  };

  const { error, busy, submit } = useSubmit(async () => {
    const now = Date.now();
    const p = wholeNumber(port)!;
    const record: Host = {
      ...(host ?? { vaultProtected: false, credentialsLocked: false, hostType: 'ssh', syncStatus: 0, extra: {}, createdAt: now }),
      id: host?.id ?? newId(),
      label: label.trim() || address.trim(),
      address: address.trim(),
      port: p,
      groupId: groupId || null,
      identityId: identityId || null,
      tags: tags.split(',').map((t) => t.trim()).filter((t) => t !== ''),
      notes: notes.trim() === '' ? null : notes,
      os: host?.os ?? null,
      startupSnippetId: host?.startupSnippetId ?? null,
      startupCommand: startup.trim() === '' ? null : startup,
      sshConfig: {
        port: p,
        username: usesIdentity ? '' : username.trim(),
        password: !usesIdentity && auth === 'password' && password !== '' ? password : null,
        privateKey: !usesIdentity && auth === 'key' && privateKey.trim() !== '' ? (checksKeyFile ? privateKey.trim() : privateKey) : null,
        passphrase: !usesIdentity && auth === 'key' && passphrase !== '' ? passphrase : null,
        keepaliveInterval: keepalive.trim() === '' ? null : wholeNumber(keepalive),
      },
      createdAt: host?.createdAt ?? now,
      updatedAt: now,
    };
    delete record.commandBodies;
    return host ? app.updateHost(record) : app.addHost(record);
  }, onClose, ready);

  return (
    <Modal
      title={host ? 'Edit host' : 'New host'}
      onClose={onClose}
      dirty={dirty}
      testId="host-form"
      footer={<Footer busy={busy} onClose={onClose} label={host ? 'Save' : 'Add host'} form="host-form-el" />}
    >
      <form id="host-form-el" className="form-grid" onSubmit={submit}>
        <Field label="Label">
          <input value={label} onChange={(e) => setLabel(e.target.value)} placeholder="My server" data-testid="host-label" autoFocus={!focus} />
        </Field>
        <div className="row">
          <Field label="Address" error={shown('address')} testId="host-address">
            <input value={address} onChange={(e) => setAddress(e.target.value)} onBlur={leave('address', setAddress)} placeholder="host name or IP" aria-invalid={!!shown('address')} data-testid="host-address" />
          </Field>
          <Field label="Port" error={shown('port')} testId="host-port">
            <input className="narrow" inputMode="numeric" value={port} onChange={(e) => setPort(e.target.value)} onBlur={leave('port', setPort)} aria-invalid={!!shown('port')} data-testid="host-port" />
          </Field>
        </div>
        <Field label="Identity">
          <select value={identityId} onChange={(e) => setIdentityId(e.target.value)} data-testid="host-identity">
            <option value="">None: use the login below</option>
            {identities.map((i) => (
              <option key={i.id} value={i.id}>
                {i.label} ({i.username})
              </option>
            ))}
          </select>
        </Field>
        {identityId === '' && (
          <>
            <Field label="Username" error={shown('username')} testId="host-username">
              <input value={username} onChange={(e) => setUsername(e.target.value)} onBlur={leave('username', setUsername)} aria-invalid={!!shown('username')} data-testid="host-username" />
            </Field>
            <div className="segmented" role="radiogroup" aria-label="Authentication">
              <button type="button" className={auth === 'password' ? 'on' : ''} onClick={() => setAuth('password')}>
                Password
              </button>
              <button type="button" className={auth === 'key' ? 'on' : ''} onClick={() => setAuth('key')} data-testid="host-auth-key">
                Private key
              </button>
            </div>
            {auth === 'password' ? (
              <Field label="Password">
                <input type="password" value={password} onChange={(e) => setPassword(e.target.value)} ref={focusField('login')} data-testid="host-password" />
              </Field>
            ) : (
              <>
                <Field label="Private key (text or file path)" error={keyFailure ? 'Cannot read this key file' : null} details={keyFailure} testId="host-key">
                  <textarea rows={4} value={privateKey} onChange={(e) => setPrivateKey(e.target.value)} onBlur={() => void checkKey()} spellCheck={false} ref={focusField('key', 'login')} data-testid="host-key" />
                </Field>
                <Field label="Passphrase">
                  <input type="password" value={passphrase} onChange={(e) => setPassphrase(e.target.value)} ref={focusField('passphrase')} data-testid="host-passphrase" />
                </Field>
              </>
            )}
          </>
        )}
        <Field label="Group">
          <select value={groupId} onChange={(e) => setGroupId(e.target.value)} data-testid="host-group">
            <option value="">No group</option>
            {groups.map((g) => (
              <option key={g.id} value={g.id}>
                {g.label}
              </option>
            ))}
          </select>
        </Field>
        <Field label="Tags (comma separated)">
          <input value={tags} onChange={(e) => setTags(e.target.value)} />
        </Field>
        <Field label="Startup command">
          {startupLocked ? (
            <LockedBody testId="host-startup-locked" />
          ) : (
            <input value={startup} onChange={(e) => setStartup(e.target.value)} spellCheck={false} placeholder="optional" />
          )}
        </Field>
        <Field label="Keep-alive interval (seconds)" error={shown('keepalive')} testId="host-keepalive">
          <input className="narrow" inputMode="numeric" value={keepalive} onChange={(e) => setKeepalive(e.target.value)} onBlur={leave('keepalive', setKeepalive)} aria-invalid={!!shown('keepalive')} data-testid="host-keepalive" />
        </Field>
        <Field label="Notes">
          <textarea rows={2} value={notes} onChange={(e) => setNotes(e.target.value)} />
        </Field>
        <FormError text={error} />
      </form>
    </Modal>
  );
}

export function IdentityForm({ onClose }: { onClose: () => void }) {
  const app = useApp();
  const [label, setLabel] = useState('');
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [privateKey, setPrivateKey] = useState('');
  const [passphrase, setPassphrase] = useState('');
  const dirty = useUnsaved([label, username, password, privateKey, passphrase]);
  const { error, busy, submit } = useSubmit(() => {
    const now = Date.now();
    const identity: Identity = {
      id: newId(),
      label: label.trim() || username.trim(),
      username: username.trim(),
      password: password === '' ? null : password,
      privateKey: privateKey.trim() === '' ? null : privateKey,
      passphrase: passphrase === '' ? null : passphrase,
      createdAt: now,
      updatedAt: now,
    };
    return app.addIdentity(identity);
  }, onClose);
  return (
    <Modal title="New identity" onClose={onClose} dirty={dirty} testId="identity-form" footer={<Footer busy={busy} onClose={onClose} label="Add identity" form="identity-form-el" />}>
      <form id="identity-form-el" className="form-grid" onSubmit={submit}>
        <p className="muted">An identity is a login that several hosts can share.</p>
        <Field label="Label">
          <input value={label} onChange={(e) => setLabel(e.target.value)} autoFocus data-testid="identity-label" />
        </Field>
        <Field label="Username">
          <input value={username} onChange={(e) => setUsername(e.target.value)} required data-testid="identity-username" />
        </Field>
        <Field label="Password">
          <input type="password" value={password} onChange={(e) => setPassword(e.target.value)} data-testid="identity-password" />
        </Field>
        <Field label="Private key (text or file path)">
          <textarea rows={4} value={privateKey} onChange={(e) => setPrivateKey(e.target.value)} spellCheck={false} />
        </Field>
        <Field label="Passphrase">
          <input type="password" value={passphrase} onChange={(e) => setPassphrase(e.target.value)} />
        </Field>
        <FormError text={error} />
      </form>
    </Modal>
  );
}

export function GroupForm({ onClose }: { onClose: () => void }) {
  const app = useApp();
  const [label, setLabel] = useState('');
  const [color, setColor] = useState<string | null>(null);
  const dirty = useUnsaved([label, color]);
  const { error, busy, submit } = useSubmit(() => {
    const now = Date.now();
    const group: Group = { id: newId(), label: label.trim(), parentId: null, color, icon: null, createdAt: now, updatedAt: now };
    return app.addGroup(group);
  }, onClose);
  return (
    <Modal title="New group" onClose={onClose} dirty={dirty} testId="group-form" footer={<Footer busy={busy} onClose={onClose} label="Add group" form="group-form-el" />}>
      <form id="group-form-el" className="form-grid" onSubmit={submit}>
        <Field label="Name">
          <input value={label} onChange={(e) => setLabel(e.target.value)} required autoFocus data-testid="group-label" />
        </Field>
        <div className="swatches" role="radiogroup" aria-label="Colour">
          {COLORS.map((c) => (
            <button key={c} type="button" className={c === color ? 'swatch on' : 'swatch'} style={{ background: c }} aria-label={c} onClick={() => setColor(c === color ? null : c)} />
          ))}
        </div>
        <FormError text={error} />
      </form>
    </Modal>
  );
}

export function SnippetForm({ snippet, onClose }: { snippet: Snippet | null; onClose: () => void }) {
  const app = useApp();
  const groups = useAppState((s) => s.groups);
  const [label, setLabel] = useState(snippet?.label ?? '');
  const [command, setCommand] = useState(snippet?.command ?? '');
  const commandLocked = isSealedBody(snippet?.command);
  const [description, setDescription] = useState(snippet?.description ?? '');
  const [groupId, setGroupId] = useState(snippet?.groupId ?? '');
  const dirty = useUnsaved([label, command, description, groupId]);
  const { error, busy, submit } = useSubmit(() => {
    const now = Date.now();
    const record: Snippet = {
      id: snippet?.id ?? newId(),
      label: label.trim() || (commandLocked ? (snippet?.label ?? '') : command.trim().slice(0, 40)),
      command,
      description: description.trim() === '' ? null : description,
      groupId: groupId || null,
      packageId: snippet?.packageId ?? null,
      targetHosts: snippet?.targetHosts ?? [],
      createdAt: snippet?.createdAt ?? now,
      updatedAt: now,
    };
    return app.saveSnippet(record);
  }, onClose);
  return (
    <Modal
      title={snippet ? 'Edit snippet' : 'New snippet'}
      onClose={onClose}
      dirty={dirty}
      testId="snippet-form"
      footer={<Footer busy={busy} onClose={onClose} label={snippet ? 'Save' : 'Add snippet'} form="snippet-form-el" />}
    >
      <form id="snippet-form-el" className="form-grid" onSubmit={submit}>
        <Field label="Name">
          <input value={label} onChange={(e) => setLabel(e.target.value)} autoFocus data-testid="snippet-label" />
        </Field>
        <Field label="Command">
          {commandLocked ? (
            <LockedBody testId="snippet-command-locked" />
          ) : (
            <textarea rows={5} className="mono" value={command} onChange={(e) => setCommand(e.target.value)} required spellCheck={false} data-testid="snippet-command" />
          )}
        </Field>
        <Field label="Description">
          <input value={description} onChange={(e) => setDescription(e.target.value)} />
        </Field>
        <Field label="Group">
          <select value={groupId} onChange={(e) => setGroupId(e.target.value)}>
            <option value="">No group</option>
            {groups.map((g) => (
              <option key={g.id} value={g.id}>
                {g.label}
              </option>
            ))}
          </select>
        </Field>
        <FormError text={error} />
      </form>
    </Modal>
  );
}

export function ConfirmDialog({
  title,
  body,
  action,
  onConfirm,
  onClose,
}: {
  title: string;
  body: string;
  action: string;
  onConfirm: () => Promise<string | null>;
  onClose: () => void;
}) {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  return (
    <Modal
      title={title}
      onClose={onClose}
      testId="confirm-dialog"
      footer={
        <>
          <button className="button" onClick={onClose}>
            Cancel
          </button>
          <button
            className="button danger"
            disabled={busy}
            data-testid="confirm-action"
            onClick={async () => {
              setBusy(true);
              const failed = await onConfirm();
              setBusy(false);
              setError(failed);
              if (!failed) onClose();
            }}
          >
            {action}
          </button>
        </>
      }
    >
      <p>{body}</p>
      <FormError text={error} />
    </Modal>
  );
}
