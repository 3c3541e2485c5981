// The VPN panel's state: the form of a start request (with the saved host the traffic leaves through and a
// ruleset address), the status the core last reported (the answer of a command or a "vpn:status" event,
// whichever is newer), and the outcome of the last start or stop. The mode "tun" sends all TCP of this
// computer through an elevated tunnel helper to the proxy and on through the exit host.
import { errorText } from '../ipc/bridge';
import { call, on } from '../ipc/commands';
import type { Host, Identity, VpnConfig, VpnEgress, VpnStatus } from '../ipc/types';
import { loginFor } from './app/terminals';

export type VpnFormMode = 'proxyOnly' | 'systemProxy' | 'tun';

export interface VpnForm {
  mode: VpnFormMode;
  listenHost: '127.0.0.1' | '0.0.0.0';
  // Text as typed; empty lets the system pick a free port.
  port: string;
  username: string;
  password: string;
  // The saved host the traffic leaves through; empty: straight out of this computer.
  exitHostId: string;
  // The https address of a ruleset whose DIRECT rules bypass the exit; empty: none.
  ruleUrl: string;
  // The tunnel helper's DNS: names answered by the helper itself, or queries carried over TCP to a server.
  tunDnsMode: 'virtual' | 'overTcp';
  // The DNS server for "overTcp"; empty: the helper's default.
  tunDnsServer: string;
  // Text as typed; empty: the helper's default cap.
  tunMaxSessions: string;
}

// The core's error text when the tunnel helper has ended on its own.
export const HELPER_DIED = 'TUN helper exited unexpectedly — traffic is NOT tunneled';

