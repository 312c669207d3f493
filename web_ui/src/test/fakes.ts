// Test fakes for the interface's logic: an in-memory desktop (the toolkit's
// page-side object with a small command table, the daemon state in a Map)
// and a platform API answering fetch from a route table with a request log.
import { vi } from 'vitest';
import { resetSessionForTests } from '../account/current';
import { resetThrottleForTests } from '../data/commands';
import { resetDeviceForTests } from '../data/device';

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeDesktop {
  calls: { name: string; args: Record<string, unknown> }[];
  state: Map<string, unknown>;
  recorded: unknown[];
  queued: unknown[];
  handlers: Record<string, Handler>;
  callsOf(name: string): Record<string, unknown>[];
}

export function installDesktop(overrides: Record<string, Handler> = {}): FakeDesktop {
  const d: FakeDesktop = {
    calls: [],
    state: new Map(),
    recorded: [],
    queued: [],
    handlers: {},
    callsOf: (name) => d.calls.filter((c) => c.name === name).map((c) => c.args),
  };
  d.handlers = {
    daemon_state_get: (a) => (d.state.has(a.key as string) ? d.state.get(a.key as string) : null),
    daemon_state_put: (a) => {
      d.state.set(a.key as string, a.value);
      return null;
    },
    device_identity: () => ({ deviceId: 'machine-id-1', fingerprintHash: 'hash-1', mode: 'machine' }),
    record_client_diagnostic: (a) => {
      d.recorded.push(a.event);
      return null;
    },
    queue_client_diagnostic: (a) => {
      d.queued.push(a.event);
      return null;
    },
    diagnostics_pending: () => [...d.queued],
    diagnostics_ack: (a) => {
      d.queued.splice(0, a.count as number);
      return null;
    },
    ...overrides,
  };
  window.__TAVRIN__ = {
    invoke: async (name: string, args?: unknown) => {
      const a = (args ?? {}) as Record<string, unknown>;
      d.calls.push({ name, args: a });
      const h = d.handlers[name];
      if (!h) throw `Command ${name} not found`;
      return h(a);
    },
    Channel: class {
      onmessage = null;
      close() {}
      toJSON() {
        return { __tavrinChannel: 1 };
      }
    } as never,
  };
  return d;
}

export interface LoggedRequest {
  method: string;
  url: string;
  path: string;
  headers: Record<string, string>;
  body: string;
}

export type Route = (req: LoggedRequest) => { status?: number; body?: unknown; text?: string } | 'network-failure';

export interface FakePlatform {
  address: string;
  log: LoggedRequest[];
  on(method: string, path: string, route: Route): void;
  to(method: string, path: string): LoggedRequest[];
}

export const PLATFORM = 'https://api.maldrix.com';

export function installPlatform(): FakePlatform {
  const routes: { method: string; path: string; route: Route }[] = [];
  const p: FakePlatform = {
    address: PLATFORM,
    log: [],
    on: (method, path, route) => routes.unshift({ method, path, route }),
    to: (method, path) => p.log.filter((r) => r.method === method && r.path === path),
  };
  vi.stubGlobal(
    'fetch',
    vi.fn(async (input: string, init: RequestInit = {}) => {
      const url = new URL(input);
      const headers: Record<string, string> = {};
      for (const [k, v] of Object.entries((init.headers ?? {}) as Record<string, string>)) headers[k.toLowerCase()] = v;
      const req: LoggedRequest = {
        method: init.method ?? 'GET',
        url: input,
        path: url.pathname,
        headers,
        body: typeof init.body === 'string' ? init.body : '',
      };
      p.log.push(req);
      const hit = routes.find((r) => r.method === req.method && r.path === req.path);
      const answer = hit ? hit.route(req) : { status: 404, body: { error: { code: 'not_found', message: 'no route' } } };
      if (answer === 'network-failure') throw new TypeError('Failed to fetch');
      const text = answer.text ?? JSON.stringify(answer.body ?? {});
      return new Response(text, { status: answer.status ?? 200 });
    }),
  );
  return p;
}

export function resetAll(): void {
  delete window.__TAVRIN__;
  vi.unstubAllGlobals();
  localStorage.clear();
  resetSessionForTests();
  resetDeviceForTests();
  resetThrottleForTests();
}

// Lets queued promise work settle.
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}
