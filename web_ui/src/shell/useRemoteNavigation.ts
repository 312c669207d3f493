// The platform's navigation entries: loaded at start and every 5 minutes;
// a failure empties them and offers a retry.
import { useCallback, useEffect, useState } from 'react';
import { type NavigationItem, loadNavigation, shownItems } from '../content/navigation';
import { reportUiFailure } from '../data/diagnostics';
import { platformApiUrl } from '../data/platformAddress';
import { periodicRunner } from './activity';

const NAVIGATION_PERIOD_MS = 5 * 60 * 1000;

export interface RemoteNavigation {
  items: NavigationItem[];
  failed: boolean;
  reload(): void;
}

export function useRemoteNavigation(): RemoteNavigation {
  const [items, setItems] = useState<NavigationItem[]>([]);
  const [failed, setFailed] = useState(false);
  const load = useCallback(async () => {
    try {
      setItems(shownItems(await loadNavigation(platformApiUrl())));
      setFailed(false);
    } catch (e) {
      reportUiFailure('remote-navigation-load', e, { stage: 'navigation' });
      setItems([]);
      setFailed(true);
    }
  }, []);
  useEffect(() => {
    const runner = periodicRunner(load, NAVIGATION_PERIOD_MS);
    return () => runner.stop();
  }, [load]);
  return { items, failed, reload: () => void load() };
}
