import { useEffect, useMemo, useSyncExternalStore } from 'react';
import { byteText, createVpnStore, statusSentence, type VpnForm, type VpnStore } from '../store/vpn';
import { ErrorLine } from './Modal';

const MODES: { id: VpnForm['mode']; label: string }[] = [
  { id: 'proxyOnly', label: 'Proxy only' },
  { id: 'systemProxy', label: 'Proxy and desktop setting' },
];

// The local proxy: SOCKS5 and HTTP on one port, optionally set as the desktop's system proxy.
export function VpnPanel({ store: given }: { store?: VpnStore }) {
  const store = useMemo(() => given ?? createVpnStore(), [given]);
  const view = useSyncExternalStore(store.subscribe, store.get);
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    void store.init().then((u) => {
      if (gone) u();
      else unlisten = u;
    });
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [store]);
  const { status, form, busy, error } = view;
  const running = status.state !== 'stopped';

  return (
    <div data-testid="vpn-panel">
      <p className={`vpn-status ${status.state}`} data-testid="vpn-status" data-state={status.state}>
        {statusSentence(status)}
      </p>
      {running && (
        <p className="row-sub" data-testid="vpn-counters">
          {status.activeConnections} open · {byteText(status.bytesUp)} sent · {byteText(status.bytesDown)} received
        </p>
      )}
      <form
        className="forward-form"
        onSubmit={(e) => {
          e.preventDefault();
          void store.start();
        }}
      >
        <label>
          Mode
          <select value={form.mode} onChange={(e) => store.setForm({ mode: e.target.value as VpnForm['mode'] })} data-testid="vpn-mode">
            {MODES.map((m) => (
              <option key={m.id} value={m.id}>
                {m.label}
              </option>
            ))}
          </select>
        </label>
        <div className="row">
          <label>
            Address
            <select value={form.listenHost} onChange={(e) => store.setForm({ listenHost: e.target.value as VpnForm['listenHost'] })} data-testid="vpn-address">
              <option value="127.0.0.1">127.0.0.1 (this computer)</option>
              <option value="0.0.0.0">0.0.0.0 (the network)</option>
            </select>
          </label>
          <label>
            Port
            <input className="narrow" inputMode="numeric" placeholder="auto" value={form.port} onChange={(e) => store.setForm({ port: e.target.value })} data-testid="vpn-port" />
          </label>
        </div>
        <div className="row">
          <label>
            User name
            <input value={form.username} autoComplete="off" onChange={(e) => store.setForm({ username: e.target.value })} data-testid="vpn-username" />
          </label>
          <label>
            Password
            <input type="password" value={form.password} autoComplete="new-password" onChange={(e) => store.setForm({ password: e.target.value })} data-testid="vpn-password" />
          </label>
        </div>
        {form.listenHost === '0.0.0.0' && form.username === '' && (
          <p className="row-sub" data-testid="vpn-open-warning">Without a user name and password, anyone on your network can use this proxy.</p>
        )}
        <ErrorLine text={error} />
        <div className="row">
          <button className="button small primary" type="submit" disabled={busy} data-testid="vpn-start">
            {running ? 'Restart proxy' : 'Start proxy'}
          </button>
          {running && (
            <button className="button small" type="button" disabled={busy} onClick={() => void store.stop()} data-testid="vpn-stop">
              Stop
            </button>
          )}
        </div>
      </form>
    </div>
  );
}
