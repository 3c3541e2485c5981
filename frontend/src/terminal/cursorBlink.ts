// The cursor blinks while the user works in a terminal and holds still once they leave it alone: each blink
// repaints the page, which an idle window should not do.
export const CURSOR_BLINK_FOR_MS = 10_000;

export interface CursorBlink {
  // The user typed, clicked or focused the terminal: blink again, for `forMs` from now.
  wake(): void;
  dispose(): void;
}

export function cursorBlink(setBlinking: (on: boolean) => void, forMs = CURSOR_BLINK_FOR_MS): CursorBlink {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let on = false;
  const stop = () => {
    timer = null;
    on = false;
    setBlinking(false);
  };
  return {
    wake() {
      if (timer !== null) clearTimeout(timer);
      if (!on) {
        on = true;
        setBlinking(true);
      }
      timer = setTimeout(stop, forMs);
    },
    dispose() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    },
  };
}
