// Incoming mesh connections in the mesh panel: the switch and what it says, the access policy editor (everyone
// of the account, or chosen devices) saving with the revision it read and showing a refused save's text, and
// the debug information asked for when it is opened.
import { beforeEach, describe, expect, test } from 'vitest';
import { INCOMING_STARTS_OFF, MeshDebugView, MeshIncoming, POLICY_CHANGED, POLICY_LOCKED, incomingSentence, policySentence } from '../src/ui/MeshIncoming';
import type { MeshSshAccessPolicy, MeshStatusView } from '../src/ipc/types';
import { signedInCore } from './fakeBridge';
import { viewHarness } from './mountView';

const { mount, q, all: qa, click, during, current } = viewHarness();

const status = (acceptingIncoming: boolean, serving = acceptingIncoming): MeshStatusView => ({
  enabled: true,
  tailnetIp: '100.64.0.1',
  acceptingIncoming,
  state: { state: 'running', tailnet_ip: '100.64.0.1', magic_dns: 'alpha.mesh.', node_id: 'n1' },
  selfPublishFailing: false,
  serving,
  serveFailing: false,
  localGitMissing: false,
});

const BETA = { hostId: 'h-beta', label: 'Beta Desk', address: '100.64.0.2', fingerprint: 'SHA256:' + 'B'.repeat(43) };
const GAMMA = { hostId: 'h-gamma', label: 'Gamma Box', address: '100.64.0.3', fingerprint: 'SHA256:' + 'C'.repeat(43) };

function policyCore(start: MeshSshAccessPolicy = { ownerTarselId: 'acct-1', revision: 0, enabled: false, allowedDevices: [] }) {
  let stored = start;
  return signedInCore()
    .on('mesh_get_ssh_access_policy', () => stored)
    .on('mesh_list_ssh_access_devices', () => [BETA, GAMMA])
    .on('mesh_set_accepting_incoming', (a) => status(a.accept))
    .on('mesh_set_ssh_access_policy', (a) => {
      if (a.policy.revision !== stored.revision) throw POLICY_CHANGED;
      stored = { ...a.policy, revision: stored.revision + 1 };
      return stored;
    });
}

function Holder({ initial }: { initial: MeshStatusView }) {
  // The panel keeps the view; here a plain holder does.
  let v = initial;
  return <MeshIncoming view={v} onView={(n) => (v = n)} />;
}

