import { useEffect, useMemo, useSyncExternalStore } from 'react';
import type { Host, Identity, VpnStatus } from '../ipc/types';
import { byteText, createVpnStore, exitSentence, helperDied, statusSentence, tunFailureSentence, type VpnExits, type VpnForm, type VpnStore } from '../store/vpn';
import { ErrorLine } from './Modal';

const MODES: { id: VpnForm['mode']; label: string }[] = [
  { id: 'proxyOnly', label: 'Proxy only' },
  { id: 'systemProxy', label: 'Proxy and desktop setting' },
  { id: 'tun', label: 'Full VPN (all TCP traffic)' },
];

const modeLabel = (mode: VpnForm['mode']) => MODES.find((m) => m.id === mode)?.label ?? mode;

const NO_HOSTS: Host[] = [];

// The outcome of a failed start. A full VPN whose tunnel helper could not start says what is missing and what
// still works (the proxy that ran before it is given back as it was), with the core's text in the details.
function StartError({ error, status }: { error: string | null; status: VpnStatus }) {
  if (!error) return null;
  const sentence = tunFailureSentence(error);
  if (!sentence) return <ErrorLine text={error} />;
  const kept = status.state !== 'stopped' && status.mode !== 'tun';
  const still = kept
    ? `The proxy on ${status.listenAddr ?? ''} keeps running as before, as “${modeLabel(status.mode)}”, and the form shows its settings again. “Proxy only” needs no administrator rights and still works.`
    : '“Proxy only” needs no administrator rights and still works.';
  return (
    <div className="error-line" role="alert" data-testid="vpn-tun-failed">
      <p data-testid="vpn-tun-failed-text">{sentence}</p>
      <p data-testid="vpn-tun-failed-still">{still}</p>
      <details>
        <summary>Details</summary>
        <span data-testid="vpn-tun-failed-details">{error}</span>
      </details>
    </div>
  );
}
const NO_IDENTITIES: Identity[] = [];

