import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { changeSession } from '../account/current';
import { type FakeDesktop, installDesktop, resetAll } from '../test/fakes';
import { type AgentSnapshot, type AgentView, buildView } from './catalog';
import {
  LEGACY_REACHABILITY_KEY,
  REACHABILITY_KEY,
  type ReachState,
  ReachabilityStore,
  defaultReachState,
  persistedDocument,
  readStoredStates,
} from './reachability';

// Lets queued promise work settle under the fake clock.
async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await vi.advanceTimersByTimeAsync(0);
}

const T0 = Date.parse('2026-03-01T10:00:00.000Z');
const iso = (ms: number) => new Date(ms).toISOString();

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
  vi.spyOn(document, 'hasFocus').mockReturnValue(true);
  // Signed in: routes belong to an account.
  changeSession({ accountId: 'a1', email: 'a@x', accessToken: 'tok', expiresAt: T0 + 86_400_000 }, false);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  resetAll();
});

const view = (id: string, caps: Record<string, unknown> = {}): AgentView => buildView({ agentId: id, capabilities: caps });
const installed = (...ids: string[]): Record<string, AgentSnapshot> =>
  Object.fromEntries(ids.map((id) => [id, { id, status: 'installed', version: '1.0.0' }]));

interface Routing {
  plans?: { agentId: string; modelType: string; connectionMode?: string }[];
  active?: Record<string, string>;
  statuses?: Record<string, { apiAlertStatus?: string }>;
}

function desktop(routing: Routing | (() => Routing), proxyRunning: boolean | (() => boolean) = true, extra = {}): FakeDesktop {
  return installDesktop({
    routing_command: (a) => {
      if (a.action !== 'routing_snapshot') throw `unexpected ${String(a.action)}`;
      return typeof routing === 'function' ? routing() : routing;
    },
    agent_api_proxy_status: () => ({ running: typeof proxyRunning === 'function' ? proxyRunning() : proxyRunning }),
    ...extra,
  });
}

const routed: Routing = { plans: [{ agentId: 'codex', modelType: 'gpt' }], active: { codex: 'gpt' } };
const direct: Routing = { plans: [{ agentId: 'codex', modelType: 'direct', connectionMode: 'direct' }], active: { codex: 'direct' } };

async function loadedStore(catalog: AgentView[], snapshots: Record<string, AgentSnapshot>, active = false): Promise<ReachabilityStore> {
  const store = new ReachabilityStore();
  store.sync(catalog, snapshots, active);
  await store.load();
  return store;
}

