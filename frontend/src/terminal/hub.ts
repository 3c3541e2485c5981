// The one road of terminal output into the page. The hub registers a channel with the core's terminal stream,
// also listens to the stream's fallback events, and routes every event to the view of its session. It keeps
// what a view has not shown yet, asks the core to pause a session whose output the view cannot keep up
// with, keeps a capped text copy of each session's output for the tools that read terminal text, and hands each
// piece of output to whoever watches the session (a share that publishes it).
import { Channel, type UnlistenFn } from '../ipc/bridge';
import { call, on, utf8Bytes } from '../ipc/commands';
import type { TerminalEvent } from '../ipc/types';

// What a terminal view offers the hub: write text, and call `done` once the text is on screen.
export interface TerminalSink {
  write(data: string, done: () => void): void;
}

export interface HubEvents {
  exited(sessionId: string, code: number): void;
  shellReady(sessionId: string): void;
  disconnected(sessionId: string, reason: string): void;
  error(text: string): void;
}

export interface FlowLimits {
  // Characters handed to a view (or held for it) before the session is paused.
  high: number;
  // The level at which a paused session is resumed.
  low: number;
}

export const DEFAULT_FLOW: FlowLimits = { high: 512 * 1024, low: 64 * 1024 };

// The most text kept per session for readers of terminal text.
export const TEXT_BUFFER_CAP = 512 * 1024;

interface Session {
  sink: TerminalSink | null;
  backlog: string[];
  // Characters written to the sink and not yet shown, plus the backlog.
  outstanding: number;
  paused: boolean;
  chunks: string[];
  chunkChars: number;
}

function parseMessage(message: unknown): TerminalEvent | null {
  let m = message;
  if (typeof m === 'string') {
    try {
      m = JSON.parse(m);
    } catch {
      return null;
    }
  }
  if (!m || typeof m !== 'object' || typeof (m as { event?: unknown }).event !== 'string') return null;
  return m as TerminalEvent;
}

export class TerminalHub {
  private sessions = new Map<string, Session>();
  // The last input call of each session still in flight or waiting its turn.
  private inputTail = new Map<string, Promise<void>>();
  private watchers = new Map<string, Set<(data: string) => void>>();
  private unlisten: UnlistenFn[] = [];
  private channel: Channel<unknown> | null = null;

  constructor(
    private events: HubEvents,
    private kindOf: (sessionId: string) => 'local' | 'ssh' | null,
    private limits: FlowLimits = DEFAULT_FLOW,
  ) {}

  async start(): Promise<void> {
    const channel = new Channel<unknown>();
    channel.onmessage = (m) => {
      const e = parseMessage(m);
      if (e) this.handle(e);
    };
    this.channel = channel;
    const fallback = (payload: unknown) => {
      const e = parseMessage(payload);
      if (e) this.handle(e);
    };
    this.unlisten.push(
      await on('pty_data', fallback),
      await on('pty_exit', fallback),
      await on('ssh_data', fallback),
      await on('ssh_disconnected', fallback),
      await on('ssh_shell_ready', (id) => this.handle({ event: 'ssh_shell_ready', sessionId: String(id) })),
    );
    await call('terminal_stream_register', { channel });
  }

  stop(): void {
    for (const u of this.unlisten.splice(0)) u();
    this.channel?.close();
    this.channel = null;
  }

  handle(e: TerminalEvent): void {
    switch (e.event) {
      case 'pty_data':
      case 'ssh_data':
        this.output(e.sessionId, e.data);
        return;
      case 'pty_exit':
        this.events.exited(e.sessionId, e.code);
        return;
      case 'ssh_shell_ready':
        this.events.shellReady(e.sessionId);
        return;
      case 'ssh_disconnected':
        this.events.disconnected(e.sessionId, e.reason);
        return;
    }
  }

  // Connects a view to a session; what arrived before is written first. Returns the detach function.
  attach(sessionId: string, sink: TerminalSink): () => void {
    const s = this.session(sessionId);
    s.sink = sink;
    const held = s.backlog.splice(0);
    for (const data of held) this.toSink(sessionId, s, data, false);
    return () => {
      if (s.sink === sink) s.sink = null;
    };
  }

