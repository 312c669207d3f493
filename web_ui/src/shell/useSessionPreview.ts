// The recent sessions shown beside the sidebar's sessions entry while the
// pointer or focus is on it (desktop layout only): read when it opens,
// shown only when there are any, hidden shortly after the pointer leaves
// unless it comes onto the preview.
import { useCallback, useRef, useState } from 'react';
import { sessionList } from '../data/desktopCommands';
import type { Layout } from './layout';

export type PreviewSession = { sessionId: string; sessionName?: string; status?: string };

export interface Preview {
  open: boolean;
  left: number;
  top: number;
  sessions: PreviewSession[];
}

export interface SessionPreview {
  preview: Preview;
  openAt(x: number, y: number): void;
  hideSoon(): void;
  // The pointer came onto the preview: it stays.
  keep(): void;
  close(): void;
}

const HIDE_DELAY_MS = 120;

export function useSessionPreview(layout: Layout): SessionPreview {
  const [preview, setPreview] = useState<Preview>({ open: false, left: 0, top: 0, sessions: [] });
  const request = useRef(0);
  const hide = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const openAt = (x: number, y: number) => {
    if (layout !== 'desktop') return;
    clearTimeout(hide.current);
    if (preview.open) return;
    const mine = ++request.current;
    const left = Math.max(8, Math.min(x + 14, window.innerWidth - 280));
    const top = Math.max(8, Math.min(y - 12, window.innerHeight - 250));
    setPreview({ open: false, left, top, sessions: [] });
    sessionList<PreviewSession>()
      .then((list) => {
        if (mine !== request.current) return;
        if (list.length > 0) setPreview({ open: true, left, top, sessions: list.slice(0, 6) });
      })
      .catch(() => {});
  };

  const close = useCallback(() => setPreview((p) => ({ ...p, open: false })), []);

  const hideSoon = () => {
    clearTimeout(hide.current);
    hide.current = setTimeout(() => {
      request.current++;
      setPreview((p) => ({ ...p, open: false }));
    }, HIDE_DELAY_MS);
  };

  return {
    preview,
    openAt,
    hideSoon,
    keep: () => clearTimeout(hide.current),
    close,
  };
}
