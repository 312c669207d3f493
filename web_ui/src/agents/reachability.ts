// Whether each installed Agent's model API answers: one state per Agent,
// checked from the routing snapshot and the local router, kept for 60 s per
// provider and stored in the daemon's `api_reachability` value so that the
// last results show at once after a restart. One store for the window; the
// shell drives it through useApiReachability().
import { useEffect, useMemo, useSyncExternalStore } from 'react';
import { now } from '../data/clock';
import { agentApiProxyStatus } from '../data/desktopCommands';
import { errorText, isRecord } from '../data/errors';
import { stateRead, stateWrite } from '../data/state';
import { storageGetJson, storageRemove } from '../data/storage';
import { accountRoutingSnapshot, activePlan } from '../routing/routing';
import { periodicRunner } from '../shell/activity';
import type { AgentSnapshot, AgentView } from './catalog';

export const REACHABILITY_KEY = 'api_reachability';
export const LEGACY_REACHABILITY_KEY = 'tavrin.agent.api-state.v2';
export const CHECK_PERIOD_MS = 60000;
const RESULT_LIFETIME_MS = 60000;

export const REACH_STATUSES = [
  'reachable',
  'checking',
  'auth-failed',
  'network-unreachable',
  'timeout',
  'server-error',
  'unknown',
  'unconfigured',
] as const;
export type ReachStatus = (typeof REACH_STATUSES)[number];

export interface ProviderResult {
  status: string;
  checkedAt: string;
  nextCheckAt: string;
}

export interface ProviderRecord {
  id: string;
  name: string;
  protocol: string;
  baseUrl: string;
  apiKey: string;
  model: string;
  enabled: boolean;
  priority: number;
}

export interface ReachState {
  status: ReachStatus;
  configured: boolean;
  checking: boolean;
  loaded: boolean;
  providers: ProviderRecord[];
  providerResults: Record<string, ProviderResult>;
  checkedAt?: string;
  message?: string;
  providerCheckingId?: string;
}

export function defaultReachState(): ReachState {
  return { status: 'unconfigured', configured: false, checking: false, loaded: false, providers: [], providerResults: {} };
}

const isStatus = (v: unknown): v is ReachStatus => typeof v === 'string' && (REACH_STATUSES as readonly string[]).includes(v);
const text = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);

function readResults(v: unknown): Record<string, ProviderResult> {
  const out: Record<string, ProviderResult> = {};
  if (!isRecord(v)) return out;
  for (const [id, r] of Object.entries(v)) {
    if (!isRecord(r) || typeof r.status !== 'string') continue;
    out[id] = { status: r.status, checkedAt: text(r.checkedAt) ?? '', nextCheckAt: text(r.nextCheckAt) ?? '' };
  }
  return out;
}

// A stored document (the daemon's value or the legacy browser entry) as
// loaded states: only objects with a known status and a bool `configured`;
// members named like an envelope's are no Agents.
export function readStoredStates(value: unknown): Record<string, ReachState> {
  const out: Record<string, ReachState> = {};
  if (!isRecord(value)) return out;
  for (const [id, e] of Object.entries(value)) {
    if (id === 'key' || id === 'value' || !isRecord(e) || !isStatus(e.status) || typeof e.configured !== 'boolean') continue;
    const st: ReachState = { ...defaultReachState(), status: e.status, configured: e.configured, loaded: true, providerResults: readResults(e.providerResults) };
    const checkedAt = text(e.checkedAt);
    if (checkedAt) st.checkedAt = checkedAt;
    out[id] = st;
  }
  return out;
}

export interface StoredReach {
  status: string;
  configured: boolean;
  checkedAt?: string;
  providerResults: Record<string, ProviderResult>;
}

// What is written back: every loaded state that is not being checked.
export function persistedDocument(states: Record<string, ReachState>): Record<string, StoredReach> {
  const out: Record<string, StoredReach> = {};
  for (const id of Object.keys(states).sort()) {
    const s = states[id];
    if (!s.loaded || s.checking) continue;
    out[id] = { status: s.status, configured: s.configured, ...(s.checkedAt ? { checkedAt: s.checkedAt } : {}), providerResults: s.providerResults };
  }
  return out;
}

function timeOf(v: string): number {
  const t = Date.parse(v);
  return Number.isFinite(t) ? t : Number.NaN;
}

