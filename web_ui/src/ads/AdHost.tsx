// The ad host: keeps the account's ad delivery while the shell lives and
// hands it to the slots inside it. A slot outside a host renders nothing;
// the carousel is loaded on demand and any fault of it only hides the ad.
import { Component, createContext, lazy, Suspense, useContext, useEffect, useId, useRef, useState, type ReactNode } from 'react';
import type { AccountSession } from '../account/current';
import { type OperationalSettings, SETTINGS_CHANGED_EVENT, SETTINGS_REFRESH_EVENT } from '../account/operationalSettings';
import { now } from '../data/clock';
import { platformApiUrl } from '../data/platformAddress';
import { isActive, RESUME_MIN_GAP_MS, subscribeActivity } from '../shell/activity';
import { actionAllowed, FAILURE_RETRY_MS, type Delivery, fetchAdDelivery, lifetimeMs, nextRefreshMs, policyAgrees, readAdCache, slotAds, writeAdCache } from './delivery';

const AdCarousel = lazy(() => import('./AdCarousel'));

interface Held {
  data: Delivery;
  expires: number;
  account: string;
  address: string;
}

export interface AdHostValue {
  page: string;
  pageIds: string[];
  settings: OperationalSettings;
  portrait: boolean;
  navigate(page: string): void;
  usable(): Delivery | null;
  version: number;
}

const AdContext = createContext<AdHostValue | null>(null);

export interface AdHostProps {
  page: string;
  pageIds: string[];
  settings: OperationalSettings;
  session: AccountSession | null;
  restored: boolean;
  portrait: boolean;
  navigate(page: string): void;
  children: ReactNode;
}

// The delivery of the current account: from the cache, refreshed on the
// server's schedule, one refresh at a time.
function useDelivery(session: AccountSession | null, restored: boolean): { held: Held | null; version: number } {
  const [held, setHeld] = useState<Held | null>(null);
  const [version, setVersion] = useState(0);
  const accountId = session?.accountId ?? '';
  const token = session?.accessToken ?? '';
  useEffect(() => {
    const address = platformApiUrl();
    let stopped = false;
    let running = false;
    let again = false;
    let lastStart = -Infinity;
    let debounce: ReturnType<typeof setTimeout> | undefined;
    let next: ReturnType<typeof setTimeout> | undefined;
    let expiry: ReturnType<typeof setTimeout> | undefined;

    const hold = (h: Held | null) => {
      clearTimeout(expiry);
      setHeld(h);
      setVersion((v) => v + 1);
      if (h) expiry = setTimeout(() => !stopped && hold(null), Math.max(0, h.expires - now()));
    };
    const cached = accountId ? readAdCache(address, accountId, now()) : null;
    hold(cached ? { data: cached.data, expires: cached.expires, account: accountId, address } : null);

    const run = async () => {
      if (stopped) return;
      if (running) {
        again = true;
        return;
      }
      if (!restored || !isActive()) return;
      if (!accountId) {
        hold(null);
        return;
      }
      running = true;
      lastStart = now();
      clearTimeout(next);
      let wait = FAILURE_RETRY_MS;
      try {
        const d = await fetchAdDelivery(address);
        if (stopped || platformApiUrl() !== address) return;
        const life = lifetimeMs(d);
        const entry = writeAdCache(address, accountId, d, now() + life);
        hold(life > 0 ? { data: entry.data, expires: entry.expires, account: accountId, address } : null);
        wait = nextRefreshMs(d);
      } catch {
        // silent: the next try comes on the failure schedule
      } finally {
        running = false;
        if (!stopped) {
          next = setTimeout(() => void run(), wait);
          if (again) {
            again = false;
            request();
          }
        }
      }
    };
    const request = () => {
      clearTimeout(debounce);
      debounce = setTimeout(() => void run(), 250);
    };
    request();
    const offActivity = subscribeActivity(() => {
      if (now() - lastStart >= RESUME_MIN_GAP_MS) request();
    });
    window.addEventListener(SETTINGS_CHANGED_EVENT, request);
    window.addEventListener(SETTINGS_REFRESH_EVENT, request);
    return () => {
      stopped = true;
      clearTimeout(debounce);
      clearTimeout(next);
      clearTimeout(expiry);
      offActivity();
      window.removeEventListener(SETTINGS_CHANGED_EVENT, request);
      window.removeEventListener(SETTINGS_REFRESH_EVENT, request);
    };
  }, [accountId, token, restored]);
  return { held, version };
}

export function AdHost({ page, pageIds, settings, session, restored, portrait, navigate, children }: AdHostProps) {
  const { held, version } = useDelivery(session, restored);
  const accountId = session?.accountId ?? '';
  const value: AdHostValue = {
    page,
    pageIds,
    settings,
    portrait,
    navigate,
    version,
    usable: () => {
      if (!held || held.account !== accountId || held.address !== platformApiUrl() || held.expires <= now()) return null;
      if (held.data.enabled === false || !policyAgrees(held.data, settings)) return null;
      return held.data;
    },
  };
  return <AdContext.Provider value={value}>{children}</AdContext.Provider>;
}

class Quiet extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  render() {
    return this.state.failed ? null : this.props.children;
  }
}

export function AdSlot({ placement, agentId }: { placement?: string; agentId?: string }) {
  const host = useContext(AdContext);
  const id = useId();
  const mount = useRef<HTMLDivElement>(null);
  if (!host) return null;
  const key = placement ?? `page.${host.page}.header`;
  const delivery = host.usable();
  const { placement: p, ads } = delivery ? slotAds(delivery, key, agentId, host.pageIds) : { placement: null, ads: [] };
  const height = p ? (host.portrait ? p.portraitHeightPx : p.heightPx) : undefined;
  const show = !!p && ads.length > 0 && typeof height === 'number' && height > 0;
  return (
    <div className="tavrin-ad-mount" data-ad-placement={key} data-ad-slot={id} ref={mount} hidden={!show || undefined}>
      {show && (
        <Quiet>
          <Suspense fallback={null}>
            <AdCarousel
              ads={ads}
              height={height}
              intervalSeconds={p.intervalSeconds}
              isAllowed={(action) => actionAllowed(action, host.pageIds)}
              navigate={host.navigate}
            />
          </Suspense>
        </Quiet>
      )}
    </div>
  );
}
