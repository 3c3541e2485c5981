import { act } from 'react';
import { afterEach, describe, expect, test } from 'vitest';
import type { App } from '../src/store/actions';
import { useAppState } from '../src/ui/context';
import { SessionStrip } from '../src/ui/Workspace';
import { FakeCore, hostRecord, settle, signedInCore, typeText } from './fakeBridge';
import { mountView, type Mounted } from './mountView';

let core: FakeCore;
let app: App;
let mounted: Mounted | null = null;
let tabId: string;

function ActiveStrip() {
  const tab = useAppState((s) => s.tabs[0]);
  return tab ? <SessionStrip tab={tab} onFiles={() => undefined} filesOpen={false} /> : null;
}

// A signed-in front end with one tab on a saved host at 127.0.0.1:2222, its session started.
async function mountTab(sshConfig?: Record<string, unknown>) {
  core = signedInCore({ hosts: [hostRecord({ address: '127.0.0.1', port: 2222, ...(sshConfig ? { sshConfig } : {}) })] })
    .on('ssh_session_start', () => null)
    .on('ssh_set_initial_size', () => null)
    .on('ssh_session_stop', () => null);
  mounted = await mountView(core, <ActiveStrip />);
  app = mounted.app;
  await act(async () => {
    tabId = (await app.restoreHostTab('h1'))!;
    await settle();
  });
}

async function status(status: string, over: Record<string, unknown> = {}) {
  await act(async () => {
    core.emit('ssh_status', { sessionId: tabId, status, attempt: 0, nextRetryMs: null, reason: null, phase: null, ...over });
    await settle();
  });
}

async function click(id: string) {
  await act(async () => {
    (document.querySelector(`[data-testid="${id}"]`) as HTMLButtonElement).click();
    await settle();
  });
}

const text = (id: string) => document.querySelector(`[data-testid="${id}"]`)?.textContent ?? null;

afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

const REFUSED_PASSWORD = 'Password auth failed: result=The server refused the password; it accepts: public key, password';
const REFUSED_KEY = 'Key auth failed: result=The server refused the key; it accepts: public key';
const CASES: [string, string, string][] = [
  ['password refused', REFUSED_PASSWORD, 'The server refused the password or key.'],
  ['key refused', REFUSED_KEY, 'The server refused the password or key.'],
  ['connection refused', 'SSH connect to 127.0.0.1:2222 failed: Connection refused (os error 111)', 'Nothing is listening on 127.0.0.1:2222.'],
  ['timeout', 'SSH connect to 127.0.0.1:2222 failed: Connection timed out (os error 110)', 'The host did not answer.'],
  [
    'unknown name',
    'SSH connect to 127.0.0.1:2222 failed: failed to lookup address information: Name or service not known',
    'The host name could not be found.',
  ],
  ['bad port', 'invalid type: string "22x", expected u16', 'The port must be a number from 1 to 65535.'],
  [
    'changed host key',
    'HOST_KEY_CHANGED:{"host":"127.0.0.1","port":2222,"offered":{"alg":"ssh-ed25519"}}',
    'The key of 127.0.0.1:2222 is not the one saved for it. Check it before you connect again.',
  ],
];

describe('connection status of a tab that never connected', () => {
  test.each(CASES)('%s: retry wait and final failure read "Could not connect", a sentence and the exact details', async (_name, core_text, sentence) => {
    await mountTab();
    await status('connecting', { phase: 'tcp_handshake' });
    expect(text('session-text')).toBe('Connecting to 127.0.0.1:2222…');

    await status('reconnecting', { nextRetryMs: 2000, reason: core_text });
    expect(text('session-text')).toBe('Could not connect to 127.0.0.1:2222. Retrying in 2s');
    expect(text('session-reason')).toBe(sentence);
    expect(document.querySelector('[data-testid="session-details"]')).toBeNull();
    await click('session-details-toggle');
    expect(text('session-details')).toBe(core_text);

    await status('error', { attempt: 3, reason: core_text });
    expect(text('session-text')).toBe('Could not connect to 127.0.0.1:2222');
    expect(text('session-reason')).toBe(sentence);
    expect(text('session-details')).toBe(core_text);
    expect(document.body.textContent).not.toContain('Connection lost');
  });

  test('an unknown core text is shown as it stands, with its whole text behind Details', async () => {
    await mountTab();
    const odd = 'SSH connect to 127.0.0.1:2222 failed: kex error : no match for method';
    await status('error', { attempt: 3, reason: odd });
    expect(text('session-reason')).toBe(odd);
    await click('session-details-toggle');
    expect(text('session-details')).toBe(odd);
  });
});

