// When a tab's terminal is made. Making one costs the page a noticeable moment, and each one more makes the
// next cost more, so tabs flicked past in a burst (many new tabs clicked open, a held shortcut) get theirs only
// once the user stops on one: the first tab shown after a pause is made at the next frame.
export const TAB_BURST_MS = 250;

// When a tab last came to the front, per window's front end.
const lastShownAt = new WeakMap<object, number>();

// How long the terminal of a tab brought to the front at `now` waits before it is made: 0 for the next frame.
export function terminalShowDelay(owner: object, now: number, burstMs = TAB_BURST_MS): number {
  const last = lastShownAt.get(owner);
  lastShownAt.set(owner, now);
  return last !== undefined && now - last < burstMs ? burstMs : 0;
}
