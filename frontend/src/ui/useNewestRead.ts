// For a view whose reads of a list can overlap: each read asks for a ticket, and only the newest read's ticket
// says its answer may be shown, as an older answer arriving late would put back a state that is gone.
import { useCallback, useRef } from 'react';

export function useNewestRead(): () => () => boolean {
  const reads = useRef(0);
  return useCallback(() => {
    const ticket = ++reads.current;
    return () => ticket === reads.current;
  }, []);
}
