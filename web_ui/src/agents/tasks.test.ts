import { afterEach, describe, expect, it, vi } from 'vitest';
import type { BridgeResult } from '../data/desktopCommands';
import { installDesktop, resetAll } from '../test/fakes';
import { POLL_WARNING, SEEN_FAILURES_KEY, type TaskRecord, TaskRegistry, applyResult, failureOf, pollDelay, unseenFailures } from './tasks';

afterEach(() => {
  vi.useRealTimers();
  resetAll();
});

const task = (over: Partial<TaskRecord> = {}): TaskRecord => ({
  taskId: 't1',
  agentId: 'codex',
  operation: 'install',
  status: 'running',
  phase: 'installing',
  progress: 10,
  message: 'm',
  requiresReboot: false,
  createdAt: '2026-01-01T00:00:00.000Z',
  updatedAt: '2026-01-01T00:00:00.000Z',
  ...over,
});

describe('status result machine', () => {
  it.each<[string, Partial<TaskRecord>, BridgeResult, boolean, Partial<TaskRecord>]>([
    ['done ok', {}, { ok: true, done: true }, false, { status: 'completed', phase: 'completed', cancelRetryReady: false }],
    ['done, reboot wins over ok', {}, { ok: false, done: true, requiresReboot: true }, false, { status: 'needs-reboot', requiresReboot: true }],
    ['done interrupted', {}, { ok: false, done: true, phase: 'interrupted' }, false, { status: 'interrupted', phase: 'interrupted' }],
    ['done cancelled phase', {}, { ok: false, done: true, phase: 'cancelled' }, false, { status: 'cancelled' }],
    ['done failed phase', {}, { ok: false, done: true, phase: 'failed' }, false, { status: 'failed' }],
    ['done other phase while cancelling', { status: 'cancelling' }, { ok: false, done: true, phase: 'installing' }, false, { status: 'cancelled', phase: 'installing' }],
    ['done other phase', {}, { ok: false, done: true }, false, { status: 'failed', phase: 'failed' }],
    ['running, cancelling phase', {}, { ok: true, done: false, phase: 'cancelling' }, false, { status: 'cancelling', phase: 'cancelling' }],
    ['running progress', {}, { ok: true, done: false, progress: 45, message: '下载' }, false, { status: 'running', phase: 'installing', progress: 45, message: '下载' }],
    ['from a cancel, not done', { status: 'cancelling' }, { ok: true, done: false }, true, { status: 'cancelling', cancelRetryReady: true }],
  ])('%s', (_n, over, result, fromCancel, want) => {
    const next = applyResult(task(over), result, fromCancel, 'NOW');
    expect(next).toMatchObject(want);
    expect(next.updatedAt).toBe('NOW');
  });

  it('leaves finished tasks and unchanged results alone', () => {
    const done = task({ status: 'completed' });
    expect(applyResult(done, { ok: false, done: true }, false)).toBe(done);
    const t = task();
    expect(applyResult(t, { ok: true, done: false, phase: 'installing', progress: 10 }, false)).toBe(t);
  });

  it('backs off 1, 2, 4, then 5 seconds', () => {
    expect([0, 1, 2, 3, 4, 9].map(pollDelay)).toEqual([1000, 2000, 4000, 5000, 5000, 5000]);
  });

  it('names failed results with the snapshot detail', () => {
    expect(failureOf(task(), { ok: false, done: true, phase: 'verifying', message: '安装失败', snapshot: { detail: 'no binary' } })).toEqual({
      stage: 'verifying',
      message: '安装失败：no binary',
      detail: 'taskId=t1; operation=install; no binary',
    });
    expect(failureOf(task(), { ok: false, done: true })?.message).toBe('install task failed');
    for (const r of [{ ok: true, done: true }, { ok: false, done: true, phase: 'cancelled' }, { ok: false, done: true, requiresReboot: true }, { ok: false, done: false }]) {
      expect(failureOf(task(), r)).toBeNull();
    }
  });
});