// Every considered result (the given provider's, else all; at least one)
// is still within its lifetime.
export function resultsFresh(st: ReachState, providerId: string | undefined, at: number): boolean {
  const results = providerId ? [st.providerResults[providerId]] : Object.values(st.providerResults);
  return results.length > 0 && results.every((r) => r !== undefined && timeOf(r.nextCheckAt) > at);
}

export interface ReachabilityState {
  states: Record<string, ReachState>;
  loading: boolean;
}

export class ReachabilityStore {
  state: ReachabilityState = { states: {}, loading: false };
  loaded = false;
  private listeners = new Set<() => void>();
  private loading: Promise<void> | null = null;
  private catalog: AgentView[] = [];
  private snapshots: Record<string, AgentSnapshot> = {};
  private active = false;
  private sequence = 0;
  private timerKey = '';
  private runner: { stop(): void } | null = null;
  private written = '';
  private writes: Promise<void> = Promise.resolve();

  subscribe = (l: () => void): (() => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };

  private publish(patch: Partial<ReachabilityState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
    this.persist();
  }

  private put(agentId: string, st: ReachState): ReachState {
    this.publish({ states: { ...this.state.states, [agentId]: st } });
    return st;
  }

  // Writes the document when it differs from what the daemon holds; one
  // write at a time, in order. A failed write is retried at the next change.
  private persist(): void {
    if (!this.loaded) return;
    const doc = persistedDocument(this.state.states);
    const body = JSON.stringify(doc);
    if (body === this.written) return;
    this.written = body;
    this.writes = this.writes
      .then(() => stateWrite(REACHABILITY_KEY, doc))
      .catch(() => {
        if (this.written === body) this.written = '';
      });
  }

  load = (): Promise<void> => {
    this.loading ??= this.readStored();
    return this.loading;
  };

  private async readStored(): Promise<void> {
    let states: Record<string, ReachState>;
    try {
      states = readStoredStates(await stateRead(REACHABILITY_KEY));
      if (Object.keys(states).length === 0) {
        const legacy = readStoredStates(storageGetJson(LEGACY_REACHABILITY_KEY));
        if (Object.keys(legacy).length > 0) {
          states = legacy;
          // The browser entry goes only once the daemon holds it.
          try {
            await stateWrite(REACHABILITY_KEY, persistedDocument(legacy));
            storageRemove(LEGACY_REACHABILITY_KEY);
          } catch {
            // kept for the next start
          }
        }
      }
    } catch {
      states = readStoredStates(storageGetJson(LEGACY_REACHABILITY_KEY));
    }
    // Checks that finished before the stored states arrived are newer.
    const merged = { ...states, ...this.state.states };
    this.written = JSON.stringify(persistedDocument(merged));
    this.loaded = true;
    this.publish({ states: merged });
    this.restartTimer();
  }

  // The catalog, snapshots and active flag the checks work from; (re)starts
  // the 60 s checks when the set of installed Agents changes.
  sync(catalog: AgentView[], snapshots: Record<string, AgentSnapshot>, active: boolean): void {
    this.catalog = catalog;
    this.snapshots = snapshots;
    this.active = active;
    this.restartTimer();
  }

  private installedIds(): string[] {
    return this.catalog.filter((a) => this.snapshots[a.id]?.status === 'installed').map((a) => a.id);
  }

  private restartTimer(): void {
    const installed = this.installedIds();
    const key = this.active && this.loaded && installed.length > 0 ? installed.join('\n') : '';
    if (key === this.timerKey) return;
    this.timerKey = key;
    this.runner?.stop();
    this.runner = null;
    if (!key) return;
    // The first run looks at every Agent (an uninstalled one drops its old
    // result); later runs at the installed ones not being checked already.
    let firstRun = true;
    this.runner = periodicRunner(async () => {
      const ids = firstRun ? this.catalog.map((a) => a.id) : this.installedIds().filter((id) => !this.state.states[id]?.checking);
      firstRun = false;
      await Promise.all(ids.map((id) => this.checkAgent(id, false)));
    }, CHECK_PERIOD_MS);
  }

  deactivate(): void {
    this.active = false;
    this.restartTimer();
  }

