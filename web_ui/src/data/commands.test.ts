import { afterEach, describe, expect, it, vi } from 'vitest';
import { installDesktop, resetAll, settle } from '../test/fakes';
import { command, failureDetail, throttleAllows, throttleSizeForTests } from './commands';

afterEach(() => {
  vi.useRealTimers();
  resetAll();
});

describe('command wrapper', () => {
  it('rethrows the command error text and records it once per 2 s', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(1_000_000);
    const d = installDesktop({ agent_task_log: () => Promise.reject('任务不存在') });
    await expect(command('agent_task_log', { taskId: 't1' })).rejects.toBe('任务不存在');
    await expect(command('agent_task_log', { taskId: 't1' })).rejects.toBe('任务不存在');
    await settle();
    expect(d.recorded).toHaveLength(1);
    expect(d.recorded[0]).toMatchObject({
      operation: 'bridge:agent_task_log',
      errorClass: 'command_invoke_failed',
      errorMessage: '任务不存在',
      detail: 'taskId=t1',
    });
    vi.setSystemTime(1_002_000);
    await expect(command('agent_task_log', { taskId: 't1' })).rejects.toBe('任务不存在');
    await settle();
    expect(d.recorded).toHaveLength(2);
  });

  it('does not record a failing record_client_diagnostic', async () => {
    const d = installDesktop({ record_client_diagnostic: () => Promise.reject('磁盘已满') });
    await expect(command('record_client_diagnostic', { event: {} })).rejects.toBe('磁盘已满');
    await settle();
    expect(d.callsOf('record_client_diagnostic')).toHaveLength(1);
    expect(d.callsOf('queue_client_diagnostic')).toHaveLength(0);
  });

  it('names the ids of the arguments and their request', () => {
    const cases: [unknown, string][] = [
      [{ request: { agent: 'codex', action: 'start' }, sessionId: 's1' }, 'agent=codex; sessionId=s1'],
      [{ agentId: 'a', request: { agentId: 'b' } }, 'agentId=b'],
      [{ taskId: 't' }, 'taskId=t'],
      ['raw text', 'raw text'],
      [{}, ''],
    ];
    for (const [args, want] of cases) expect(failureDetail(args).detail, JSON.stringify(args)).toBe(want);
  });

  it('prunes old keys only past 256', () => {
    for (let i = 0; i < 257; i++) throttleAllows(`k${i}`, 0);
    expect(throttleSizeForTests()).toBe(257);
    throttleAllows('late', 60_001);
    expect(throttleSizeForTests()).toBe(1);
  });
});
