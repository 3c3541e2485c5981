import { afterEach, describe, expect, test } from 'vitest';
import { CREDENTIALS_LOCKED, hostKeyChangeOf, toTerminalLineEndings, type App } from '../src/store/actions';
import { SHOW_ADDRESS_AFTER_MS } from '../src/store/app/account';
import { VAULT_SET_UP } from '../src/store/app/vault';
import { FakeCore, hostRecord, settle, signedInCore, startedApp, unlocksWith } from './fakeBridge';

let core: FakeCore;
let app: App;

async function start(c: FakeCore): Promise<App> {
  core = c;
  app = await startedApp(c);
  return app;
}

afterEach(() => {
  app?.dispose();
  core?.uninstall();
});

const state = () => app.store.getState();
const noticeTexts = () => state().notices.map((n) => n.text);

describe('sign-in and sign-out', () => {
  test('a fresh start is signed out and reads the vault status', async () => {
    await start(new FakeCore());
    expect(state().account.status).toBe('signedOut');
    expect(state().vault.status).toBe('not_setup');
  });

  test('signing in opens the sign-in address, waits for the callback and loads the account', async () => {
    const c = signedInCore({ hosts: [hostRecord()] });
    let signedIn = false;
    c.on('auth_is_authenticated', () => signedIn)
      .on('auth_login_start', () => 'https://id.example/app/signin?login=1')
      .on('plugin:opener|open_url', () => null)
      .on('auth_await_callback', () => {
        signedIn = true;
        return null;
      });
    await start(c);
    await app.signIn('google');
    expect(core.callsOf('auth_login_start')).toEqual([{ provider: 'google' }]);
    expect(core.callsOf('plugin:opener|open_url')).toEqual([{ url: 'https://id.example/app/signin?login=1' }]);
    expect(core.callsOf('auth_await_callback')).toEqual([{ reauthOnly: false }]);
    expect(state().account).toMatchObject({ status: 'signedIn', email: 'ada@example.com', userName: 'Ada', credits: 5 });
    expect(state().hosts.map((h) => h.id)).toEqual(['h1']);
  });

  // A sign-in still waiting when the opener failed shows the address; one that completed by itself shows nothing.
  test.each([
    { waitMs: SHOW_ADDRESS_AFTER_MS + 200, shown: true },
    { waitMs: 0, shown: false },
  ])('without a browser and a callback after $waitMs ms the address is shown: $shown', async ({ waitMs, shown }) => {
    const c = signedInCore();
    let signedIn = false;
    c.on('auth_is_authenticated', () => signedIn)
      .on('auth_login_start', () => 'https://id.example/s')
      .fail('plugin:opener|open_url', 'Failed to open url https://id.example/s: no browser')
      .on('auth_await_callback', async () => {
        await new Promise((r) => setTimeout(r, waitMs));
        signedIn = true;
        return null;
      });
    await start(c);
    await app.signIn('google');
    await new Promise((r) => setTimeout(r, SHOW_ADDRESS_AFTER_MS + 100 - waitMs));
    expect(state().account.status).toBe('signedIn');
    const notice = state().notices.find((n) => n.kind === 'info')?.text;
    expect(notice).toBe(shown ? 'Failed to open url https://id.example/s: no browser. Open this address in your browser: https://id.example/s' : undefined);
  });

  test('a failed sign-in shows the status text the core sent', async () => {
    const c = new FakeCore();
    c.on('auth_login_start', () => 'https://x').on('plugin:opener|open_url', () => null);
    c.on('auth_await_callback', () => {
      core.emit('auth:loginStatus', '登录失败: Login timed out');
      throw 'Login timed out';
    });
    await start(c);
    await app.signIn('google');
    expect(state().account.status).toBe('signedOut');
    expect(state().account.loginError).toBe('登录失败: Login timed out');
  });

  test('a failed start shows its own text; a cancelled attempt shows nothing', async () => {
    const c = new FakeCore();
    c.fail('auth_login_start', 'No redirect_url in response');
    await start(c);
    await app.signIn('apple');
    expect(state().account.loginError).toBe('No redirect_url in response');
    c.on('auth_login_start', () => 'https://x').on('plugin:opener|open_url', () => null).fail('auth_await_callback', 'login_cancelled');
    await app.signIn('apple');
    expect(state().account).toMatchObject({ status: 'signedOut', loginError: null });
  });

  test('the sign-out event clears the account and remembers an expired session', async () => {
    await start(signedInCore({ hosts: [hostRecord()] }));
    expect(state().hosts).toHaveLength(1);
    core.emit('auth:loggedOut', { reason: 'session_expired' });
    expect(state().account).toMatchObject({ status: 'signedOut', sessionExpired: true, email: null });
    expect(state().hosts).toEqual([]);
  });

  test('a refused sign-out is shown and keeps the account', async () => {
    const c = signedInCore().fail('auth_clear_session', 'Finish or cancel the vault password change first');
    await start(c);
    await app.signOut();
    expect(state().account.status).toBe('signedIn');
    expect(noticeTexts()).toContain('Finish or cancel the vault password change first');
  });

  test('credits and fresh-login requests arrive as events', async () => {
    await start(signedInCore());
    core.emit('auth:creditsUpdated', { credits: 42, membershipType: 'pro' });
    core.emit('auth:freshLoginRequired', {});
    expect(state().account).toMatchObject({ credits: 42, membershipType: 'pro', freshLoginRequired: true });
  });
});