describe('a cloud machine with nothing on port 22', () => {
  test("says the machine's SSH server has to listen on port 22", async () => {
    await mountTab();
    await act(async () => {
      app.store.dispatch({ type: 'tab/patched', id: tabId, patch: { cloudVmId: 'cloud-vm-dev', hostPort: 22 } });
      await settle();
    });
    await status('error', { attempt: 3, reason: 'SSH connect to 127.0.0.1:22 failed: Connection refused (os error 111)' });
    expect(text('session-reason')).toBe("Nothing is listening on 127.0.0.1:22: the machine's SSH server has to listen on port 22.");
  });
});

describe('connection status after a connection existed', () => {
  test('a drop reads "Connection lost", also on a later failed retry', async () => {
    await mountTab();
    await status('connected');
    await status('reconnecting', { nextRetryMs: 5000, reason: 'channel closed' });
    expect(text('session-text')).toBe('Connection lost. Retrying in 5s');
    expect(text('session-reason')).toBe('channel closed');

    const refused = 'SSH connect to 127.0.0.1:2222 failed: Connection refused (os error 111)';
    await status('connecting', { attempt: 1, phase: 'tcp_handshake' });
    await status('reconnecting', { attempt: 1, nextRetryMs: 5000, reason: refused });
    expect(text('session-text')).toBe('Connection lost. Retrying in 5s');
    expect(text('session-reason')).toBe('Nothing is listening on 127.0.0.1:2222.');
    await status('error', { attempt: 3, reason: refused });
    expect(text('session-text')).toBe('Connection failed');
  });
});

describe('Cancel', () => {
  test.each([
    ['connecting', { phase: 'tcp_handshake' }],
    ['reconnecting', { nextRetryMs: 10000, reason: 'SSH connect to 127.0.0.1:2222 failed: Connection timed out (os error 110)' }],
  ] as const)('while %s stops the session and leaves the tab ready to reconnect', async (state, over) => {
    await mountTab();
    await status(state, over);
    await click('cancel-connect');
    expect(core.callsOf('ssh_session_stop')).toEqual([{ sessionId: tabId }]);
    expect(document.querySelector('[data-testid="session-strip"]')!.getAttribute('data-status')).toBe('disconnected');
    expect(document.querySelector('[data-testid="cancel-connect"]')).toBeNull();
    expect(document.querySelector('[data-testid="reconnect"]')).not.toBeNull();
    expect(app.store.getState().tabs.map((t) => t.id)).toEqual([tabId]);
  });

  test('is not offered on a connected session', async () => {
    await mountTab();
    await status('connected');
    expect(document.querySelector('[data-testid="cancel-connect"]')).toBeNull();
  });

  test('a stop the core refuses keeps the state and shows the error', async () => {
    await mountTab();
    core.fail('ssh_session_stop', 'Sign in first');
    await status('connecting', { phase: 'tcp_handshake' });
    await click('cancel-connect');
    expect(document.querySelector('[data-testid="session-strip"]')!.getAttribute('data-status')).toBe('connecting');
    expect(app.store.getState().notices.map((n) => n.text)).toContain('Sign in first');
  });
});