// The saved hosts and identities an exit may be picked from.
export interface VpnExits {
  hosts: Host[];
  identities: Identity[];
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

const DEFAULT_FORM: VpnForm = {
  mode: 'proxyOnly',
  listenHost: '127.0.0.1',
  port: '1080',
  username: '',
  password: '',
  exitHostId: '',
  ruleUrl: '',
  tunDnsMode: 'virtual',
  tunDnsServer: '',
  tunMaxSessions: '',
};

const NO_EXITS: VpnExits = { hosts: [], identities: [] };

// The egress of the form: the saved host with its login, or the sentence saying why it cannot be used.
export function egressOf(form: VpnForm, exits: VpnExits): VpnEgress | string {
  if (form.exitHostId === '') return { type: 'direct' };
  const host = exits.hosts.find((h) => h.id === form.exitHostId);
  if (!host) return 'The exit host is no longer saved. Pick another one.';
  const login = loginFor(host, exits.identities);
  if ('error' in login) return login.error;
  return {
    type: 'ssh',
    hostId: host.id,
    hostLabel: host.label,
    params: {
      host: host.address,
      port: host.port,
      username: login.username,
      password: login.password,
      privateKeyPem: login.privateKey,
      passphrase: login.passphrase,
    },
  };
}

// The request of the form, or the sentence saying what is wrong with it.
export function requestOf(form: VpnForm, exits: VpnExits = NO_EXITS): { config: VpnConfig; mode: VpnFormMode } | string {
  const portText = form.port.trim();
  if (portText !== '' && !/^\d+$/.test(portText)) return 'The port must be a number from 0 to 65535.';
  const port = portText === '' ? 0 : Number(portText);
  if (port > 65535) return 'The port must be a number from 0 to 65535.';
  const hasUser = form.username !== '';
  if (hasUser !== (form.password !== '')) return 'Give both a user name and a password, or neither.';
  const ruleUrl = form.ruleUrl.trim();
  if (ruleUrl !== '' && !ruleUrl.startsWith('https://')) return 'The ruleset address must begin with https://.';
  const egress = egressOf(form, exits);
  if (typeof egress === 'string') return egress;
  const config: VpnConfig = { listenHost: form.listenHost, port, egress };
  if (form.mode === 'tun') {
    const tun = tunSettingsOf(form);
    if (typeof tun === 'string') return tun;
    Object.assign(config, tun);
  } else if (hasUser) {
    config.auth = { username: form.username, password: form.password };
  }
  if (ruleUrl !== '') config.ruleUrl = ruleUrl;
  return { config, mode: form.mode };
}

// The full VPN's part of the request: it needs an exit host and this computer's address; the helper's DNS
// and session cap, or the sentence saying what is wrong with them.
function tunSettingsOf(form: VpnForm): Pick<VpnConfig, 'tunDnsMode' | 'tunDnsServer' | 'tunMaxSessions'> | string {
  if (form.exitHostId === '') return 'The full VPN needs an exit host: traffic cannot leave straight from this computer.';
  if (form.listenHost !== '127.0.0.1') return 'The full VPN listens on 127.0.0.1 only.';
  const capText = form.tunMaxSessions.trim();
  const cap = capText === '' ? null : Number(capText);
  if (cap !== null && (!/^\d+$/.test(capText) || cap < 1 || cap > 65535)) return 'The session limit must be a number from 1 to 65535.';
  const server = form.tunDnsServer.trim();
  const settings: Pick<VpnConfig, 'tunDnsMode' | 'tunDnsServer' | 'tunMaxSessions'> = { tunDnsMode: form.tunDnsMode };
  if (form.tunDnsMode === 'overTcp' && server !== '') settings.tunDnsServer = server;
  if (cap !== null) settings.tunMaxSessions = cap;
  return settings;
}

// The form of what runs: its mode, address, port and exit as the status reports them, the rest as the form has
// it; a stopped proxy leaves the form as it is.
export function formOfStatus(form: VpnForm, s: VpnStatus): VpnForm {
  if (s.state === 'stopped') return form;
  const addr = s.listenAddr ?? '';
  const colon = addr.lastIndexOf(':');
  const host = colon > 0 ? addr.slice(0, colon) : '';
  return {
    ...form,
    mode: s.mode,
    listenHost: host === '0.0.0.0' || host === '127.0.0.1' ? host : form.listenHost,
    port: colon > 0 ? addr.slice(colon + 1) : form.port,
    exitHostId: s.egressType === 'direct' ? '' : (s.egressHostId ?? form.exitHostId),
  };
}

// Has the tunnel helper of a running full VPN ended on its own? Traffic then leaves untunneled.
export function helperDied(s: VpnStatus): boolean {
  return s.mode === 'tun' && s.state === 'error' && s.lastError === HELPER_DIED;
}

// The core's prefix of a full VPN start that failed at its tunnel helper.
export const TUN_LAUNCH_FAILED = 'TUN helper launch failed: ';

// What a failed tunnel helper start lacks, in plain words, from the core's text; null for any other error.
export function tunFailureSentence(error: string): string | null {
  if (!error.startsWith(TUN_LAUNCH_FAILED)) return null;
  const causes: [RegExp, string][] = [
    [/pkexec exit:127/, 'no polkit authentication agent or service is running on this computer that could grant administrator rights'],
    [/pkexec exit:126/, 'the request for administrator rights was dismissed or is not allowed for this user'],
    [/pkexec: /, 'pkexec, which asks for administrator rights, is not installed'],
    [/ot-tun-helper not found/, 'the tunnel helper is not installed on this computer'],
    [/^TUN helper launch failed: refusing to run /, 'the installed tunnel helper could be changed by users other than the administrator, so it is not run with administrator rights'],
    [/stale or damaged/, 'the tunnel helper is damaged or out of date'],
    [/still stopping/, 'the previous tunnel helper is still stopping; try again in a moment'],
  ];
  const cause = causes.find(([pattern]) => pattern.test(error))?.[1] ?? 'its tunnel helper did not start';
  return `The full VPN could not start: ${cause}.`;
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
  if (s.state === 'error') {
    const why = s.egressState.kind === 'hostKeyChanged' ? 'the exit host’s key has changed' : (s.lastError ?? s.egressState.kind);
    return `The local proxy on ${where} has a problem: ${why}`;
  }
  if (s.mode === 'tun') return `All TCP traffic of this computer goes through the tunnel and the proxy on ${where}.`;
  const desktop = s.systemProxyApplied ? ' The desktop’s proxy setting points at it.' : '';
  const auth = s.authEnabled ? ' with a user name and password' : '';
  return `SOCKS5 and HTTP proxy on ${where}${auth}.${desktop}`;
}

// What the panel says about the exit, or null when traffic leaves straight from this computer.
export function exitSentence(s: VpnStatus): string | null {
  const e = s.egressState;
  const name = s.egressLabel ?? 'the exit host';
  switch (e.kind) {
    case 'direct':
      return null;
    case 'connected':
      return `Traffic leaves through ${name}.`;
    case 'reconnecting':
      return e.attempt === 0 ? `Reconnecting to ${name}…` : `Reconnecting to ${name} (attempt ${e.attempt + 1})…`;
    case 'failed':
      return `Could not reach ${name}; trying again. ${e.error}`;
    case 'hostKeyChanged':
      return `The host key of ${name} has changed (now ${e.change.offered.fingerprint}, was ${e.change.expected.fingerprint}). Traffic stops until you trust the new key.`;
  }
}

export interface VpnStore {
  get(): VpnView;
  subscribe(listener: () => void): () => void;
  // Reads the status and follows its events; returns the unsubscribe of the events.
  init(): Promise<() => void>;
  setForm(change: Partial<VpnForm>): void;
  start(exits?: VpnExits): Promise<void>;
  stop(): Promise<void>;
  // Accepts the exit's new host key and starts again with the same form.
  trustExitKey(exits?: VpnExits): Promise<void>;
}

export function createVpnStore(): VpnStore {
  let view: VpnView = { status: STOPPED, form: DEFAULT_FORM, busy: false, error: null };
  const listeners = new Set<() => void>();
  const set = (change: Partial<VpnView>) => {
    view = { ...view, ...change };
    for (const l of Array.from(listeners)) l();
  };
  const store: VpnStore = {
    get: () => view,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    async init() {
      const unlisten = await on('vpn:status', (status) => set({ status }));
      try {
        // A proxy that runs already (started before the panel opened) is what the form shows.
        const status = await call('vpn_status');
        set({ status, form: formOfStatus(view.form, status) });
      } catch (e) {
        set({ error: errorText(e) });
      }
      return unlisten;
    },
    setForm(change) {
      set({ form: { ...view.form, ...change }, error: null });
    },
    async start(exits = NO_EXITS) {
      if (view.busy) return;
      const request = requestOf(view.form, exits);
      if (typeof request === 'string') {
        set({ error: request });
        return;
      }
      set({ busy: true, error: null });
      try {
        set({ status: await call('vpn_start', request), busy: false });
      } catch (e) {
        // A failed switch may have left the earlier proxy running (or stopped it): the status is read again. One
        // that runs in another mode than the one asked for (the proxy given back after a full VPN that could not
        // start) is what the form shows then, so that a restart restarts what runs.
        const status = await call('vpn_status').catch(() => view.status);
        const other = status.state !== 'stopped' && status.mode !== request.mode;
        set({ status, busy: false, error: errorText(e), form: other ? formOfStatus(view.form, status) : view.form });
      }
    },
    async trustExitKey(exits = NO_EXITS) {
      const e = view.status.egressState;
      if (view.busy || e.kind !== 'hostKeyChanged') return;
      set({ busy: true, error: null });
      try {
        await call('ssh_trust_host_key', { change: e.change });
      } catch (err) {
        set({ busy: false, error: errorText(err) });
        return;
      }
      set({ busy: false });
      await store.start(exits);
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
  return store;
}
