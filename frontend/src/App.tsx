import { lazy, Suspense, useEffect, useState } from 'react';
import { isDesktop } from './ipc/bridge';
import { createApprovals } from './mcp/approvals';
import { mountMcpBridge } from './mcp/mcp-bridge';
import { ApprovalDialog } from './ui/ApprovalDialog';
import { createApp, type App as AppApi } from './store/actions';
import { AppProvider, useAppState } from './ui/context';
import { FeedbackHost } from './ui/Feedback';
import { SignInScreen } from './ui/SignIn';
import { UpdateNotice } from './ui/UpdateNotice';
import { Notices } from './ui/Notices';

// The signed-in workspace (with the terminal) is loaded when first shown: the sign-in screen goes without it.
const Workspace = lazy(() => import('./ui/Workspace').then((m) => ({ default: m.Workspace })));

function Root() {
  const status = useAppState((s) => s.account.status);
  return (
    <>
      <UpdateNotice />
      {status === 'signedIn' ? (
        <Suspense fallback={null}>
          <Workspace />
        </Suspense>
      ) : (
        <SignInScreen />
      )}
      <Notices />
      <FeedbackHost />
    </>
  );
}

// The root view: creates the application once, starts it on the first render and ends it on unmount.
export function App({ app: given }: { app?: AppApi }) {
  const [app] = useState(() => given ?? createApp());
  const [approvals] = useState(() => createApprovals());
  useEffect(() => {
    if (isDesktop()) void app.init();
    return () => app.dispose();
  }, [app]);
  // The agent's tool executor, mounted once with the application.
  useEffect(() => (isDesktop() ? mountMcpBridge(app, { approvals }) : undefined), [app, approvals]);
  // The mesh security events' passes, from the start on.
  useEffect(() => (isDesktop() ? app.startMeshSecurity() : undefined), [app]);
  return (
    <AppProvider value={app}>
      <Root />
      <ApprovalDialog approvals={approvals} />
    </AppProvider>
  );
}
