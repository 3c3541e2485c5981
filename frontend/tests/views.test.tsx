import { act, type ReactElement } from 'react';
import { afterEach, describe, expect, test, vi } from 'vitest';
import type { App } from '../src/store/actions';
import { HostForm } from '../src/ui/Forms';
import { clockText } from '../src/ui/clock';
import { SettingsDialog } from '../src/ui/Settings';
import { Sidebar } from '../src/ui/Sidebar';
import { SIGN_IN_TIME_LIMIT_MS, SignInScreen } from '../src/ui/SignIn';
import { Notices } from '../src/ui/Notices';
import { AccountBar } from '../src/ui/Workspace';
import { VAULT_SET_UP } from '../src/store/app/vault';
import { MESH_PEERS_REFRESH_MS } from '../src/store/meshHosts';
import { FakeCore, hostRecord, settle, signedInCore, typeText, unlocksWith } from './fakeBridge';
import { mountView, type Mounted } from './mountView';

let core: FakeCore;
let app: App;
let host: HTMLDivElement;
let mounted: Mounted | null = null;

// `waitForInit` false renders while the core's first answers are still on their way.
async function mount(c: FakeCore, view: ReactElement, waitForInit = true) {
  core = c;
  mounted = await mountView(c, view, waitForInit);
  ({ app, host } = mounted);
}

afterEach(() => {
  mounted?.unmount();
  mounted = null;
  core?.uninstall();
});

const q = (id: string) => host.querySelector(`[data-testid="${id}"]`);
const all = (id: string) => Array.from(host.querySelectorAll(`[data-testid="${id}"]`));

const type = typeText;

// The core's sync state once a pull has answered.
const PULLED = { enabled: true, syncing: false, last_pull_at: 1, last_push_at: null, pending_count: 0, pending_settings_push: false, error: null };

async function click(id: string) {
  await act(async () => {
    (q(id) as HTMLButtonElement).click();
    await settle();
  });
}

describe('sign-in screen', () => {
  test('shows the name, the version, the vault state and the core text of a failed sign-in', async () => {
    const c = new FakeCore().on('plugin:app|name', () => 'OrvTerminal').on('plugin:app|version', () => '0.4.1437');
    c.on('auth_login_start', () => {
      throw 'Request failed: connection refused';
    });
    await mount(c, <SignInScreen />);
    expect(q('app-name')!.textContent).toBe('OrvTerminal');
    expect(q('app-version')!.textContent).toBe('Version 0.4.1437');
    expect(q('vault-status')!.getAttribute('data-state')).toBe('ready');
    expect(q('vault-status')!.textContent).toBe('not set up');
    await act(async () => {
      (q('signin-google') as HTMLButtonElement).click();
      await settle();
    });
    expect(q('signin-error')!.textContent).toBe('Request failed: connection refused');
  });

  // A second device that never unlocked the account's vault has none of its own ("not_setup"); signed out, its
  // card says the vault is locked, never that none is set up, whether the window learned of the account's vault
  // before the sign-out or the core still keeps it.
  const META = { cloud_vault_meta: { vault_id: 'v-1', format: 2 }, local_vault_id: null, migration_sample: null };
  const NONE = { cloud_vault_meta: null, local_vault_id: null, migration_sample: null };
  test.each([
    { what: 'after a sign-out, the core no longer telling', before: META, after: NONE, want: 'locked' },
    { what: 'at a start, the core keeping it', before: null, after: META, want: 'locked' },
    { what: 'an account without a vault', before: null, after: NONE, want: 'not set up' },
  ])('a device without its own vault: $what', async ({ before, after, want }) => {
    const c = before ? signedInCore().on('vault_status', () => 'not_setup').on('vault_get_cloud_state', () => before) : new FakeCore().on('vault_get_cloud_state', () => after);
    c.on('sync_pull', () => null).on('sync_get_state', () => PULLED).on('auth_clear_session', () => null);
    await mount(c, <SignInScreen />);
    if (before) {
      c.on('auth_is_authenticated', () => false).on('vault_get_cloud_state', () => after);
      await act(async () => {
        await app.signOut();
        await settle();
      });
    }
    expect(app.store.getState().account.status).toBe('signedOut');
    expect(q('vault-status')!.textContent).toBe(want);
  });

  // A core whose sign-in waits until the attempt is cancelled, as the real one does without a browser.
  function waitingCore(): FakeCore {
    let cancel: (() => void) | null = null;
    const c = new FakeCore().on('auth_login_start', () => 'https://www.example.test/app/signin?login=n1');
    c.on('plugin:opener|open_url', () => null);
    c.on('auth_await_callback', () => new Promise((_, reject) => (cancel = () => reject('login_cancelled'))));
    c.on('auth_login_cancel', () => {
      cancel?.();
      return null;
    });
    return c;
  }

  async function startSignIn() {
    await act(async () => {
      (q('signin-google') as HTMLButtonElement).click();
      await settle();
    });
    expect(q('signin-waiting')).not.toBeNull();
  }

  test('Cancel while waiting cancels the attempt in the core and brings the options back without a message', async () => {
    await mount(waitingCore(), <SignInScreen />);
    await startSignIn();
    await act(async () => {
      (q('signin-cancel') as HTMLButtonElement).click();
      await settle();
    });
    expect(core.calls.filter((x) => x.cmd === 'auth_login_cancel')).toHaveLength(1);
    expect(q('signin-waiting')).toBeNull();
    expect(q('signin-google')).not.toBeNull();
    expect(q('signin-timeout')).toBeNull();
    expect(q('signin-error')).toBeNull();
  });

  test('the time limit cancels the attempt and says so; a new attempt clears the message', async () => {
    await mount(waitingCore(), <SignInScreen />);
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const flush = async () => {
        for (let i = 0; i < 10; i++) await vi.advanceTimersByTimeAsync(0);
      };
      await act(async () => {
        (q('signin-google') as HTMLButtonElement).click();
        await flush();
      });
      await act(async () => {
        await vi.advanceTimersByTimeAsync(SIGN_IN_TIME_LIMIT_MS - 1000);
      });
      expect(q('signin-waiting')).not.toBeNull();
      expect(core.calls.some((x) => x.cmd === 'auth_login_cancel')).toBe(false);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1000);
        await flush();
      });
      expect(core.calls.filter((x) => x.cmd === 'auth_login_cancel')).toHaveLength(1);
      expect(q('signin-waiting')).toBeNull();
      expect(q('signin-timeout')!.textContent).toBe(
        'Sign-in took too long and was cancelled. Choose a sign-in option to try again.',
      );
      await act(async () => {
        (q('signin-google') as HTMLButtonElement).click();
        await flush();
      });
      expect(q('signin-waiting')).not.toBeNull();
      expect(q('signin-timeout')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  test('a vault status the core cannot give is shown with its text', async () => {
    await mount(new FakeCore().fail('vault_status', 'Command vault_status is not available in this build'), <SignInScreen />);
    expect(q('vault-status')!.textContent).toBe('not available');
    expect(q('vault-detail')!.textContent).toBe('Command vault_status is not available in this build');
  });
});

