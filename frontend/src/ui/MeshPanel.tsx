// The private mesh of the user's devices: the switch with the state and its reason, this device's mesh name and
// address, and the other devices with a terminal over the mesh and a ping.
import { useCallback, useEffect, useRef, useState } from 'react';
import { call, on as onEvent } from '../ipc/commands';
import type { MeshEnrollmentPending, MeshPeerView, MeshPingResult, MeshStatusView } from '../ipc/types';
import { useApp } from './context';
import { MeshDebugView, MeshIncoming } from './MeshIncoming';
import { MeshOpenSsh } from './MeshOpenSsh';
import { MeshSecurityInbox } from './MeshSecurityInbox';
import { ErrorLine } from './Modal';

const text = (e: unknown) => (typeof e === 'string' ? e : String(e));
// How often the panel asks again while it is open (a daemon can fail or peers come and go meanwhile).
export const MESH_REFRESH_MS = 5000;

// The state in a sentence; the daemon's own reason stays in the details.
export function meshStateSentence(view: MeshStatusView | null): string {
  if (!view) return 'Checking the mesh…';
  switch (view.state.state) {
    case 'disabled':
      return 'The mesh is off.';
    case 'starting':
      return 'The mesh is starting…';
    case 'running':
      return 'The mesh is on.';
    case 'failed':
      return 'The mesh stopped with an error.';
  }
}

// The core's mesh error texts in plain words with what to do next; the core's text stays behind "Details".
// Null for a text with no plainer form (it is shown as it is).
const PLAIN_MESH_ERRORS: [RegExp, string][] = [
  [/^LocalAPI request failed/, "This device's mesh daemon did not answer. Turn the mesh off and on again."],
  [/LocalAPI socket not present|tailscaled exited|daemon (exited|died)/i, "This device's mesh daemon stopped. Turn the mesh on again."],
  [/Invalid registration URL/, "Your account's mesh service sent an address this device cannot use. Try again later."],
  [/Mesh enrollment did not complete/, 'This device did not finish joining your mesh. Turn the mesh on again to get a new approval page.'],
  [/Mesh enrollment rejected or canceled/, 'The approval was refused or withdrawn. Turn the mesh on again to ask once more.'],
  [/enrollment (request )?expired|approval expired/i, 'The approval page expired. Turn the mesh on again to get a new one.'],
  [/Saved Mesh enrollment does not match|without a saved enrollment/, 'This device has to join your mesh anew: reset its mesh identity in Settings, then turn the mesh on.'],
  [/^registration with control server failed/, 'This device could not join your mesh. Turn the mesh on again; if it keeps failing, see the details.'],
];

export function meshErrorSentence(raw: string): string | null {
  return PLAIN_MESH_ERRORS.find(([pattern]) => pattern.test(raw))?.[1] ?? null;
}

// A mesh name as the daemon reports it ends with the root's dot; people write it without.
export function meshName(dns: string): string {
  return dns.endsWith('.') ? dns.slice(0, -1) : dns;
}

function MeshErrorLine({ text: raw, testId }: { text: string | null; testId: string }) {
  if (raw === null) return null;
  const sentence = meshErrorSentence(raw);
  if (sentence === null) return <ErrorLine text={raw} testId={testId} />;
  return (
    <div className="error-line" role="alert" data-testid={testId}>
      <span data-testid={`${testId}-text`}>{sentence}</span>
      <details className="details">
        <summary>Details</summary>
        <code data-testid={`${testId}-details`}>{raw}</code>
      </details>
    </div>
  );
}

export function pingText(r: MeshPingResult): string {
  if (r.latencyMs !== null) return `${r.latencyMs.toFixed(1)} ms`;
  return `no answer: ${r.error ?? 'unknown'}`;
}

function reachText(p: MeshPeerView): string {
  if (p.method === 'direct') return `direct${p.directAddressFamily ? ` (${p.directAddressFamily === 'v6' ? 'IPv6' : 'IPv4'})` : ''}`;
  if (p.method === 'derp') return `relayed${p.relayRegion ? ` via ${p.relayRegion}` : ''}`;
  return 'not reached yet';
}

// The approval page's address, for a browser the program could not open (or another one): to open and copy.
function ApprovalAddress({ pending }: { pending: MeshEnrollmentPending }) {
  const [copied, setCopied] = useState<string | null>(null);
  const copy = () =>
    call('clipboard_write_text', { text: pending.approvalUrl })
      .then(() => setCopied('Copied.'))
      .catch((e) => setCopied(`Could not copy: ${text(e)}`));
  return (
    <div className="mesh-approval" data-testid="mesh-approval">
      <p>{pending.browserOpened ? 'No browser window? Open this address:' : 'No browser could be opened. Open this address in a browser:'}</p>
      <code data-testid="mesh-approval-url">{pending.approvalUrl}</code>
      <p>
        <button className="button small" onClick={() => void copy()} data-testid="mesh-approval-copy">
          Copy
        </button>
        {copied && <span className="muted"> {copied}</span>}
      </p>
    </div>
  );
}