describe('sign-in', () => {
  // The account's vault and records are asked for at once, not at the automatic sync's next interval.
  test('a signed-in page asks for a pull at once; one that has to wait changes nothing', async () => {
    await start(signedInCore().fail('sync_pull', 'Invalid request: Sync in progress, pull deferred'));
    expect(core.callsOf('sync_pull')).toEqual([{ authToken: '' }]);
    expect(noticeTexts()).toEqual([]);
  });
});

describe('vault', () => {
  test('set-up refusals come back as the core words them; success unlocks and remembers when asked', async () => {
    const c = signedInCore().on('vault_status', () => 'not_setup');
    let created = 0;
    c.on('vault_create', (a) => {
      if (a.password.length < 12) throw 'PASSWORD_TOO_SHORT';
      created++;
      return {};
    }).on('keychain_set_password', () => null);
    await start(c);
    expect(await app.createVault('short', 15, true)).toBe('PASSWORD_TOO_SHORT');
    expect(state().vault.status).toBe('not_setup');
    expect(await app.createVault('correct horse battery', 15, true)).toBeNull();
    expect(created).toBe(1);
    expect(core.callsOf('vault_create').at(-1)).toEqual({ password: 'correct horse battery', timeoutMinutes: 15 });
    expect(core.callsOf('keychain_set_password')).toEqual([{ password: 'correct horse battery' }]);
    expect(state().vault.status).toBe('unlocked');
  });

  const ACCOUNT_META = { vault_id: 'v-1', verifier: 'x', verifier_v: 1 };
  test.each([
    { what: 'the account has none', meta: null, publishes: 1 },
    { what: 'the account has one already', meta: ACCOUNT_META, publishes: 0 },
  ])('a new vault is published when $what; a failed publish changes nothing', async ({ meta, publishes }) => {
    const c = signedInCore()
      .on('vault_status', () => 'not_setup')
      .on('vault_get_cloud_state', () => ({ cloud_vault_meta: meta, local_vault_id: null, migration_sample: null }))
      .on('vault_create', () => ({}))
      .fail('vault_publish_meta', 'Network error: offline');
    await start(c);
    expect(await app.createVault('correct horse battery', 15, false)).toBeNull();
    expect(core.callsOf('vault_publish_meta')).toHaveLength(publishes);
    expect(state().vault.status).toBe('unlocked');
    // The set-up is confirmed; the failed publish is not the user's concern.
    expect(noticeTexts()).toEqual([VAULT_SET_UP]);
  });

  test('a locked vault at start is unlocked silently with the remembered password', async () => {
    const c = signedInCore({ hosts: [hostRecord()] }).on('vault_status', () => 'locked');
    unlocksWith(c, 'vault_unlock_with_keychain', () => true);
    await start(c);
    expect(state().vault.status).toBe('unlocked');
    expect(core.names().indexOf('vault_unlock_with_keychain')).toBeLessThan(core.names().indexOf('hosts_get_all'));
    expect(state().hosts).toHaveLength(1);
  });

  test('a remembered password that fails is shown, and the core decides whether to forget it', async () => {
    const c = signedInCore().on('vault_status', () => 'locked');
    c.fail('hosts_get_all', 'file is not a database');
    c.fail('vault_unlock_with_keychain', 'Invalid password').on('vault_forget_remembered_if_dead', () => true);
    await start(c);
    expect(state().vault).toMatchObject({ status: 'locked', autoUnlocking: false });
    expect(noticeTexts()).toContain('Invalid password');
    expect(core.callsOf('vault_forget_remembered_if_dead')).toHaveLength(1);
    expect(state().registryError).toBe('file is not a database');
  });

  test('unlocking by password reloads the registry; a wrong password is answered with its text', async () => {
    const c = signedInCore().on('vault_status', () => 'locked');
    c.on('vault_unlock_with_keychain', () => false).on('vault_unlock_rotated_remembered', () => false);
    let hosts: any[] = [];
    c.on('hosts_get_all', () => hosts);
    unlocksWith(c, 'vault_unlock', (a) => {
      if (a.password !== 'right password!') throw 'Invalid password';
      hosts = [hostRecord()];
      return null;
    });
    await start(c);
    expect(await app.unlockVault('wrong', false)).toBe('Invalid password');
    expect(state().vault.status).toBe('locked');
    expect(await app.unlockVault('right password!', false)).toBeNull();
    expect(state().vault.status).toBe('unlocked');
    expect(state().hosts).toHaveLength(1);
    expect(core.callsOf('keychain_set_password')).toEqual([]);
  });

  test('locking clears the registry from the screen; the lock event does the same', async () => {
    const c = signedInCore({ hosts: [hostRecord()] }).on('vault_lock', () => null);
    await start(c);
    await app.lockVault();
    expect(state().vault.status).toBe('locked');
    expect(state().hosts).toEqual([]);
    await app.loadRegistry();
    core.emit('vault:locked', null);
    expect(state().hosts).toEqual([]);
  });

  test('a refused lock is shown and keeps the vault open', async () => {
    await start(signedInCore({ hosts: [hostRecord()] }).fail('vault_lock', 'COVERAGE_BUSY'));
    await app.lockVault();
    expect(state().vault.status).toBe('unlocked');
    expect(noticeTexts()).toContain('COVERAGE_BUSY');
  });
});

