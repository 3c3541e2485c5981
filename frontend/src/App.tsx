import { useEffect, useState } from 'react';
import { appName, appVersion, vaultStatus } from './ipc/app';
import { errorText, isDesktop } from './ipc/bridge';
import { TabBar } from './TabBar';

type Vault = { state: 'loading' } | { state: 'ready'; text: string } | { state: 'unavailable'; reason: string };

function describeVault(v: Record<string, unknown>): string {
  if (v.unlocked === true) return 'unlocked';
  if (v.exists === false || v.configured === false) return 'not set up';
  if (v.unlocked === false) return 'locked';
  return JSON.stringify(v);
}

export function App() {
  const [name, setName] = useState('OrvTerminal');
  const [version, setVersion] = useState('');
  const [vault, setVault] = useState<Vault>({ state: 'loading' });

  useEffect(() => {
    if (!isDesktop()) {
      setVault({ state: 'unavailable', reason: 'not running in the desktop program' });
      return;
    }
    appName().then(setName, () => {});
    appVersion().then(setVersion, () => {});
    vaultStatus().then(
      (v) => setVault({ state: 'ready', text: describeVault(v) }),
      (e) => setVault({ state: 'unavailable', reason: errorText(e) }),
    );
  }, []);

  return (
    <div className="app">
      <TabBar tabs={[]} />
      <main className="home">
        <h1 data-testid="app-name">{name}</h1>
        <p className="version" data-testid="app-version">
          {version ? `Version ${version}` : ''}
        </p>
        <section className="status">
          <span className="label">Vault</span>
          <span data-testid="vault-status" data-state={vault.state}>
            {vault.state === 'loading' && 'checking…'}
            {vault.state === 'ready' && vault.text}
            {vault.state === 'unavailable' && 'not available'}
          </span>
          {vault.state === 'unavailable' && (
            <span className="detail" data-testid="vault-detail">
              {vault.reason}
            </span>
          )}
        </section>
      </main>
    </div>
  );
}
