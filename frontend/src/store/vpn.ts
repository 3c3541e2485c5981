// The VPN panel's state: the form of a start request, the status the core last reported (the answer of a
// command or a "vpn:status" event, whichever is newer), and the outcome of the last start or stop.
import { errorText } from '../ipc/bridge';
import { call, on } from '../ipc/commands';
import type { VpnConfig, VpnStatus } from '../ipc/types';

export type VpnFormMode = 'proxyOnly' | 'systemProxy';

export interface VpnForm {
  mode: VpnFormMode;
  listenHost: '127.0.0.1' | '0.0.0.0';
  // Text as typed; empty lets the system pick a free port.
  port: string;
  username: string;
  password: string;
}

export interface VpnView {
  status: VpnStatus;
  form: VpnForm;
  busy: boolean;
  error: string | null;
}

export const STOPPED: VpnStatus = {
  state: 'stopped',
  mode: 'proxyOnly',
  listenAddr: null,
  egressType: 'direct',
  egressHostId: null,
  egressLabel: null,
  egressState: { kind: 'direct' },
  activeConnections: 0,
  bytesUp: 0,
  bytesDown: 0,
  authEnabled: false,
  systemProxyApplied: false,
  lastError: null,
};

const DEFAULT_FORM: VpnForm = { mode: 'proxyOnly', listenHost: '127.0.0.1', port: '1080', username: '', password: '' };

// The request of the form, or the sentence saying what is wrong with it.
export function requestOf(form: VpnForm): { config: VpnConfig; mode: VpnFormMode } | string {
  const portText = form.port.trim();
  if (portText !== '' && !/^\d+$/.test(portText)) return 'The port must be a number from 0 to 65535.';
  const port = portText === '' ? 0 : Number(portText);
  if (port > 65535) return 'The port must be a number from 0 to 65535.';
  const hasUser = form.username !== '';
  if (hasUser !== (form.password !== '')) return 'Give both a user name and a password, or neither.';
  const config: VpnConfig = { listenHost: form.listenHost, port, egress: { type: 'direct' } };
  if (hasUser) config.auth = { username: form.username, password: form.password };
  return { config, mode: form.mode };
}

// Sizes in the units a person reads.
export function byteText(n: number): string {
  if (n < 1024) return `${n} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
}

// What the panel says about the status in one sentence.
export function statusSentence(s: VpnStatus): string {
  if (s.state === 'stopped') return 'The local proxy is off.';
  const where = s.listenAddr ?? '';
  if (s.state === 'error') return `The local proxy on ${where} has a problem: ${s.lastError ?? s.egressState.kind}`;
  const desktop = s.systemProxyApplied ? ' The desktop’s proxy setting points at it.' : '';
  const auth = s.authEnabled ? ' with a user name and password' : '';
  return `SOCKS5 and HTTP proxy on ${where}${auth}.${desktop}`;
}

export interface VpnStore {
  get(): VpnView;
  subscribe(listener: () => void): () => void;
  // Reads the status and follows its events; returns the unsubscribe of the events.
  init(): Promise<() => void>;
  setForm(change: Partial<VpnForm>): void;
  start(): Promise<void>;
  stop(): Promise<void>;
}

export function createVpnStore(): VpnStore {
  let view: VpnView = { status: STOPPED, form: DEFAULT_FORM, busy: false, error: null };
  const listeners = new Set<() => void>();
  const set = (change: Partial<VpnView>) => {
    view = { ...view, ...change };
    for (const l of Array.from(listeners)) l();
  };
  return {
    get: () => view,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    async init() {
      const unlisten = await on('vpn:status', (status) => set({ status }));
      try {
        set({ status: await call('vpn_status') });
      } catch (e) {
        set({ error: errorText(e) });
      }
      return unlisten;
    },
    setForm(change) {
      set({ form: { ...view.form, ...change }, error: null });
    },
    async start() {
      if (view.busy) return;
      const request = requestOf(view.form);
      if (typeof request === 'string') {
        set({ error: request });
        return;
      }
      set({ busy: true, error: null });
      try {
        set({ status: await call('vpn_start', request), busy: false });
      } catch (e) {
        set({ busy: false, error: errorText(e) });
      }
    },
    async stop() {
      if (view.busy) return;
      set({ busy: true, error: null });
      try {
        await call('vpn_stop');
        set({ status: STOPPED, busy: false });
      } catch (e) {
        set({ busy: false, error: errorText(e) });
      }
    },
  };
}
