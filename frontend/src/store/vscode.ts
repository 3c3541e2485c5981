// Opening a folder of a connected SSH tab's host in this computer's VS Code: find VS Code, prepare the host
// over the live session, open a local port forward over it, check that an SSH server answers through the
// forward, and launch VS Code on the folder. Each step is shown in plain words; a failure keeps the core's
// own text for the details. The stop ends the host's VS Code server processes and the forward.
import { errorText } from '../ipc/bridge';
import { call } from '../ipc/commands';
import type { VscodeLaunchResult, VscodeRemoteInfo } from '../ipc/types';

export type VscodeStep = 'idle' | 'detecting' | 'preparing' | 'forwarding' | 'probing' | 'launching' | 'opened' | 'stopping' | 'stopped' | 'failed';

export interface VscodeView {
  step: VscodeStep;
  // The step that failed, while `step` is 'failed'.
  failedAt: VscodeStep | null;
  // The core's text of the failure, unchanged.
  details: string | null;
  version: string | null;
  remote: VscodeRemoteInfo | null;
  localPort: number | null;
  banner: string | null;
  launched: VscodeLaunchResult | null;
  stoppedCount: number | null;
}

// What the open needs of the tab: its live session and the record it belongs to.
export interface VscodeTarget {
  sessionId: string;
  // The saved host's id (the alias is named after it); the session id when the tab has no saved host.
  recordId: string;
  // The login name to fall back on when the host does not report its account.
  username: string | null;
}

const IDLE: VscodeView = {
  step: 'idle',
  failedAt: null,
  details: null,
  version: null,
  remote: null,
  localPort: null,
  banner: null,
  launched: null,
  stoppedCount: null,
};

const DOING: Partial<Record<VscodeStep, string>> = {
  detecting: 'Looking for VS Code on this computer…',
  preparing: 'Preparing the host for VS Code…',
  forwarding: 'Opening a tunnel over this session…',
  probing: 'Checking the tunnel reaches the host’s SSH server…',
  launching: 'Starting VS Code…',
  stopping: 'Stopping VS Code on the host…',
};

const FAILED: Partial<Record<VscodeStep, string>> = {
  detecting: 'VS Code was not found on this computer. Install it, with its `code` command on the PATH.',
  preparing: 'The host could not be prepared for VS Code.',
  forwarding: 'The tunnel for VS Code could not be opened over this session.',
  probing: 'No SSH server answered through the tunnel.',
  launching: 'VS Code could not be started on the folder.',
  stopping: 'VS Code could not be stopped on the host.',
};

// One sentence about where the open stands.
export function stepSentence(v: VscodeView): string {
  if (v.step === 'idle') return '';
  if (v.step === 'failed') return FAILED[v.failedAt ?? 'launching'] ?? 'Something went wrong.';
  if (v.step === 'opened') {
    const folder = v.launched ? folderOf(v.launched.uri) : '';
    const extension = v.launched && !v.launched.extensionOk ? ' Install the Remote - SSH extension in VS Code if it does not connect.' : '';
    return `VS Code opened ${folder || 'the folder'} on the host.${extension}`;
  }
  if (v.step === 'stopped') {
    const n = v.stoppedCount ?? 0;
    return n === 0 ? 'No VS Code server was running on the host.' : `Stopped ${n} VS Code server process${n === 1 ? '' : 'es'} on the host.`;
  }
  return DOING[v.step] ?? '';
}

// The folder path of a VS Code remote URI, decoded for reading.
export function folderOf(uri: string): string {
  const at = uri.indexOf('/', 'vscode-remote://'.length);
  if (at < 0) return '';
  try {
    return decodeURIComponent(uri.slice(at));
  } catch {
    return uri.slice(at);
  }
}

// VS Code's name of the host's platform, from the system name the host reported.
export function platformOf(osName: string | null): string {
  const os = (osName ?? '').toLowerCase();
  if (os === 'darwin') return 'macOS';
  if (os.startsWith('mingw') || os.startsWith('msys') || os.startsWith('cygwin') || os.startsWith('windows')) return 'windows';
  return 'linux';
}

export const forwardIdOf = (sessionId: string) => `vscode-${sessionId}`;

export interface VscodeStore {
  get(): VscodeView;
  subscribe(listener: () => void): () => void;
  // Runs the whole open; `folder` empty opens the host account's home.
  open(target: VscodeTarget, folder: string): Promise<void>;
  stop(sessionId: string): Promise<void>;
  reset(): void;
}

export function createVscodeStore(): VscodeStore {
  let view: VscodeView = IDLE;
  const listeners = new Set<() => void>();
  const set = (change: Partial<VscodeView>) => {
    view = { ...view, ...change };
    for (const l of Array.from(listeners)) l();
  };
  const busy = () => !['idle', 'opened', 'stopped', 'failed'].includes(view.step);
  // Runs one step: shows it, and on failure records the core's text and answers null.
  async function step<T>(name: VscodeStep, run: () => Promise<T>): Promise<T | null> {
    set({ step: name });
    try {
      return await run();
    } catch (e) {
      set({ step: 'failed', failedAt: name, details: errorText(e) });
      return null;
    }
  }

  return {
    get: () => view,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    reset() {
      if (!busy()) set(IDLE);
    },
    async open(target, folder) {
      if (busy()) return;
      set({ ...IDLE });
      const local = await step('detecting', () => call('vscode_detect_local'));
      if (!local) return;
      if (!local.installed) {
        set({ step: 'failed', failedAt: 'detecting', details: 'VS Code CLI not found on this machine' });
        return;
      }
      set({ version: local.version });
      const remote = await step('preparing', () => call('vscode_prepare_remote', { sessionId: target.sessionId }));
      if (!remote) return;
      set({ remote });
      const forwardId = forwardIdOf(target.sessionId);
      const localPort = await step('forwarding', async () => {
        // A forward left from an earlier open of this tab is replaced.
        await call('port_forward_remove', { forwardId }).catch(() => null);
        return call('port_forward_start_local', {
          forwardId,
          sshId: target.sessionId,
          localPort: 0,
          remoteHost: remote.sshdAddr ?? '127.0.0.1',
          remotePort: remote.sshdPort ?? 22,
        });
      });
      if (localPort === null) return;
      set({ localPort });
      const banner = await step('probing', () => call('vscode_probe_tunnel', { localPort }));
      if (banner === null) return;
      set({ banner });
      const launched = await step('launching', () =>
        call('vscode_launch_remote', {
          recordId: target.recordId,
          hostKeyId: target.recordId,
          localPort,
          username: remote.user ?? target.username ?? '',
          remotePath: folder.trim() || remote.home || '/',
          remotePlatform: platformOf(remote.osName),
        }),
      );
      if (!launched) return;
      set({ step: 'opened', launched });
    },
    async stop(sessionId) {
      if (busy()) return;
      const n = await step('stopping', () => call('vscode_stop_remote', { liveSessionId: sessionId }));
      if (n === null) return;
      await call('port_forward_remove', { forwardId: forwardIdOf(sessionId) }).catch(() => null);
      set({ step: 'stopped', stoppedCount: n, launched: null, localPort: null });
    },
  };
}
