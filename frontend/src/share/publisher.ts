// Publishes one terminal's output to a share's WebSocket, so that the share's viewers watch it live.
//
// The protocol is ours, plain and small: on every (re)connection the first frame is the text
// {"type":"hello","publisher_token":T,"cols":C,"rows":R}, which the service answers with {"type":"ready"}; then
// what the terminal showed so far (a capped copy) and, from then on, each piece of output, as binary frames of its
// UTF-8 bytes; a size change as {"type":"resize","cols","rows"}. The service may send {"type":"input","data":D},
// which reaches the terminal only when the share was made with input allowed. A close with 4401 (token refused)
// or 4404 (share ended) is final; any other loss of the connection is retried after a growing pause.

export type PublishState = 'connecting' | 'live' | 'offline' | 'ended';

export interface PublishTarget {
  wsUrl: string;
  publisherToken: string;
  allowInput: boolean;
  cols: number;
  rows: number;
}

// What a publisher needs of a WebSocket (the browser's, or a test's).
export interface ShareSocket {
  binaryType: string;
  readonly readyState: number;
  readonly bufferedAmount: number;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: { code: number; reason?: string }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  send(data: string | Uint8Array): void;
  close(code?: number, reason?: string): void;
}

export type SocketFactory = (url: string) => ShareSocket;

export interface PublisherHooks {
  // Text a viewer typed (only called for a share that allows input).
  input(text: string): void;
  state(state: PublishState, detail: string | null): void;
}

export interface PublisherOptions {
  socket?: SocketFactory;
  // Pauses before each new try after a lost connection; the last one repeats.
  retryMs?: number[];
  // The most output kept to send again on a new connection.
  keepChars?: number;
  // A connection that has more than this waiting to be sent is dropped and made anew (the kept copy resent).
  maxBuffered?: number;
}

export const CLOSE_REFUSED = 4401;
export const CLOSE_ENDED = 4404;
const OPEN = 1;
const DEFAULT_RETRY = [1000, 2000, 5000, 10000, 30000];
// Characters per binary frame: at most three bytes each in UTF-8, well below what the service takes in one frame.
const FRAME_CHARS = 64 * 1024;

// `text` in pieces of at most `size` characters, never cutting a surrogate pair.
export function pieces(text: string, size: number): string[] {
  const out: string[] = [];
  for (let at = 0; at < text.length; ) {
    let end = Math.min(at + size, text.length);
    const last = text.charCodeAt(end - 1);
    if (end < text.length && end - at > 1 && last >= 0xd800 && last <= 0xdbff) end -= 1;
    out.push(text.slice(at, end));
    at = end;
  }
  return out;
}

// Output goes only over an encrypted connection, or in the clear to this machine itself.
export function publishUrlProblem(url: string): string | null {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return 'The service gave no valid address to publish to.';
  }
  if (u.protocol === 'wss:') return null;
  const loopback = u.hostname === '127.0.0.1' || u.hostname === 'localhost' || u.hostname === '[::1]';
  if (u.protocol === 'ws:' && loopback) return null;
  return `The service asked to publish to ${u.protocol}//${u.host}, which is not a secure WebSocket.`;
}

const defaultSocket: SocketFactory = (url) => {
  if (typeof WebSocket === 'undefined') throw new Error('WebSocket is not available');
  return new WebSocket(url) as unknown as ShareSocket;
};

export class SharePublisher {
  private socket: ShareSocket | null = null;
  private ready = false;
  private stopped = false;
  private tries = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private kept: string[] = [];
  private keptChars = 0;
  private encoder = new TextEncoder();
  private current: PublishState = 'connecting';
  private readonly socketOf: SocketFactory;
  private readonly retryMs: number[];
  private readonly keepChars: number;
  private readonly maxBuffered: number;

  constructor(
    private target: PublishTarget,
    private hooks: PublisherHooks,
    options: PublisherOptions = {},
  ) {
    this.socketOf = options.socket ?? defaultSocket;
    this.retryMs = options.retryMs ?? DEFAULT_RETRY;
    this.keepChars = options.keepChars ?? 256 * 1024;
    this.maxBuffered = options.maxBuffered ?? 8 * 1024 * 1024;
  }

  get state(): PublishState {
    return this.current;
  }