describe('sidebar', () => {
  test('search filters hosts by label, address, user and tag', async () => {
    const hosts = [
      hostRecord({ id: 'a', label: 'web-1', address: '10.0.0.1', tags: ['prod'] }),
      hostRecord({ id: 'b', label: 'db', address: 'db.internal', sshConfig: { port: 22, username: 'postgres' } }),
    ];
    await mount(signedInCore({ hosts }), <Sidebar />);
    expect(all('host-row')).toHaveLength(2);
    await act(async () => type(q('search')!, 'POSTGRES'));
    expect(all('host-row').map((r) => r.getAttribute('data-host-id'))).toEqual(['b']);
    await act(async () => type(q('search')!, 'prod'));
    expect(all('host-row').map((r) => r.getAttribute('data-host-id'))).toEqual(['a']);
  });

  test('the search shows only on the sections it searches, and each section keeps its own', async () => {
    const hosts = [hostRecord({ id: 'a', label: 'web-1' }), hostRecord({ id: 'b', label: 'db' })];
    const c = signedInCore({ hosts })
      .on('cloud_vm_list', () => ({ instances: [], max_instances: 3 }))
      .on('opencode_workspaces_list', () => [])
      .on('settings_get', () => null);
    await mount(c, <Sidebar />);
    const searched = { hosts: true, snippets: true, identities: true, groups: true, forwards: true, proxy: false, mesh: false, cloud: true, recents: true, agents: true, sessions: true };
    for (const [section, shown] of Object.entries(searched)) {
      await act(async () => (q(`section-${section}`) as HTMLButtonElement).click());
      expect([section, q('search') !== null]).toEqual([section, shown]);
      // A tab shows its whole name: no tooltip to cover the first line of its panel.
      expect(q(`section-${section}`)!.hasAttribute('title')).toBe(false);
    }
    await act(async () => (q('section-hosts') as HTMLButtonElement).click());
    await act(async () => type(q('search')!, 'web'));
    expect(all('host-row')).toHaveLength(1);
    // The hosts' search does not narrow the cloud machines, and is there again on the way back.
    await act(async () => (q('section-cloud') as HTMLButtonElement).click());
    expect((q('search') as HTMLInputElement).value).toBe('');
    await act(async () => (q('section-hosts') as HTMLButtonElement).click());
    expect((q('search') as HTMLInputElement).value).toBe('web');
    expect(all('host-row')).toHaveLength(1);
  });

  test("the vault's offer comes after the section's body, so the section's controls never move for it", async () => {
    const c = signedInCore().on('vault_status', () => 'not_setup').on('sync_get_state', () => PULLED);
    await mount(c, <Sidebar />);
    const banner = q('vault-banner')!;
    const body = host.querySelector('.sidebar-body')!;
    expect(body.compareDocumentPosition(banner) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(banner.parentElement!.className).toBe('sidebar');
  });

  // The mesh panel's end (Clear this list and the newest device that joined) grows with its checks: the offer
  // comes after it in the same scroll, so nothing of the panel is ever under it.
  test('on the mesh panel the offer ends the panel’s scroll, after its last part', async () => {
    const c = signedInCore().on('vault_status', () => 'not_setup').on('sync_get_state', () => PULLED);
    c.on('vault_get_cloud_state', () => ({ cloud_vault_meta: { vault_id: 'v-1', format: 2 }, local_vault_id: null, migration_sample: null }));
    await mount(c, <Sidebar />);
    await act(async () => (q('section-mesh') as HTMLButtonElement).click());
    const banner = q('vault-banner')!;
    expect(banner.getAttribute('data-kind')).toBe('join');
    expect(banner.parentElement!.className).toBe('sidebar-body');
    expect(q('mesh-panel')!.compareDocumentPosition(banner) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(banner.nextElementSibling).toBeNull();
    // Back on another section it stands under the body again.
    await act(async () => (q('section-hosts') as HTMLButtonElement).click());
    expect(q('vault-banner')!.parentElement!.className).toBe('sidebar');
  });

  test('10,000 hosts render only the rows in view, and a search reaches the last one', async () => {
    const hosts = Array.from({ length: 10_000 }, (_, i) => hostRecord({ id: `h${i}`, label: `host-${i}`, address: `10.1.${i >> 8}.${i & 255}` }));
    await mount(signedInCore({ hosts }), <Sidebar />);
    const rendered = all('host-row').length;
    expect(rendered).toBeGreaterThan(10);
    expect(rendered).toBeLessThan(100);
    expect(all('host-row')[0].getAttribute('data-host-id')).toBe('h0');
    await act(async () => type(q('search')!, 'host-9999'));
    expect(all('host-row').map((r) => r.getAttribute('data-host-id'))).toEqual(['h9999']);
  });

  test("this device's own mesh record is listed as this device and offered nowhere as a target", async () => {
    const SELF = 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIself orvantix-mesh';
    const mesh = (id: string, label: string, key: string) =>
      hostRecord({ id, label, address: `100.64.0.${id.length}`, hostType: 'orvantix-mesh', extra: { host_type: 'orvantix-mesh', mesh_pubkey: key } });
    const hosts = [mesh('me', 'laptop-a', `${SELF}\n`), mesh('peer', 'laptop-b', 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIpeer orvantix-mesh'), hostRecord({ id: 'web' })];
    const c = signedInCore({ hosts }).on('mesh_self_pubkey', () => `${SELF}\n`).on('settings_get', () => null);
    await mount(c, <Sidebar />);
    const row = (id: string) => host.querySelector(`[data-testid="host-row"][data-host-id="${id}"]`)!;
    expect(row('me').querySelector('[data-testid="host-this-device"]')!.textContent).toBe('this device');
    expect(row('me').querySelector('[data-testid="host-connect"]')).toBeNull();
    expect(row('me').querySelector('[data-testid="host-edit"]')).not.toBeNull();
    // A mesh device is reached as the mesh user, whatever login its record carries.
    expect(row('peer').querySelector('.row-sub')!.textContent).toBe('mesh@100.64.0.4');
    for (const id of ['peer', 'web']) {
      expect(row(id).querySelector('[data-testid="host-this-device"]')).toBeNull();
      expect(row(id).querySelector('[data-testid="host-connect"]')).not.toBeNull();
    }
    // A double click on the row opens nothing either.
    await act(async () => {
      row('me').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
      await settle();
    });
    expect(core.callsOf('ssh_session_start')).toEqual([]);
    expect(app.store.getState().tabs).toEqual([]);
    // Neither the proxy's exit list nor the Sessions section's host list names it.
    await click('section-proxy');
    expect(Array.from((q('vpn-exit') as HTMLSelectElement).options).map((o) => o.value)).toEqual(['', 'peer', 'web']);
    await click('section-sessions');
    expect(Array.from((q('tmux-new-host') as HTMLSelectElement).options).map((o) => o.value)).toEqual(['peer', 'web']);
  });

  test('a mesh device its daemon lists offline is marked offline on its row until the daemon lists it online again', async () => {
    vi.useFakeTimers({ toFake: ['setInterval'] });
    try {
      const SELF = 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIself orvantix-mesh';
      const mesh = (id: string, label: string, address: string, key: string) =>
        hostRecord({ id, label, address, hostType: 'orvantix-mesh', extra: { host_type: 'orvantix-mesh', mesh_pubkey: key } });
      const hosts = [
        mesh('me', 'laptop-a', '100.64.0.1', SELF),
        mesh('b', 'laptop-b', '100.64.0.2', 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIb orvantix-mesh'),
        mesh('c', 'desk', '100.64.0.3', 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIc orvantix-mesh'),
        mesh('d', 'phone', '100.64.0.4', 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAId orvantix-mesh'),
        // A host that is not a mesh device, at an address an offline peer holds, is no device of the mesh.
        hostRecord({ id: 'web', label: 'web', address: '100.64.0.2' }),
      ];
      const peer = (ip: string, online: boolean) => ({ tailnetIp: ip, hostname: null, online, method: null, directAddressFamily: null, relayRegion: null, lastHandshakeMs: 0 });
      // This device's own address among the daemon's peers says nothing of its own record; phone is not listed.
      let peers = [peer('100.64.0.1', false), peer('100.64.0.2', false), peer('100.64.0.3', true)];
      const c = signedInCore({ hosts }).on('mesh_self_pubkey', () => SELF).on('mesh_peers', () => peers).on('settings_get', () => null);
      await mount(c, <Sidebar />);
      const row = (id: string) => host.querySelector(`[data-testid="host-row"][data-host-id="${id}"]`)!;
      const marked = () => all('host-row').filter((r) => r.querySelector('[data-testid="host-offline"]')).map((r) => r.getAttribute('data-host-id'));
      expect(marked()).toEqual(['b']);
      const badge = row('b').querySelector('[data-testid="host-offline"]')!;
      expect(badge.textContent).toBe('offline');
      expect(badge.getAttribute('title')).toBe('laptop-b is offline in your mesh');
      expect(row('b').getAttribute('data-offline')).toBe('true');
      // It can still be tried: the core tells why it cannot connect.
      expect(row('b').querySelector('[data-testid="host-connect"]')).not.toBeNull();

      // The list asks again while it shows: laptop-b back, desk gone.
      peers = [peer('100.64.0.2', true), peer('100.64.0.3', false)];
      await act(async () => {
        vi.advanceTimersByTime(MESH_PEERS_REFRESH_MS);
        await settle();
      });
      expect(marked()).toEqual(['c']);
      // A failed read knows nothing of the peers: nothing is marked.
      c.on('mesh_peers', () => {
        throw 'Mesh local API error: io: connection refused';
      });
      await act(async () => {
        vi.advanceTimersByTime(MESH_PEERS_REFRESH_MS);
        await settle();
      });
      expect(marked()).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });

  test('a list without a mesh device never asks the mesh daemon', async () => {
    await mount(signedInCore({ hosts: [hostRecord({ id: 'web' })] }).on('settings_get', () => null), <Sidebar />);
    expect(core.callsOf('mesh_peers')).toEqual([]);
  });

  test('each group counts its hosts in words that fit the count', async () => {
    const group = (id: string, label: string) => ({ id, label, parentId: null, color: null, icon: null, createdAt: 1, updatedAt: 1 });
    const groups = [group('g0', 'empty'), group('g1', 'one'), group('g2', 'two')];
    const hosts = [hostRecord({ id: 'a', groupId: 'g1' }), hostRecord({ id: 'b', groupId: 'g2' }), hostRecord({ id: 'c', groupId: 'g2' })];
    await mount(signedInCore({ hosts, groups }), <Sidebar />);
    await click('section-groups');
    expect(all('group-row').map((r) => r.querySelector('.row-sub')!.textContent)).toEqual(['0 hosts', '1 host', '2 hosts']);
  });

  test('a locked vault shows the unlock form instead of the hosts, and a wrong password its text', async () => {
    const c = signedInCore().on('vault_status', () => 'locked').on('vault_unlock_with_keychain', () => false).on('vault_unlock_rotated_remembered', () => false);
    c.fail('hosts_get_all', 'file is not a database').fail('vault_unlock', 'Invalid password');
    await mount(c, <Sidebar />);
    expect(q('vault-locked')).not.toBeNull();
    expect(q('host-list')).toBeNull();
    await act(async () => type(q('unlock-password')!, 'nope'));
    await act(async () => {
      (q('unlock-submit') as HTMLButtonElement).click();
      await settle();
    });
    expect(q('vault-error')!.textContent).toContain('Invalid password');
    // A changed password takes the refusal away.
    await act(async () => type(q('unlock-password')!, 'nope again'));
    expect(q('vault-error')).toBeNull();
  });

  // The sidebar says what a failed read of the records means; the core's text goes beneath it.
  test.each([
    ['file is not a database', 'The vault has not opened the saved records on this device. Lock the vault and unlock it again.'],
    ['disk I/O error', 'The saved records on this device could not be read.'],
  ])('a failed read of the records, %j, reads as a sentence with the core text', async (error, sentence) => {
    await mount(signedInCore().fail('hosts_get_all', error), <Sidebar />);
    expect(q('registry-error-text')!.textContent).toBe(sentence);
    expect(q('registry-error-details')!.textContent).toBe(error);
  });

  // A returning user's vault state and hosts arrive late: until then the list must not claim there are none.
  test.each([
    ['locked', 'vault-locked'],
    ['unlocked', null],
  ] as const)('while the vault state (%s) is still on its way the host list never says "No hosts yet"', async (status, shown) => {
    let answerStatus: (s: string) => void = () => {};
    let answerHosts: (h: unknown[]) => void = () => {};
    const c = signedInCore()
      .on('vault_status', () => new Promise((r) => (answerStatus = r)))
      .on('vault_unlock_with_keychain', () => false)
      .on('vault_unlock_rotated_remembered', () => false)
      .on('hosts_get_all', () => new Promise((r) => (answerHosts = r)));
    await mount(c, <Sidebar />, false);
    expect(host.textContent).not.toContain('No hosts yet');
    expect(q('hosts-loading')).not.toBeNull();
    await act(async () => {
      answerStatus(status);
      await settle();
    });
    expect(host.textContent).not.toContain('No hosts yet');
    if (shown) expect(q(shown)).not.toBeNull();
    await act(async () => {
      answerHosts([]);
      await settle();
    });
    if (status === 'unlocked') {
      expect(q('hosts-loading')).toBeNull();
      expect(q('host-list')!.textContent).toContain('No hosts yet.');
    } else {
      expect(host.textContent).not.toContain('No hosts yet');
    }
  });

  test('recents list one entry per named host in the readable date form; removing it removes every row of the host', async () => {
    const today = new Date();
    const t = (h: number, m: number) => new Date(today.getFullYear(), today.getMonth(), today.getDate(), h, m).getTime();
    let rows = [
      { id: 'r3', type: 'ssh', label: '', hostId: 'h2', hostAddress: '10.0.0.9', closedAt: t(0, 3) },
      { id: 'r2', type: 'ssh', label: 'web', hostId: 'h1', hostAddress: '10.0.0.5', closedAt: t(0, 2) },
      { id: 'r1', type: 'ssh', label: 'web-old', hostId: 'h1', hostAddress: '10.0.0.5', closedAt: t(0, 1) },
    ];
    const c = signedInCore()
      .on('recents_load', () => rows)
      .on('recents_remove', (a) => {
        rows = rows.filter((r) => r.id !== a.id);
        return null;
      });
    await mount(c, <Sidebar />);
    await click('section-recents');
    expect(all('recent-row').map((r) => r.querySelector('.row-title')!.textContent)).toEqual(['web']);
    expect(q('recent-when')!.textContent).toBe(`Today ${clockText(new Date(t(0, 2)))}`);
    await act(async () => {
      (q('recent-row')!.querySelector('[title="Remove"]') as HTMLButtonElement).click();
      await settle();
    });
    expect(core.callsOf('recents_remove')).toEqual([{ id: 'r2' }, { id: 'r1' }]);
    expect(all('recent-row')).toHaveLength(0);
    expect(rows.map((r) => r.id)).toEqual(['r3']);
  });

  test('a vault that is not set up offers the set-up; a weak password is refused with the core code', async () => {
    const c = signedInCore().on('vault_status', () => 'not_setup').on('sync_get_state', () => PULLED).fail('vault_create', 'PASSWORD_TOO_WEAK');
    await mount(c, <Sidebar />);
    await act(async () => {
      (q('vault-setup-open') as HTMLButtonElement).click();
    });
    await act(async () => {
      type(q('vault-password')!, 'passwordpassword');
      type(q('vault-confirm')!, 'passwordpassword');
    });
    await act(async () => {
      (q('vault-create') as HTMLButtonElement).click();
      await settle();
    });
    expect(q('vault-error-text')!.textContent).toBe('This password follows an obvious pattern or a common word. Choose another one.');
    expect(q('vault-error-details')!.textContent).toBe('PASSWORD_TOO_WEAK');
    expect(core.callsOf('vault_create')).toEqual([{ password: 'passwordpassword', timeoutMinutes: 15 }]);
    await act(async () => type(q('vault-password')!, 'Correct-Horse-Battery-42'));
    expect(q('vault-error')).toBeNull();
  });

  const META = { vault_id: 'v-1', verifier: 'vault:v2:x', verifier_v: 2, format: 2 };
  test.each([
    {
      what: 'the account vault published by another device',
      cloud: { cloud_vault_meta: META, local_vault_id: null, migration_sample: null },
      command: 'vault_unlock_with_cloud_meta',
      args: { password: 'Correct-Horse-Battery-42', meta: META, timeoutMinutes: 15 },
      kind: 'account',
    },
    {
      what: 'credentials sealed by an older version',
      cloud: { cloud_vault_meta: null, local_vault_id: null, migration_sample: 'vault:AES256:abc' },
      command: 'vault_unlock_with_sample',
      args: { password: 'Correct-Horse-Battery-42', sampleCiphertext: 'vault:AES256:abc', timeoutMinutes: 15 },
      kind: 'older',
    },
  ])('a device without a vault unlocks $what instead of setting one up', async ({ cloud, command, args, kind }) => {
    const c = signedInCore()
      .on('vault_status', () => 'not_setup')
      .on('vault_get_cloud_state', () => cloud)
      .fail(command, 'Invalid password');
    await mount(c, <Sidebar />);
    expect(q('vault-setup-open')).toBeNull();
    expect(q('vault-banner')!.textContent).toContain('Your account has a vault');
    await click('vault-join-open');
    expect(q('vault-setup')).toBeNull();
    expect(q('vault-join')!.getAttribute('data-kind')).toBe(kind);
    await act(async () => type(q('join-password')!, 'wrong'));
    await click('join-submit');
    expect(q('vault-error-text')!.textContent).toBe('Wrong vault password');
    expect(app.store.getState().vault.status).toBe('not_setup');

    unlocksWith(c, command);
    await act(async () => type(q('join-password')!, 'Correct-Horse-Battery-42'));
    await click('join-submit');
    expect(core.callsOf(command).at(-1)).toEqual(args);
    expect(app.store.getState().vault.status).toBe('unlocked');
    expect(q('vault-banner')).toBeNull();
    expect(q('vault-dialog')).toBeNull();
  });

  test('a pull that brings the account vault turns the set-up into an unlock', async () => {
    let cloud = { cloud_vault_meta: null as unknown, local_vault_id: null, migration_sample: null };
    const c = signedInCore()
      .on('vault_status', () => 'not_setup')
      .on('sync_get_state', () => PULLED)
      .on('vault_get_cloud_state', () => cloud);
    await mount(c, <Sidebar />);
    expect(q('vault-setup-open')).not.toBeNull();
    cloud = { ...cloud, cloud_vault_meta: META };
    await act(async () => {
      core.emit('sync:pullCompleted', null);
      await settle();
    });
    expect(q('vault-setup-open')).toBeNull();
    expect(q('vault-join-open')).not.toBeNull();
  });

  // A device that has just signed in knows nothing of the account's vault until the service answers: it says it
  // is checking and offers no vault of its own, which would be a second vault for an account that has one.
  const NO_PULL_YET = { ...PULLED, last_pull_at: null };
  const NO_VAULT = { cloud_vault_meta: null as unknown, local_vault_id: null, migration_sample: null };
  test.each([
    { what: 'a pull finds none', event: 'sync:pullCompleted', cloud: NO_VAULT, then: 'setup' },
    { what: 'a pull brings it', event: 'sync:pullCompleted', cloud: { ...NO_VAULT, cloud_vault_meta: META }, then: 'join' },
    // A device added after coverage was turned on elsewhere syncs only once its vault is open: the check before
    // the held-back sync is what names the account's vault.
    { what: 'the generation check before a held-back sync brings it', event: 'vault:rotationNotice', cloud: { ...NO_VAULT, cloud_vault_meta: META }, then: 'join' },
  ])('until the service answers the vault screen says it is checking; then $what', async ({ event, cloud, then }) => {
    let known = NO_VAULT;
    const c = signedInCore()
      .on('vault_status', () => 'not_setup')
      .on('sync_get_state', () => NO_PULL_YET)
      .on('vault_get_cloud_state', () => known);
    await mount(c, <Sidebar />);
    expect(q('vault-banner')!.getAttribute('data-kind')).toBe('checking');
    expect(q('vault-banner')!.textContent).toContain('Checking whether your account already has a vault');
    expect(q('vault-setup-open')).toBeNull();
    expect(q('vault-join-open')).toBeNull();
    known = cloud;
    await act(async () => {
      core.emit(event, event === 'vault:rotationNotice' ? { requires_password: false, rotating: false, label: null } : null);
      await settle();
    });
    expect(q('vault-setup-open') !== null).toBe(then === 'setup');
    expect(q('vault-join-open') !== null).toBe(then === 'join');
  });

  test.each([
    { what: 'a pull in an earlier run', sync: PULLED },
    { what: 'sync being off', sync: { ...NO_PULL_YET, enabled: false } },
  ])('the set-up is offered at once after $what', async ({ sync }) => {
    const c = signedInCore()
      .on('vault_status', () => 'not_setup')
      .on('sync_get_state', () => sync)
      .on('vault_get_cloud_state', () => NO_VAULT);
    await mount(c, <Sidebar />);
    expect(q('vault-setup-open')).not.toBeNull();
  });
});

describe('settings dialog', () => {
  const noop = () => {};
  const select = (id: string) => q(id) as HTMLSelectElement;
  const selectedLabel = (id: string) => select(id).selectedOptions[0]!.textContent;

  test.each([
    [true, true],
    [false, false],
  ])('with a tray icon %s the close-to-tray option is shown: %s', async (hasTray, shown) => {
    await mount(signedInCore(), <SettingsDialog onClose={noop} hasTray={hasTray} />);
    expect(q('setting-close-to-tray') !== null).toBe(shown);
    expect(host.textContent!.includes('Keep running in the tray')).toBe(shown);
  });

  test.each([
    ['a panel shows the icon', true, true],
    ['no panel shows it', false, false],
    ['the core cannot tell', 'refused', false],
  ] as const)('the core is asked whether a tray is there: when %s the option is shown: %s', async (_, answer, shown) => {
    const c = signedInCore();
    if (answer === 'refused') c.fail('tray_available', 'Command tray_available not found');
    else c.on('tray_available', () => answer);
    await mount(c, <SettingsDialog onClose={noop} />);
    expect(core.callsOf('tray_available')).toHaveLength(1);
    expect(q('setting-close-to-tray') !== null).toBe(shown);
  });

  test('"forget the remembered password" is offered only while the core holds one, and goes once forgotten', async () => {
    await mount(signedInCore().on('vault_unlock_with_keychain', () => false), <SettingsDialog onClose={noop} />);
    expect(q('forget-remembered')).toBeNull();
    mounted?.unmount();
    mounted = null;

    const c = unlocksWith(signedInCore().on('vault_status', () => 'locked'), 'vault_unlock_with_keychain', () => true).on('keychain_delete_password', () => null);
    await mount(c, <SettingsDialog onClose={noop} />);
    expect(q('forget-remembered')).not.toBeNull();
    await click('forget-remembered');
    expect(core.callsOf('keychain_delete_password')).toHaveLength(1);
    expect(q('forget-remembered')).toBeNull();
  });

  test('a password remembered while unlocking makes the forget button appear; a refused forget keeps it', async () => {
    const c = signedInCore().on('vault_status', () => 'locked').on('vault_unlock_with_keychain', () => false).on('vault_unlock_rotated_remembered', () => false);
    unlocksWith(c, 'vault_unlock').on('keychain_set_password', () => null).fail('keychain_delete_password', 'Secret service unavailable');
    await mount(c, <SettingsDialog onClose={noop} />);
    expect(q('forget-remembered')).toBeNull();
    await act(async () => {
      expect(await app.unlockVault('Correct-Horse-Battery-42', true)).toBeNull();
    });
    expect(q('forget-remembered')).not.toBeNull();
    await click('forget-remembered');
    expect(q('forget-remembered')).not.toBeNull();
  });

  // The stored family keeps its CSS format, so values written before the choices existed still load.
  test.each([
    [undefined, 'DejaVu Sans Mono'],
    ['', 'DejaVu Sans Mono'],
    ['"DejaVu Sans Mono", "Liberation Mono", monospace', 'DejaVu Sans Mono'],
    ['DejaVu Sans Mono', 'DejaVu Sans Mono'],
    ["'Liberation Mono', monospace", 'Liberation Mono'],
    ['"Noto Sans Mono",monospace', 'Noto Sans Mono'],
    ['monospace', 'Monospace (system default)'],
    ['"Fira Code", monospace', 'Custom: "Fira Code", monospace'],
  ])('stored font %j shows as %s', async (stored, label) => {
    const c = signedInCore().on('settings_get_all', () => (stored === undefined ? {} : { terminal_font_family: stored }));
    await mount(c, <SettingsDialog onClose={noop} />);
    expect(selectedLabel('setting-font-family')).toBe(label);
  });

  test('choosing a font stores its CSS family list; an unknown stored value stays a choice until another is picked', async () => {
    const c = signedInCore().on('settings_get_all', () => ({ terminal_font_family: 'Hack, monospace' })).on('settings_set', () => null);
    await mount(c, <SettingsDialog onClose={noop} />);
    const choose = async (value: string) =>
      act(async () => {
        select('setting-font-family').value = value;
        select('setting-font-family').dispatchEvent(new Event('change', { bubbles: true }));
        await settle();
      });
    expect(Array.from(select('setting-font-family').options).map((o) => o.textContent)).toEqual([
      'DejaVu Sans Mono',
      'Liberation Mono',
      'Noto Sans Mono',
      'Monospace (system default)',
      'Custom: Hack, monospace',
    ]);
    await choose('"Liberation Mono", monospace');
    expect(core.callsOf('settings_set')).toEqual([{ key: 'terminal_font_family', value: '"Liberation Mono", monospace' }]);
    expect(selectedLabel('setting-font-family')).toBe('Liberation Mono');
    expect(host.textContent).not.toContain('Custom:');
    await choose('monospace');
    expect(app.store.getState().settings.terminal_font_family).toBe('monospace');
  });
  test('the font size shows a size taken over from another device while open; a typed size is stored on leaving the field', async () => {
    const c = signedInCore().on('settings_get_all', () => ({ terminal_font_size: '14' })).on('settings_set', () => null);
    await mount(c, <SettingsDialog onClose={noop} />);
    const size = () => q('setting-font-size') as HTMLInputElement;
    const leave = () => act(async () => {
      size().dispatchEvent(new FocusEvent('focusout', { bubbles: true }));
      await settle();
    });
    expect(size().value).toBe('14');
    await act(async () => {
      core.emit('settings:changed', { terminal_font_size: '14', cloud_settings_v1: '{"terminal_font_size":"18"}' });
      await settle();
    });
    expect(core.callsOf('settings_set')).toEqual([{ key: 'terminal_font_size', value: '18' }]);
    expect(size().value).toBe('18');

    // Leaving the field unchanged stores nothing; a typed size is kept while typing and stored on leaving.
    await leave();
    expect(core.callsOf('settings_set')).toHaveLength(1);
    await act(async () => type(size(), '20'));
    expect(size().value).toBe('20');
    await leave();
    expect(core.callsOf('settings_set').at(-1)).toEqual({ key: 'terminal_font_size', value: '20' });
    expect(size().value).toBe('20');

    // A size the terminal cannot take is not stored: the stored one comes back, with the reason.
    for (const bad of ['', '7', '33', '1.5', 'big']) {
      await act(async () => type(size(), bad));
      await leave();
      expect(core.callsOf('settings_set')).toHaveLength(2);
      expect(size().value).toBe('20');
      expect(q('settings-error')!.textContent).toBe('Enter a font size from 8 to 32');
    }
    await act(async () => type(size(), ' 9 '));
    await leave();
    expect(core.callsOf('settings_set').at(-1)).toEqual({ key: 'terminal_font_size', value: '9' });
    expect(q('settings-error')).toBeNull();
  });

  test('the installed fixed-width families are offered after the built-in ones and stored in the same CSS form', async () => {
    const c = signedInCore()
      .on('settings_get_all', () => ({ terminal_font_family: 'Hack, monospace' }))
      .on('fonts_list_monospace', () => ['DejaVu Sans Mono', 'Fira Code', 'Hack', 'Noto Sans Mono'])
      .on('settings_set', () => null);
    await mount(c, <SettingsDialog onClose={noop} />);
    expect(core.callsOf('fonts_list_monospace')).toHaveLength(1);
    expect(Array.from(select('setting-font-family').options).map((o) => o.textContent)).toEqual([
      'DejaVu Sans Mono',
      'Liberation Mono',
      'Noto Sans Mono',
      'Monospace (system default)',
      'Fira Code',
      'Hack',
    ]);
    // The value typed in an earlier version names an installed family now: no "Custom:" entry.
    expect(selectedLabel('setting-font-family')).toBe('Hack');
    await act(async () => {
      select('setting-font-family').value = '"Fira Code", monospace';
      select('setting-font-family').dispatchEvent(new Event('change', { bubbles: true }));
      await settle();
    });
    expect(core.callsOf('settings_set')).toEqual([{ key: 'terminal_font_family', value: '"Fira Code", monospace' }]);
  });
});

describe('vault forms', () => {
  test.each([
    ['Invalid password'],
    ['Decryption failed: authentication failed'],
  ])('a wrong password (%s) reads "Wrong vault password" with the core text as details', async (text) => {
    const c = signedInCore().on('vault_status', () => 'locked').on('vault_unlock_with_keychain', () => false).on('vault_unlock_rotated_remembered', () => false);
    c.fail('hosts_get_all', 'file is not a database').fail('vault_unlock', text);
    await mount(c, <Sidebar />);
    await act(async () => type(q('unlock-password')!, 'nope'));
    const before = q('unlock-submit')!.previousElementSibling;
    await click('unlock-submit');
    expect(q('vault-error-text')!.textContent).toBe('Wrong vault password');
    expect(q('vault-error-details')!.textContent).toBe(text);
    // The refusal comes after the button: nothing above it changed.
    expect(q('unlock-submit')!.previousElementSibling).toBe(before);
    expect(q('unlock-submit')!.compareDocumentPosition(q('vault-error')!) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });

  test('an error that is not about the password is shown as the core worded it, without details', async () => {
    const c = signedInCore().on('vault_status', () => 'locked').on('vault_unlock_with_keychain', () => false).on('vault_unlock_rotated_remembered', () => false);
    c.fail('hosts_get_all', 'file is not a database').fail('vault_unlock', 'Local vault metadata is missing');
    await mount(c, <Sidebar />);
    await act(async () => type(q('unlock-password')!, 'nope'));
    await click('unlock-submit');
    expect(q('vault-error-text')!.textContent).toBe('Local vault metadata is missing');
    expect(q('vault-error-details')).toBeNull();
  });

  async function openSetup(c: FakeCore) {
    await mount(c.on('vault_status', () => 'not_setup').on('sync_get_state', () => PULLED), <Sidebar />);
    await click('vault-setup-open');
  }

  test('a vault set up says so', async () => {
    await openSetup(signedInCore().on('vault_create', () => null).on('vault_publish_meta', () => null));
    await act(async () => {
      type(q('vault-password')!, 'Correct-Horse-Battery-42');
      type(q('vault-confirm')!, 'Correct-Horse-Battery-42');
    });
    await click('vault-create');
    expect(app.store.getState().vault.status).toBe('unlocked');
    expect(app.store.getState().notices.map((n) => [n.kind, n.text])).toEqual([['info', VAULT_SET_UP]]);
  });

  test('the password rules are there before any refusal, and stay beside a refusal', async () => {
    await openSetup(signedInCore().fail('vault_create', 'PASSWORD_TOO_SHORT'));
    expect(q('vault-rules')!.textContent).toContain('At least 12 characters');
    expect(q('vault-error')).toBeNull();
    await act(async () => {
      type(q('vault-password')!, 'short');
      type(q('vault-confirm')!, 'short');
    });
    await click('vault-create');
    expect(q('vault-error-text')!.textContent).toBe('The vault password needs at least 12 characters.');
    expect(q('vault-error-details')!.textContent).toBe('PASSWORD_TOO_SHORT');
    expect(q('vault-rules')!.textContent).toContain('At least 12 characters');
  });

  test('the set-up needs the password confirmed: an empty or different confirmation is refused beside it', async () => {
    await openSetup(signedInCore().on('vault_create', () => ({})));
    await act(async () => type(q('vault-password')!, 'Correct-Horse-Battery-42'));
    expect(q('vault-confirm-error')!.textContent).toBe('');
    await click('vault-create');
    expect(q('vault-confirm-error')!.textContent).toBe('The two passwords differ.');
    await act(async () => type(q('vault-confirm')!, 'Correct-Horse-Battery-41'));
    expect(q('vault-confirm-error')!.textContent).toBe('The two passwords differ.');
    expect((q('vault-create') as HTMLButtonElement).disabled).toBe(true);
    expect(core.callsOf('vault_create')).toHaveLength(0);
    await act(async () => type(q('vault-confirm')!, 'Correct-Horse-Battery-42'));
    expect(q('vault-confirm-error')!.textContent).toBe('');
    await click('vault-create');
    expect(core.callsOf('vault_create')).toEqual([{ password: 'Correct-Horse-Battery-42', timeoutMinutes: 15 }]);
  });
});

describe('notices', () => {
  // A code the core answers with is a detail: the sentence leads, the code stays under it.
  test.each([
    ['PASSWORD_TOO_WEAK', 'This password follows an obvious pattern or a common word. Choose another one.', 'PASSWORD_TOO_WEAK'],
    ['Some text of its own', 'Some text of its own', null],
  ])('a notice of "%s" reads "%s"', async (text, shown, details) => {
    await mount(signedInCore(), <Notices />);
    await act(async () => app.notify(text));
    const notice = q('notice')!;
    expect(notice.querySelector('span')!.firstChild!.textContent).toBe(shown);
    expect(q('notice-details')?.textContent ?? null).toBe(details);
  });
});

describe('sign-out', () => {
  async function clickSignOut() {
    await act(async () => {
      (q('account-button') as HTMLButtonElement).click();
      await settle();
    });
    await act(async () => {
      (q('sign-out') as HTMLButtonElement).click();
      await settle();
    });
  }

  test('says how many unsynced records stay on this device for the account, then signs out', async () => {
    const c = signedInCore().on('auth_unsynced_count', () => 3).on('auth_clear_session', () => null);
    await mount(c, <AccountBar onSettings={() => {}} />);
    await clickSignOut();
    expect(core.callsOf('auth_clear_session')).toHaveLength(0);
    expect(q('confirm-dialog')!.textContent).toContain(
      '3 records have not been synced yet. They stay on this device for ada@example.com and will be there again when you sign in to that account.',
    );
    await act(async () => {
      (q('confirm-action') as HTMLButtonElement).click();
      await settle();
    });
    expect(core.callsOf('auth_clear_session')).toHaveLength(1);
    expect(app.store.getState().account.status).toBe('signedOut');
    expect(q('confirm-dialog')).toBeNull();
  });

  const noCount = () => {
    throw 'file is not a database';
  };
  test.each([
    ['nothing is unsynced', () => 0],
    ['the core cannot count', noCount],
  ])('when %s the sign-out goes ahead without asking', async (_, answer) => {
    const c = signedInCore().on('auth_unsynced_count', answer).on('auth_clear_session', () => null);
    await mount(c, <AccountBar onSettings={() => {}} />);
    await clickSignOut();
    expect(q('confirm-dialog')).toBeNull();
    expect(core.callsOf('auth_clear_session')).toHaveLength(1);
    expect(app.store.getState().account.status).toBe('signedOut');
  });
});

describe('host form', () => {
  let closed = 0;
  const saving = () => signedInCore().on('hosts_create', () => null);
  const open = (c: FakeCore) => {
    closed = 0;
    return mount(c, <HostForm host={null} onClose={() => closed++} />);
  };
  async function fill(values: Record<string, string>) {
    await act(async () => {
      for (const [id, v] of Object.entries(values)) type(q(id)!, v);
    });
  }
  const good = { 'host-address': ' db.example.com ', 'host-port': '2222', 'host-username': ' deploy ' };

  test.each([
    ['host-address', '   ', 'Enter an address'],
    ['host-port', 'abc', 'Enter a port from 1 to 65535'],
    ['host-port', '99999', 'Enter a port from 1 to 65535'],
    ['host-port', '0', 'Enter a port from 1 to 65535'],
    ['host-port', '22abc', 'Enter a port from 1 to 65535'],
    ['host-port', '', 'Enter a port from 1 to 65535'],
    ['host-username', '  ', 'Enter a username'],
    ['host-keepalive', '1.5', 'Enter a whole number of seconds'],
  ])('%s = %j is refused with "%s" beside the field', async (id, value, message) => {
    await open(saving());
    await fill({ ...good, [id]: value });
    expect(q(`${id}-error`)!.textContent).toBe('');
    await act(async () => q(id)!.dispatchEvent(new FocusEvent('focusout', { bubbles: true })));
    expect(q(`${id}-error`)!.textContent).toBe(message);
    await click('form-save');
    expect(core.callsOf('hosts_create')).toHaveLength(0);
    expect(closed).toBe(0);
    const others = all('host-form').flatMap((f) => Array.from(f.querySelectorAll('.field-error'))).filter((e) => e.textContent !== '');
    expect(others.map((e) => e.textContent)).toEqual([message]);
  });

  test('a field cleared without an input event (as a driver or autofill does) is read again on leaving it', async () => {
    await open(saving());
    await fill(good);
    const field = q('host-port') as HTMLInputElement;
    await act(async () => {
      field.value = '';
      field.dispatchEvent(new FocusEvent('focusout', { bubbles: true }));
    });
    expect(field.value).toBe('');
    expect(q('host-port-error')!.textContent).toBe('Enter a port from 1 to 65535');
  });

  test('good values are saved trimmed, with a numeric port', async () => {
    await open(saving());
    await fill({ ...good, 'host-keepalive': '30' });
    await click('form-save');
    const [{ host }] = core.callsOf('hosts_create');
    expect(host).toMatchObject({ label: 'db.example.com', address: 'db.example.com', port: 2222 });
    expect(host.sshConfig).toMatchObject({ port: 2222, username: 'deploy', keepaliveInterval: 30 });
    expect(closed).toBe(1);
  });

  test('a key file path must be readable: the core text is the details line, and a readable one saves', async () => {
    const c = saving().fail('read_text_file', "Failed to read file '/home/ada/.ssh/nope': No such file or directory (os error 2)");
    await open(c);
    await fill(good);
    await click('host-auth-key');
    await fill({ 'host-key': ' ~/.ssh/nope ' });
    await click('form-save');
    expect(core.callsOf('read_text_file')).toEqual([{ path: '~/.ssh/nope' }]);
    const error = q('host-key-error')!;
    expect(error.firstChild!.textContent).toBe('Cannot read this key file');
    expect(error.querySelector('.details')!.textContent).toBe("Failed to read file '/home/ada/.ssh/nope': No such file or directory (os error 2)");
    expect(core.callsOf('hosts_create')).toHaveLength(0);

    c.on('read_text_file', () => 'key text');
    await fill({ 'host-key': '~/.ssh/id_ed25519' });
    await click('form-save');
    expect(core.callsOf('hosts_create')[0].host.sshConfig.privateKey).toBe('~/.ssh/id_ed25519');
    expect(core.callsOf('read_text_file').map((a) => a.path)).toEqual(['~/.ssh/nope', '~/.ssh/id_ed25519']);
  });

  test('a pasted key is not a path and is saved without a file check', async () => {
    await open(saving().fail('read_text_file', 'must not be asked'));
    await fill(good);
    await click('host-auth-key');
    const pem = '-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk=\n-----END OPENSSH PRIVATE KEY-----\n';
    await fill({ 'host-key': pem });
    await click('form-save');
    expect(core.callsOf('read_text_file')).toHaveLength(0);
    expect(core.callsOf('hosts_create')[0].host.sshConfig.privateKey).toBe(pem);
  });

  test('a refusal by the core does not move the buttons: the error slot is there before and after', async () => {
    await open(signedInCore().fail('hosts_create', 'Port must be an integer between 1 and 65535 (got 99999)'));
    await fill(good);
    const slot = q('error-slot')!;
    const foot = q('form-save')!.parentElement!;
    expect(slot.textContent).toBe('');
    await click('form-save');
    expect(q('error-slot')).toBe(slot);
    expect(q('form-save')!.parentElement).toBe(foot);
    expect(slot.querySelector('[data-testid="form-error"]')!.textContent).toBe('Port must be an integer between 1 and 65535 (got 99999)');
    expect(closed).toBe(0);
  });
});