export function MeshPanel() {
  const app = useApp();
  const [view, setView] = useState<MeshStatusView | null>(null);
  const [peers, setPeers] = useState<MeshPeerView[]>([]);
  const [name, setName] = useState('');
  // What the switch is doing: the panel's refresh sees a starting mesh as enabled while an enable still waits.
  const [busy, setBusy] = useState<'on' | 'off' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [pings, setPings] = useState<Record<string, string>>({});
  // The enrolment waiting for approval in the browser, and how the last one ended.
  const [pending, setPending] = useState<MeshEnrollmentPending | null>(null);
  const [joined, setJoined] = useState<string | null>(null);
  const awaitedApproval = useRef(false);

  useEffect(() => {
    let live = true;
    const stop = onEvent('mesh-enrollment-pending', (p) => {
      if (!live) return;
      awaitedApproval.current = true;
      setPending(p);
    });
    return () => {
      live = false;
      void stop.then((unlisten) => unlisten()).catch(() => {});
    };
  }, []);

  const refresh = useCallback(async () => {
    try {
      const status = await call('mesh_status');
      setView(status);
      setPeers(status.state.state === 'running' ? await call('mesh_peers') : []);
    } catch (e) {
      setError(text(e));
    }
  }, []);

  useEffect(() => {
    void refresh();
    const timer = setInterval(() => void refresh(), MESH_REFRESH_MS);
    return () => clearInterval(timer);
  }, [refresh]);

  const toggle = async () => {
    const enabling = !view?.enabled;
    setBusy(enabling ? 'on' : 'off');
    setError(null);
    setJoined(null);
    awaitedApproval.current = false;
    try {
      setView(enabling ? await call('mesh_enable', { hostname: name }) : await call('mesh_disable'));
      if (enabling && awaitedApproval.current) setJoined('Approved in the browser: this device joined your mesh.');
      await refresh();
    } catch (e) {
      setError(text(e));
      await refresh();
    } finally {
      setBusy(null);
      setPending(null);
    }
  };

  const ping = async (ip: string) => {
    setPings((p) => ({ ...p, [ip]: 'pinging…' }));
    try {
      const r = await call('mesh_ping_peer', { tailnetIp: ip });
      setPings((p) => ({ ...p, [ip]: pingText(r) }));
    } catch (e) {
      setPings((p) => ({ ...p, [ip]: text(e) }));
    }
  };

  const state = view?.state;
  const on = view?.enabled ?? false;
  return (
    <div data-testid="mesh-panel">
      <p className={`vpn-status ${state?.state ?? 'checking'}`} data-testid="mesh-state" data-state={state?.state ?? ''}>
        {meshStateSentence(view)}
      </p>
      {state?.state === 'failed' && (
        <>
          {meshErrorSentence(state.reason) && <p data-testid="mesh-reason-text">{meshErrorSentence(state.reason)}</p>}
          <details data-testid="mesh-reason" open={meshErrorSentence(state.reason) === null}>
            <summary>Details</summary>
            <code>{state.reason}</code>
          </details>
        </>
      )}
      {state?.state === 'running' && (
        <p className="row-sub" data-testid="mesh-self">
          This device: {state.magic_dns ? meshName(state.magic_dns) : name || 'orvterminal'} · {state.tailnet_ip}
        </p>
      )}
      {!on && (
        <label>
          Name on the mesh
          <input value={name} placeholder="orvterminal" onChange={(e) => setName(e.target.value)} data-testid="mesh-hostname" />
        </label>
      )}
      {busy === 'on' && pending && (
        <div className="notice mesh-enrollment" data-testid="mesh-enrollment">
          <p>Approve this device in your browser. The page shows the same pairing code and key fingerprint.</p>
          <p>
            Pairing code <b data-testid="mesh-pairing-code">{pending.pairingCode}</b>
          </p>
          {pending.approvalUrl && <ApprovalAddress pending={pending} />}
          <details>
            <summary>Key fingerprint</summary>
            <code data-testid="mesh-fingerprint">{pending.fingerprint}</code>
          </details>
        </div>
      )}
      {joined && (
        <p className="mesh-note" data-testid="mesh-enrollment-result">
          {joined}
        </p>
      )}
      <MeshErrorLine text={error} testId="mesh-error" />
      <div className="row">
        <button className={`button small${on ? '' : ' primary'}`} disabled={busy !== null || view === null} onClick={() => void toggle()} data-testid="mesh-toggle">
          {busy === 'on' ? 'Turning on…' : busy === 'off' ? 'Turning off…' : on ? 'Turn mesh off' : 'Turn mesh on'}
        </button>
      </div>
      {/* Incoming connections and who may log in; the daemon's debug information closes the panel. */}
      {view && state?.state === 'running' && <MeshIncoming view={view} onView={setView} />}
      {state?.state === 'running' && (
        <div data-testid="mesh-peers">
          {peers.length === 0 && <p className="muted">No other device of yours is on the mesh.</p>}
          {peers.map((p, i) => (
            <div key={p.tailnetIp ?? `peer-${i}`} className="list-row" data-testid="mesh-peer" data-online={p.online}>
              <div className="row-main">
                <span className="row-title">
                  {p.hostname ?? 'unnamed device'}
                  {p.online ? '' : ' (offline)'}
                </span>
                <span className="row-sub">
                  {p.tailnetIp ?? 'no address'} · {reachText(p)}
                  {p.tailnetIp && pings[p.tailnetIp] ? ` · ${pings[p.tailnetIp]}` : ''}
                </span>
              </div>
              {p.tailnetIp && (
                <div className="row-actions">
                  <button className="button small primary" disabled={!p.online} onClick={() => void app.openMeshPeerTab({ tailnetIp: p.tailnetIp!, hostname: p.hostname })} data-testid="mesh-peer-connect">
                    Connect
                  </button>
                  <button className="button small" onClick={() => void ping(p.tailnetIp!)} data-testid="mesh-peer-ping">
                    Ping
                  </button>
                </div>
              )}
            </div>
          ))}
        </div>
      )}
      <MeshSecurityInbox />
      {view && state?.state === 'running' && <MeshOpenSsh view={view} peers={peers} />}
      {state?.state === 'running' && <MeshDebugView />}
    </div>
  );
}
