// A small observable store: one state value, changed only through the reducer, with subscribers told after
// every change. React views read it through `useSyncExternalStore`; code outside React (the terminal hub,
// later the agent's tool executor) reads `getState` and calls `dispatch` directly.

export interface Store<S, A> {
  getState(): S;
  dispatch(action: A): void;
  subscribe(listener: () => void): () => void;
}

export function createStore<S, A>(reducer: (state: S, action: A) => S, initial: S): Store<S, A> {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    getState: () => state,
    dispatch(action) {
      const next = reducer(state, action);
      if (next === state) return;
      state = next;
      for (const l of Array.from(listeners)) l();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

// Resolves with the first state that satisfies `test` (at once when the current one does).
export function waitFor<S, A>(store: Store<S, A>, test: (s: S) => boolean, timeoutMs: number): Promise<S> {
  return new Promise((resolve, reject) => {
    if (test(store.getState())) return resolve(store.getState());
    const timer = setTimeout(() => {
      stop();
      reject(new Error('timed out'));
    }, timeoutMs);
    const stop = store.subscribe(() => {
      const s = store.getState();
      if (!test(s)) return;
      clearTimeout(timer);
      stop();
      resolve(s);
    });
  });
}
