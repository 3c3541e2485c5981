// Starting and ending the page's side: the core's events, the terminal stream, then the account.
import { call, on } from '../../ipc/commands';
import { errorText, type UnlistenFn } from '../../ipc/bridge';
import type { Settings } from '../../ipc/types';
import type { AppContext } from './context';
import { hostKeyChangeOf } from './terminals';

export interface LifecycleDeps {
  afterSignIn: () => Promise<void>;
  refreshVault: () => Promise<void>;
  vaultLocked: () => void;
  loadRegistry: () => Promise<void>;
  loadSettings: () => Promise<void>;
  loadForwards: () => Promise<void>;
  // A pulled settings document: what another device set is taken over.
  adoptCloudSettings: (settings: Settings) => Promise<void>;
  listenSync: () => Promise<UnlistenFn[]>;
}

export function lifecycleActions({ get, dispatch, notify, hub, sizes, shares }: AppContext, deps: LifecycleDeps) {
  const { afterSignIn, refreshVault, vaultLocked, loadRegistry, loadSettings, loadForwards, adoptCloudSettings, listenSync } =
    deps;
  const unlisten: UnlistenFn[] = [];
  let disposed = false;

  async function listenAll(): Promise<void> {
    unlisten.push(
      await on('auth:loggedIn', () => {
        if (get().account.status !== 'signingIn') void afterSignIn();
      }),
      await on('auth:loginStatus', (text) => dispatch({ type: 'account/set', patch: { loginError: text } })),
      await on('auth:loggedOut', (p) => {
        // The account's shares stop being live here once it signed out (the links stay until revoked).
        shares.stopAll();
        dispatch({ type: 'account/signedOut', expired: p?.reason === 'session_expired' });
      }),
      await on('auth:reauthenticated', (p) => dispatch({ type: 'account/set', patch: { email: p.email, freshLoginRequired: false } })),
      await on('auth:creditsUpdated', (p) =>
        dispatch({ type: 'account/set', patch: { credits: p.credits, membershipType: p.membershipType } }),
      ),
      await on('auth:freshLoginRequired', () => dispatch({ type: 'account/set', patch: { freshLoginRequired: true } })),
      await on('vault:locked', () => vaultLocked()),
      await on('vault:plaintextUpgraded', () => void loadRegistry()),
      // The core sends the settings it holds; anything else is read from it again.
      await on('settings:changed', (settings) => {
        if (!settings || typeof settings !== 'object') return void loadSettings();
        dispatch({ type: 'settings/loaded', settings });
        void adoptCloudSettings(settings);
      }),
      await on('ssh_status', (e) => {
        dispatch({ type: 'ssh/status', event: e });
        const change = e.status === 'error' ? hostKeyChangeOf(e.reason) : null;
        if (change) dispatch({ type: 'hostKey/prompt', prompt: { sessionId: e.sessionId, change } });
        // A shell opened again after a reconnect gets the view's present size.
        const size = sizes.get(e.sessionId);
        if (e.status === 'connected' && size) void call('ssh_resize', { sessionId: e.sessionId, ...size }).catch(() => null);
        if (e.status === 'disconnected' || e.status === 'error') void loadForwards();
      }),
      await on('sftp:transferProgress', (p) => dispatch({ type: 'transfer/progress', progress: p })),
      ...(await listenSync()),
    );
  }

  // Starts the page's side: listeners, the terminal stream, then the account.
  async function init(): Promise<void> {
    disposed = false;
    await listenAll();
    await hub.start().catch((e) => notify(errorText(e)));
    // Ended while starting (a view mounted and unmounted at once): release what was registered.
    if (disposed) return dispose();
    const signedIn = await call('auth_is_authenticated').catch(() => false);
    if (signedIn) await afterSignIn();
    else {
      const expired = await call('auth_logout_expired').catch(() => false);
      dispatch({ type: 'account/set', patch: { status: 'signedOut', sessionExpired: expired } });
      await refreshVault();
    }
  }

  function dispose(): void {
    disposed = true;
    for (const u of unlisten.splice(0)) u();
    shares.stopAll();
    hub.stop();
  }

  return { init, dispose };
}
