import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeCore } from './fakeBridge';
import { createVscodeStore, folderOf, platformOf, stepSentence, type VscodeStep } from '../src/store/vscode';
import type { VscodeRemoteInfo } from '../src/ipc/types';

const remote: VscodeRemoteInfo = {
  user: 'ann',
  home: '/home/ann',
  memTotalKb: 2048,
  sshdAddr: '10.0.0.9',
  sshdPort: 2222,
  osName: 'Linux',
  prepared: true,
};

const target = { sessionId: 's1', recordId: 'host-1', username: 'root' };

describe('opening a folder in VS Code', () => {
  let core: FakeCore;
  let steps: VscodeStep[];
  beforeEach(() => {
    core = new FakeCore();
    core.install();
    core.on('vscode_detect_local', () => ({ installed: true, cliPath: '/usr/bin/code', version: '1.96.2' }));
    core.on('vscode_prepare_remote', () => remote);
    core.on('port_forward_remove', () => null);
    core.on('port_forward_start_local', () => 40123);
    core.on('vscode_probe_tunnel', () => 'SSH-2.0-OpenSSH_9.2p1');
    core.on('vscode_launch_remote', (a) => ({ alias: 'ot-vscode-host-1', uri: `vscode-remote://ssh-remote+ot-vscode-host-1${a.remotePath}`, extensionOk: true }));
    steps = [];
  });
  afterEach(() => core.uninstall());

  const follow = (store: ReturnType<typeof createVscodeStore>) =>
    store.subscribe(() => {
      const s = store.get().step;
      if (steps[steps.length - 1] !== s) steps.push(s);
    });

  it('runs detect, prepare, forward, probe and launch in order, each with what the one before gave', async () => {
    const store = createVscodeStore();
    follow(store);
    await store.open(target, '  /srv/my app ');
    expect(steps).toEqual(['idle', 'detecting', 'preparing', 'forwarding', 'probing', 'launching', 'opened']);
    expect(core.calls.map((c) => c.cmd)).toEqual([
      'vscode_detect_local',
      'vscode_prepare_remote',
      'port_forward_remove',
      'port_forward_start_local',
      'vscode_probe_tunnel',
      'vscode_launch_remote',
    ]);
    expect(core.callsOf('vscode_prepare_remote')).toEqual([{ sessionId: 's1' }]);
    expect(core.callsOf('port_forward_start_local')).toEqual([
      { forwardId: 'vscode-s1', sshId: 's1', localPort: 0, remoteHost: '10.0.0.9', remotePort: 2222 },
    ]);
    expect(core.callsOf('vscode_probe_tunnel')).toEqual([{ localPort: 40123 }]);
    expect(core.callsOf('vscode_launch_remote')).toEqual([
      { recordId: 'host-1', hostKeyId: 'host-1', localPort: 40123, username: 'ann', remotePath: '/srv/my app', remotePlatform: 'linux' },
    ]);
    expect(stepSentence(store.get())).toBe('VS Code opened /srv/my app on the host.');
  });

  it('opens the home folder when none is given and falls back on what the host did not report', async () => {
    core.on('vscode_prepare_remote', () => ({ ...remote, user: null, sshdAddr: null, sshdPort: null, osName: 'Darwin' }));
    const store = createVscodeStore();
    await store.open(target, '');
    expect(core.callsOf('port_forward_start_local')[0]).toMatchObject({ remoteHost: '127.0.0.1', remotePort: 22 });
    expect(core.callsOf('vscode_launch_remote')[0]).toMatchObject({ username: 'root', remotePath: '/home/ann', remotePlatform: 'macOS' });
  });

  it.each([
    ['vscode_prepare_remote', 'preparing', 'prepare script failed exit:Some(1) output:denied', 'The host could not be prepared for VS Code.'],
    ['port_forward_start_local', 'forwarding', 'SSH session s1 is not connected — cannot start port forward', 'The tunnel for VS Code could not be opened over this session.'],
    ['vscode_probe_tunnel', 'probing', 'tunnel closed before any data — the host could not reach the SSH endpoint', 'No SSH server answered through the tunnel.'],
    ['vscode_launch_remote', 'launching', 'code --folder-uri exit:3 stderr:no display', 'VS Code could not be started on the folder.'],
  ] as const)('a failure of %s stops at %s with the core’s text in the details', async (cmd, at, text, sentence) => {
    core.fail(cmd, text);
    const store = createVscodeStore();
    await store.open(target, '/');
    expect(store.get()).toMatchObject({ step: 'failed', failedAt: at, details: text });
    expect(stepSentence(store.get())).toBe(sentence);
    const later = ['vscode_prepare_remote', 'port_forward_start_local', 'vscode_probe_tunnel', 'vscode_launch_remote'];
    for (const next of later.slice(later.indexOf(cmd) + 1)) expect(core.callsOf(next)).toHaveLength(0);
  });

  it('says VS Code is missing without touching the host', async () => {
    core.on('vscode_detect_local', () => ({ installed: false, cliPath: null, version: null }));
    const store = createVscodeStore();
    await store.open(target, '/');
    expect(store.get()).toMatchObject({ step: 'failed', failedAt: 'detecting', details: 'VS Code CLI not found on this machine' });
    expect(stepSentence(store.get())).toContain('VS Code was not found on this computer');
    expect(core.callsOf('vscode_prepare_remote')).toHaveLength(0);
  });

  it('runs one open at a time, and the stop ends the servers and the forward', async () => {
    let release: (v: VscodeRemoteInfo) => void = () => {};
    core.on('vscode_prepare_remote', () => new Promise<VscodeRemoteInfo>((r) => (release = r)));
    core.on('vscode_stop_remote', () => 2);
    const store = createVscodeStore();
    const first = store.open(target, '/');
    await vi.waitFor(() => expect(core.callsOf('vscode_prepare_remote')).toHaveLength(1));
    await store.open(target, '/other');
    await store.stop('s1');
    expect(core.callsOf('vscode_detect_local')).toHaveLength(1);
    expect(core.callsOf('vscode_stop_remote')).toHaveLength(0);
    release(remote);
    await first;
    await store.stop('s1');
    expect(core.callsOf('vscode_stop_remote')).toEqual([{ liveSessionId: 's1' }]);
    expect(core.callsOf('port_forward_remove').at(-1)).toEqual({ forwardId: 'vscode-s1' });
    expect(store.get()).toMatchObject({ step: 'stopped', stoppedCount: 2, launched: null });
    expect(stepSentence(store.get())).toBe('Stopped 2 VS Code server processes on the host.');
    core.fail('vscode_stop_remote', 'vscode stop dial timed out');
    await store.stop('s1');
    expect(store.get()).toMatchObject({ step: 'failed', failedAt: 'stopping', details: 'vscode stop dial timed out' });
  });

  it('reads the folder of a remote URI and the platform of a system name', () => {
    expect(folderOf('vscode-remote://ssh-remote+ot-vscode-x/srv/my%20app')).toBe('/srv/my app');
    expect(folderOf('vscode-remote://ssh-remote+x')).toBe('');
    expect(platformOf('Linux')).toBe('linux');
    expect(platformOf(null)).toBe('linux');
    expect(platformOf('Darwin')).toBe('macOS');
    expect(platformOf('MINGW64_NT-10.0')).toBe('windows');
  });
});