  // Hears each piece of the session's output from now on. Returns the function that stops it.
  watch(sessionId: string, listener: (data: string) => void): () => void {
    let set = this.watchers.get(sessionId);
    if (!set) {
      set = new Set();
      this.watchers.set(sessionId, set);
    }
    set.add(listener);
    return () => {
      const now = this.watchers.get(sessionId);
      if (!now) return;
      now.delete(listener);
      if (now.size === 0) this.watchers.delete(sessionId);
    };
  }

  // Ends everything the hub holds for a session (its tab was closed).
  forget(sessionId: string): void {
    const s = this.sessions.get(sessionId);
    this.sessions.delete(sessionId);
    if (s?.paused) this.setPaused(sessionId, false);
  }

  // Clears the output kept for a session that starts again under the same id.
  reset(sessionId: string): void {
    const s = this.sessions.get(sessionId);
    if (!s) return;
    s.chunks = [];
    s.chunkChars = 0;
  }

  // The session's output as text, at most `TEXT_BUFFER_CAP` characters (whole chunks, newest kept).
  text(sessionId: string): string {
    return this.sessions.get(sessionId)?.chunks.join('') ?? '';
  }

  isPaused(sessionId: string): boolean {
    return this.sessions.get(sessionId)?.paused ?? false;
  }

  // Sends the user's input to the session's shell. The core runs each call as a task of its own, so two calls
  // in flight may reach the shell in either order: a session's input goes one call at a time, each after the
  // answer to the one before. Pieces are not joined, since the core judges each written text on its own.
  input(sessionId: string, text: string): Promise<void> {
    const kind = this.kindOf(sessionId);
    if (!kind || text.length === 0) return Promise.resolve();
    const before = this.inputTail.get(sessionId) ?? Promise.resolve();
    const sent = before.then(() => this.send(sessionId, kind, text));
    this.inputTail.set(sessionId, sent);
    void sent.then(() => {
      if (this.inputTail.get(sessionId) === sent) this.inputTail.delete(sessionId);
    });
    return sent;
  }

  private async send(sessionId: string, kind: 'local' | 'ssh', text: string): Promise<void> {
    const data = utf8Bytes(text);
    try {
      if (kind === 'local') await call('pty_write', { sessionId, data });
      else await call('ssh_write', { sessionId, data });
    } catch (e) {
      this.events.error(typeof e === 'string' ? e : String(e));
    }
  }

  private session(sessionId: string): Session {
    let s = this.sessions.get(sessionId);
    if (!s) {
      s = { sink: null, backlog: [], outstanding: 0, paused: false, chunks: [], chunkChars: 0 };
      this.sessions.set(sessionId, s);
    }
    return s;
  }

  private output(sessionId: string, data: string): void {
    if (data.length === 0) return;
    const s = this.session(sessionId);
    this.keepText(s, data);
    this.toSink(sessionId, s, data, true);
    const watching = this.watchers.get(sessionId);
    if (watching) for (const w of [...watching]) w(data);
  }

  private toSink(sessionId: string, s: Session, data: string, fresh: boolean): void {
    if (fresh) s.outstanding += data.length;
    if (!s.sink) {
      s.backlog.push(data);
    } else {
      s.sink.write(data, () => {
        // A session forgotten meanwhile no longer counts.
        if (this.sessions.get(sessionId) !== s) return;
        s.outstanding -= data.length;
        if (s.paused && s.outstanding <= this.limits.low) {
          s.paused = false;
          this.setPaused(sessionId, false);
        }
      });
    }
    if (!s.paused && s.outstanding > this.limits.high) {
      s.paused = true;
      this.setPaused(sessionId, true);
    }
  }

  private keepText(s: Session, data: string): void {
    s.chunks.push(data);
    s.chunkChars += data.length;
    while (s.chunkChars > TEXT_BUFFER_CAP && s.chunks.length > 1) s.chunkChars -= s.chunks.shift()!.length;
  }

  private setPaused(sessionId: string, paused: boolean): void {
    call('terminal_flow_set_paused', { sessionId, paused }).catch((e) =>
      this.events.error(typeof e === 'string' ? e : String(e)),
    );
  }
}
