// Three clicks, each within 1.5 s of the one before, call `onTriple`.
import { useRef } from 'react';

const TRIPLE_CLICK_GAP_MS = 1500;

export function useTripleClick(onTriple: () => void): () => void {
  const clicks = useRef<number[]>([]);
  return () => {
    const at = Date.now();
    const last = clicks.current[clicks.current.length - 1];
    clicks.current = last !== undefined && at - last <= TRIPLE_CLICK_GAP_MS ? [...clicks.current, at] : [at];
    if (clicks.current.length >= 3) {
      clicks.current = [];
      onTriple();
    }
  };
}
