// What every section of the application's operations shares: the store, the notices that show a failure with
// the core's own text, the terminal hub, the sizes the terminal views report and the shares being published.
import { errorText } from '../../ipc/bridge';
import { SharePublishers } from '../../share/publishers';
import type { PublisherOptions } from '../../share/publisher';
import { TerminalHub, type FlowLimits } from '../../terminal/hub';
import { createStore, type Store } from '../store';
import { initialState, reducer, type Action, type Notice, type State } from '../state';

export type AppStore = Store<State, Action>;

export interface TerminalSize {
  cols: number;
  rows: number;
}

export interface AppOptions {
  flow?: FlowLimits;
  // How the shares made here reach the service (tests give their own WebSocket).
  sharing?: PublisherOptions;
}

export function newId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return `${Date.now().toString(16)}-${Math.random().toString(16).slice(2, 10)}`;
}

export function createContext(options: AppOptions) {
  const store: AppStore = createStore(reducer, initialState);
  const get = () => store.getState();
  const dispatch = store.dispatch;
  let noticeId = 0;
  // The size each tab's view last reported.
  const sizes = new Map<string, TerminalSize>();

  const notify = (text: string, kind: 'error' | 'info' = 'error', topic?: Notice['topic']) => {
    const last = get().notices[get().notices.length - 1];
    if (last && last.text === text && last.kind === kind) return;
    dispatch({ type: 'notice/shown', notice: { id: ++noticeId, kind, text, ...(topic ? { topic } : {}) } });
  };

  // Runs a command; a failure is shown with the core's text and answers undefined.
  async function attempt<T>(p: Promise<T>): Promise<T | undefined> {
    try {
      return await p;
    } catch (e) {
      notify(errorText(e));
      return undefined;
    }
  }

  const tabOf = (id: string) => get().tabs.find((t) => t.id === id);

  const hub = new TerminalHub(
    {
      exited: (id, code) => dispatch({ type: 'tab/patched', id, patch: { status: 'exited', exitCode: code } }),
      shellReady: () => {},
      disconnected: (id, reason) => dispatch({ type: 'tab/patched', id, patch: { reason } }),
      error: (text) => notify(text),
    },
    (id) => tabOf(id)?.type ?? null,
    options.flow,
  );

  // The shares this window publishes; viewers may type only into a share made with input allowed.
  const shares = new SharePublishers(hub, options.sharing);

  return { store, get, dispatch, notify, attempt, tabOf, hub, sizes, shares };
}

export type AppContext = ReturnType<typeof createContext>;