  // One Agent's check; never fails (a failure is carried in `message`).
  async checkAgent(agentId: string, force: boolean, providerId?: string): Promise<ReachState> {
    const prev = this.state.states[agentId] ?? defaultReachState();
    if (this.snapshots[agentId]?.status !== 'installed') return this.put(agentId, defaultReachState());
    const agent = this.catalog.find((a) => a.id === agentId);
    if (agent?.capabilities.apiConfig === false) return this.put(agentId, { ...defaultReachState(), loaded: true });
    if (!force && prev.loaded && resultsFresh(prev, providerId, now())) return prev;
    this.put(agentId, {
      ...prev,
      status: prev.loaded ? prev.status : 'checking',
      checking: true,
      message: undefined,
      providerCheckingId: providerId,
    });
    try {
      const routing = await accountRoutingSnapshot();
      const plan = activePlan(routing, agentId);
      if (!plan) return this.put(agentId, { ...defaultReachState(), loaded: true });
      const direct = plan.connectionMode === 'direct';
      const proxy = direct ? undefined : await agentApiProxyStatus(agentId);
      const running = direct || proxy?.running === true;
      const at = now();
      const checkedAt = new Date(at).toISOString();
      const provider: ProviderRecord = {
        id: direct ? 'direct-api' : 'tavrin-subscription',
        name: direct ? '手动配置' : 'API 订阅',
        protocol: 'openai-responses',
        baseUrl: '',
        apiKey: '',
        model: '',
        enabled: true,
        priority: 0,
      };
      const result: ProviderResult = {
        status: running && !routing.statuses[agentId]?.apiAlertStatus ? 'reachable' : 'network-unreachable',
        checkedAt,
        nextCheckAt: new Date(at + RESULT_LIFETIME_MS).toISOString(),
      };
      return this.put(agentId, {
        status: result.status as ReachStatus,
        configured: true,
        checking: false,
        loaded: true,
        providers: [provider],
        providerResults: { [provider.id]: result },
        checkedAt,
        // Why the router does not serve (its port is another user's).
        message: running ? undefined : proxy?.error,
      });
    } catch (e) {
      const failed: ReachState = {
        ...defaultReachState(),
        loaded: true,
        status: prev.loaded ? prev.status : 'unknown',
        configured: prev.configured,
        providers: prev.providers,
        providerResults: prev.providerResults,
        message: errorText(e) || 'API 配置暂时不可用',
      };
      if (prev.checkedAt) failed.checkedAt = prev.checkedAt;
      return this.put(agentId, failed);
    }
  }

  // Checks one Agent or every catalog Agent in parallel; only the newest
  // refresh clears `loading` and answers the single Agent's state.
  refresh = async (agentId?: string, force = true, providerId?: string): Promise<ReachState | undefined> => {
    const sequence = ++this.sequence;
    if (!this.state.loading) this.publish({ loading: true });
    const ids = agentId ? [agentId] : this.catalog.map((a) => a.id);
    const results = await Promise.all(ids.map((id) => this.checkAgent(id, force, providerId)));
    if (sequence !== this.sequence) return undefined;
    this.publish({ loading: false });
    return agentId ? results[0] : undefined;
  };

  check = async (agentId: string): Promise<ReachState> =>
    (await this.refresh(agentId, true)) ?? this.state.states[agentId] ?? defaultReachState();

  checkProvider = async (agentId: string, providerId: string): Promise<ProviderResult | undefined> =>
    (await this.checkAgent(agentId, true, providerId)).providerResults[providerId];

  resetForTests(): void {
    this.runner?.stop();
    this.runner = null;
    this.timerKey = '';
    this.loaded = false;
    this.loading = null;
    this.catalog = [];
    this.snapshots = {};
    this.active = false;
    this.written = '';
    this.writes = Promise.resolve();
    this.listeners.clear();
    this.state = { states: {}, loading: false };
  }
}

export const reachabilityStore = new ReachabilityStore();

export interface ReachabilityHook extends ReachabilityState {
  refresh(agentId?: string, force?: boolean, providerId?: string): Promise<ReachState | undefined>;
  check(agentId: string): Promise<ReachState>;
  checkProvider(agentId: string, providerId: string): Promise<ProviderResult | undefined>;
}

// The shell's reachability: `active` while a page that shows it is open.
export function useApiReachability(catalog: AgentView[], snapshots: Record<string, AgentSnapshot>, active: boolean): ReachabilityHook {
  const store = reachabilityStore;
  useEffect(() => void store.load(), [store]);
  useEffect(() => {
    store.sync(catalog, snapshots, active);
  }, [store, catalog, snapshots, active]);
  useEffect(() => () => store.deactivate(), [store]);
  const state = useSyncExternalStore(store.subscribe, () => store.state);
  return useMemo(() => ({ ...state, refresh: store.refresh, check: store.check, checkProvider: store.checkProvider }), [state, store]);
}