  // Starts publishing; `shown` is what the terminal has printed so far.
  start(shown: string): void {
    const problem = publishUrlProblem(this.target.wsUrl);
    if (problem) {
      this.stopped = true;
      this.setState('ended', problem);
      return;
    }
    this.keep(shown);
    this.connect();
  }

  output(text: string): void {
    if (this.stopped || text.length === 0) return;
    this.keep(text);
    const s = this.socket;
    if (!s || !this.ready || s.readyState !== OPEN) return;
    if (s.bufferedAmount > this.maxBuffered) {
      // The service does not keep up: start over, the kept copy going first.
      this.drop(s);
      this.connect();
      return;
    }
    this.sendOutput(s, text);
  }

  resize(cols: number, rows: number): void {
    if (cols <= 0 || rows <= 0 || (cols === this.target.cols && rows === this.target.rows)) return;
    this.target = { ...this.target, cols, rows };
    const s = this.socket;
    if (s && this.ready && s.readyState === OPEN) s.send(JSON.stringify({ type: 'resize', cols, rows }));
  }

  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (this.socket) this.drop(this.socket);
    this.kept = [];
    this.keptChars = 0;
    this.setState('ended', null);
  }

  private sendOutput(s: ShareSocket, text: string): void {
    for (const piece of pieces(text, FRAME_CHARS)) s.send(this.encoder.encode(piece));
  }

  private keep(text: string): void {
    if (!text) return;
    // One piece larger than the copy holds keeps only its end.
    if (text.length > this.keepChars) {
      text = text.slice(text.length - this.keepChars);
      const first = text.charCodeAt(0);
      if (first >= 0xdc00 && first <= 0xdfff) text = text.slice(1);
    }
    this.kept.push(text);
    this.keptChars += text.length;
    while (this.keptChars > this.keepChars && this.kept.length > 1) this.keptChars -= this.kept.shift()!.length;
  }

  private connect(): void {
    if (this.stopped) return;
    this.ready = false;
    this.setState('connecting', null);
    let s: ShareSocket;
    try {
      s = this.socketOf(this.target.wsUrl);
    } catch (e) {
      this.lost(e instanceof Error ? e.message : String(e));
      return;
    }
    s.binaryType = 'arraybuffer';
    this.socket = s;
    s.onopen = () => {
      if (this.socket !== s) return;
      const { publisherToken, cols, rows } = this.target;
      s.send(JSON.stringify({ type: 'hello', publisher_token: publisherToken, cols, rows }));
    };
    s.onmessage = (ev) => {
      if (this.socket !== s || typeof ev.data !== 'string') return;
      let m: { type?: unknown; data?: unknown };
      try {
        m = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (m.type === 'ready' && !this.ready) {
        this.ready = true;
        this.tries = 0;
        this.sendOutput(s, this.kept.join(''));
        this.setState('live', null);
      } else if (m.type === 'input' && typeof m.data === 'string' && this.ready && this.target.allowInput) {
        this.hooks.input(m.data);
      }
    };
    s.onerror = () => {};
    s.onclose = (ev) => {
      if (this.socket !== s) return;
      this.drop(s);
      if (ev.code === CLOSE_REFUSED) return this.end('The service refused this terminal as the share\u2019s publisher.');
      if (ev.code === CLOSE_ENDED) return this.end('The share has ended.');
      this.lost(null);
    };
  }

  private drop(s: ShareSocket): void {
    s.onopen = s.onmessage = s.onclose = s.onerror = null;
    if (this.socket === s) this.socket = null;
    this.ready = false;
    // A socket still connecting is given up as well, or it would open with nobody listening.
    if (s.readyState <= OPEN) s.close(1000, 'done');
  }

  private end(detail: string): void {
    this.stopped = true;
    this.setState('ended', detail);
  }

  private lost(detail: string | null): void {
    if (this.stopped) return;
    this.setState('offline', detail);
    const pause = this.retryMs[Math.min(this.tries, this.retryMs.length - 1)];
    this.tries += 1;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.connect();
    }, pause);
  }

  private setState(state: PublishState, detail: string | null): void {
    if (state === this.current && detail === null) return;
    this.current = state;
    this.hooks.state(state, detail);
  }
}