describe('stored reachability', () => {
  it('keeps only entries with a known status and a bool configured', () => {
    const got = readStoredStates({
      codex: { status: 'reachable', configured: true, checkedAt: 'c1', providerResults: { p: { status: 'reachable', checkedAt: 'c1', nextCheckAt: 'n1', latencyMs: 5 } } },
      a: { status: 'ok', configured: true },
      b: { status: 'timeout', configured: 'yes' },
      c: 'reachable',
      key: { status: 'reachable', configured: true },
      value: { status: 'reachable', configured: true },
      d: { status: 'unconfigured', configured: false, providerResults: { bad: 'x', q: { checkedAt: 'c' } } },
    });
    expect(Object.keys(got)).toEqual(['codex', 'd']);
    expect(got.codex).toEqual({
      ...defaultReachState(),
      status: 'reachable',
      configured: true,
      loaded: true,
      checkedAt: 'c1',
      providerResults: { p: { status: 'reachable', checkedAt: 'c1', nextCheckAt: 'n1' } },
    });
    expect(got.d.providerResults).toEqual({});
    expect(readStoredStates(null)).toEqual({});
    expect(readStoredStates([{ status: 'reachable', configured: true }])).toEqual({});
  });

  it('writes back loaded states that are not being checked', () => {
    const st = (over: Partial<ReachState>): ReachState => ({ ...defaultReachState(), loaded: true, ...over });
    expect(
      persistedDocument({
        b: st({ status: 'reachable', configured: true, checkedAt: 'c', providers: [], message: 'm' }),
        a: st({}),
        c: st({ checking: true }),
        d: defaultReachState(),
      }),
    ).toEqual({
      a: { status: 'unconfigured', configured: false, providerResults: {} },
      b: { status: 'reachable', configured: true, checkedAt: 'c', providerResults: {} },
    });
  });

  const stored = { codex: { status: 'reachable', configured: true, checkedAt: 'c1', providerResults: {} } };
  const legacy = { claude: { status: 'timeout', configured: true, checkedAt: 'c0', providerResults: {} } };

  it.each<[string, { daemon?: unknown; readFails?: boolean; writeFails?: boolean }, string[], boolean, boolean]>([
    // name, daemon, kept agents, legacy written to the daemon, legacy key left
    ['daemon entries win, the browser entry stays', { daemon: stored }, ['codex'], false, true],
    ['an empty daemon value takes and migrates the browser entry', { daemon: null }, ['claude'], true, false],
    ['invalid daemon entries count as none', { daemon: { codex: { status: 'ok', configured: true } } }, ['claude'], true, false],
    ['a failed read uses the browser entry without migration', { readFails: true }, ['claude'], false, true],
    ['a failed migration keeps the browser entry', { daemon: null, writeFails: true }, ['claude'], true, true],
  ])('%s', async (_n, opts, kept, migrated, legacyLeft) => {
    localStorage.setItem(LEGACY_REACHABILITY_KEY, JSON.stringify(legacy));
    const d = installDesktop({
      daemon_state_get: () => {
        if (opts.readFails) throw 'daemon down';
        return opts.daemon ?? null;
      },
      daemon_state_put: () => {
        if (opts.writeFails) throw 'disk full';
        return null;
      },
    });
    const store = await loadedStore([], {});
    expect(store.loaded).toBe(true);
    expect(Object.keys(store.state.states)).toEqual(kept);
    expect(Object.values(store.state.states).every((s) => s.loaded)).toBe(true);
    const writes = d.callsOf('daemon_state_put');
    expect(writes.length > 0).toBe(migrated);
    if (migrated) expect(writes[0]).toEqual({ key: REACHABILITY_KEY, value: legacy });
    expect(localStorage.getItem(LEGACY_REACHABILITY_KEY) !== null).toBe(legacyLeft);
    // Loading alone writes nothing more.
    await settle();
    expect(d.callsOf('daemon_state_put')).toHaveLength(writes.length);
  });
});

