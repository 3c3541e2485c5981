import { useEffect, useState } from 'react';
import { isDesktop } from './ipc/bridge';
import { createApp, type App as AppApi } from './store/actions';
import { AppProvider, useAppState } from './ui/context';
import { FeedbackHost } from './ui/Feedback';
import { SignInScreen } from './ui/SignIn';
import { UpdateNotice } from './ui/UpdateNotice';
import { Notices, Workspace } from './ui/Workspace';

function Root() {
  const status = useAppState((s) => s.account.status);
  return (
    <>
      <UpdateNotice />
      {status === 'signedIn' ? <Workspace /> : <SignInScreen />}
      <Notices />
      <FeedbackHost />
    </>
  );
}

// The root view: creates the application once, starts it on the first render and ends it on unmount.
export function App({ app: given }: { app?: AppApi }) {
  const [app] = useState(() => given ?? createApp());
  useEffect(() => {
    if (isDesktop()) void app.init();
    return () => app.dispose();
  }, [app]);
  return (
    <AppProvider value={app}>
      <Root />
    </AppProvider>
  );
}
