// The private mesh of the user's devices: the switch with the state and its reason, this device's mesh name and
// address, and the other devices with a terminal over the mesh and a ping.
import { useCallback, useEffect, useRef, useState } from 'react';
import { call, on as onEvent } from '../ipc/commands';
import { readMeshChoices, saveMeshChoices } from '../store/meshChoices';
import type { MeshEnrollmentPending, MeshPeerView, MeshPingResult, MeshStatusView } from '../ipc/types';
import { useApp } from './context';
import { lastSeenText } from './MeshDevices';
import { MeshDebugView, MeshIncoming } from './MeshIncoming';
import { MeshOpenSsh } from './MeshOpenSsh';
import { MeshSecurityInbox } from './MeshSecurityInbox';
import { MeshErrorLine, meshErrorSentence } from './meshErrors';

export { meshErrorSentence };

const text = (e: unknown) => (typeof e === 'string' ? e : String(e));
// How often the panel asks again while it is open (a daemon can fail or peers come and go meanwhile).
export const MESH_REFRESH_MS = 5000;

// Said while the mesh is off on a device that had it on before: nothing turns it on again by itself.
export const MESH_STARTS_OFF = 'The mesh starts off each time the program starts. Turn it on again here; the name it used before is filled in.';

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

// How the enable that just ended let this device in: approved on the page in a browser, approved by the program
// itself (the test setting that plays the browser), or a device enrolled before that only reconnected.
export function joinedSentence(pending: MeshEnrollmentPending | null): string {
  if (!pending) return 'This device is back on your mesh: it was approved before.';
  if (pending.programApproves) return 'This device joined your mesh: the program approved it on the test service\'s page itself.';
  return 'Approved in the browser: this device joined your mesh.';
}

// A mesh name as the daemon reports it ends with the root's dot; people write it without.
export function meshName(dns: string): string {
  return dns.endsWith('.') ? dns.slice(0, -1) : dns;
}

export function pingText(r: MeshPingResult): string {
  if (r.latencyMs !== null) return `${r.latencyMs.toFixed(1)} ms`;
  return `no answer: ${r.error ?? 'unknown'}`;
}

