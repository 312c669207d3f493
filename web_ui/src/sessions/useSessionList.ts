// The sessions list on the page: the pager's state, read again on mount
// (and once more shortly after), on window focus, when the page becomes
// visible, when the search changes, once the task daemon answers again
// after it was not ready, and every 5 s while in retry mode; more pages as
// the end of the list comes near.
import { type RefObject, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { subscribeDaemonBack } from '../data/daemonReadiness';
import { reportUiFailure } from '../data/diagnostics';
import { sessionListPage } from '../data/desktopCommands';
import { INITIAL_LIST, type ListState, SessionPager } from './sessionList';

export interface SessionList {
  list: ListState;
  pager: SessionPager;
  search: string;
  setSearch(search: string): void;
  reload(): void;
  // Reads again after `ms` unless the page has gone by then.
  reloadLater(ms: number): void;
}

const RETRY_MS = 5000;

export function useSessionList(): SessionList {
  const [list, setList] = useState<ListState>(INITIAL_LIST);
  const pager = useMemo(
    () =>
      new SessionPager(
        (o) => sessionListPage(o),
        (s) => setList(s),
        (e) => reportUiFailure('session-page-load-more', e, { stage: 'session-list' }),
      ),
    [],
  );
  const [search, setSearch] = useState('');
  const alive = useRef(true);

  const reload = useCallback(() => void pager.loadFirst(), [pager]);
  const later = useCallback(
    (ms: number) =>
      setTimeout(() => {
        if (alive.current) reload();
      }, ms),
    [reload],
  );

  useEffect(() => {
    alive.current = true;
    reload();
    const again = later(900);
    const onFocus = () => reload();
    const onVisible = () => document.visibilityState === 'visible' && reload();
    window.addEventListener('focus', onFocus);
    document.addEventListener('visibilitychange', onVisible);
    const unsubscribe = subscribeDaemonBack(reload);
    return () => {
      alive.current = false;
      unsubscribe();
      clearTimeout(again);
      window.removeEventListener('focus', onFocus);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [reload, later]);

  // Only a changed search reads again; the first page is the mount's.
  useEffect(() => {
    pager.setSearch(search);
    if (pager.state.firstLoaded) reload();
  }, [search]);

  // Retry mode polls until a load succeeds or fails for good.
  useEffect(() => {
    if (!list.retry) return;
    const timer = setInterval(reload, RETRY_MS);
    return () => clearInterval(timer);
  }, [list.retry, reload]);

  return { list, pager, search, setSearch, reload, reloadLater: (ms) => void later(ms) };
}

// Loads more while `marker` is within 240 px of the visible part of the
// main pane.
export function useLoadMore(marker: RefObject<HTMLElement | null>, pager: SessionPager, list: ListState): void {
  useEffect(() => {
    const el = marker.current;
    if (!el || !list.hasMore) return;
    const root = el.closest('.main-pane');
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) void pager.loadMore();
      },
      { root, rootMargin: '240px 0px' },
    );
    observer.observe(el);
    return () => observer.disconnect();
  }, [marker, list.hasMore, list.sessions.length, pager]);
}
