import { act, type ReactElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { createApp, type App } from '../src/store/actions';
import { AppProvider } from '../src/ui/context';
import { Sidebar } from '../src/ui/Sidebar';
import { SIGN_IN_TIME_LIMIT_MS, SignInScreen } from '../src/ui/SignIn';
import { AccountBar } from '../src/ui/Workspace';
import { FakeCore, hostRecord, settle, signedInCore } from './fakeBridge';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let core: FakeCore;
let app: App;
let root: Root | null = null;
let host: HTMLDivElement;

async function mount(c: FakeCore, view: ReactElement) {
  core = c;
  core.install();
  app = createApp();
  await app.init();
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => {
    root!.render(<AppProvider value={app}>{view}</AppProvider>);
    await settle();
  });
}

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  host?.remove();
  app?.dispose();
  core?.uninstall();
});

const q = (id: string) => host.querySelector(`[data-testid="${id}"]`);
const all = (id: string) => Array.from(host.querySelectorAll(`[data-testid="${id}"]`));

function type(input: Element, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  setter.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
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

  test('a vault that is not set up offers the set-up; a weak password is refused with the core code', async () => {
    const c = signedInCore().on('vault_status', () => 'not_setup').fail('vault_create', 'PASSWORD_TOO_WEAK');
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
    expect(q('vault-error')!.textContent).toContain('PASSWORD_TOO_WEAK');
    expect(core.callsOf('vault_create')).toEqual([{ password: 'passwordpassword', timeoutMinutes: 15 }]);
    await act(async () => type(q('vault-password')!, 'Correct-Horse-Battery-42'));
    expect(q('vault-error')).toBeNull();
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
