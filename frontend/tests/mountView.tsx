// Renders a view of the real front end on a test core, as the page would.
import { act, type ReactElement } from 'react';
import { createRoot } from 'react-dom/client';
import { createApp, type App } from '../src/store/actions';
import { AppProvider } from '../src/ui/context';
import { settle, type FakeCore } from './fakeBridge';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface Mounted {
  app: App;
  host: HTMLDivElement;
  // Unmounts the view and stops the front end and the core.
  unmount: () => void;
}

// `waitForInit` false renders while the core's first answers are still on their way.
export async function mountView(core: FakeCore, view: ReactElement, waitForInit = true): Promise<Mounted> {
  core.install();
  const app = createApp();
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
