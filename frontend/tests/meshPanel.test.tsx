// The mesh panel: the switch shows the state and the daemon's reason, this device's name and address, the peers
// with how they are reached, a ping's round trip or failure, and a terminal to a peer over the mesh.
import { beforeEach, describe, expect, test, vi } from 'vitest';
import { MESH_REFRESH_MS, MESH_STARTS_OFF, MeshPanel, meshErrorSentence, meshStateSentence, pingText, reachText } from '../src/ui/MeshPanel';
import { openSshCommand } from '../src/ui/MeshOpenSsh';
import type { MeshPeerView, MeshStatusView } from '../src/ipc/types';
import { signedInCore } from './fakeBridge';
import { viewHarness } from './mountView';

const { mount, q, all: qa, click, type, during, current } = viewHarness();

const view = (state: MeshStatusView['state']): MeshStatusView => ({
  enabled: state.state === 'starting' || state.state === 'running',
  tailnetIp: state.state === 'running' ? state.tailnet_ip : null,
  acceptingIncoming: false,
  state,
  selfPublishFailing: false,
  serving: false,
  serveFailing: false,
  localGitMissing: false,
  // A port other than the product's: the panel dials where the core says this device's daemon listens.
  socks5Proxy: state.state === 'running' ? '127.0.0.1:41177' : null,
});

const RUNNING = view({ state: 'running', tailnet_ip: '100.64.0.1', magic_dns: 'alpha.mesh.', node_id: 'n1' });
const PEERS = [
  { tailnetIp: '100.64.0.2', hostname: 'beta', online: true, method: 'direct', directAddressFamily: 'v4', relayRegion: null, lastHandshakeMs: 1 },
  { tailnetIp: '100.64.0.3', hostname: 'gamma', online: false, method: 'derp', directAddressFamily: null, relayRegion: 'fra', lastHandshakeMs: 0 },
];

function meshCore(start: MeshStatusView = view({ state: 'disabled' })) {
  let status = start;
  return signedInCore()
    .on('mesh_status', () => status)
    .on('mesh_peers', () => PEERS)
    .on('mesh_enable', () => (status = RUNNING))
    .on('mesh_disable', () => (status = view({ state: 'disabled' })))
    .on('mesh_ping_peer', (a) => (a.tailnetIp === '100.64.0.2' ? { latencyMs: 12.5, error: null } : { latencyMs: null, error: 'no such peer' }))
    .on('mesh_self_private_key', () => '-----BEGIN OPENSSH PRIVATE KEY-----\nx\n-----END OPENSSH PRIVATE KEY-----\n')
    .on('ssh_session_start', () => null)
    .on('ssh_set_initial_size', () => null)
    .on('clipboard_write_text', () => null)
    .on('mesh_get_ssh_access_policy', () => ({ ownerTarselId: 'acct-1', revision: 0, enabled: false, allowedDevices: [] }))
    .on('mesh_list_ssh_access_devices', () => []);
}

