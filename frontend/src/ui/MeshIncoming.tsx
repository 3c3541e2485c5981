// Incoming mesh connections: the switch that lets the user's other devices log in to this one, the access
// policy (everyone of the account, or only chosen devices) and the debug information of the mesh daemon.
import { useCallback, useEffect, useState } from 'react';
import { call } from '../ipc/commands';
import type { MeshDebugInfo, MeshSshAccessDevice, MeshSshAccessPolicy, MeshStatusView } from '../ipc/types';
import { readMeshChoices, saveMeshChoices } from '../store/meshChoices';
import { useAppState } from './context';
import { MeshErrorLine } from './meshErrors';
import { ErrorLine } from './Modal';
import { useNewestRead } from './useNewestRead';

const text = (e: unknown) => (typeof e === 'string' ? e : String(e));

// The core's refusal of a save made over an older revision: the user reloads and decides again.
export const POLICY_CHANGED = 'Mesh SSH access policy: Policy changed. Reload before saving.';

// Said when incoming connections were allowed before the mesh was last turned on: each turn-on starts them off.
export const INCOMING_STARTS_OFF = 'Incoming connections were allowed before; they start off each time the mesh is turned on. Tick the box to allow them again.';

export function incomingSentence(view: MeshStatusView): string {
  if (!view.acceptingIncoming) return 'Your other devices cannot log in to this device.';
  if (view.serveFailing) return 'Your other devices cannot reach this device right now; it keeps trying to serve them again.';
  if (view.serving) return 'Your other devices can open a terminal and files on this device.';
  return 'Incoming connections are on, but this device is not reachable right now.';
}

export function policySentence(p: MeshSshAccessPolicy): string {
  if (!p.enabled) return 'Every device of your account may log in.';
  if (p.allowedDevices.length === 0) return 'No device may log in.';
  const n = p.allowedDevices.length;
  return `Only ${n} chosen device${n === 1 ? '' : 's'} may log in.`;
}

// The switch and, under it, who may log in. `onView` hands the new status to the panel.
export function MeshIncoming({ view, onView }: { view: MeshStatusView; onView: (v: MeshStatusView) => void }) {
  // The switch's asked-for position while the core carries it out (the status may show it before the answer).
  const [asked, setAsked] = useState<boolean | null>(null);
  const busy = asked !== null;
  const [error, setError] = useState<string | null>(null);
  // The user's last choice on this device, kept across restarts.
  const [allowedBefore, setAllowedBefore] = useState(() => readMeshChoices()?.incoming ?? false);

  const toggle = async (accept: boolean) => {
    setAsked(accept);
    setError(null);
    try {
      const answer = await call('mesh_set_accepting_incoming', { accept });
      saveMeshChoices({ incoming: answer.acceptingIncoming });
      setAllowedBefore(answer.acceptingIncoming);
      onView(answer);
    } catch (e) {
      setError(text(e));
    } finally {
      setAsked(null);
    }
  };

  return (
    <div className="mesh-incoming" data-testid="mesh-incoming">
      <label className="check">
        <input type="checkbox" checked={view.acceptingIncoming} disabled={busy} onChange={(e) => void toggle(e.target.checked)} data-testid="mesh-incoming-toggle" />
        Allow incoming connections
      </label>
      <p className="mesh-note" data-testid="mesh-incoming-state" data-serving={view.serving}>
        {busy ? (asked ? 'Turning incoming connections on…' : 'Turning incoming connections off…') : incomingSentence(view)}
      </p>
      {allowedBefore && !busy && !view.acceptingIncoming && (
        <p className="mesh-note" data-testid="mesh-incoming-starts-off">
          {INCOMING_STARTS_OFF}
        </p>
      )}
      <MeshErrorLine text={error} testId="mesh-incoming-error" />
      <MeshAccessPolicyEditor />
    </div>
  );
}

// The account's devices are kept in the vault's database: while it is locked none can be listed or chosen.
export const POLICY_LOCKED = 'The vault is locked. Unlock it to see your devices and choose who may log in.';