// How the daemon reaches a peer; an offline peer is reached no way at all, so only when it was last heard of
// (its last handshake) is said, when the daemon knows it.
export function reachText(p: MeshPeerView, nowMs = Date.now()): string {
  const seen = Math.floor(p.lastHandshakeMs / 1000);
  if (!p.online) return seen > 0 ? `offline · last seen ${lastSeenText(seen, nowMs)}` : 'offline';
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
  // The choices of the last turn-on on this device: its name is offered again.
  const [kept, setKept] = useState(() => readMeshChoices());
  const [name, setName] = useState(() => kept?.name ?? '');
  // What the switch is doing: the panel's refresh sees a starting mesh as enabled while an enable still waits.
  const [busy, setBusy] = useState<'on' | 'off' | 'cancel' | null>(null);
  const [error, setError] = useState<string | null>(null);
  // The last ping of each peer; a round trip it answered says nothing of a peer that has gone offline since.
  const [pings, setPings] = useState<Record<string, { text: string; answered: boolean }>>({});
  // The enrolment waiting for approval in the browser, and how the last one ended.
  const [pending, setPending] = useState<MeshEnrollmentPending | null>(null);
  const [joined, setJoined] = useState<string | null>(null);
  const lastPending = useRef<MeshEnrollmentPending | null>(null);
  // Counts the switch's runs: the answer of an enable that was cancelled (or followed by another) is dropped.
  const runs = useRef(0);

  useEffect(() => {
    let live = true;
    const stop = onEvent('mesh-enrollment-pending', (p) => {
      if (!live) return;
      lastPending.current = p;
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
    const run = ++runs.current;
    setBusy(enabling ? 'on' : 'off');
    setError(null);
    setJoined(null);
    lastPending.current = null;
    try {
      const answer = enabling ? await call('mesh_enable', { hostname: name }) : await call('mesh_disable');
      if (run !== runs.current) return;
      setView(answer);
      if (enabling) {
        setJoined(joinedSentence(lastPending.current));
        saveMeshChoices({ name });
        setKept(readMeshChoices());
      }
    } catch (e) {
      if (run !== runs.current) return;
      setError(text(e));
    } finally {
      if (run === runs.current) {
        setBusy(null);
        setPending(null);
        await refresh();
      }
    }
  };

  // Ends an enable that waits (for the daemon or the approval): the core stops the daemon it started and the
  // mesh stays off; the waiting enable's own answer (its cancellation) is not shown.
  const cancel = async () => {
    const run = ++runs.current;
    setBusy('cancel');
    setError(null);
    setJoined(null);
    try {
      setView(await call('mesh_disable'));
    } catch (e) {
      // Already off: the enable ended on its own meanwhile, which is what Cancel asked for.
      if (text(e) !== 'mesh is not enabled') setError(text(e));
    } finally {
      if (run === runs.current) {
        setBusy(null);
        setPending(null);
        await refresh();
      }
    }
  };

  const ping = async (ip: string) => {
    setPings((p) => ({ ...p, [ip]: { text: 'pinging…', answered: false } }));
    try {
      const r = await call('mesh_ping_peer', { tailnetIp: ip });
      setPings((p) => ({ ...p, [ip]: { text: pingText(r), answered: r.latencyMs !== null } }));
    } catch (e) {
      setPings((p) => ({ ...p, [ip]: { text: meshErrorSentence(text(e)) ?? text(e), answered: false } }));
    }
  };

  const state = view?.state;
  const on = view?.enabled ?? false;
  // An enable of this panel in progress, or one the panel met starting (opened again meanwhile).
  const waiting = busy === 'on' || busy === 'cancel' || (busy === null && state?.state === 'starting');
  return (
    <div data-testid="mesh-panel">
      <p className={`vpn-status ${state?.state ?? 'checking'}`} data-testid="mesh-state" data-state={state?.state ?? ''}>
        {waiting ? (pending ? 'Waiting for the approval of this device…' : 'The mesh is starting…') : meshStateSentence(view)}
      </p>
      {state?.state === 'failed' && (
        <>
          {/* The enable's own error says it already; the reason stays behind Details. */}
          {!error && meshErrorSentence(state.reason) && <p data-testid="mesh-reason-text">{meshErrorSentence(state.reason)}</p>}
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
      {!on && !waiting && (
        <label>
          Name on the mesh
          <input value={name} placeholder="orvterminal" onChange={(e) => setName(e.target.value)} data-testid="mesh-hostname" />
        </label>
      )}
      {busy === 'on' && pending && (
        <div className="notice mesh-enrollment" data-testid="mesh-enrollment">
          <p>
            {pending.programApproves
              ? 'The program approves this device on the test service\'s page itself. The page shows the same pairing code and key fingerprint.'
              : 'Approve this device in your browser. The page shows the same pairing code and key fingerprint.'}
          </p>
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
      <div className="row mesh-switch">
        <button className={`button small${on && !waiting ? '' : ' primary'}`} disabled={busy !== null || view === null || waiting} onClick={() => void toggle()} data-testid="mesh-toggle">
          {busy === 'off' ? 'Turning off…' : on && !waiting ? 'Turn mesh off' : 'Turn mesh on'}
        </button>
        {waiting && (
          <button className="button small" disabled={busy === 'cancel'} onClick={() => void cancel()} data-testid="mesh-cancel">
            {busy === 'cancel' ? 'Cancelling…' : 'Cancel'}
          </button>
        )}
      </div>
      {/* Under the switch, so that it moves nothing the user is pointing at when it comes and goes. */}
      {kept && !waiting && state?.state === 'disabled' && (
        <p className="mesh-note" data-testid="mesh-starts-off">
          {MESH_STARTS_OFF}
        </p>
      )}
      {/* Incoming connections and who may log in; the daemon's debug information and the joined devices close
          the panel. */}
      {view && state?.state === 'running' && <MeshIncoming view={view} onView={setView} />}
      {state?.state === 'running' && (
        <div data-testid="mesh-peers">
          {peers.length === 0 && <p className="muted">No other device of yours is on the mesh.</p>}
          {peers.map((p, i) => (
            <div key={p.tailnetIp ?? `peer-${i}`} className="list-row" data-testid="mesh-peer" data-online={p.online}>
              <div className="row-main">
                {/* An offline device is said to be so once, in the line of how it is reached. */}
                <span className="row-title">{p.hostname ?? 'unnamed device'}</span>
                <span className="row-sub">
                  {p.tailnetIp ?? 'no address'} · {reachText(p)}
                  {p.tailnetIp && pings[p.tailnetIp] && (p.online || !pings[p.tailnetIp].answered) ? ` · ${pings[p.tailnetIp].text}` : ''}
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
      {view && state?.state === 'running' && <MeshOpenSsh view={view} peers={peers} />}
      {state?.state === 'running' && <MeshDebugView />}
      {/* Last: its check every 30 seconds adds rows, which must not move the controls above from under the
          pointer. */}
      <MeshSecurityInbox />
    </div>
  );
}