// The local proxy: SOCKS5 and HTTP on one port, optionally set as the desktop's system proxy, with its
// traffic leaving straight from this computer or through a saved host; or the full VPN, where a tunnel
// helper started with administrator rights sends all TCP of this computer through the proxy and the exit.
export function VpnPanel({
  store: given,
  hosts = NO_HOSTS,
  identities = NO_IDENTITIES,
}: {
  store?: VpnStore;
  hosts?: Host[];
  identities?: Identity[];
}) {
  const store = useMemo(() => given ?? createVpnStore(), [given]);
  const exits: VpnExits = useMemo(() => ({ hosts, identities }), [hosts, identities]);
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
  const exitText = running ? exitSentence(status) : null;
  const tun = form.mode === 'tun';

  return (
    <div data-testid="vpn-panel">
      <form
        className="forward-form vpn-form"
        onSubmit={(e) => {
          e.preventDefault();
          void store.start(exits);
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
        <label>
          Exit
          <select value={form.exitHostId} onChange={(e) => store.setForm({ exitHostId: e.target.value })} data-testid="vpn-exit">
            <option value="">This computer (no exit host)</option>
            {hosts.map((h) => (
              <option key={h.id} value={h.id}>
                {h.label} ({h.address})
              </option>
            ))}
          </select>
        </label>
        {/* The buttons sit above everything that comes, goes or changes its length: what the mode and the exit
            show or hide, and what runs (its state, its exit, its traffic), so that neither picking a field nor
            a start or a status update moves them from under the pointer. What runs is said just below them. */}
        <div className="row" data-testid="vpn-actions">
          <button className="button small primary" type="submit" disabled={busy} data-testid="vpn-start">
            {running ? 'Restart proxy' : 'Start proxy'}
          </button>
          {running && (
            <button className="button small" type="button" disabled={busy} onClick={() => void store.stop()} data-testid="vpn-stop">
              Stop
            </button>
          )}
        </div>
        <p className={`vpn-status ${status.state}`} data-testid="vpn-status" data-state={status.state}>
          {statusSentence(status)}
        </p>
        {helperDied(status) && (
          <div className="banner error" role="alert" data-testid="vpn-helper-died">
            <p>The tunnel helper has stopped, so this computer’s traffic is no longer going through the VPN. Stop the VPN and start it again.</p>
            <details>
              <summary>Details</summary>
              {status.lastError}
            </details>
          </div>
        )}
        {exitText && (
          <p className={`row-sub vpn-exit ${status.egressState.kind}`} data-testid="vpn-exit-state" data-kind={status.egressState.kind}>
            {exitText}
          </p>
        )}
        {running && status.egressState.kind === 'hostKeyChanged' && (
          <div className="row">
            <button className="button small primary" type="button" disabled={busy} onClick={() => void store.trustExitKey(exits)} data-testid="vpn-trust-key">
              Trust the new key and reconnect
            </button>
          </div>
        )}
        {running && (
          <p className="row-sub" data-testid="vpn-counters">
            {status.activeConnections} open · {byteText(status.bytesUp)} sent · {byteText(status.bytesDown)} received
          </p>
        )}
        <StartError error={error} status={status} />
        {form.exitHostId !== '' && (
          <>
            {/* The placeholder stays short enough for the sidebar's field; what the ruleset does is said under it. */}
            <label>
              Ruleset address
              <input placeholder="https://… (optional)" value={form.ruleUrl} autoComplete="off" onChange={(e) => store.setForm({ ruleUrl: e.target.value })} data-testid="vpn-rule-url" />
            </label>
            <p className="row-sub" data-testid="vpn-rule-note">
              Sites its DIRECT rules name skip the exit host.
            </p>
          </>
        )}
        <div className="row">
          <label>
            Address
            <select value={form.listenHost} onChange={(e) => store.setForm({ listenHost: e.target.value as VpnForm['listenHost'] })} data-testid="vpn-address">
              <option value="127.0.0.1">127.0.0.1 (this computer)</option>
              <option value="0.0.0.0">0.0.0.0 (the network)</option>
            </select>
          </label>
          <label className="narrow-field">
            Port
            <input className="narrow" inputMode="numeric" placeholder="auto" value={form.port} onChange={(e) => store.setForm({ port: e.target.value })} data-testid="vpn-port" />
          </label>
        </div>
        {tun && (
          <div className="row" data-testid="vpn-tun-settings">
            <label>
              DNS
              <select value={form.tunDnsMode} onChange={(e) => store.setForm({ tunDnsMode: e.target.value as VpnForm['tunDnsMode'] })} data-testid="vpn-tun-dns">
                <option value="virtual">Names resolved by the exit host</option>
                <option value="overTcp">Queries over TCP to a DNS server</option>
              </select>
            </label>
            {form.tunDnsMode === 'overTcp' && (
              <label>
                DNS server
                <input className="narrow" placeholder="8.8.8.8" value={form.tunDnsServer} onChange={(e) => store.setForm({ tunDnsServer: e.target.value })} data-testid="vpn-tun-dns-server" />
              </label>
            )}
            <label className="narrow-field">
              Session limit
              <input className="narrow" inputMode="numeric" placeholder="2000" value={form.tunMaxSessions} onChange={(e) => store.setForm({ tunMaxSessions: e.target.value })} data-testid="vpn-tun-max-sessions" />
            </label>
          </div>
        )}
        {tun && <p className="row-sub" data-testid="vpn-tun-note">The full VPN needs an exit host and asks for administrator rights to start its tunnel helper.</p>}
        <div className="row" hidden={tun}>
          <label>
            User name
            <input value={form.username} autoComplete="off" onChange={(e) => store.setForm({ username: e.target.value })} data-testid="vpn-username" />
          </label>
          <label>
            Password
            <input type="password" value={form.password} autoComplete="new-password" onChange={(e) => store.setForm({ password: e.target.value })} data-testid="vpn-password" />
          </label>
        </div>
        {!tun && form.listenHost === '0.0.0.0' && form.username === '' && (
          <p className="row-sub" data-testid="vpn-open-warning">Without a user name and password, anyone on your network can use this proxy.</p>
        )}
        {!tun && form.listenHost === '0.0.0.0' && (
          <p className="row-sub" data-testid="vpn-exit-loopback-note">
            Loopback addresses and localhost names are refused for other computers, but through an exit host they still reach whatever the exit host’s own name lookup maps to itself (its own host name, its /etc/hosts entries). Only the proxy’s password, or listening on 127.0.0.1, keeps other computers out.
          </p>
        )}
      </form>
    </div>
  );
}
