// Renders a view of the real front end on a test core, as the page would.
import { act, type ReactElement } from 'react';
import { createRoot } from 'react-dom/client';
import { createApp, type App, type AppOptions } from '../src/store/actions';
import { AppProvider } from '../src/ui/context';
import { afterEach } from 'vitest';
import { settle, typeText, type FakeCore } from './fakeBridge';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface Mounted {
  app: App;
  host: HTMLDivElement;
  // Unmounts the view and stops the front end and the core.
  unmount: () => void;
}

// `waitForInit` false renders while the core's first answers are still on their way; `options` are the front
// end's own (a test's WebSocket for shares, say).
export async function mountView(core: FakeCore, view: ReactElement, waitForInit = true, options: AppOptions = {}): Promise<Mounted> {
  core.install();
  const app = createApp(options);
  const started = app.init();
  if (waitForInit) await started;
  const host = document.createElement('div');
  document.body.appendChild(host);
  const root = createRoot(host);
  await act(async () => {
    root.render(<AppProvider value={app}>{view}</AppProvider>);
    await settle();
  });
  const unmount = () => {
    act(() => root.unmount());
    host.remove();
    app.dispose();
    core.uninstall();
  };
  return { app, host, unmount };
}

// One view per test, mounted by `mount` and unmounted after the test, with the queries and input the view
// tests use. `current` holds the test's core and front end once mounted.
export function viewHarness() {
  const current = { core: null as unknown as FakeCore, app: null as unknown as App, mounted: null as Mounted | null };
  afterEach(() => {
    current.mounted?.unmount();
    current.mounted = null;
  });
  const mount = async (core: FakeCore, view: ReactElement, options: AppOptions = {}) => {
    current.core = core;
    current.mounted = await mountView(core, view, true, options);
    current.app = current.mounted.app;
  };
  const q = (id: string) => current.mounted!.host.querySelector(`[data-testid="${id}"]`);
  const all = (id: string) => Array.from(current.mounted!.host.querySelectorAll(`[data-testid="${id}"]`));
  const during = (run: () => void) =>
    act(async () => {
      run();
      await settle();
    });
  const click = (el: Element | null) => during(() => (el as HTMLButtonElement).click());
  const type = (el: Element | null, text: string) => during(() => typeText(el!, text));
  const emit = (name: string, payload: unknown) => during(() => current.core.emit(name, payload));
  return { current, mount, q, all, click, type, emit, during };
}