describe('registry', () => {
  test('edits return the core error text and reload the list on success', async () => {
    const c = signedInCore();
    const stored: any[] = [];
    c.on('hosts_create', (a) => {
      if (stored.some((h) => h.id === a.host.id)) throw 'UNIQUE constraint failed: hosts.id';
      stored.push(a.host);
      return null;
    }).on('hosts_get_all', () => stored.map((h) => ({ ...h, commandBodies: {} })));
    await start(c);
    const host = hostRecord({ id: 'n1', label: 'new' });
    delete host.commandBodies;
    expect(await app.addHost(host)).toBeNull();
    expect(state().hosts.map((h) => h.label)).toEqual(['new']);
    expect(await app.addHost(host)).toBe('UNIQUE constraint failed: hosts.id');
    expect(core.callsOf('hosts_create')[0]).toEqual({ host });
  });

  test('update passes the id beside the host; delete removes the host at once', async () => {
    const c = signedInCore({ hosts: [hostRecord()] }).on('hosts_update', () => null).on('hosts_delete', () => null);
    await start(c);
    await app.updateHost({ ...state().hosts[0], label: 'renamed' });
    expect(core.callsOf('hosts_update')[0]).toMatchObject({ id: 'h1', host: { id: 'h1', label: 'renamed' } });
    c.on('hosts_get_all', () => []);
    expect(await app.removeHost('h1')).toBeNull();
    expect(core.callsOf('hosts_delete')).toEqual([{ id: 'h1' }]);
    expect(state().hosts).toEqual([]);
  });

  test('a pull or a credential upgrade elsewhere reloads the lists', async () => {
    let hosts: any[] = [];
    await start(signedInCore().on('hosts_get_all', () => hosts));
    hosts = [hostRecord()];
    core.emit('sync:pullCompleted', { forced: true });
    await settle();
    expect(state().hosts).toHaveLength(1);
    hosts = [];
    core.emit('vault:plaintextUpgraded', { hosts: 1, identities: 0 });
    await settle();
    expect(state().hosts).toHaveLength(0);
  });
});