describe('mesh panel', () => {
  // What an earlier turn-on kept on this device.
  beforeEach(() => localStorage.clear());

  test('turns the mesh on under the typed name and shows this device and its peers', async () => {
    await mount(meshCore(), <MeshPanel />);
    await during(() => {});
    expect(q('mesh-state')!.textContent).toBe('The mesh is off.');
    await type(q('mesh-hostname'), 'Alpha Laptop');
    await click(q('mesh-toggle'));
    await during(() => {});
    expect(current.core.calls.find((c) => c.cmd === 'mesh_enable')!.args).toEqual({ hostname: 'Alpha Laptop' });
    expect(q('mesh-state')!.textContent).toBe('The mesh is on.');
    // The name without the root's trailing dot.
    expect(q('mesh-self')!.textContent).toBe('This device: alpha.mesh · 100.64.0.1');
    const rows = qa('mesh-peer');
    expect(rows.length).toBe(2);
    expect(rows[0].textContent).toContain('beta');
    expect(rows[0].textContent).toContain('100.64.0.2 · direct (IPv4)');
    // A device that is offline is reached no way: its last path (a relay here) is not shown as if it were live;
    // its name stands alone, and the line under it says once that it is offline.
    expect(rows[1].querySelector('.row-title')!.textContent).toBe('gamma');
    expect(rows[1].querySelector('.row-sub')!.textContent).toBe('100.64.0.3 · offline');
    expect(rows[1].textContent!.match(/offline/g)).toHaveLength(1);
    expect(rows[1].textContent).not.toContain('relayed');
    expect(q('mesh-toggle')!.textContent).toBe('Turn mesh off');
  });

  test('pings a peer and opens a terminal to it through the mesh daemon', async () => {
    await mount(meshCore(RUNNING), <MeshPanel />);
    await during(() => {});
    await click(qa('mesh-peer-ping')[0]);
    await during(() => {});
    expect(qa('mesh-peer')[0].textContent).toContain('12.5 ms');
    await click(qa('mesh-peer-ping')[1]);
    await during(() => {});
    expect(qa('mesh-peer')[1].textContent).toContain('no answer: no such peer');
    expect((qa('mesh-peer-connect')[1] as HTMLButtonElement).disabled).toBe(true);
    await click(qa('mesh-peer-connect')[0]);
    await during(() => {});
    const start = current.core.calls.find((c) => c.cmd === 'ssh_session_start')!.args;
    expect(start.host).toBe('100.64.0.2');
    expect(start.port).toBe(22);
    expect(start.username).toBe('mesh');
    expect(start.socks5Proxy).toBe('127.0.0.1:41177');
    expect(start.privateKey).toContain('OPENSSH PRIVATE KEY');
  });

  test('tells what OpenSSH needs to log in to a peer: the SOCKS5 endpoint, the key file and a command to copy', async () => {
    const key = "/home/ada/.local/share/device b/mesh-state/ssh_id_ed25519";
    await mount(meshCore({ ...RUNNING, sshKeyFile: key }), <MeshPanel />);
    await during(() => {});
    expect(q('mesh-openssh-socks5')!.textContent).toBe('127.0.0.1:41177');
    expect(q('mesh-openssh-key')!.textContent).toBe(key);
    // The first peer online, with the key path as one shell word.
    const command = `ssh -o ProxyCommand='nc -X 5 -x 127.0.0.1:41177 %h %p' -i '${key}' mesh@100.64.0.2`;
    expect(q('mesh-openssh-command')!.textContent).toBe(command);
    await click(q('mesh-openssh-copy'));
    await during(() => {});
    expect(current.core.calls.find((c) => c.cmd === 'clipboard_write_text')!.args).toEqual({ text: command });
    expect(openSshCommand('sftp', '127.0.0.1:41055', "/k/it's", '100.64.0.9')).toBe(`sftp -o ProxyCommand='nc -X 5 -x 127.0.0.1:41055 %h %p' -i '/k/it'\\''s' mesh@100.64.0.9`);
  });

  test('without a key file or an endpoint (a core that names neither) the OpenSSH block is left out', async () => {
    await mount(meshCore(RUNNING), <MeshPanel />);
    await during(() => {});
    expect(q('mesh-openssh')).toBe(null);
  });

  test('a failed mesh shows the reason and a refused enable its text', async () => {
    const failed = view({ state: 'failed', reason: 'tailscaled exited unexpectedly status:exit status: 1' });
    await mount(meshCore(failed).fail('mesh_enable', 'registration with control server failed: not authenticated'), <MeshPanel />);
    await during(() => {});
    expect(q('mesh-state')!.textContent).toBe('The mesh stopped with an error.');
    expect(q('mesh-reason')!.textContent).toContain('tailscaled exited unexpectedly status:exit status: 1');
    expect(q('mesh-peers')).toBe(null);
    await click(q('mesh-toggle'));
    await during(() => {});
    expect(q('mesh-error')!.textContent).toContain('registration with control server failed: not authenticated');
  });

  test('an enable waiting for the browser shows the pairing code and fingerprint, then the result', async () => {
    let approve: (v: MeshStatusView) => void = () => {};
    const core = meshCore().on('mesh_enable', () => new Promise<MeshStatusView>((resolve) => (approve = resolve)));
    await mount(core, <MeshPanel />);
    await during(() => {});
    await click(q('mesh-toggle'));
    await during(() => {});
    expect(q('mesh-enrollment')).toBe(null);
    current.core.emit('mesh-enrollment-pending', { pairingCode: 'a1b2c3', fingerprint: 'SHA256:abc' });
    await during(() => {});
    expect(q('mesh-enrollment')!.textContent).toContain('Approve this device in your browser');
    expect(q('mesh-pairing-code')!.textContent).toBe('a1b2c3');
    expect(q('mesh-fingerprint')!.textContent).toBe('SHA256:abc');
    expect(q('mesh-state')!.textContent).toBe('Waiting for the approval of this device…');
    expect(q('mesh-hostname')).toBe(null);
    // The switch waits under its own words; Cancel beside it ends the wait.
    expect(q('mesh-toggle')!.textContent).toBe('Turn mesh on');
    expect((q('mesh-toggle') as HTMLButtonElement).disabled).toBe(true);
    expect(q('mesh-cancel')!.textContent).toBe('Cancel');
    approve(RUNNING);
    await during(() => {});
    expect(q('mesh-enrollment')).toBe(null);
    expect(q('mesh-enrollment-result')!.textContent).toBe('Approved in the browser: this device joined your mesh.');
    expect(q('mesh-cancel')).toBe(null);
  });

  test('the result says how the device got in: approved by the program itself, or reconnected without an approval', async () => {
    let approve: (v: MeshStatusView) => void = () => {};
    await mount(meshCore().on('mesh_enable', () => new Promise<MeshStatusView>((resolve) => (approve = resolve))), <MeshPanel />);
    await during(() => {});
    await click(q('mesh-toggle'));
    current.core.emit('mesh-enrollment-pending', { pairingCode: 'a1b2c3', fingerprint: 'SHA256:abc', approvalUrl: 'https://127.0.0.1/x', browserOpened: true, programApproves: true });
    await during(() => {});
    expect(q('mesh-enrollment')!.textContent).toContain('The program approves this device');
    approve(RUNNING);
    await during(() => {});
    expect(q('mesh-enrollment-result')!.textContent).toBe("This device joined your mesh: the program approved it on the test service's page itself.");

    // A device enrolled before: no approval event at all.
    await mount(meshCore(), <MeshPanel />);
    await during(() => {});
    await click(q('mesh-toggle'));
    await during(() => {});
    expect(q('mesh-enrollment-result')!.textContent).toBe('This device is back on your mesh: it was approved before.');
  });

  test('Cancel while the approval waits turns the mesh off, and the cancelled enable\'s answer is not shown', async () => {
    let refuse: (e: unknown) => void = () => {};
    const core = meshCore().on('mesh_enable', () => new Promise((_, reject) => (refuse = reject)));
    await mount(core, <MeshPanel />);
    await during(() => {});
    await click(q('mesh-toggle'));
    current.core.emit('mesh-enrollment-pending', { pairingCode: 'a1b2c3', fingerprint: 'SHA256:abc', approvalUrl: 'https://127.0.0.1/x', browserOpened: true });
    await during(() => {});
    await click(q('mesh-cancel'));
    await during(() => {});
    expect(current.core.callsOf('mesh_disable').length).toBe(1);
    expect(q('mesh-state')!.textContent).toBe('The mesh is off.');
    expect(q('mesh-enrollment')).toBe(null);
    expect(q('mesh-cancel')).toBe(null);
    expect(q('mesh-toggle')!.textContent).toBe('Turn mesh on');
    expect((q('mesh-toggle') as HTMLButtonElement).disabled).toBe(false);
    // The core ends the waiting enable with its cancellation, which the user asked for.
    refuse('registration with control server failed: Browser enrollment canceled or timed out');
    await during(() => {});
    expect(q('mesh-error')).toBe(null);
    expect(q('mesh-enrollment-result')).toBe(null);
  });

  test('while the approval waits, the switch waits beside Cancel, also once the panel sees the mesh starting', async () => {
    vi.useFakeTimers({ toFake: ['setInterval'] });
    try {
      let status = view({ state: 'disabled' });
      const core = meshCore()
        .on('mesh_status', () => status)
        .on('mesh_enable', () => new Promise<MeshStatusView>(() => {}));
      await mount(core, <MeshPanel />);
      await during(() => {});
      await click(q('mesh-toggle'));
      current.core.emit('mesh-enrollment-pending', { pairingCode: 'a1b2c3', fingerprint: 'SHA256:abc', approvalUrl: 'https://127.0.0.1/x', browserOpened: true });
      status = view({ state: 'starting' });
      await during(() => vi.advanceTimersByTime(MESH_REFRESH_MS));
      await during(() => {});
      expect(current.core.callsOf('mesh_status').length).toBeGreaterThan(1);
      expect(q('mesh-toggle')!.textContent).toBe('Turn mesh on');
      expect(q('mesh-cancel')).not.toBe(null);
      expect(q('mesh-enrollment')).not.toBe(null);
    } finally {
      vi.useRealTimers();
    }
  });

  test('a peer that goes offline after a ping shows no round trip any more, only that it is offline', async () => {
    vi.useFakeTimers({ toFake: ['setInterval'] });
    try {
      let peers = PEERS;
      await mount(meshCore(RUNNING).on('mesh_peers', () => peers), <MeshPanel />);
      await during(() => {});
      await click(qa('mesh-peer-ping')[0]);
      await during(() => {});
      expect(qa('mesh-peer')[0].querySelector('.row-sub')!.textContent).toBe('100.64.0.2 · direct (IPv4) · 12.5 ms');
      peers = [{ ...PEERS[0], online: false }, PEERS[1]];
      await during(() => vi.advanceTimersByTime(MESH_REFRESH_MS));
      await during(() => {});
      expect(qa('mesh-peer')[0].querySelector('.row-sub')!.textContent).toBe('100.64.0.2 · offline');
      // A ping it fails while offline is still said.
      await click(qa('mesh-peer-ping')[1]);
      await during(() => {});
      expect(qa('mesh-peer')[1].querySelector('.row-sub')!.textContent).toBe('100.64.0.3 · offline · no answer: no such peer');
    } finally {
      vi.useRealTimers();
    }
  });

  test('a panel opened again while an enable waits offers Cancel, which turns the mesh off', async () => {
    await mount(meshCore(view({ state: 'starting' })), <MeshPanel />);
    await during(() => {});
    expect(q('mesh-toggle')!.textContent).toBe('Turn mesh on');
    expect((q('mesh-toggle') as HTMLButtonElement).disabled).toBe(true);
    await click(q('mesh-cancel'));
    await during(() => {});
    expect(current.core.callsOf('mesh_disable').length).toBe(1);
    expect(q('mesh-state')!.textContent).toBe('The mesh is off.');
    expect(q('mesh-cancel')).toBe(null);
  });

  test('the approval page\'s address is shown to open and copy, saying so when no browser could open it', async () => {
    const core = meshCore().on('mesh_enable', () => new Promise<MeshStatusView>(() => {}));
    await mount(core, <MeshPanel />);
    await during(() => {});
    await click(q('mesh-toggle'));
    await during(() => {});
    const url = 'https://127.0.0.1:4443/mesh/enroll/0123456789abcdef0123456789abcdef';
    current.core.emit('mesh-enrollment-pending', { pairingCode: 'a1b2c3', fingerprint: 'SHA256:abc', approvalUrl: url, browserOpened: true });
    await during(() => {});
    expect(q('mesh-approval-url')!.textContent).toBe(url);
    expect(q('mesh-approval')!.textContent).toContain('No browser window? Open this address:');
    current.core.emit('mesh-enrollment-pending', { pairingCode: 'a1b2c3', fingerprint: 'SHA256:abc', approvalUrl: url, browserOpened: false });
    await during(() => {});
    expect(q('mesh-approval')!.textContent).toContain('No browser could be opened. Open this address in a browser:');
    await click(q('mesh-approval-copy'));
    await during(() => {});
    expect(current.core.calls.find((c) => c.cmd === 'clipboard_write_text')!.args).toEqual({ text: url });
    expect(q('mesh-approval')!.textContent).toContain('Copied.');
  });

  test('no peer terminal is opened once the mesh has stopped on this device', async () => {
    let status = RUNNING;
    await mount(meshCore(RUNNING).on('mesh_status', () => status), <MeshPanel />);
    await during(() => {});
    status = view({ state: 'disabled' });
    await click(qa('mesh-peer-connect')[0]);
    await during(() => {});
    expect(current.core.calls.some((c) => c.cmd === 'ssh_session_start')).toBe(false);
  });

  test('a refused enrolment shows its text and no approval result', async () => {
    let refuse: (e: unknown) => void = () => {};
    const core = meshCore().on('mesh_enable', () => new Promise((_, reject) => (refuse = reject)));
    await mount(core, <MeshPanel />);
    await during(() => {});
    await click(q('mesh-toggle'));
    await during(() => {});
    current.core.emit('mesh-enrollment-pending', { pairingCode: 'zz9', fingerprint: 'SHA256:f' });
    await during(() => {});
    refuse('registration with control server failed: Mesh enrollment rejected or canceled');
    await during(() => {});
    expect(q('mesh-enrollment')).toBe(null);
    expect(q('mesh-enrollment-result')).toBe(null);
    expect(q('mesh-error')!.textContent).toContain('Mesh enrollment rejected or canceled');
  });

  test('raw mesh errors read as plain words with a next step, the core text behind Details', async () => {
    const cases: [string, RegExp | null][] = [
      ['LocalAPI request failed: connect: No such file or directory', /did not answer\. Turn the mesh off and on again/],
      ['LocalAPI socket not present at /run/x.sock', /daemon stopped\. Turn the mesh on again/],
      ['registration with control server failed: Invalid registration URL', /address this device cannot use/],
      ['Mesh enrollment did not complete', /Turn the mesh on again to get a new approval page/],
      ['registration with control server failed: Mesh enrollment rejected or canceled', /refused or withdrawn\. Turn the mesh on again/],
      ['registration with control server failed: Mesh is running without a saved enrollment; reset the Mesh identity before enrolling again', /reset its mesh identity in Settings/],
      ['registration with control server failed: not authenticated', /could not join your mesh\. Turn the mesh on again/],
      ['registration with control server failed: Browser enrollment canceled or timed out', /approval did not come in time\. Turn the mesh on again/],
      ['Mesh account changed or is not signed in', /Sign in, then turn the mesh on again/],
      ['mesh is not enabled', null],
    ];
    for (const [raw, plain] of cases) {
      const sentence = meshErrorSentence(raw);
      if (plain === null) expect(sentence).toBeNull();
      else expect(sentence).toMatch(plain);
    }
    const raw = 'LocalAPI request failed: connect: No such file or directory';
    await mount(meshCore(view({ state: 'failed', reason: 'Mesh enrollment did not complete' })).fail('mesh_enable', raw), <MeshPanel />);
    await during(() => {});
    expect(q('mesh-reason-text')!.textContent).toBe('This device did not finish joining your mesh. Turn the mesh on again to get a new approval page.');
    expect((q('mesh-reason') as HTMLDetailsElement).open).toBe(false);
    await click(q('mesh-toggle'));
    await during(() => {});
    expect(q('mesh-error-text')!.textContent).toBe("This device's mesh daemon did not answer. Turn the mesh off and on again.");
    expect(q('mesh-error-details')!.textContent).toBe(raw);
  });

  test('texts', () => {
    expect(meshStateSentence(null)).toBe('Checking the mesh…');
    expect(meshStateSentence(view({ state: 'starting' }))).toBe('The mesh is starting…');
    expect(pingText({ latencyMs: 0.25, error: null })).toBe('0.3 ms');
    expect(pingText({ latencyMs: null, error: null })).toBe('no answer: unknown');
  });
});