export function MeshAccessPolicyEditor() {
  const locked = useAppState((s) => s.vault.status === 'locked');
  const [stored, setStored] = useState<MeshSshAccessPolicy | null>(null);
  const [chosenOnly, setChosenOnly] = useState(false);
  const [chosen, setChosen] = useState<MeshSshAccessDevice[]>([]);
  const [devices, setDevices] = useState<MeshSshAccessDevice[]>([]);
  const [busy, setBusy] = useState(false);
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // The account's devices as they are now (asked again whenever the user turns to choosing devices).
  const newRead = useNewestRead();
  const loadDevices = useCallback(async () => {
    const newest = newRead();
    // Not asked while the vault is locked: the list would only fail on the database the vault keeps shut.
    if (locked) {
      setDevices([]);
      return;
    }
    try {
      const answer = await call('mesh_list_ssh_access_devices');
      if (newest()) setDevices(answer);
    } catch (e) {
      if (newest()) setError((prev) => prev ?? text(e));
    }
  }, [newRead, locked]);

  const load = useCallback(async () => {
    setError(null);
    setSaved(false);
    try {
      const policy = await call('mesh_get_ssh_access_policy');
      setStored(policy);
      setChosenOnly(policy.enabled);
      setChosen(policy.allowedDevices);
    } catch (e) {
      setStored(null);
      setError(text(e));
    }
    await loadDevices();
  }, [loadDevices]);

  // Read again when the vault locks or opens.
  useEffect(() => {
    void load();
  }, [load]);

  const choose = (only: boolean) => {
    setChosenOnly(only);
    setSaved(false);
    if (only) void loadDevices();
  };

  // The devices to tick: the account's, and any the stored policy names that the list no longer has.
  const rows = [...devices, ...chosen.filter((c) => !devices.some((d) => d.hostId === c.hostId))];
  const isChosen = (d: MeshSshAccessDevice) => chosen.some((c) => c.hostId === d.hostId);
  const flip = (d: MeshSshAccessDevice) => {
    setSaved(false);
    setChosen((list) => (list.some((c) => c.hostId === d.hostId) ? list.filter((c) => c.hostId !== d.hostId) : [...list, d]));
  };

  const editable = stored !== null && !locked;
  const save = async () => {
    if (!editable) return;
    setBusy(true);
    setError(null);
    try {
      const policy = await call('mesh_set_ssh_access_policy', {
        policy: { ownerTarselId: stored.ownerTarselId, revision: stored.revision, enabled: chosenOnly, allowedDevices: chosen },
      });
      setStored(policy);
      setChosen(policy.allowedDevices);
      setSaved(true);
    } catch (e) {
      setError(text(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="mesh-policy" data-testid="mesh-policy">
      <h4>Who may log in</h4>
      {stored && (
        <p className="mesh-note" data-testid="mesh-policy-state">
          {policySentence(stored)}
        </p>
      )}
      {locked && (
        <p className="mesh-note" data-testid="mesh-policy-locked">
          {POLICY_LOCKED}
        </p>
      )}
      <label className="check">
        <input type="radio" name="mesh-policy" checked={!chosenOnly} disabled={!editable} onChange={() => choose(false)} data-testid="mesh-policy-everyone" />
        Every device of my account
      </label>
      <label className="check">
        <input type="radio" name="mesh-policy" checked={chosenOnly} disabled={!editable} onChange={() => choose(true)} data-testid="mesh-policy-chosen" />
        Only the devices I choose
      </label>
      {chosenOnly && (
        <div data-testid="mesh-policy-devices">
          {rows.length === 0 && !locked && <p className="muted">No other device of your account has published its key yet.</p>}
          {rows.map((d) => (
            <label key={d.hostId} className="check" data-testid="mesh-policy-device" title={d.fingerprint}>
              <input type="checkbox" checked={isChosen(d)} disabled={!editable} onChange={() => flip(d)} />
              {d.label} <span className="muted">{d.address}</span>
            </label>
          ))}
        </div>
      )}
      <ErrorLine text={error} testId="mesh-policy-error" />
      {error === POLICY_CHANGED && <p className="muted">Another window or device changed who may log in. Reload to see it, then choose again.</p>}
      <div className="row">
        <button className="button small primary" disabled={busy || !editable} onClick={() => void save()} data-testid="mesh-policy-save">
          {busy ? 'Saving…' : 'Save'}
        </button>
        <button className="button small" disabled={busy} onClick={() => void load()} data-testid="mesh-policy-reload">
          Reload
        </button>
        {saved && (
          <span className="muted" data-testid="mesh-policy-saved">
            Saved.
          </span>
        )}
      </div>
    </div>
  );
}

// The daemon's control server and relay regions, asked for when the user opens it.
export function MeshDebugView() {
  const [info, setInfo] = useState<MeshDebugInfo | null | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);

  const load = async () => {
    setError(null);
    try {
      setInfo(await call('mesh_debug_info'));
    } catch (e) {
      setError(text(e));
    }
  };

  return (
    <details className="mesh-debug" data-testid="mesh-debug" onToggle={(e) => (e.currentTarget.open ? void load() : undefined)}>
      <summary>Debug information</summary>
      <MeshErrorLine text={error} testId="mesh-debug-error" />
      {info === null && <p className="muted">The mesh is not running.</p>}
      {info && (
        <dl className="mesh-debug-facts" data-testid="mesh-debug-facts">
          <dt>Mesh daemon</dt>
          <dd data-testid="mesh-debug-version">{info.tailscaledVersion}</dd>
          <dt>Control server</dt>
          <dd data-testid="mesh-debug-control">{info.controlUrl ?? 'unknown'}</dd>
          <dt>Relay in use</dt>
          <dd data-testid="mesh-debug-current">{info.currentDerpRegion ? `${info.currentDerpRegion.regionName || info.currentDerpRegion.regionCode} (${info.currentDerpRegion.regionCode})` : 'none'}</dd>
          <dt>Relay regions</dt>
          <dd>
            {info.derpRegions.length === 0 ? (
              'none known'
            ) : (
              <ul data-testid="mesh-debug-regions">
                {info.derpRegions.map((r) => (
                  <li key={r.regionId} data-testid="mesh-debug-region">
                    {r.regionId} · {r.regionCode} · {r.regionName}
                    {r.hostName ? ` · ${r.hostName}` : ''}
                  </li>
                ))}
              </ul>
            )}
          </dd>
        </dl>
      )}
      {info && (
        <button className="button small" onClick={() => void load()} data-testid="mesh-debug-refresh">
          Refresh
        </button>
      )}
    </details>
  );
}
