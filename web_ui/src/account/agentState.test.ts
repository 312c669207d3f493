import { afterEach, describe, expect, it } from 'vitest';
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
});
