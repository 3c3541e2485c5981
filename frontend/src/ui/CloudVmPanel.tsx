import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import type { CloudVM } from '../ipc/types';
import { canConnect, createCloudVmStore, listLine, machineLabel, machineLine, type CloudVmStore } from '../store/cloudVms';
import { useApp } from './context';
import { ErrorLine } from './Modal';

// The account's cloud machines: read from the web service when the panel opens, renamed in place, and
// connected to in a new terminal tab.
export function CloudVmPanel({ store: given, query = '' }: { store?: CloudVmStore; query?: string }) {
  const app = useApp();
  const store = useMemo(() => given ?? createCloudVmStore(), [given]);
  const view = useSyncExternalStore(store.subscribe, store.get);
  const [renaming, setRenaming] = useState<string | null>(null);
  useEffect(() => {
    void store.load();
  }, [store]);
  const q = query.trim().toLowerCase();
  const shown = view.machines.filter((m) => q === '' || [m.vm_name, m.display_name, m.public_ip].some((f) => f?.toLowerCase().includes(q)));

  return (
    <div data-testid="cloud-vm-panel">
      <div className="row">
        <span className="row-sub" data-testid="cloud-vm-quota">
          {view.loading && !view.loaded ? 'Reading your cloud machines…' : listLine(view, shown.length, query)}
        </span>
        <button className="button small" onClick={() => void store.load()} disabled={view.loading} data-testid="cloud-vm-refresh">
          Refresh
        </button>
      </div>
      <ErrorLine text={view.error} testId="cloud-vm-error" />
      {shown.map((m) =>
        renaming === m.vm_name ? (
          <RenameRow key={m.vm_name} machine={m} busy={view.busyFor === m.vm_name} onDone={() => setRenaming(null)} onSave={(name) => store.rename(m.vm_name, name)} />
        ) : (
          <div key={m.vm_name} className="list-row" data-testid="cloud-vm-row" data-vm={m.vm_name}>
            <div className="row-main">
              <span className="row-title" data-testid="cloud-vm-label">
                {machineLabel(m)}
              </span>
              <span className="row-sub" data-testid="cloud-vm-line">
                {machineLine(m)}
              </span>
            </div>
            <div className="row-actions">
              <button className="button small" onClick={() => setRenaming(m.vm_name)} disabled={view.busyFor !== null} data-testid="cloud-vm-rename">
                Rename
              </button>
              <button
                className="button small primary"
                onClick={() => void store.connect(m, app.openCloudTab)}
                disabled={!canConnect(m) || view.busyFor !== null}
                title={canConnect(m) ? 'Open a terminal on this machine' : 'The machine is not running'}
                data-testid="cloud-vm-connect"
              >
                {view.busyFor === m.vm_name ? 'Connecting…' : 'Connect'}
              </button>
            </div>
          </div>
        ),
      )}
    </div>
  );
}

function RenameRow({ machine, busy, onSave, onDone }: { machine: CloudVM; busy: boolean; onSave: (name: string) => Promise<boolean>; onDone: () => void }) {
  const [name, setName] = useState(machine.display_name ?? '');
  return (
    <form
      className="list-row cloud-rename"
      data-testid="cloud-vm-rename-form"
      onSubmit={(e) => {
        e.preventDefault();
        void onSave(name).then((ok) => ok && onDone());
      }}
    >
      <input autoFocus value={name} placeholder={machine.vm_name} onChange={(e) => setName(e.target.value)} data-testid="cloud-vm-name" />
      <button className="button small primary" type="submit" disabled={busy} data-testid="cloud-vm-save">
        Save
      </button>
      <button className="button small" type="button" onClick={onDone} data-testid="cloud-vm-cancel">
        Cancel
      </button>
    </form>
  );
}
