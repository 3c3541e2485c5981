// Signing in and out of the account, and loading what a signed-in user sees.
import { call } from '../../ipc/commands';
import { errorText } from '../../ipc/bridge';
import type { AppContext } from './context';

// How long a sign-in may wait for its browser before the address is shown for opening by hand.
export const SHOW_ADDRESS_AFTER_MS = 1500;

export interface AccountDeps {
  refreshVault: () => Promise<void>;
  unlockWithRemembered: () => Promise<boolean>;
  loadRegistry: () => Promise<void>;
  loadSettings: () => Promise<void>;
  loadRecents: () => Promise<void>;
  loadForwards: () => Promise<void>;
  loadSync: () => Promise<void>;
}

export function accountActions({ get, dispatch, notify, attempt }: AppContext, deps: AccountDeps) {
  const { refreshVault, unlockWithRemembered, loadRegistry, loadSettings, loadRecents, loadForwards, loadSync } = deps;
  let signInLoad: Promise<void> | null = null;

  async function loadAccount(): Promise<void> {
    const info = await attempt(call('auth_get_user_info'));
    if (info) dispatch({ type: 'account/set', patch: { email: info.email, userName: info.userName } });
    const credits = await call('auth_get_credits').catch(() => null);
    if (credits) dispatch({ type: 'account/set', patch: { credits: credits.credits, membershipType: credits.membershipType } });
  }

  async function afterSignIn(): Promise<void> {
    if (signInLoad) return signInLoad;
    signInLoad = (async () => {
      dispatch({ type: 'account/set', patch: { status: 'signedIn', loginError: null, sessionExpired: false } });
      await loadAccount();
      // The account's vault and records are asked for at once: a device that has just signed in must not offer a
      // vault of its own, or show no hosts, until the automatic sync's next interval. The pull announces itself;
      // one that has to wait (the automatic sync is already pulling) is left to that one.
      void call('sync_pull', { authToken: '' }).catch(() => null);
      await refreshVault();
      if (get().vault.status === 'locked') await unlockWithRemembered();
      await Promise.all([loadRegistry(), loadSettings(), loadRecents(), loadForwards(), loadSync()]);
    })();
    try {
      await signInLoad;
    } finally {
      signInLoad = null;
    }
  }

  // Opens the sign-in page in the browser. When no browser can be started the address is shown, but only while
  // the sign-in still waits: one that completes without a browser (the program approving a stand-in service's
  // sign-in itself) needs nothing of the user.
  async function openSignInPage(url: string, waiting: () => boolean): Promise<void> {
    try {
      await call('plugin:opener|open_url', { url });
    } catch (e) {
      const text = `${errorText(e)}. Open this address in your browser: ${url}`;
      setTimeout(() => waiting() && notify(text, 'info'), SHOW_ADDRESS_AFTER_MS);
    }
  }

  // Opens the page and waits for the sign-in it starts.
  async function awaitSignIn(url: string, reauthOnly: boolean): Promise<void> {
    let waiting = true;
    try {
      await openSignInPage(url, () => waiting);
      await call('auth_await_callback', { reauthOnly });
    } finally {
      waiting = false;
    }
  }

  async function signIn(provider: string): Promise<void> {
    dispatch({ type: 'account/set', patch: { status: 'signingIn', loginError: null } });
    try {
      await awaitSignIn(await call('auth_login_start', { provider }), false);
      await afterSignIn();
    } catch (e) {
      const text = errorText(e);
      const signedIn = await call('auth_is_authenticated').catch(() => false);
      if (signedIn) {
        dispatch({ type: 'account/set', patch: { status: 'signedIn' } });
        if (text !== 'login_cancelled') notify(text);
        return;
      }
      // A cancelled attempt is the user's own choice; any other failure stays on the sign-in screen.
      const loginError = text === 'login_cancelled' ? null : get().account.loginError ?? text;
      dispatch({ type: 'account/set', patch: { status: 'signedOut', loginError } });
    }
  }

  // A second sign-in for the account already signed in, when the core asks for a fresh one.
  async function reauthenticate(provider: string): Promise<void> {
    try {
      await awaitSignIn(await call('auth_login_start', { provider }), true);
      dispatch({ type: 'account/set', patch: { freshLoginRequired: false } });
    } catch (e) {
      if (errorText(e) !== 'login_cancelled') notify(errorText(e));
    }
  }

  const cancelSignIn = () => attempt(call('auth_login_cancel'));

  // How many records a sign-out would keep on this device for the account (changes not yet synced); null when
  // the core cannot tell, for example while the vault keeps the store locked.
  const unsyncedCount = (): Promise<number | null> => call('auth_unsynced_count').catch(() => null);

  async function signOut(): Promise<void> {
    const done = await attempt(call('auth_clear_session'));
    // The core announces the sign-out with an event; act on success as well in case it came first.
    if (done === null && get().account.status === 'signedIn') dispatch({ type: 'account/signedOut', expired: false });
  }

  return { afterSignIn, signIn, reauthenticate, cancelSignIn, unsyncedCount, signOut };
}
