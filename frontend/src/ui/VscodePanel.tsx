import { useState, useSyncExternalStore } from 'react';
import type { Tab } from '../store/state';
import { createVscodeStore, stepSentence, type VscodeStore } from '../store/vscode';
import { CodeText } from './CodeText';
import { useAppState } from './context';

// One store per tab, so that an open in progress survives switching tabs.
const stores = new Map<string, VscodeStore>();
export function vscodeStoreFor(tabId: string): VscodeStore {
  let s = stores.get(tabId);
  if (!s) {
    s = createVscodeStore();
    stores.set(tabId, s);
  }
  return s;
}

// "Open in VS Code" for a connected SSH tab: the folder to open, the steps in plain words, the core's text of
// a failure in the details, and the stop of the host's VS Code server.
export function VscodePanel({ tab, store: given }: { tab: Tab; store?: VscodeStore }) {
  const store = given ?? vscodeStoreFor(tab.id);
  const view = useSyncExternalStore(store.subscribe, store.get);
  const host = useAppState((s) => s.hosts.find((h) => h.id === tab.hostId) ?? null);
  const [folder, setFolder] = useState('');
  const [details, setDetails] = useState(false);
  const connected = tab.status === 'connected';
  const working = !['idle', 'opened', 'stopped', 'failed'].includes(view.step);
  const sentence = stepSentence(view);
  const username = host?.sshConfig.username ?? null;

  return (
    <div className="vscode-panel" data-testid="vscode-panel" data-step={view.step}>
      <form
        className="row"
        onSubmit={(e) => {
          e.preventDefault();
          setDetails(false);
          void store.open({ sessionId: tab.id, recordId: tab.hostId ?? tab.id, username }, folder);
        }}
      >
        <label>
          Folder on the host
          <input placeholder="home folder" value={folder} onChange={(e) => setFolder(e.target.value)} data-testid="vscode-folder" />
        </label>
        <button className="button small primary" type="submit" disabled={!connected || working} data-testid="vscode-open">
          Open in VS Code
        </button>
        <button className="button small" type="button" disabled={!connected || working} onClick={() => void store.stop(tab.id)} data-testid="vscode-stop">
          Stop VS Code on host
        </button>
      </form>
      {sentence && (
        <p className={view.step === 'failed' ? 'error-line' : 'row-sub'} role={view.step === 'failed' ? 'alert' : 'status'} data-testid="vscode-status">
          <CodeText text={sentence} />
          {view.step === 'failed' && (
            <button className="button small" type="button" onClick={() => setDetails(!details)} aria-expanded={details} data-testid="vscode-details-toggle">
              Details
            </button>
          )}
        </p>
      )}
      {view.step === 'failed' && details && (
        <pre className="strip-details" data-testid="vscode-details">
          {view.details}
        </pre>
      )}
      {view.step === 'opened' && view.launched && (
        <small className="details mono" data-testid="vscode-opened">
          {view.launched.alias} · 127.0.0.1:{view.localPort} · {view.banner}
        </small>
      )}
    </div>
  );
}
