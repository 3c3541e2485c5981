// The desktop program's side of the page bridge, played by the test: commands are answered by handlers the
// test installs, events and channel messages are sent by the test. Everything above `window.__ORV_IPC__` is
// the real front end.
import { createApp, type App } from '../src/store/actions';

export type Handler = (args: Record<string, any>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, any>;
}

export class FakeCore {
  calls: Call[] = [];
  private handlers = new Map<string, Handler>();
  private listeners = new Map<string, Map<number, (e: { event: string; payload: unknown }) => void>>();
  private channels = new Map<number, (m: unknown) => void>();
  private nextId = 1;

  constructor() {
    // Commands the page calls while it starts, answered as a fresh, signed-out installation would.
    this.on('auth_is_authenticated', () => false);
    this.on('auth_logout_expired', () => false);
    this.on('vault_status', () => 'not_setup');
    this.on('terminal_stream_register', () => null);
    this.on('terminal_flow_set_paused', () => null);
  }

  // Answers `cmd` with the handler's value; a thrown string becomes the command's error text.
  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  // Answers `cmd` with an error text.
  fail(cmd: string, text: string): this {
    return this.on(cmd, () => {
      throw text;
    });
  }

  install(): void {
    const core = this;
    const ipc = {
      async invoke(cmd: string, args: Record<string, any>) {
        core.calls.push({ cmd, args });
        const h = core.handlers.get(cmd);
        if (!h) throw `Command ${cmd} not found`;
        return await h(args);
      },
      listen(name: string, cb: (e: { event: string; payload: unknown }) => void) {
        const id = core.nextId++;
        if (!core.listeners.has(name)) core.listeners.set(name, new Map());
        core.listeners.get(name)!.set(id, cb);
        return id;
      },
      unlisten(name: string, id: number) {
        core.listeners.get(name)?.delete(id);
      },
      openChannel(cb: (m: unknown) => void) {
        const id = core.nextId++;
        core.channels.set(id, cb);
        return id;
      },
      closeChannel(id: number) {
        core.channels.delete(id);
      },
    };
    Object.defineProperty(window, '__ORV_IPC__', { value: ipc, configurable: true, writable: true });
  }

  uninstall(): void {
    delete (window as { __ORV_IPC__?: unknown }).__ORV_IPC__;
  }

  emit(name: string, payload: unknown): void {
    for (const cb of Array.from(this.listeners.get(name)?.values() ?? [])) cb({ event: name, payload: JSON.parse(JSON.stringify(payload)) });
  }

  listening(name: string): number {
    return this.listeners.get(name)?.size ?? 0;
  }

  // Sends a message on the channel the page passed as `channel` to `terminal_stream_register`.
  sendOnTerminalChannel(message: unknown): void {
    const reg = [...this.calls].reverse().find((c) => c.cmd === 'terminal_stream_register');
    if (!reg) throw new Error('no terminal channel registered');
    const id = Number(String(reg.args.channel).replace('__CHANNEL__:', ''));
    const cb = this.channels.get(id);
    if (!cb) throw new Error(`channel ${id} is closed`);
    cb(JSON.parse(JSON.stringify(message)));
  }

  callsOf(cmd: string): Record<string, any>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  names(): string[] {
    return this.calls.map((c) => c.cmd);
  }
}

// Answers the unlock command `cmd` with `answer`; once it succeeds the core's vault reads "unlocked", as the
// front end reads the state back after every unlock.
export function unlocksWith(core: FakeCore, cmd: string, answer: Handler = () => null): FakeCore {
  return core.on(cmd, async (args) => {
    const result = await answer(args);
    core.on('vault_status', () => 'unlocked');
    return result;
  });
}

// Installs the core and starts the real front end's operations on it.
export async function startedApp(core: FakeCore): Promise<App> {
  core.install();
  const app = createApp();
  await app.init();
  await settle();
  return app;
}

// Types into an input the way React notices.
export function typeText(input: Element, value: string): void {
  const proto = input instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  const setter = Object.getOwnPropertyDescriptor(proto, 'value')!.set!;
  setter.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

// Lets pending promise chains run.
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}

// A host as the core lists it.
export function hostRecord(over: Record<string, any> = {}): any {
  return {
    id: 'h1',
    label: 'web',
    address: '10.0.0.5',
    port: 22,
    groupId: null,
    identityId: null,
    tags: [],
    notes: null,
    os: null,
    startupSnippetId: null,
    startupCommand: null,
    sshConfig: { port: 22, username: 'deploy', password: 'pw', privateKey: null, passphrase: null, keepaliveInterval: null },
    createdAt: 1,
    updatedAt: 1,
    vaultProtected: false,
    credentialsLocked: false,
    hostType: 'ssh',
    syncStatus: 0,
    extra: {},
    commandBodies: {},
    ...over,
  };
}

// A core that is signed in, with an unlocked vault and the given registry.
export function signedInCore(registry: { hosts?: any[]; identities?: any[]; groups?: any[]; snippets?: any[] } = {}): FakeCore {
  const core = new FakeCore();
  core
    .on('auth_is_authenticated', () => true)
    .on('auth_get_user_info', () => ({ email: 'ada@example.com', userName: 'Ada' }))
    .on('auth_get_credits', () => ({ credits: 5, membershipType: 'free' }))
    .on('vault_status', () => 'unlocked')
    .on('hosts_get_all', () => registry.hosts ?? [])
    .on('identities_get_all', () => registry.identities ?? [])
    .on('groups_get_all', () => registry.groups ?? [])
    .on('snippets_get_all', () => registry.snippets ?? [])
    .on('settings_get_all', () => ({}))
    .on('recents_load', () => [])
    .on('port_forward_list', () => []);
  return core;
}

let nextToolRequest = 0;
// Sends one agent tool request as `mcp_request` and resolves with its `mcp_tool_reply`'s arguments. Time, not
// rounds: a loaded machine runs fewer of them in the same while.
export async function requestTool(core: FakeCore, tool: string, args: Record<string, unknown> = {}): Promise<Record<string, any>> {
  const id = `r${++nextToolRequest}`;
  core.emit('mcp_request', { request_id: id, tool, args });
  for (const end = Date.now() + 10_000; Date.now() < end; ) {
    const reply = core.callsOf('mcp_tool_reply').find((r) => r.requestId === id);
    if (reply) return reply;
    await new Promise((r) => setTimeout(r, 5));
  }
  throw new Error(`no reply to ${tool}`);
}
