// The devices that joined the account's mesh, as this device learned of them (newest first), with what the
// last check ran into: a history with a gap, which the user may choose to go past, or a failure.
import { useSyncExternalStore } from 'react';
import { deviceName, platformName, type InboxEvent, type MeshSecurity } from '../store/meshSecurity';
import { whenText } from './clock';
import { useApp } from './context';

// The hour a device was noticed matters on any day, also an older one.
const noticedText = (at: number) => whenText(at, new Date(), { withTime: true });

function EventRow({ event }: { event: InboxEvent }) {
  return (
    <div className="list-row" data-testid="mesh-security-event" data-sequence={event.sequence}>
      <div className="row-main">
        <span className="row-title">{deviceName(event)} joined your mesh</span>
        <span className="row-sub">
          {event.platform ? `${platformName(event.platform)} · ` : ''}noticed {noticedText(event.noticedAt)}
        </span>
      </div>
    </div>
  );
}

export function MeshSecurityInboxView({ security }: { security: MeshSecurity }) {
  const view = useSyncExternalStore(security.store.subscribe, security.store.getState);
  if (view.account === null) return null;
  const events = [...view.inbox.events].reverse();
  return (
    <div className="mesh-security" data-testid="mesh-security">
      <h4>Devices that joined your mesh</h4>
      <p className="mesh-note">
        Checked every 30 seconds. If you do not recognise a device, revoke it in Settings under Mesh devices.
      </p>
      {/* The button first: the notices and rows that come and go below it never move it. */}
      {events.length > 0 && (
        <div className="row">
          <button className="button small" onClick={() => security.clearList()} data-testid="mesh-security-clear">
            Clear this list
          </button>
        </div>
      )}
      {view.truncated && (
        <div className="notice mesh-security-gap" data-testid="mesh-security-gap">
          <p>
            The mesh service no longer has the full list of devices that joined since this device last checked, so some
            may be missing here. Look through Mesh devices in Settings for any you do not recognise.
          </p>
          <button className="button small" onClick={() => security.acceptGap()} data-testid="mesh-security-continue">
            I have checked, continue
          </button>
        </div>
      )}
      {view.error && (
        <p className="mesh-note" data-testid="mesh-security-error">
          The last check failed: {view.error}
        </p>
      )}
      {events.length === 0 ? (
        <p className="muted" data-testid="mesh-security-empty">
          No new device has joined since this device started checking.
        </p>
      ) : (
        <div data-testid="mesh-security-events">
          {events.map((e) => (
            // A history the broker started anew numbers its events from 1 again.
            <EventRow key={`${e.sequence}:${e.noticedAt}:${e.device_id}`} event={e} />
          ))}
        </div>
      )}
    </div>
  );
}

// The inbox of the window's account, as the mesh panel shows it.
export function MeshSecurityInbox() {
  return <MeshSecurityInboxView security={useApp().meshSecurity} />;
}