describe('a private key that does not open', () => {
  const KEYS: [string, string, string][] = [
    [
      'no passphrase',
      'Failed to parse private key: the key is encrypted and no passphrase was given',
      "The private key is locked with a passphrase. Enter it in the host's settings.",
    ],
    [
      'no passphrase for a PuTTY key',
      'Failed to parse private key: a passphrase is required for this key',
      "The private key is locked with a passphrase. Enter it in the host's settings.",
    ],
    [
      'wrong passphrase',
      'Failed to parse private key: wrong passphrase',
      "The passphrase does not unlock the private key. Enter the right one in the host's settings.",
    ],
    [
      'wrong passphrase for a PuTTY key',
      'Failed to parse private key: wrong passphrase or corrupted key file',
      "The passphrase does not unlock the private key. Enter the right one in the host's settings.",
    ],
    [
      'missing file',
      "Failed to read key file '/home/ann/.ssh/id_gone': No such file or directory (os error 2)",
      "The private key file could not be opened. Check its path in the host's settings.",
    ],
    [
      'damaged file',
      'Failed to parse private key: invalid or unsupported key data',
      "The private key file is damaged or of a kind this app cannot read. Choose another key in the host's settings.",
    ],
    [
      'damaged file given a passphrase',
      'Failed to parse private key: invalid key data or wrong passphrase',
      "The private key file is damaged or of a kind this app cannot read. Choose another key in the host's settings.",
    ],
    [
      'a derivation past the bound',
      "Failed to parse private key: Key file's password derivation is too costly",
      "Unlocking this private key would take far too long: its file asks for more work than this app allows. Choose another key in the host's settings.",
    ],
  ];
  test.each(KEYS)('%s: the headline names what to fix, the exact text is in the details, and the host form opens at that field', async (_name, core_text, sentence) => {
    await mountTab({ port: 2222, username: 'ann', password: null, privateKey: '/home/ann/.ssh/id_ed25519', passphrase: 'old', keepaliveInterval: null });
    await status('error', { reason: core_text });
    expect(text('session-reason')).toBe(sentence);
    await click('session-details-toggle');
    expect(text('session-details')).toBe(core_text);
    await click('edit-credentials');
    expect(document.querySelector('[data-testid="host-form"]')).not.toBeNull();
    // Where the headline sends the user: the passphrase, else the key's path.
    const field = sentence.includes('passphrase') ? 'host-passphrase' : 'host-key';
    expect((document.activeElement as HTMLElement | null)?.dataset.testid).toBe(field);
  });

  test('a key that takes a while says it is being unlocked, then goes back to connecting', async () => {
    await mountTab();
    await status('connecting', { phase: 'tcp_handshake' });
    await status('connecting', { phase: 'unlock_key' });
    expect(text('session-text')).toBe('Unlocking the private key…');
    expect(document.querySelector('[data-testid="cancel-connect"]')).not.toBeNull();
    await status('connecting', { phase: 'tcp_handshake' });
    expect(text('session-text')).toBe('Connecting to 127.0.0.1:2222…');
  });
});

describe('Edit credentials', () => {
  test('a refused login opens the host edit form with the host filled in', async () => {
    await mountTab();
    await status('error', { attempt: 3, reason: REFUSED_PASSWORD });
    expect(document.querySelector('[data-testid="host-form"]')).toBeNull();
    await click('edit-credentials');
    expect(document.querySelector('[data-testid="host-form"]')).not.toBeNull();
    expect((document.querySelector('[data-testid="host-address"]') as HTMLInputElement).value).toBe('127.0.0.1');
    expect((document.activeElement as HTMLElement | null)?.dataset.testid).toBe('host-password');
  });

  test('is offered only for a refused login', async () => {
    await mountTab();
    await status('error', { attempt: 3, reason: 'SSH connect to 127.0.0.1:2222 failed: Connection refused (os error 111)' });
    expect(document.querySelector('[data-testid="edit-credentials"]')).toBeNull();
  });
});

describe('Open in VS Code', () => {
  test('is offered on a connected session, shows each step, and puts the core’s text of a failure behind Details', async () => {
    await mountTab();
    expect((document.querySelector('[data-testid="open-vscode"]') as HTMLButtonElement).disabled).toBe(true);
    await status('connected');
    core
      .on('vscode_detect_local', () => ({ installed: true, cliPath: '/usr/bin/code', version: '1.96.2' }))
      .on('vscode_prepare_remote', () => ({ user: 'ann', home: '/home/ann', memTotalKb: 1, sshdAddr: '127.0.0.1', sshdPort: 22, osName: 'Linux', prepared: true }))
      .on('port_forward_remove', () => null)
      .on('port_forward_start_local', () => 40100)
      .fail('vscode_probe_tunnel', 'tunnel endpoint is not an SSH server (got: "HTTP/1.1 400 Bad Request\\r\\n")');
    await click('open-vscode');
    await act(async () => {
      typeText(document.querySelector('[data-testid="vscode-folder"]')!, '/srv');
      await settle();
    });
    await click('vscode-open');
    expect(text('vscode-status')).toContain('No SSH server answered through the tunnel.');
    expect(text('vscode-details')).toBeNull();
    await click('vscode-details-toggle');
    expect(text('vscode-details')).toBe('tunnel endpoint is not an SSH server (got: "HTTP/1.1 400 Bad Request\\r\\n")');

    core
      .on('vscode_probe_tunnel', () => 'SSH-2.0-OpenSSH_9.2p1')
      .on('vscode_launch_remote', () => ({ alias: 'ot-vscode-h1', uri: 'vscode-remote://ssh-remote+ot-vscode-h1/srv', extensionOk: true }));
    await click('vscode-open');
    expect(text('vscode-status')).toBe('VS Code opened /srv on the host.');
    expect(text('vscode-opened')).toBe('ot-vscode-h1 · 127.0.0.1:40100 · SSH-2.0-OpenSSH_9.2p1');
    expect(core.callsOf('vscode_launch_remote')[0]).toMatchObject({ recordId: 'h1', remotePath: '/srv', username: 'ann' });
  });
});
