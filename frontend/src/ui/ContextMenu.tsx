// A menu opened at the pointer, kept whole inside the window: one that would run off the bottom opens upwards
// from the pointer, one that would run off the right opens to its left, and what still does not fit is pushed
// back inside (a menu taller than the window scrolls).
import { useLayoutEffect, useRef, useState, type ReactNode } from 'react';

// Space kept between a menu and the window's edges.
const EDGE = 4;

export interface Placement {
  left: number;
  top: number;
  // Set when the menu is taller than the window and must scroll.
  maxHeight?: number;
}

// Where a menu of `size` opened at the pointer `at` goes in a window of `view` (all in window coordinates).
export function placeInWindow(at: { x: number; y: number }, size: { width: number; height: number }, view: { width: number; height: number }): Placement {
  const along = (pointer: number, extent: number, room: number) => {
    let start = pointer + extent > room - EDGE ? pointer - extent : pointer;
    start = Math.min(start, room - EDGE - extent);
    return Math.max(EDGE, start);
  };
  const tooTall = size.height > view.height - 2 * EDGE;
  return {
    left: along(at.x, size.width, view.width),
    top: tooTall ? EDGE : along(at.y, size.height, view.height),
    ...(tooTall ? { maxHeight: view.height - 2 * EDGE } : {}),
  };
}

export function ContextMenu({ x, y, testId, children }: { x: number; y: number; testId: string; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  const [placed, setPlaced] = useState<Placement | null>(null);
  // Measured before the first paint, so the menu never shows where it would not fit.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    const p = placeInWindow({ x, y }, { width: r.width, height: r.height }, { width: window.innerWidth, height: window.innerHeight });
    // A box that the page moves (a transformed ancestor) shifts the menu as much; that shift is taken off.
    setPlaced({ ...p, left: p.left - (r.left - x), top: p.top - (r.top - y) });
  }, [x, y]);
  const style = placed
    ? { left: placed.left, top: placed.top, ...(placed.maxHeight !== undefined ? { maxHeight: placed.maxHeight, overflowY: 'auto' as const } : {}) }
    : { left: x, top: y, visibility: 'hidden' as const };
  return (
    <div ref={ref} className="context-menu" style={style} role="menu" data-testid={testId} data-placed={placed ? 'true' : 'false'}>
      {children}
    </div>
  );
}
