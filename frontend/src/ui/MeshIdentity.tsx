// This device's mesh identity in the settings: the public key line its other devices trust and its
// fingerprint, the platform opt-out, and the identity reset behind a confirmation that says what it removes.
import { useCallback, useEffect, useState } from 'react';
import { call } from '../ipc/commands';
import { ErrorLine, Modal } from './Modal';

// "SHA256:" and the unpadded base64 of the SHA-256 of the key blob, as ssh-keygen -l prints it.
export async function fingerprintOf(line: string): Promise<string | null> {
  const b64 = line.trim().split(/\s+/)[1];
  if (!b64 || !globalThis.crypto?.subtle) return null;
  try {
    const blob = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const digest = new Uint8Array(await globalThis.crypto.subtle.digest('SHA-256', blob));
    return 'SHA256:' + btoa(String.fromCharCode(...digest)).replace(/=+$/, '');
  } catch {
    return null;
  }
}

const text = (e: unknown) => (typeof e === 'string' ? e : String(e));

export function MeshIdentitySection() {
  const [line, setLine] = useState<string | null>(null);
  const [fingerprint, setFingerprint] = useState<string | null>(null);
  const [optOut, setOptOut] = useState<boolean | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(async () => {
    const [pub, flag] = await Promise.allSettled([call('mesh_self_pubkey'), call('mesh_platform_opt_out')]);
    if (pub.status === 'fulfilled') {
      setLine(pub.value);
      setFingerprint(pub.value ? await fingerprintOf(pub.value) : null);
    }
    if (flag.status === 'fulfilled') setOptOut(flag.value);
    else setError(text(flag.reason));
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const toggle = async (value: boolean) => {
    setError(null);
    try {
      setOptOut(await call('mesh_set_platform_opt_out', { optOut: value }));
    } catch (e) {
      setError(text(e));
    }
  };

  const reset = async () => {
    setBusy(true);
    setError(null);
    try {
      await call('mesh_reset_identity');
      setConfirming(false);
      await load();
    } catch (e) {
      setError(text(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="mesh-identity">
      {line === '' ? (
        <p className="muted" data-testid="mesh-identity-missing">
          This device's mesh key could not be read or made.
        </p>
      ) : (
        <>
          <label>
            Public key
            <input readOnly value={line ?? ''} data-testid="mesh-pubkey" />
          </label>
          {fingerprint && (
            <p className="muted mesh-key-fact" data-testid="mesh-fingerprint">
              Fingerprint {fingerprint}
            </p>
          )}
        </>
      )}
      <label className="check">
        <input
          type="checkbox"
          checked={optOut ?? false}
          disabled={optOut === null}
          onChange={(e) => void toggle(e.target.checked)}
          data-testid="mesh-platform-opt-out"
        />
        Do not let the platform's keys log in to this device
      </label>
      <button className="button small" onClick={() => setConfirming(true)} data-testid="mesh-reset">
        Reset mesh identity…
      </button>
      <ErrorLine text={confirming ? null : error} testId="mesh-identity-error" />
      {confirming && (
        <Modal
          title="Reset the mesh identity?"
          onClose={() => !busy && setConfirming(false)}
          testId="mesh-reset-dialog"
          footer={
            <>
              <button className="button small" disabled={busy} onClick={() => setConfirming(false)}>
                Cancel
              </button>
              <button className="button small danger" disabled={busy} onClick={() => void reset()} data-testid="mesh-reset-confirm">
                {busy ? 'Resetting…' : 'Reset'}
              </button>
            </>
          }
        >
          <p data-testid="mesh-reset-text">
            This turns the mesh off, withdraws this device's host record from cloud sync and removes its mesh key pair,
            device id, display label, the list of peer keys allowed to log in and its saved enrolment. Your other devices
            stop trusting this one until it enrols again with a new key. The platform opt-out stays as it is.
          </p>
          <ErrorLine text={error} testId="mesh-reset-error" />
        </Modal>
      )}
    </div>
  );
}