describe('incoming mesh connections', () => {
  // What an earlier choice kept on this device.
  beforeEach(() => localStorage.clear());

  test('allowed before the mesh was turned on again, they start off and the switch says so until ticked', async () => {
    let shown = status(false);
    // The switch as a (new) start of the program shows it, with the mesh on.
    const startWith = async (accepting: boolean) => {
      current.mounted?.unmount();
      await mount(policyCore(), <MeshIncoming view={status(accepting)} onView={(v) => (shown = v)} />);
    };
    const flip = async () => {
      await click(q('mesh-incoming-toggle'));
      await during(() => {});
    };
    await startWith(false);
    expect(q('mesh-incoming-starts-off')).toBe(null);
    await flip();
    expect(shown.acceptingIncoming).toBe(true);

    // The program starts again and the mesh is turned on: incoming connections are off.
    await startWith(false);
    expect(q('mesh-incoming-starts-off')!.textContent).toBe(INCOMING_STARTS_OFF);
    expect((q('mesh-incoming-toggle') as HTMLInputElement).checked).toBe(false);
    // Shown on again: the line goes.
    await startWith(true);
    expect(q('mesh-incoming-starts-off')).toBe(null);
    // Turned off by the user: it is what they chose, nothing to say after the next start.
    await flip();
    expect(shown.acceptingIncoming).toBe(false);
    await startWith(false);
    expect(q('mesh-incoming-starts-off')).toBe(null);
  });

  test('the switch asks the core and says what it means', async () => {
    let shown = status(false);
    await mount(policyCore(), <MeshIncoming view={shown} onView={(v) => (shown = v)} />);
    expect(q('mesh-incoming-state')!.textContent).toBe('Your other devices cannot log in to this device.');
    await click(q('mesh-incoming-toggle'));
    await during(() => {});
    expect(current.core.calls.find((c) => c.cmd === 'mesh_set_accepting_incoming')!.args).toEqual({ accept: true });
    expect(shown.acceptingIncoming).toBe(true);
    expect(incomingSentence(status(true))).toBe('Your other devices can open a terminal and files on this device.');
    expect(incomingSentence(status(true, false))).toBe('Incoming connections are on, but this device is not reachable right now.');
    expect(incomingSentence({ ...status(true, false), serveFailing: true })).toBe('Your other devices cannot reach this device right now; it keeps trying to serve them again.');
  });

  test('a refused arming shows the core text', async () => {
    await mount(policyCore().fail('mesh_set_accepting_incoming', 'Mesh SSH access policy: Policy file too large'), <Holder initial={status(false)} />);
    await click(q('mesh-incoming-toggle'));
    await during(() => {});
    expect(q('mesh-incoming-error')!.textContent).toBe('Mesh SSH access policy: Policy file too large');
  });

  test('choosing devices saves them with the revision read, and a stale save shows the reload advice', async () => {
    await mount(policyCore(), <Holder initial={status(true)} />);
    await during(() => {});
    expect(q('mesh-policy-state')!.textContent).toBe('Every device of your account may log in.');
    await click(q('mesh-policy-chosen'));
    const rows = qa('mesh-policy-device');
    expect(rows.map((r) => r.textContent)).toEqual(['Beta Desk 100.64.0.2', 'Gamma Box 100.64.0.3']);
    await click(rows[0].querySelector('input'));
    await click(q('mesh-policy-save'));
    await during(() => {});
    const saved = current.core.calls.find((c) => c.cmd === 'mesh_set_ssh_access_policy')!.args;
    expect(saved).toEqual({ policy: { ownerTarselId: 'acct-1', revision: 0, enabled: true, allowedDevices: [BETA] } });
    expect(q('mesh-policy-saved')!.textContent).toBe('Saved.');
    expect(q('mesh-policy-state')!.textContent).toBe('Only 1 chosen device may log in.');

    // Another window saved meanwhile: this one's revision is behind.
    current.core.on('mesh_get_ssh_access_policy', () => ({ ownerTarselId: 'acct-1', revision: 5, enabled: false, allowedDevices: [] }));
    current.core.on('mesh_set_ssh_access_policy', () => {
      throw POLICY_CHANGED;
    });
    await click(q('mesh-policy-everyone'));
    await click(q('mesh-policy-save'));
    await during(() => {});
    expect(q('mesh-policy-error')!.textContent).toBe(POLICY_CHANGED);
    await click(q('mesh-policy-reload'));
    await during(() => {});
    expect(q('mesh-policy-error')).toBe(null);
    expect(q('mesh-policy-state')!.textContent).toBe('Every device of your account may log in.');
  });

  test('the device list read when the panel opened, answering late, does not replace the one read on choosing', async () => {
    // The first read finds only Beta and is held back; by the user's choice Gamma has joined.
    const late: (() => void)[] = [];
    let reads = 0;
    const core = policyCore().on('mesh_list_ssh_access_devices', () =>
      ++reads === 1 ? new Promise((resolve) => late.push(() => resolve([BETA]))) : [BETA, GAMMA],
    );
    await mount(core, <Holder initial={status(true)} />);
    await during(() => {});
    await click(q('mesh-policy-chosen'));
    await during(() => {});
    expect(qa('mesh-policy-device').length).toBe(2);
    await during(() => late.forEach((release) => release()));
    expect(late.length).toBe(1);
    expect(qa('mesh-policy-device').map((r) => r.textContent)).toEqual(['Beta Desk 100.64.0.2', 'Gamma Box 100.64.0.3']);
  });

  test('a policy that cannot be read shows its text and cannot be saved over', async () => {
    await mount(policyCore().fail('mesh_get_ssh_access_policy', 'Mesh SSH access policy: Unsupported policy version or wrong account'), <Holder initial={status(true)} />);
    await during(() => {});
    expect(q('mesh-policy-error')!.textContent).toBe('Mesh SSH access policy: Unsupported policy version or wrong account');
    expect((q('mesh-policy-save') as HTMLButtonElement).disabled).toBe(true);
  });

  test('while the vault is locked the panel says so, asks no device list and offers no change; unlocked, it does', async () => {
    const core = policyCore({ ownerTarselId: 'acct-1', revision: 2, enabled: true, allowedDevices: [BETA] })
      .on('vault_status', () => 'locked')
      // The core's answer while the database the vault keeps is shut.
      .fail('mesh_list_ssh_access_devices', 'Mesh SSH access policy: file is not a database');
    await mount(core, <Holder initial={status(true)} />);
    await during(() => {});
    expect(q('mesh-policy-locked')!.textContent).toBe(POLICY_LOCKED);
    expect(q('mesh-policy-error')).toBeNull();
    expect(current.core.callsOf('mesh_list_ssh_access_devices')).toHaveLength(0);
    // What is stored still reads (it is no part of the vault), but nothing can be changed.
    expect(q('mesh-policy-state')!.textContent).toBe('Only 1 chosen device may log in.');
    for (const id of ['mesh-policy-everyone', 'mesh-policy-chosen', 'mesh-policy-save']) expect((q(id) as HTMLInputElement).disabled).toBe(true);
    expect(q('mesh-policy-devices')!.textContent).not.toContain('No other device');

    current.core.on('mesh_list_ssh_access_devices', () => [BETA, GAMMA]);
    await during(() => current.app.store.dispatch({ type: 'vault/set', patch: { status: 'unlocked' } }));
    expect(q('mesh-policy-locked')).toBeNull();
    expect(qa('mesh-policy-device').map((r) => r.textContent)).toEqual(['Beta Desk 100.64.0.2', 'Gamma Box 100.64.0.3']);
    expect((q('mesh-policy-save') as HTMLButtonElement).disabled).toBe(false);
  });

  test('texts', () => {
    const p = (enabled: boolean, n: number): MeshSshAccessPolicy => ({ ownerTarselId: 'a', revision: 1, enabled, allowedDevices: [BETA, GAMMA].slice(0, n) });
    expect(policySentence(p(false, 2))).toBe('Every device of your account may log in.');
    expect(policySentence(p(true, 0))).toBe('No device may log in.');
    expect(policySentence(p(true, 2))).toBe('Only 2 chosen devices may log in.');
  });
});

describe('mesh debug information', () => {
  test('opening it asks the daemon and lists the relay regions', async () => {
    const core = signedInCore().on('mesh_debug_info', () => ({
      tailscaledVersion: '1.86.4',
      controlUrl: 'https://control.test',
      currentDerpRegion: { regionId: 1, regionCode: 'fra', regionName: 'Frankfurt', hostName: 'derp1.test' },
      derpRegions: [
        { regionId: 1, regionCode: 'fra', regionName: 'Frankfurt', hostName: 'derp1.test' },
        { regionId: 2, regionCode: 'sin', regionName: 'Singapore', hostName: null },
      ],
    }));
    await mount(core, <MeshDebugView />);
    const details = q('mesh-debug') as HTMLDetailsElement;
    await during(() => {
      details.open = true;
      details.dispatchEvent(new Event('toggle'));
    });
    await during(() => {});
    expect(q('mesh-debug-control')!.textContent).toBe('https://control.test');
    expect(q('mesh-debug-current')!.textContent).toBe('Frankfurt (fra)');
    expect(qa('mesh-debug-region').map((r) => r.textContent)).toEqual(['1 · fra · Frankfurt · derp1.test', '2 · sin · Singapore']);
  });
});