describe('one Agent check', () => {
  const next = iso(T0 + 60_000);
  // name, routing snapshot, router running, state wanted, router status asked
  it.each<[string, Routing, boolean, Partial<ReachState>, number]>([
    [
      'a routed plan with the router running',
      routed,
      true,
      {
        status: 'reachable',
        configured: true,
        loaded: true,
        checkedAt: iso(T0),
        providerResults: { 'tavrin-subscription': { status: 'reachable', checkedAt: iso(T0), nextCheckAt: next } },
      },
      1,
    ],
    ['a routed plan with the router stopped', routed, false, { status: 'network-unreachable', configured: true }, 1],
    ['a direct plan, whatever the router says', direct, false, { status: 'reachable', providerResults: { 'direct-api': { status: 'reachable', checkedAt: iso(T0), nextCheckAt: next } } }, 0],
    ['a direct plan with an API alert', { ...direct, statuses: { codex: { apiAlertStatus: 'degraded' } } }, true, { status: 'network-unreachable' }, 0],
    ['a routed plan with an API alert', { ...routed, statuses: { codex: { apiAlertStatus: 'down' } } }, true, { status: 'network-unreachable' }, 1],
    ['no active plan', { plans: [{ agentId: 'codex', modelType: 'gpt' }], active: { codex: 'other' } }, true, { ...defaultReachState(), loaded: true }, 0],
  ])('%s', async (_n, routing, running, want, proxyCalls) => {
    const d = desktop(routing, running);
    const store = await loadedStore([view('codex')], installed('codex'));
    const got = await store.checkAgent('codex', true);
    expect(got).toMatchObject({ checking: false, ...want });
    expect(store.state.states.codex).toBe(got);
    expect(d.callsOf('agent_api_proxy_status')).toHaveLength(proxyCalls);
  });

  it('says why the router does not serve when its port is another user\'s', async () => {
    const taken = '127.0.0.1:60011 被其他用户（uid 1001）的程序占用';
    desktop(routed, false, { agent_api_proxy_status: () => ({ running: false, address: '', error: taken }) });
    const store = await loadedStore([view('codex')], installed('codex'));
    expect(await store.checkAgent('codex', true)).toMatchObject({ status: 'network-unreachable', message: taken });
  });

  it('names the provider record by the plan', async () => {
    desktop(direct);
    const store = await loadedStore([view('codex')], installed('codex'));
    expect((await store.checkAgent('codex', true)).providers).toEqual([
      { id: 'direct-api', name: '手动配置', protocol: 'openai-responses', baseUrl: '', apiKey: '', model: '', enabled: true, priority: 0 },
    ]);
    desktop(routed);
    expect((await store.checkAgent('codex', true)).providers.map((p) => [p.id, p.name])).toEqual([['tavrin-subscription', 'API 订阅']]);
  });

  it('gives the default to an Agent not installed, loaded when it has no API configuration', async () => {
    const d = desktop(routed);
    const store = await loadedStore([view('codex'), view('hermes', { apiConfig: false })], {
      codex: { id: 'codex', status: 'broken' },
      hermes: { id: 'hermes', status: 'installed' },
    });
    expect(await store.checkAgent('codex', true)).toEqual(defaultReachState());
    expect(await store.checkAgent('hermes', true)).toEqual({ ...defaultReachState(), loaded: true });
    expect(d.callsOf('routing_command')).toHaveLength(0);
  });

  it('keeps the previous result and carries the failure text', async () => {
    let fail = false;
    desktop(() => {
      if (fail) throw 'routing unavailable';
      return routed;
    });
    const store = await loadedStore([view('codex')], installed('codex'));
    fail = true;
    expect(await store.checkAgent('codex', true)).toMatchObject({ status: 'unknown', loaded: true, configured: false, message: 'routing unavailable' });
    fail = false;
    const good = await store.checkAgent('codex', true);
    fail = true;
    vi.setSystemTime(T0 + 5_000);
    expect(await store.checkAgent('codex', true)).toEqual({ ...good, message: 'routing unavailable' });
  });

  it('marks the state checking while it runs', async () => {
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    installDesktop({
      routing_command: async () => {
        await gate;
        return routed;
      },
      agent_api_proxy_status: () => ({ running: true }),
    });
    const store = await loadedStore([view('codex')], installed('codex'));
    const pending = store.checkProvider('codex', 'tavrin-subscription');
    expect(store.state.states.codex).toMatchObject({ status: 'checking', checking: true, providerCheckingId: 'tavrin-subscription' });
    release();
    expect(await pending).toMatchObject({ status: 'reachable' });
    expect(store.state.states.codex.checking).toBe(false);
  });

  it('asks again only once a result is 60 s old, or when forced', async () => {
    const d = desktop(routed);
    const store = await loadedStore([view('codex')], installed('codex'));
    const first = await store.checkAgent('codex', false);
    vi.setSystemTime(T0 + 59_000);
    expect(await store.checkAgent('codex', false)).toBe(first);
    expect(await store.checkAgent('codex', false, 'tavrin-subscription')).toBe(first);
    // A provider without a result is not fresh.
    expect(await store.checkAgent('codex', false, 'direct-api')).not.toBe(first);
    expect(d.callsOf('routing_command')).toHaveLength(2);
    await store.checkAgent('codex', true);
    vi.setSystemTime(T0 + 60_000 + 59_000);
    await store.checkAgent('codex', false);
    expect(d.callsOf('routing_command')).toHaveLength(4);
  });

  it('checks a stored result that has not expired only when forced', async () => {
    const d = desktop(routed);
    d.state.set(REACHABILITY_KEY, {
      codex: { status: 'timeout', configured: true, providerResults: { 'tavrin-subscription': { status: 'timeout', checkedAt: iso(T0), nextCheckAt: iso(T0 + 30_000) } } },
    });
    const store = await loadedStore([view('codex')], installed('codex'));
    expect((await store.checkAgent('codex', false)).status).toBe('timeout');
    expect(d.callsOf('routing_command')).toHaveLength(0);
    expect((await store.check('codex')).status).toBe('reachable');
  });
});

