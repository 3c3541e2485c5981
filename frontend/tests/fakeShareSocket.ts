// The share service's end of a publisher's WebSocket, played by the test: what the page sent (text as it stands,
// binary frames decoded from UTF-8), and the service's opening, messages and close.
import type { ShareSocket, SocketFactory } from '../src/share/publisher';

export class FakeShareSocket implements ShareSocket {
  binaryType = 'blob';
  readyState = 0;
  bufferedAmount = 0;
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: { code: number; reason?: string }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  sent: (string | { bytes: string })[] = [];
  closedWith: number | null = null;

  constructor(public url: string) {}

  send(data: string | Uint8Array): void {
    if (this.readyState !== 1) throw new Error('send on a socket that is not open');
    this.sent.push(typeof data === 'string' ? data : { bytes: new TextDecoder().decode(data) });
  }

  close(code = 1000): void {
    this.closedWith = code;
    this.readyState = 3;
  }

  // The service's side.
  open(): void {
    this.readyState = 1;
    this.onopen?.({});
  }
  say(message: object): void {
    this.onmessage?.({ data: JSON.stringify(message) });
  }
  drop(code: number): void {
    this.readyState = 3;
    this.onclose?.({ code });
  }
  // The messages the page sent as JSON text, and the output it sent as one string.
  texts(): any[] {
    return this.sent.filter((m): m is string => typeof m === 'string').map((m) => JSON.parse(m));
  }
  bytes(): string {
    return this.sent.map((m) => (typeof m === 'string' ? '' : m.bytes)).join('');
  }
}

// A factory that keeps every socket it made, newest last.
export function socketFactory(): { made: FakeShareSocket[]; factory: SocketFactory; last: () => FakeShareSocket } {
  const made: FakeShareSocket[] = [];
  return {
    made,
    factory: (url) => {
      const s = new FakeShareSocket(url);
      made.push(s);
      return s;
    },
    last: () => made[made.length - 1],
  };
}
