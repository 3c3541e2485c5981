import { createContext, useContext, useMemo, useSyncExternalStore } from 'react';
import type { Host } from '../ipc/types';
import type { App } from '../store/actions';
import { targetHosts } from '../store/meshHosts';
import type { State } from '../store/state';

const AppContext = createContext<App | null>(null);

export const AppProvider = AppContext.Provider;

export function useApp(): App {
  const app = useContext(AppContext);
  if (!app) throw new Error('useApp outside AppProvider');
  return app;
}

// Reads a slice of the application state; the view renders again when that slice changes.
export function useAppState<T>(select: (s: State) => T): T {
  const { store } = useApp();
  return useSyncExternalStore(store.subscribe, () => select(store.getState()));
}

// The saved hosts a connection, a proxy exit or a session record may point at: this device's own mesh record
// is left out.
export function useTargetHosts(): Host[] {
  const hosts = useAppState((s) => s.hosts);
  const selfKey = useAppState((s) => s.meshSelfKey);
  return useMemo(() => targetHosts(hosts, selfKey), [hosts, selfKey]);
}