describe('terminal tabs', () => {
  test('a local tab spawns a shell; closing it records the tab with its folder in the recents', async () => {
    const c = signedInCore()
      .on('pty_spawn', () => null)
      .on('pty_get_cwd', () => '/home/ada/src')
      .on('pty_kill', () => null)
      .on('recents_add', () => null);
    await start(c);
    const id = await app.openLocalTab();
    expect(core.callsOf('pty_spawn')[0]).toMatchObject({ sessionId: id, cols: 120, rows: 32 });
    expect(state().tabs[0]).toMatchObject({ id, type: 'local', status: 'running' });
    app.renameTab(id, '  build  ');
    app.setTabColor(id, '#7fbf6a');
    await app.closeTab(id);
    expect(core.callsOf('pty_kill')).toEqual([{ sessionId: id }]);
    const added = core.callsOf('recents_add')[0].tab;
    expect(added).toMatchObject({ id, type: 'local', label: 'build', cwd: '/home/ada/src', tabColor: '#7fbf6a' });
    expect(typeof added.closedAt).toBe('number');
    expect(state().tabs).toEqual([]);
  });

  test('a size the view reports while the shell starts is applied once it runs', async () => {
    let release!: () => void;
    const c = signedInCore()
      .on('pty_spawn', () => new Promise<null>((r) => (release = () => r(null))))
      .on('pty_resize', () => null);
    await start(c);
    const opening = app.openLocalTab();
    await settle();
    const id = state().tabs[0].id;
    await app.resizeTab(id, { cols: 100, rows: 40 });
    expect(core.callsOf('pty_resize')).toEqual([]);
    release();
    await opening;
    expect(core.callsOf('pty_resize')).toEqual([{ sessionId: id, cols: 100, rows: 40 }]);
  });

  test('a shell that cannot start shows the core text', async () => {
    await start(signedInCore().fail('pty_spawn', 'Failed to spawn shell: No such file or directory (os error 2)'));
    const id = await app.openLocalTab();
    expect(state().tabs.find((t) => t.id === id)).toMatchObject({ status: 'exited', reason: 'Failed to spawn shell: No such file or directory (os error 2)' });
    expect(noticeTexts()).toContain('Failed to spawn shell: No such file or directory (os error 2)');
  });

  test('the exit of a local shell is applied to its tab', async () => {
    await start(signedInCore().on('pty_spawn', () => null));
    const id = await app.openLocalTab();
    core.sendOnTerminalChannel({ event: 'pty_exit', sessionId: id, code: 0 });
    expect(state().tabs[0]).toMatchObject({ status: 'exited', exitCode: 0 });
  });

  test('an SSH tab starts the session with the host login and follows its status events', async () => {
    const host = hostRecord({ startupCommand: 'uptime', os: 'linux', sshConfig: { port: 22, username: 'deploy', password: 'pw', keepaliveInterval: 30 } });
    const c = signedInCore({ hosts: [host] }).on('ssh_set_initial_size', () => null).on('ssh_session_start', () => null);
    c.on('ssh_resize', () => null);
    await start(c);
    const id = (await app.restoreHostTab('h1'))!;
    expect(core.callsOf('ssh_session_start')[0]).toEqual({
      sessionId: id,
      host: '10.0.0.5',
      port: 22,
      username: 'deploy',
      password: 'pw',
      privateKey: null,
      passphrase: null,
      cols: 120,
      rows: 32,
      keepaliveInterval: 30,
      startupCommand: 'uptime',
      hostOs: 'linux',
    });
    // The start forgets earlier sizes, so the size follows it.
    expect(core.names().indexOf('ssh_set_initial_size')).toBeGreaterThan(core.names().indexOf('ssh_session_start'));
    await app.resizeTab(id, { cols: 90, rows: 30 });
    expect(core.callsOf('ssh_set_initial_size').at(-1)).toEqual({ sessionId: id, cols: 90, rows: 30 });
    expect(core.callsOf('ssh_resize')).toEqual([]);
    core.emit('ssh_status', { sessionId: id, status: 'connecting', attempt: null, nextRetryMs: null, reason: null, phase: 'tcp_handshake' });
    expect(state().tabs[0]).toMatchObject({ status: 'connecting', phase: 'tcp_handshake' });
    core.emit('ssh_status', { sessionId: id, status: 'reconnecting', attempt: 0, nextRetryMs: 2000, reason: 'connection reset', phase: null });
    expect(state().tabs[0]).toMatchObject({ status: 'reconnecting', attempt: 0, nextRetryMs: 2000, reason: 'connection reset' });
    core.emit('ssh_status', { sessionId: id, status: 'connected', attempt: 1, nextRetryMs: null, reason: null, phase: null });
    expect(state().tabs[0]).toMatchObject({ status: 'connected', reason: null });
    await settle();
    expect(core.callsOf('ssh_resize')).toEqual([{ sessionId: id, cols: 90, rows: 30 }]);
  });

  test('a mesh device in the Hosts list is reached as the mesh user with the mesh key through this device\'s daemon', async () => {
    const peer = hostRecord({ id: 'beta', label: 'Beta Desk', address: '100.64.0.2', hostType: 'orvantix-mesh', sshConfig: { port: 22, username: 'mesh' } });
    const key = '-----BEGIN OPENSSH PRIVATE KEY-----\nx\n-----END OPENSSH PRIVATE KEY-----\n';
    const c = signedInCore({ hosts: [peer] }).on('ssh_set_initial_size', () => null).on('ssh_session_start', () => null);
    c.on('mesh_self_private_key', () => key).on('mesh_status', () => ({ state: { state: 'running' }, socks5Proxy: '127.0.0.1:41177' }));
    await start(c);
    const id = (await app.restoreHostTab('beta'))!;
    expect(core.callsOf('ssh_session_start')[0]).toMatchObject({ host: '100.64.0.2', port: 22, username: 'mesh', privateKey: key, socks5Proxy: '127.0.0.1:41177' });
    // The tab keeps its host, and reconnecting it dials through the daemon again, never straight to the address.
    expect(state().tabs.find((t) => t.id === id)?.hostId).toBe('beta');
    await app.reconnectTab(id);
    expect(core.callsOf('ssh_session_start')).toHaveLength(2);
    expect(core.callsOf('ssh_session_start')[1]).toMatchObject({ sessionId: id, host: '100.64.0.2', socks5Proxy: '127.0.0.1:41177', privateKey: key });
    // With the mesh off here, nothing is dialled.
    c.on('mesh_status', () => ({ state: { state: 'disabled' }, socks5Proxy: null }));
    await app.restoreHostTab('beta');
    await app.reconnectTab(id);
    expect(core.callsOf('ssh_session_start')).toHaveLength(2);
  });

  test('a core without the size command still starts the session', async () => {
    const c = signedInCore({ hosts: [hostRecord()] }).on('ssh_session_start', () => null);
    c.fail('ssh_set_initial_size', 'Command ssh_set_initial_size is not available in this build');
    await start(c);
    const id = (await app.restoreHostTab('h1'))!;
    expect(state().tabs.find((t) => t.id === id)?.status).toBe('starting');
    expect(noticeTexts()).toEqual([]);
  });

  test('an identity supplies the login; locked credentials are not sent', async () => {
    const identity = { id: 'i1', label: 'ops', username: 'ops', password: null, privateKey: '-----BEGIN KEY-----', passphrase: 'pp', createdAt: 1, updatedAt: 1 };
    const sealed = hostRecord({ id: 'h2', sshConfig: { port: 22, username: 'x', password: 'vault:v2:abc' } });
    const c = signedInCore({ hosts: [hostRecord({ identityId: 'i1' }), sealed], identities: [identity] });
    c.on('ssh_set_initial_size', () => null).on('ssh_session_start', () => null);
    await start(c);
    await app.restoreHostTab('h1');
    expect(core.callsOf('ssh_session_start')[0]).toMatchObject({ username: 'ops', password: null, privateKey: '-----BEGIN KEY-----', passphrase: 'pp' });
    const id = await app.restoreHostTab('h2');
    expect(core.callsOf('ssh_session_start')).toHaveLength(1);
    expect(state().tabs.find((t) => t.id === id)).toMatchObject({ status: 'error', reason: CREDENTIALS_LOCKED });
  });

  test('a changed host key is offered for trust, trusted unchanged, and the session started again', async () => {
    const change = {
      host: '10.0.0.5',
      port: 22,
      expected: { alg: 'ssh-ed25519', fingerprint: 'SHA256:old', first_seen_ms: 1 },
      offered: { alg: 'ssh-ed25519', fingerprint: 'SHA256:new', first_seen_ms: 2 },
    };
    const c = signedInCore({ hosts: [hostRecord()] })
      .on('ssh_set_initial_size', () => null)
      .on('ssh_session_start', () => null)
      .on('ssh_trust_host_key', () => null);
    await start(c);
    const id = (await app.restoreHostTab('h1'))!;
    core.emit('ssh_status', { sessionId: id, status: 'error', attempt: null, nextRetryMs: null, reason: `Key exchange failed: HOST_KEY_CHANGED:${JSON.stringify(change)}`, phase: null });
    expect(state().hostKeyPrompt).toEqual({ sessionId: id, change });
    await app.trustHostKey();
    expect(core.callsOf('ssh_trust_host_key')).toEqual([{ change }]);
    expect(core.callsOf('ssh_session_start').map((a) => a.sessionId)).toEqual([id, id]);
    expect(state().hostKeyPrompt).toBeNull();
  });

  test('a trust that no longer matches is shown and not retried', async () => {
    const change = { host: 'h', port: 22, expected: { alg: 'a', fingerprint: 'SHA256:1', first_seen_ms: 1 }, offered: { alg: 'a', fingerprint: 'SHA256:2', first_seen_ms: 2 } };
    const c = signedInCore({ hosts: [hostRecord()] }).on('ssh_set_initial_size', () => null).on('ssh_session_start', () => null);
    c.fail('ssh_trust_host_key', 'Known host changed since confirmation; reconnect to review its key');
    await start(c);
    const id = (await app.restoreHostTab('h1'))!;
    core.emit('ssh_status', { sessionId: id, status: 'error', attempt: null, nextRetryMs: null, reason: `HOST_KEY_CHANGED:${JSON.stringify(change)}`, phase: null });
    await app.trustHostKey();
    expect(noticeTexts()).toContain('Known host changed since confirmation; reconnect to review its key');
    expect(core.callsOf('ssh_session_start')).toHaveLength(1);
  });

  test('closing an SSH tab stops the session; reopening it from the recents opens the host again', async () => {
    const recents: any[] = [];
    const c = signedInCore({ hosts: [hostRecord()] })
      .on('ssh_set_initial_size', () => null)
      .on('ssh_session_start', () => null)
      .on('ssh_session_stop', () => null)
      .on('recents_add', (a) => {
        recents.unshift(a.tab);
        return null;
      })
      .on('recents_load', () => recents)
      .on('recents_remove', (a) => {
        recents.splice(recents.findIndex((r) => r.id === a.id), 1);
        return null;
      });
    await start(c);
    const id = (await app.restoreHostTab('h1'))!;
    await app.closeTab(id);
    expect(core.callsOf('ssh_session_stop')).toEqual([{ sessionId: id }]);
    expect(state().recents[0]).toMatchObject({ id, type: 'ssh', hostId: 'h1', hostAddress: '10.0.0.5', hostPort: 22, label: 'web' });
    const again = await app.reopenLastClosed();
    expect(again).not.toBe(id);
    expect(state().tabs.map((t) => t.hostId)).toEqual(['h1']);
    expect(state().recents).toEqual([]);
  });

  test('a snippet is typed with terminal line endings; a sealed one is refused', async () => {
    await start(signedInCore().on('pty_spawn', () => null).on('pty_write', () => null));
    const id = await app.openLocalTab();
    await app.runSnippet({ id: 's', label: 's', command: 'cd /tmp\nls', targetHosts: [], createdAt: 1, updatedAt: 1 }, id);
    expect(core.callsOf('pty_write')[0].data).toEqual(Array.from(new TextEncoder().encode('cd /tmp\rls\r')));
    await app.runSnippet({ id: 's', label: 's', command: 'vault:unavailable', targetHosts: [], createdAt: 1, updatedAt: 1 }, id);
    expect(core.callsOf('pty_write')).toHaveLength(1);
    expect(noticeTexts()).toContain('COMMAND_BODY_UNAVAILABLE');
  });
});