describe('task registry', () => {
  function start(handlers: Parameters<typeof installDesktop>[0]) {
    const desktop = installDesktop({ agent_task_list: () => [], ...handlers });
    const reg = new TaskRegistry();
    const messages: string[] = [];
    const refreshed: boolean[] = [];
    const stop = reg.mount({
      setShellMessage: (t) => messages.push(t),
      guardSignedIn: (a) => a(),
      refreshCatalog: async (f) => {
        refreshed.push(f);
      },
    });
    return { desktop, reg, messages, refreshed, stop };
  }

  it('warns once after three status failures and clears on the next result', async () => {
    vi.useFakeTimers();
    let calls = 0;
    const { reg, messages, refreshed, stop } = start({
      agent_task_status: () => {
        calls++;
        if (calls <= 4) throw 'daemon down';
        return { ok: true, done: true };
      },
    });
    reg.add(task());
    const loop = reg.poll('t1');
    await vi.advanceTimersByTimeAsync(1000 + 2000 + 4000);
    expect(messages).toEqual([POLL_WARNING]);
    await vi.advanceTimersByTimeAsync(5000 + 5000);
    await loop;
    expect(messages).toEqual([POLL_WARNING, '']);
    expect(reg.get('t1')?.status).toBe('completed');
    expect(refreshed).toEqual([true]);
    stop();
  });

  it('runs one poll loop per task', async () => {
    vi.useFakeTimers();
    const { desktop, reg, stop } = start({ agent_task_status: () => ({ ok: true, done: false }) });
    reg.add(task());
    void reg.poll('t1');
    void reg.poll('t1');
    await vi.advanceTimersByTimeAsync(3000);
    expect(desktop.callsOf('agent_task_status')).toHaveLength(3);
    stop();
  });

  it('falls back to a status read when the cancel fails, then allows a retry', async () => {
    vi.useFakeTimers();
    const { reg, messages, stop } = start({
      agent_task_cancel: () => {
        throw 'cancel refused';
      },
      agent_task_status: () => {
        throw 'no status';
      },
    });
    reg.add(task());
    await reg.cancel('t1');
    expect(messages).toEqual(['停止任务失败']);
    expect(reg.get('t1')).toMatchObject({ status: 'cancelling', cancelRetryReady: true, message: '暂时无法确认停止结果，正在重新查询，可重试停止' });
    stop();
  });

  it('applies a cancel answer and refreshes once it is done', async () => {
    const { reg, refreshed, stop } = start({ agent_task_cancel: () => ({ ok: false, done: true, phase: 'cancelled' }) });
    reg.add(task());
    await reg.cancel('t1');
    expect(reg.get('t1')).toMatchObject({ status: 'cancelled', phase: 'cancelled', cancelRetryReady: false });
    expect(refreshed).toEqual([true]);
    stop();
  });

  it('refuses a second task for a busy Agent and starts a task from the answer', async () => {
    const { desktop, reg, messages, stop } = start({
      agent_action: () => ({ ok: true, taskId: 'new', message: '' }),
      agent_task_status: () => ({ ok: true, done: false }),
    });
    await reg.install('codex');
    expect(reg.get('new')).toMatchObject({ agentId: 'codex', operation: 'install', status: 'running', phase: 'preparing', message: '安装任务已开始' });
    await reg.manage('codex', 'uninstall');
    expect(messages.at(-1)).toBe('安装任务正在进行，请等待完成');
    expect(desktop.callsOf('agent_action')).toHaveLength(1);
    stop();
  });

  it('fails an answer without a task with its message', async () => {
    const { reg, stop } = start({ agent_action: () => ({ ok: false, message: '没有可用安装包' }) });
    await expect(reg.manage('codex', 'upgrade')).rejects.toThrow('没有可用安装包');
    stop();
  });

  it('reconciles finished tasks from the daemon list', async () => {
    let listed: unknown[] = [];
    const { reg, refreshed, stop } = start({ agent_task_list: () => listed, agent_task_status: () => ({ ok: true, done: false }) });
    reg.add(task());
    listed = [{ ...task(), status: 'failed', phase: 'failed', updatedAt: '2026-01-01T00:01:00.000Z' }, { ...task({ taskId: 't2', status: 'running' }) }];
    await reg.reconcile();
    expect(reg.get('t1')).toMatchObject({ status: 'failed', cancelRetryReady: false });
    expect(refreshed).toEqual([true]);
    stop();
  });

  it('shows the continue failure of a plain-text refusal', async () => {
    const { reg, messages, stop } = start({
      agent_task_continue_chatgpt_install: () => {
        throw '当前平台不支持';
      },
    });
    reg.add(task({ status: 'needs-reboot', requiresReboot: true }));
    await expect(reg.continueInstall('t1')).rejects.toBe('当前平台不支持');
    expect(messages).toEqual(['无法继续安装 ChatGPT']);
    stop();
  });
});

