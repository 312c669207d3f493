import { afterEach, describe, expect, it, vi } from 'vitest';
import { installDesktop, installPlatform, resetAll } from '../test/fakes';
import { type OutboxEntry, OUTBOX_KEY, fnvFingerprint, queueEntry, readOutbox, reportAgentState, resetAgentStateForTests, sortedJson } from './agentState';
import { changeSession } from './current';

afterEach(() => {
  resetAll();
  resetAgentStateForTests();
});

const session = { accountId: 'a1', email: 'a@x', accessToken: 'tok', expiresAt: Date.now() + 3_600_000 };

function entry(agentId: string, eventId?: string, extra: Partial<OutboxEntry> = {}): OutboxEntry {
  return {
    agentId,
    status: 'installed',
    accountId: 'a1',
    deviceId: 'd1',
    queuedAt: '2026-01-01T00:00:00.000Z',
    fingerprint: `fp-${agentId}-${eventId ?? 'state'}`,
    ...(eventId ? { event: { eventId, operation: 'install', status: 'completed' } } : {}),
    ...extra,
  };
}

describe('Agent state reports', () => {
  it('writes keys sorted at every depth', () => {
    expect(sortedJson({ b: 1, a: { d: [{ z: 1, y: 2 }], c: null } })).toBe('{"a":{"c":null,"d":[{"y":2,"z":1}]},"b":1}');
  });

  it('has a digest-free fingerprint of two FNV-1a hashes', () => {
    expect(fnvFingerprint('')).toBe('fnv1a64-811c9dc59e3779b9');
    expect(fnvFingerprint('a')).toMatch(/^fnv1a64-[0-9a-f]{16}$/);
    expect(fnvFingerprint('a')).not.toBe(fnvFingerprint('b'));
  });

  it('queues: a new state replaces older states, an event only the same event', () => {
    const cases: [string, OutboxEntry[], OutboxEntry, string[]][] = [
      ['state replaces state', [entry('x')], entry('x'), ['fp-x-state']],
      ['state keeps events', [entry('x', 'e1')], entry('x'), ['fp-x-e1', 'fp-x-state']],
      ['event replaces its own event', [entry('x', 'e1'), entry('x')], entry('x', 'e1'), ['fp-x-e1']],
      ['different events both stay', [entry('x', 'e1')], entry('x', 'e2'), ['fp-x-e1', 'fp-x-e2']],
      ['other Agents untouched', [entry('y')], entry('x'), ['fp-y-state', 'fp-x-state']],
      ['other devices untouched', [entry('x', undefined, { deviceId: 'd2' })], entry('x'), ['fp-x-state', 'fp-x-state']],
    ];
    for (const [name, outbox, add, want] of cases) expect(queueEntry(outbox, add).map((e) => e.fingerprint), name).toEqual(want);
  });

  it('keeps the last 100 entries and drops malformed ones on read', () => {
    const full = Array.from({ length: 100 }, (_, i) => entry(`agent-${i}`));
    const after = queueEntry(full, entry('agent-new'));
    expect(after).toHaveLength(100);
    expect(after[0].agentId).toBe('agent-1');
    expect(readOutbox([entry('ok'), { agentId: 'x' }, null, { ...entry('y'), fingerprint: 3 }])).toHaveLength(1);
  });

  it('uploads two identical reports without event once', async () => {
    const d = installDesktop();
    const p = installPlatform();
    p.on('POST', '/v1/account/agents/state', () => ({ body: {} }));
    p.on('POST', '/v1/devices/register', () => ({ body: {} }));
    changeSession(session, false);
    const report = { agentId: 'codex', status: 'installed', version: '1.0.0' };
    await reportAgentState(report);
    await reportAgentState(report);
    const sent = p.to('POST', '/v1/account/agents/state');
    expect(sent).toHaveLength(1);
    const body = JSON.parse(sent[0].body);
    expect(body).toMatchObject({ agentId: 'codex', version: '1.0.0' });
    expect(body).not.toHaveProperty('fingerprint');
    expect(body).not.toHaveProperty('accountId');
    expect(d.state.get(OUTBOX_KEY)).toEqual([]);
  });

  it('keeps reports with different events queued while the platform is away', async () => {
    const d = installDesktop();
    const p = installPlatform();
    p.on('POST', '/v1/account/agents/state', () => 'network-failure');
    changeSession(session, false);
    await reportAgentState({ agentId: 'codex', status: 'installed', event: { operation: 'install', status: 'completed' } });
    await reportAgentState({ agentId: 'codex', status: 'installed', event: { operation: 'launch', status: 'completed' } });
    const queued = d.state.get(OUTBOX_KEY) as OutboxEntry[];
    expect(queued).toHaveLength(2);
    expect(queued[0].event?.eventId).toMatch(/^[0-9a-f-]{36}$/);
    expect(queued[0].event?.eventId).not.toBe(queued[1].event?.eventId);
  });

  it('a failed outbox read keeps what is queued, and the report is queued at the next read', async () => {
    // The report's read and its flush's read both fail.
    let failReads = 2;
    const d = installDesktop({
      daemon_state_get: (a) => {
        if (a.key === OUTBOX_KEY && failReads-- > 0) throw 'task daemon unreachable';
        return d.state.has(a.key as string) ? d.state.get(a.key as string) : null;
      },
    });
    const p = installPlatform();
    p.on('POST', '/v1/account/agents/state', () => 'network-failure');
    changeSession(session, false);
    d.state.set(OUTBOX_KEY, [entry('x', 'e1'), entry('y', 'e2')]);
    await reportAgentState({ agentId: 'codex', status: 'installed', event: { eventId: 'e3', operation: 'launch', status: 'completed' } }).catch(() => {});
    expect((d.state.get(OUTBOX_KEY) as OutboxEntry[]).map((e) => e.event?.eventId)).toEqual(['e1', 'e2']);
    await reportAgentState({ agentId: 'codex', status: 'installed', event: { eventId: 'e4', operation: 'stop', status: 'completed' } });
    expect((d.state.get(OUTBOX_KEY) as OutboxEntry[]).map((e) => e.event?.eventId)).toEqual(['e1', 'e2', 'e3', 'e4']);
  });

  it('a report queued while the outbox is being sent stays queued', async () => {
    const d = installDesktop();
    const p = installPlatform();
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    let entered: () => void = () => {};
    const inFlight = new Promise<void>((r) => (entered = r));
    let first = true;
    p.on('POST', '/v1/account/agents/state', () => ({ body: {} }));
    const fetchOf = globalThis.fetch;
    globalThis.fetch = (async (input: string, init?: RequestInit) => {
      if (first && String(input).endsWith('/v1/account/agents/state')) {
        first = false;
        entered();
        await held;
      }
      return fetchOf(input, init);
    }) as typeof fetch;
    changeSession(session, false);
    const sending = reportAgentState({ agentId: 'codex', status: 'installed' });
    await inFlight;
    const queued = reportAgentState({ agentId: 'grok', status: 'installed', event: { operation: 'launch', status: 'completed' } });
    await vi.waitFor(() =>
      expect(((d.state.get(OUTBOX_KEY) as OutboxEntry[] | undefined) ?? []).map((e) => e.agentId)).toContain('grok'),
    );
    release();
    await Promise.all([sending, queued]);
    // The flush that was running sent what it had read; the later report
    // waits in the outbox for the next one.
    expect(p.to('POST', '/v1/account/agents/state').map((r) => JSON.parse(r.body).agentId)).toEqual(['codex']);
    expect((d.state.get(OUTBOX_KEY) as OutboxEntry[]).map((e) => e.agentId)).toEqual(['grok']);
  });
});