describe('files and forwards', () => {
  test('transfer progress events move the bar; a cancel ends the transfer as cancelled', async () => {
    let finish!: (v: unknown) => void;
    const c = signedInCore()
      .on('sftp_download', () => new Promise((r) => (finish = r)))
      .on('sftp_cancel_transfer', () => {
        finish(Promise.reject('cancelled'));
        return null;
      });
    await start(c);
    const done = app.download('s1', '/var/log/big.log', '/home/ada/big.log', 'big.log');
    await settle();
    const taskId = core.callsOf('sftp_download')[0].taskId;
    expect(core.callsOf('sftp_download')[0]).toEqual({ taskId, sftpId: 's1', remotePath: '/var/log/big.log', localPath: '/home/ada/big.log', replace: false });
    core.emit('sftp:transferProgress', { taskId, operation: 'download', transferred: 262144, total: 1048576 });
    expect(state().transfers[0]).toMatchObject({ transferred: 262144, total: 1048576, state: 'running' });
    await app.cancelTransfer(taskId);
    expect(await done).toBe(false);
    expect(state().transfers[0]).toMatchObject({ state: 'cancelled', error: 'cancelled', transferred: 262144 });
  });

  test('a failed transfer keeps the core error text', async () => {
    await start(signedInCore().fail('sftp_upload', 'Failed to read local file: No such file or directory (os error 2)'));
    await app.upload('s1', '/nope', '/srv/nope', 'nope');
    expect(state().transfers[0]).toMatchObject({ state: 'failed', error: 'Failed to read local file: No such file or directory (os error 2)' });
  });

  test('a forward start answers the core error text; a lost session reloads the forward list', async () => {
    const forwards: any[] = [];
    const c = signedInCore().on('port_forward_list', () => forwards);
    c.fail('port_forward_start_local', 'SSH session s1 is not connected — cannot start port forward');
    await start(c);
    expect(await app.startForward('s1', 8080, '127.0.0.1', 80)).toBe('SSH session s1 is not connected — cannot start port forward');
    c.on('port_forward_start_local', (a) => {
      forwards.push({ id: a.forwardId, ssh_id: a.sshId, forward_type: 'local', local_port: 41234, remote_host: a.remoteHost, remote_port: a.remotePort, status: 'active' });
      return 41234;
    });
    expect(await app.startForward('s1', 0, 'db', 5432)).toBeNull();
    expect(state().forwards[0]).toMatchObject({ local_port: 41234, status: 'active' });
    forwards[0].status = 'disconnected';
    core.emit('ssh_status', { sessionId: 's1', status: 'disconnected', attempt: null, nextRetryMs: null, reason: 'user_stopped', phase: null });
    await settle();
    expect(state().forwards[0].status).toBe('disconnected');
  });
});

