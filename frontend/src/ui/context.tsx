import { createContext, useContext, useSyncExternalStore } from 'react';
import type { App } from '../store/actions';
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
