// The shell's own periodic work: the operational settings it keeps, the
// Agent runtime cache refresh, and the routing model types and subscription
// catalog refresh after sign-in.
import { useEffect, useRef, useState } from 'react';
import type { AccountSession } from '../account/current';
import {
  type OperationalSettings,
  SETTINGS_CHANGED_EVENT,
  SETTINGS_REFRESH_EVENT,
  cachedOperationalSettings,
  fetchOperationalSettings,
} from '../account/operationalSettings';
import { refreshSubscriptionCatalog } from '../account/subscription';
import { isDesktop } from '../bridge';
import { now } from '../data/clock';
import { refreshAgentRuntimeCache, routingCommand } from '../data/desktopCommands';
import { reportUiFailure } from '../data/diagnostics';
import { platformApiUrl } from '../data/platformAddress';
import { isActive, periodicRunner, subscribeActivity } from './activity';

const SETTINGS_PERIOD_MS = 30000;
const SETTINGS_DEBOUNCE_MS = 250;

type Trigger = 'forced' | 'tick' | 'resume';
const RANK: Record<Trigger, number> = { resume: 0, tick: 1, forced: 2 };
const stronger = (a: Trigger | null, b: Trigger): Trigger => (a !== null && RANK[a] >= RANK[b] ? a : b);

// The shell's copy of the operational settings, refreshed once the account
// session was restored.
export function useOperationalSettings(session: AccountSession | null, restored: boolean): OperationalSettings {
  const [settings, setSettings] = useState<OperationalSettings>(cachedOperationalSettings);
  const accountId = session?.accountId ?? '';
  useEffect(() => {
    if (!restored) return;
    setSettings(cachedOperationalSettings());
    let stopped = false;
    let running = false;
    let lastRun = -Infinity;
    let timer: ReturnType<typeof setTimeout> | undefined;
    // What the waiting triggers ask: a forced run outranks a timer tick,
    // which outranks a resume (only a resume needs the 30 s gap; a tick may
    // come a few milliseconds early by the clock).
    let waiting: Trigger | null = null;
    let again: Trigger | null = null;

    const run = async (kind: Trigger) => {
      if (stopped) return;
      if (running) {
        again = stronger(again, kind);
        return;
      }
      if (kind !== 'forced' && !isActive()) return;
      if (kind === 'resume' && now() - lastRun < SETTINGS_PERIOD_MS) return;
      running = true;
      lastRun = now();
      try {
        const record = await fetchOperationalSettings(platformApiUrl());
        if (!stopped) setSettings(record);
      } catch (e) {
        reportUiFailure('operational-settings-refresh', e, { stage: 'settings' });
      } finally {
        running = false;
        if (again !== null && !stopped) {
          const next = again;
          again = null;
          schedule(next);
        }
      }
    };
    const schedule = (kind: Trigger) => {
      waiting = stronger(waiting, kind);
      clearTimeout(timer);
      timer = setTimeout(() => {
        const k = waiting ?? kind;
        waiting = null;
        void run(k);
      }, SETTINGS_DEBOUNCE_MS);
    };
    const onRefresh = () => schedule('forced');
    const onChanged = (ev: Event) => {
      const detail = (ev as CustomEvent<OperationalSettings>).detail;
      if (detail) setSettings(detail);
    };
    schedule('forced');
    const interval = setInterval(() => schedule('tick'), SETTINGS_PERIOD_MS);
    const unsubscribe = subscribeActivity(() => schedule('resume'));
    window.addEventListener(SETTINGS_REFRESH_EVENT, onRefresh);
    window.addEventListener(SETTINGS_CHANGED_EVENT, onChanged);
    return () => {
      stopped = true;
      clearTimeout(timer);
      clearInterval(interval);
      unsubscribe();
      window.removeEventListener(SETTINGS_REFRESH_EVENT, onRefresh);
      window.removeEventListener(SETTINGS_CHANGED_EVENT, onChanged);
    };
  }, [restored, accountId]);
  return settings;
}

const RUNTIME_CACHE_PERIOD_MS = 15 * 60 * 1000;

// Installed Agents with their snapshot versions (empty when unknown).
export function installedVersions(snapshots: Record<string, { status: string; version?: string }>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [id, s] of Object.entries(snapshots)) if (s.status === 'installed') out[id] = s.version ?? '';
  return out;
}

// Installed Agents (id -> snapshot version) get their runtime configuration
// cache refreshed every 15 minutes while the interface is active.
export function useRuntimeCacheRefresh(session: AccountSession | null, catalogCount: number, installed: Record<string, string>): void {
  const versions = JSON.stringify(installed);
  const token = session?.accessToken ?? '';
  useEffect(() => {
    const agentVersions = JSON.parse(versions) as Record<string, string>;
    if (!isDesktop() || !token || Object.keys(agentVersions).length === 0) return;
    const runner = periodicRunner(async () => {
      try {
        await refreshAgentRuntimeCache(agentVersions);
      } catch (e) {
        reportUiFailure('agent-runtime-cache-refresh', e, { stage: 'runtime-cache' });
      }
    }, RUNTIME_CACHE_PERIOD_MS);
    return () => runner.stop();
  }, [token, catalogCount, versions]);
}

const SUBSCRIPTION_PERIOD_MS = 5 * 60 * 1000;

// After sign-in: the routing model types, then the subscription catalog.
// Inside the desktop, once the catalog refresh succeeded, nothing more runs
// until the token changes.
export function useSubscriptionRefresh(session: AccountSession | null): void {
  const token = session?.accessToken ?? '';
  const done = useRef('');
  useEffect(() => {
    if (!token) return;
    const runner = periodicRunner(async () => {
      const desktop = isDesktop();
      if (desktop && done.current === token) return;
      const address = platformApiUrl();
      try {
        await routingCommand('routing_refresh_types', { apiUrl: address });
      } catch (e) {
        reportUiFailure('agent-api-config-refresh', e, { stage: 'subscription' });
      }
      try {
        await refreshSubscriptionCatalog(address);
        if (desktop) done.current = token;
      } catch (e) {
        reportUiFailure('api-subscription-catalog-refresh', e, { stage: 'subscription' });
      }
    }, SUBSCRIPTION_PERIOD_MS);
    return () => runner.stop();
  }, [token]);
}