describe('settings', () => {
  test('settings load, change by event, and a refused write is answered with its text', async () => {
    const c = signedInCore().on('settings_get_all', () => ({ terminal_font_size: '15' })).on('settings_set', () => null);
    await start(c);
    expect(state().settings).toEqual({ terminal_font_size: '15' });
    expect(await app.setSetting('update_channel', 'beta')).toBeNull();
    expect(state().settings.update_channel).toBe('beta');
    core.emit('settings:changed', { update_channel: 'stable' });
    expect(state().settings).toEqual({ update_channel: 'stable' });
    c.fail('settings_set', 'Native-only setting');
    expect(await app.setSetting('coverage_x', '1')).toBe('Native-only setting');
    expect(state().settings.coverage_x).toBeUndefined();
  });

  test('the window setting and the shortcut reach the desktop at once; a refused shortcut is not stored', async () => {
    const c = signedInCore()
      .on('settings_get_all', () => ({ global_shortcut: 'Ctrl+Alt+T' }))
      .on('settings_set', () => null)
      .on('set_always_on_top', () => null)
      .on('update_global_shortcut', ({ shortcut }) => {
        if (shortcut === 'Ctrl+Nonsense') throw `Failed to register shortcut 'Ctrl+Nonsense': unknown key "Nonsense"`;
        return null;
      });
    await start(c);
    expect(core.callsOf('update_global_shortcut')).toEqual([{ shortcut: 'Ctrl+Alt+T' }]);
    expect(await app.setSetting('always_on_top', 'true')).toBeNull();
    expect(core.callsOf('set_always_on_top')).toEqual([{ value: true }]);
    expect(await app.setSetting('global_shortcut', 'Ctrl+Nonsense')).toBe(
      `Failed to register shortcut 'Ctrl+Nonsense': unknown key "Nonsense"`,
    );
    expect(state().settings.global_shortcut).toBe('Ctrl+Alt+T');
    expect(await app.setSetting('global_shortcut', '')).toBeNull();
    expect(core.callsOf('update_global_shortcut').at(-1)).toEqual({ shortcut: '' });
    expect(core.callsOf('settings_set')).toEqual([
      { key: 'always_on_top', value: 'true' },
      { key: 'global_shortcut', value: '' },
    ]);
  });
});

describe('helpers', () => {
  test.each([
    ['a', 'a\r'],
    ['a\r\nb\n', 'a\rb\r'],
    ['a\r', 'a\r'],
    ['', '\r'],
  ])('line endings of %j', (input, out) => expect(toTerminalLineEndings(input)).toBe(out));

  test('the host-key change is read after the marker anywhere in the text', () => {
    expect(hostKeyChangeOf('connect failed: HOST_KEY_CHANGED:{"host":"h","port":2}')).toEqual({ host: 'h', port: 2 });
    expect(hostKeyChangeOf('Connection refused')).toBeNull();
    expect(hostKeyChangeOf(null)).toBeNull();
  });
});
