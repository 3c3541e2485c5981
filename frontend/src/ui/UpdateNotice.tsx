import { useEffect, useState } from 'react';
import { errorText } from '../ipc/bridge';
import { call, on } from '../ipc/commands';
import type { UpdateStatus } from '../ipc/types';
import { checkResultText, RESTART_TO_INSTALL, updateNotice } from './updateNotice';

// The update notice under the account bar: the version found, the download's progress and, once the package
// is ready, "Restart to install".
export function UpdateNotice() {
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    const stops = [
      on('update-status', (s) => {
        if (live) setStatus(s);
      }),
      on('update:installing', () => {
        if (live) setFailure(null);
      }),
      on('update:installFailed', (text) => {
        if (live) setFailure(text);
      }),
    ];
    call('update_get_info')
      .then((s) => {
        if (live) setStatus((current) => current ?? s);
      })
      .catch(() => {});
    return () => {
      live = false;
      for (const stop of stops) void stop.then((unlisten) => unlisten()).catch(() => {});
    };
  }, []);
  const view = updateNotice(status, failure);
  if (!view) return null;
  const install = () => {
    setFailure(null);
    call('update_restart_and_install').catch((e) => setFailure(errorText(e)));
  };
  return (
    <div className="banner update-notice" role="status" data-testid="update-notice">
      <span data-testid="update-text">{view.text}</span>
      {view.progress !== undefined && (
        <progress max={100} value={view.progress} data-testid="update-progress" />
      )}
      {view.canInstall && (
        <button className="button small primary" onClick={install} data-testid="update-install">
          {RESTART_TO_INSTALL}
        </button>
      )}
      {view.error && (
        <small className="update-error" role="alert" data-testid="update-error">
          {view.error}
        </small>
      )}
    </div>
  );
}

// "Check for updates" in the settings: asks the updater now and says what it found; a newer version then
// downloads and shows in the notice.
export function CheckForUpdates() {
  const [busy, setBusy] = useState(false);
  const [found, setFound] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  async function check() {
    setBusy(true);
    setFound(null);
    setFailure(null);
    try {
      setFound(checkResultText(await call('update_check')));
    } catch (e) {
      setFailure(errorText(e));
    } finally {
      setBusy(false);
    }
  }
  return (
    <div className="update-check" data-testid="update-check">
      <button className="button small" type="button" onClick={() => void check()} disabled={busy} data-testid="update-check-button">
        {busy ? 'Checking…' : 'Check for updates'}
      </button>
      <span role="status" data-testid="update-check-result">
        {found}
      </span>
      {failure && (
        <div className="error-line" role="alert" data-testid="update-check-error">
          <span>The update check failed.</span>
          <small className="details">{failure}</small>
        </div>
      )}
    </div>
  );
}
