// The rows of a long list that the scrolling box around it shows: the list reads where it sits in that box
// and the box's scroll position and height, and renders again only when the window of rows changes.
import { useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { rowOffsets, rowWindow, type HostListRow, type RowWindow } from './hostRows';

// The nearest ancestor that scrolls (the sidebar's body).
function scrollBoxOf(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return p;
  }
  return null;
}

const sameWindow = (a: RowWindow, b: RowWindow) => a.start === b.start && a.end === b.end && a.before === b.before && a.after === b.after;

export function useRowWindow(list: RefObject<HTMLElement | null>, rows: HostListRow[]): RowWindow {
  const offsets = useMemo(() => rowOffsets(rows), [rows]);
  // What the box shows, in the list's own coordinates; unmeasured at first.
  const [view, setView] = useState({ top: 0, height: 0 });
  const win = useMemo(() => rowWindow(offsets, view.top, view.height), [offsets, view]);
  const shown = useRef(win);
  shown.current = win;
  const offsetsNow = useRef(offsets);
  offsetsNow.current = offsets;

  useEffect(() => {
    const el = list.current;
    const box = el && scrollBoxOf(el);
    if (!el || !box) return;
    let frame = 0;
    const measure = () => {
      frame = 0;
      const top = box.scrollTop - (el.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop);
      const next = { top, height: box.clientHeight };
      // Scrolling inside the rows already rendered changes nothing on screen: no new render.
      if (!sameWindow(rowWindow(offsetsNow.current, next.top, next.height), shown.current)) setView(next);
    };
    const schedule = () => {
      if (frame === 0) frame = requestAnimationFrame(measure);
    };
    measure();
    box.addEventListener('scroll', schedule, { passive: true });
    const observer = new ResizeObserver(schedule);
    observer.observe(box);
    return () => {
      box.removeEventListener('scroll', schedule);
      observer.disconnect();
      if (frame !== 0) cancelAnimationFrame(frame);
    };
  }, [list]);

  return win;
}
