// The account's mesh devices as the mesh broker lists them: name (this device's row marked), mesh address,
// whether the broker sees the device online and when it last heard from it, refreshed every 15 s while the
// settings are open; a device is revoked only after a
// confirmation that says it leaves the mesh.
import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../ipc/bridge';
import { call } from '../ipc/commands';
import type { MeshBrokerStatus, MeshDevice } from '../ipc/types';
import { whenText } from './clock';
import { ErrorLine, Modal } from './Modal';
import { useNewestRead } from './useNewestRead';

export const DEVICE_REFRESH_MS = 15_000;

// The broker's state in plain words, for the line above the list.
export function brokerLine(status: MeshBrokerStatus | null, failed: string | null): string {
  if (failed) return `The mesh service cannot be reached: ${failed}`;
  if (!status) return 'Asking the mesh service…';
  if (!status.feature_enabled) return 'The mesh is not enabled for this account.';
  if (!status.healthy) return `The mesh service is not in working order${status.headscale_error ? `: ${status.headscale_error}` : '.'}`;
  return 'The mesh service is in working order.';
}

// When the broker last heard from a device (Unix seconds; 0 when it never did), against the clock `nowMs`.
export function lastSeenText(lastSeen: number, nowMs: number): string {
  if (!lastSeen) return 'never';
  const ago = Math.max(0, Math.floor(nowMs / 1000) - lastSeen);
  if (ago < 60) return 'just now';
  if (ago < 3600) return `${Math.floor(ago / 60)} min ago`;
  if (ago < 86400) return `${Math.floor(ago / 3600)} h ago`;
  return whenText(lastSeen * 1000, new Date(nowMs));
}

export function MeshDevicesSection({ refreshMs = DEVICE_REFRESH_MS }: { refreshMs?: number }) {
  const [status, setStatus] = useState<MeshBrokerStatus | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const [devices, setDevices] = useState<MeshDevice[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [revoking, setRevoking] = useState<MeshDevice | null>(null);
  const [busy, setBusy] = useState(false);

  // The read on the interval and the one after a revoke can overlap: only the newest answer is shown, as an
  // older one arriving late would bring a revoked device back until the next refresh.
  const newRead = useNewestRead();
  const load = useCallback(async () => {
    const newest = newRead();
    try {
      const list = await call('mesh_list_devices');
      if (!newest()) return;
      setDevices(list);
      setError(null);
    } catch (e) {
      if (newest()) setError(errorText(e));
    }
  }, [newRead]);

  useEffect(() => {
    call('mesh_broker_status')
      .then(setStatus)
      .catch((e) => setStatusError(errorText(e)));
    void load();
    const timer = setInterval(() => void load(), refreshMs);
    return () => clearInterval(timer);
  }, [load, refreshMs]);

  const revoke = async (device: MeshDevice) => {
    setBusy(true);
    try {
      await call('mesh_revoke_device', { nodeId: device.id });
      setRevoking(null);
      await load();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="mesh-devices">
      <p className="muted" data-testid="mesh-broker-line">
        {brokerLine(status, statusError)}
      </p>
      {devices && devices.length === 0 && (
        <p className="muted" data-testid="mesh-devices-empty">
          No device of this account has joined the mesh.
        </p>
      )}
      {devices && devices.length > 0 && (
        <table className="mesh-device-table" data-testid="mesh-devices">
          <thead>
            <tr>
              <th>Name</th>
              <th>Address</th>
              <th>State</th>
              <th>Last seen</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {devices.map((d) => (
              <tr key={d.id} data-testid="mesh-device" data-this-device={d.this_device === true}>
                <td>
                  {d.name}
                  {d.this_device && (
                    <span className="status-pill this-device" data-testid="mesh-device-this">
                      this device
                    </span>
                  )}
                </td>
                <td>{d.tailnet_ip}</td>
                <td data-testid="mesh-device-online">{d.online ? 'online' : 'offline'}</td>
                <td data-testid="mesh-device-seen" title={d.last_seen ? whenText(d.last_seen * 1000, new Date(), { withTime: true }) : undefined}>
                  {lastSeenText(d.last_seen, Date.now())}
                </td>
                <td>
                  <button className="button small" onClick={() => setRevoking(d)} data-testid="mesh-device-revoke">
                    Revoke…
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <ErrorLine text={revoking ? null : error} testId="mesh-devices-error" />
      {revoking && (
        <Modal
          title={`Revoke ${revoking.name}?`}
          onClose={() => !busy && setRevoking(null)}
          testId="mesh-revoke-dialog"
          footer={
            <>
              <button className="button small" disabled={busy} onClick={() => setRevoking(null)}>
                Cancel
              </button>
              <button
                className="button small danger"
                disabled={busy}
                onClick={() => void revoke(revoking)}
                data-testid="mesh-revoke-confirm"
              >
                {busy ? 'Revoking…' : 'Revoke'}
              </button>
            </>
          }
        >
          <p>
            {revoking.name} ({revoking.tailnet_ip}) leaves this account's mesh: your devices no longer reach it over
            the mesh until it enrols again.
          </p>
          <ErrorLine text={error} testId="mesh-revoke-error" />
        </Modal>
      )}
    </div>
  );
}
