// The page's side of the command and event channel. The desktop program injects `window.__ORV_IPC__` before
// any page script runs; everything else in the front end goes through the functions below.

export interface IpcEvent<T> {
  event: string;
  payload: T;
}

export type EventCallback<T> = (event: IpcEvent<T>) => void;
export type UnlistenFn = () => void;

interface Bridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(name: string, callback: (event: IpcEvent<unknown>) => void): number;
  unlisten(name: string, id: number): void;
  openChannel(callback: (message: unknown) => void): number;
  closeChannel(id: number): void;
}

declare global {
  interface Window {
    __ORV_IPC__?: Bridge;
  }
}

function bridge(): Bridge {
  const b = window.__ORV_IPC__;
  if (!b) throw 'The desktop bridge is not available';
  return b;
}

export function isDesktop(): boolean {
  return typeof window !== 'undefined' && window.__ORV_IPC__ !== undefined;
}

// Calls a command of the core (or a framework command "plugin:<facility>|<name>"). Resolves with the
// command's value; rejects with the command's error text, a plain string the caller may show or match.
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const wire: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) wire[key] = value instanceof Channel ? value.toJSON() : value;
  return (await bridge().invoke(cmd, wire)) as T;
}

// Subscribes to an event the core emits; the returned function ends the subscription.
export async function listen<T>(name: string, callback: EventCallback<T>): Promise<UnlistenFn> {
  const b = bridge();
  const id = b.listen(name, callback as (event: IpcEvent<unknown>) => void);
  return () => b.unlisten(name, id);
}

// A stream of messages from one command (for example terminal output). Pass it as a command argument; the
// core's messages reach `onmessage` in order.
export class Channel<T> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};

  constructor() {
    this.id = bridge().openChannel((message) => this.onmessage(message as T));
  }

  close(): void {
    bridge().closeChannel(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

// Turns a rejection of `invoke` into text for the user.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