describe('the mesh panel after the program starts again', () => {
  beforeEach(() => localStorage.clear());

  test('the mesh is off with a line that says so, and the name it was turned on under is offered again', async () => {
    await mount(meshCore(), <MeshPanel />);
    await during(() => {});
    // A device that never had the mesh on is told nothing of the kind.
    expect(q('mesh-starts-off')).toBe(null);
    await type(q('mesh-hostname'), 'Alpha Laptop');
    await click(q('mesh-toggle'));
    await during(() => {});
    expect(q('mesh-state')!.textContent).toBe('The mesh is on.');
    expect(q('mesh-starts-off')).toBe(null);

    // The program quits and starts again: its mesh is off.
    current.mounted!.unmount();
    await mount(meshCore(), <MeshPanel />);
    await during(() => {});
    expect(q('mesh-state')!.textContent).toBe('The mesh is off.');
    expect(q('mesh-starts-off')!.textContent).toBe(MESH_STARTS_OFF);
    expect((q('mesh-hostname') as HTMLInputElement).value).toBe('Alpha Laptop');
    await click(q('mesh-toggle'));
    await during(() => {});
    expect(current.core.callsOf('mesh_enable')).toEqual([{ hostname: 'Alpha Laptop' }]);
    expect(q('mesh-starts-off')).toBe(null);
  });

  test('a turn-on that failed keeps nothing, and the line is not shown beside a failed mesh or a waiting enable', async () => {
    await mount(meshCore().fail('mesh_enable', 'mesh is already running'), <MeshPanel />);
    await during(() => {});
    await type(q('mesh-hostname'), 'Never On');
    await click(q('mesh-toggle'));
    await during(() => {});
    current.mounted!.unmount();
    await mount(meshCore(), <MeshPanel />);
    await during(() => {});
    expect((q('mesh-hostname') as HTMLInputElement).value).toBe('');
    expect(q('mesh-starts-off')).toBe(null);

    localStorage.setItem('orv.meshChoices.v1', JSON.stringify({ name: 'Alpha Laptop', incoming: false }));
    current.mounted!.unmount();
    await mount(meshCore(view({ state: 'failed', reason: 'tailscaled exited unexpectedly status:1' })), <MeshPanel />);
    await during(() => {});
    expect(q('mesh-starts-off')).toBe(null);
    current.mounted!.unmount();
    await mount(meshCore(view({ state: 'starting' })), <MeshPanel />);
    await during(() => {});
    expect(q('mesh-starts-off')).toBe(null);
  });
});

describe('how a peer is reached', () => {
  const NOW = Date.UTC(2026, 11, 29, 12, 0, 0);
  const peer = (change: Partial<MeshPeerView>): MeshPeerView => ({
    tailnetIp: '100.64.0.9',
    hostname: 'laptop-b',
    online: true,
    method: null,
    directAddressFamily: null,
    relayRegion: null,
    lastHandshakeMs: 0,
    ...change,
  });
  test.each([
    [{ method: 'direct', directAddressFamily: 'v6' }, 'direct (IPv6)'],
    [{ method: 'derp', relayRegion: 'fra' }, 'relayed via fra'],
    [{}, 'not reached yet'],
    [{ online: false, method: 'derp', relayRegion: 'fra' }, 'offline'],
    [{ online: false, method: 'direct', directAddressFamily: 'v4', lastHandshakeMs: NOW - 5 * 60 * 1000 }, 'offline · last seen 5 min ago'],
    [{ online: false, method: 'derp', relayRegion: 'fra', lastHandshakeMs: NOW - 3 * 3600 * 1000 }, 'offline · last seen 3 h ago'],
  ] as const)('%j: %s', (change, text) => {
    expect(reachText(peer(change as Partial<MeshPeerView>), NOW)).toBe(text);
  });
});
