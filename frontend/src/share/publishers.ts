// The shares this window publishes: one publisher per share made here, fed from its tab's output through the
// terminal hub, stopped when the share is revoked or its tab closes. Views subscribe to hear state changes.
import type { CreateShareResponse } from '../ipc/types';
import { SharePublisher, type PublishState, type PublisherOptions } from './publisher';

// What the publishers use of the terminal hub.
export interface ShareTerminals {
  text(sessionId: string): string;
  watch(sessionId: string, listener: (data: string) => void): () => void;
  input(sessionId: string, text: string): Promise<void>;
}

export interface PublishedShare {
  shareToken: string;
  shareUrl: string;
  sessionId: string;
  allowInput: boolean;
  state: PublishState;
  detail: string | null;
}

interface Entry {
  info: PublishedShare;
  publisher: SharePublisher;
  unwatch: () => void;
}

export class SharePublishers {
  private entries = new Map<string, Entry>();
  private listeners = new Set<() => void>();

  constructor(
    private terminals: ShareTerminals,
    private options: PublisherOptions = {},
  ) {}

  publish(sessionId: string, share: CreateShareResponse, allowInput: boolean, size: { cols: number; rows: number }): void {
    this.stop(share.share_token);
    // The tab's shares that ended for good make room for the new one.
    for (const e of [...this.entries.values()])
      if (e.info.sessionId === sessionId && e.info.state === 'ended') this.stop(e.info.shareToken);
    const info: PublishedShare = {
      shareToken: share.share_token,
      shareUrl: share.share_url,
      sessionId,
      allowInput,
      state: 'connecting',
      detail: null,
    };
    const publisher = new SharePublisher(
      { wsUrl: share.ws_url, publisherToken: share.publisher_token, allowInput, ...size },
      {
        input: (text) => {
          if (allowInput) void this.terminals.input(sessionId, text);
        },
        state: (state, detail) => {
          info.state = state;
          info.detail = detail;
          this.changed();
        },
      },
      this.options,
    );
    const entry: Entry = { info, publisher, unwatch: () => {} };
    this.entries.set(share.share_token, entry);
    // What the tab printed before is the first thing viewers see; what it prints from now on follows.
    const shown = this.terminals.text(sessionId);
    entry.unwatch = this.terminals.watch(sessionId, (data) => publisher.output(data));
    publisher.start(shown);
    this.changed();
  }

  stop(shareToken: string): void {
    const e = this.entries.get(shareToken);
    if (!e) return;
    this.entries.delete(shareToken);
    e.unwatch();
    e.publisher.stop();
    this.changed();
  }

  // The tab closed: its shares stop being live (the links stay until revoked).
  stopSession(sessionId: string): void {
    for (const e of [...this.entries.values()]) if (e.info.sessionId === sessionId) this.stop(e.info.shareToken);
  }

  resized(sessionId: string, size: { cols: number; rows: number }): void {
    for (const e of this.entries.values()) if (e.info.sessionId === sessionId) e.publisher.resize(size.cols, size.rows);
  }

  get(shareToken: string): PublishedShare | undefined {
    const e = this.entries.get(shareToken);
    return e ? { ...e.info } : undefined;
  }

  ofSession(sessionId: string): PublishedShare[] {
    return [...this.entries.values()].filter((e) => e.info.sessionId === sessionId).map((e) => ({ ...e.info }));
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  stopAll(): void {
    for (const token of [...this.entries.keys()]) this.stop(token);
  }

  private changed(): void {
    for (const l of [...this.listeners]) l();
  }
}