describe('reachability store', () => {
  it('writes the results it gets and leaves checking states out', async () => {
    const d = desktop(routed);
    const store = await loadedStore([view('codex'), view('claude-code')], installed('codex'));
    await store.refresh();
    await settle();
    expect(d.state.get(REACHABILITY_KEY)).toEqual({
      codex: {
        status: 'reachable',
        configured: true,
        checkedAt: iso(T0),
        providerResults: { 'tavrin-subscription': { status: 'reachable', checkedAt: iso(T0), nextCheckAt: iso(T0 + 60_000) } },
      },
    });
  });

  it('ignores a failed write and writes again at the next change', async () => {
    let refuse = true;
    const d = desktop(routed, true, {
      daemon_state_put: (a: Record<string, unknown>) => {
        if (refuse) throw 'disk full';
        d.state.set(a.key as string, a.value);
        return null;
      },
    });
    const store = await loadedStore([view('codex')], installed('codex'));
    await store.check('codex');
    await settle();
    expect(d.state.has(REACHABILITY_KEY)).toBe(false);
    refuse = false;
    vi.setSystemTime(T0 + 1_000);
    await store.check('codex');
    await settle();
    expect((d.state.get(REACHABILITY_KEY) as Record<string, { checkedAt: string }>).codex.checkedAt).toBe(iso(T0 + 1_000));
  });

  it('lets only the newest refresh clear loading and answer', async () => {
    const gates: (() => void)[] = [];
    installDesktop({
      routing_command: () => new Promise((r) => gates.push(() => r(routed))),
      agent_api_proxy_status: () => ({ running: true }),
    });
    const store = await loadedStore([view('codex')], installed('codex'));
    const older = store.refresh('codex');
    const newer = store.refresh('codex');
    expect(store.state.loading).toBe(true);
    await vi.waitFor(() => expect(gates).toHaveLength(2));
    gates[1]();
    expect(await newer).toMatchObject({ status: 'reachable' });
    expect(store.state.loading).toBe(false);
    const third = store.refresh('codex');
    gates[0]();
    expect(await older).toBeUndefined();
    expect(store.state.loading).toBe(true);
    await vi.waitFor(() => expect(gates).toHaveLength(3));
    gates[2]();
    await third;
    expect(store.state.loading).toBe(false);
  });

  it('while active: checks every Agent at once, then the installed ones each minute', async () => {
    const d = desktop(routed);
    const store = await loadedStore([view('codex'), view('claude-code')], installed('codex'));
    // Not on a page that shows it: nothing runs.
    await vi.advanceTimersByTimeAsync(120_000);
    expect(d.callsOf('routing_command')).toHaveLength(0);
    store.sync([view('codex'), view('claude-code')], installed('codex'), true);
    await settle();
    expect(d.callsOf('routing_command')).toHaveLength(1);
    expect(store.state.states['claude-code']).toEqual(defaultReachState());
    await vi.advanceTimersByTimeAsync(60_000);
    expect(d.callsOf('routing_command')).toHaveLength(2);
    // A new installed Agent restarts the timer with a pass over every Agent.
    store.sync([view('codex'), view('claude-code')], installed('codex', 'claude-code'), true);
    await settle();
    expect(d.callsOf('routing_command')).toHaveLength(3);
    // Leaving the page stops the checks.
    store.deactivate();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(d.callsOf('routing_command')).toHaveLength(3);
  });
});