describe('failures the user has not seen', () => {
  const at = (minute: number) => `2026-01-01T00:0${minute}:00.000Z`;
  it.each<[string, Partial<TaskRecord>[], string[], string[]]>([
    ['a failed install', [{ status: 'failed' }], [], ['t1']],
    ['an interrupted one', [{ status: 'interrupted' }], [], ['t1']],
    ['opened already', [{ status: 'failed' }], ['t1'], []],
    ['cancelled by the user', [{ status: 'cancelled' }], [], []],
    ['completed', [{ status: 'completed' }], [], []],
    ['started again since', [{ status: 'failed', createdAt: at(1) }, { taskId: 't2', status: 'running', createdAt: at(2) }], [], []],
    ['an older success, then a failure', [{ status: 'completed', createdAt: at(1) }, { taskId: 't2', status: 'failed', createdAt: at(2) }], [], ['t2']],
    [
      'one for each Agent, newest first',
      [
        { status: 'failed', createdAt: at(1) },
        { taskId: 't2', agentId: 'gemini', status: 'failed', createdAt: at(3) },
      ],
      [],
      ['t2', 't1'],
    ],
  ])('%s', (_n, rows, seen, want) => {
    expect(unseenFailures(rows.map((r) => task(r)), new Set(seen)).map((t) => t.taskId)).toEqual(want);
  });

  function registry(handlers: Parameters<typeof installDesktop>[0] = {}) {
    installDesktop({ agent_task_list: () => [], agent_task_status: () => ({ ok: true, done: false }), ...handlers });
    const reg = new TaskRegistry();
    const stop = reg.mount({ setShellMessage: () => {}, guardSignedIn: (a) => a(), refreshCatalog: async () => undefined });
    return { reg, stop };
  }

  it('stays until opened, and the opening is kept across a restart of the window', () => {
    const { reg, stop } = registry();
    reg.add(task({ status: 'failed', message: '安装任务失败：安装程序返回错误' }));
    let published = 0;
    reg.subscribe(() => published++);
    expect(reg.unseen().map((t) => t.taskId)).toEqual(['t1']);
    reg.acknowledge('t1');
    expect(reg.unseen()).toEqual([]);
    expect(published).toBe(1);
    expect(JSON.parse(localStorage.getItem(SEEN_FAILURES_KEY) ?? '[]')).toEqual(['t1']);
    stop();

    const again = new TaskRegistry();
    again.add(task({ status: 'failed' }));
    again.add(task({ taskId: 't2', agentId: 'gemini', status: 'failed' }));
    expect(again.unseen().map((t) => t.taskId)).toEqual(['t2']);
    // Only failures are kept as seen.
    again.add(task({ taskId: 't3', agentId: 'grok', status: 'running' }));
    again.acknowledge('t3');
    expect(JSON.parse(localStorage.getItem(SEEN_FAILURES_KEY) ?? '[]')).toEqual(['t1']);
  });

  it('a new start of the Agent puts its failure aside, even when the start is refused', async () => {
    const { reg, stop } = registry({ agent_action: () => ({ ok: false, message: '没有可用安装包' }) });
    reg.add(task({ status: 'failed' }));
    await expect(reg.install('codex')).rejects.toThrow('没有可用安装包');
    expect(reg.unseen()).toEqual([]);
    stop();
  });
});
