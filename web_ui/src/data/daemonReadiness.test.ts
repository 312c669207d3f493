import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { installDesktop, resetAll } from '../test/fakes';
import { command } from './commands';
import {
  READINESS_PROBE_KEY,
  checkDaemonReady,
  daemonNotReady,
  noteCommandFailure,
  noteCommandSuccess,
  readinessCause,
  resetDaemonReadinessForTests,
  subscribeDaemonBack,
  watchDaemonReadiness,
} from './daemonReadiness';

afterEach(() => {
  resetDaemonReadinessForTests();
  resetAll();
});

describe('the cause of a daemon that is not ready, in any command text around it', () => {
  test.each([
    ['后台任务服务未能就绪：create task daemon: unable to open database file', 'create task daemon: unable to open database file'],
    ['后台服务重启失败：后台任务服务未能就绪：后台服务已退出（exit status 1）', '后台服务已退出（exit status 1）'],
    ['后台任务服务未能就绪', ''],
    ['读取本地状态异常：无法创建后台任务目录：File exists', '无法创建后台任务目录：File exists'],
    ['应用运行组件不可用，请重新下载 Tavrin。', '应用运行组件不可用，请重新下载 Tavrin。'],
    ['task daemon request: state_get: key not found', null],
    ['Tavrin 正在退出', null],
  ])('%s', (text, cause) => {
    expect(readinessCause(text)).toBe(cause);
  });
});

describe('a success clears the mark only when the command needed the daemon', () => {
  test.each([
    ['daemon_state_get', true],
    ['agent_task_list', true],
    ['agent_runtime_list', true],
    ['routing_command', true],
    ['session_stream_start', true],
    ['session_stop', true],
    ['api_catalog_refresh', true],
    // These answer without a daemon: the desktop's own records, detection,
    // versions without the daemon's.
    ['session_list', false],
    ['session_list_page', false],
    ['agent_action', false],
    ['local_runtime_versions', false],
    ['host_system_info', false],
  ])('%s', (name, clears) => {
    noteCommandFailure('后台任务服务未能就绪：bind: invalid argument');
    noteCommandFailure('network down');
    expect(daemonNotReady()).toEqual({ cause: 'bind: invalid argument' });
    noteCommandSuccess(name);
    expect(daemonNotReady() === null).toBe(clears);
  });
});

test('those who wait are told once when the daemon is back', () => {
  const back = vi.fn();
  subscribeDaemonBack(back);
  noteCommandSuccess('daemon_state_get');
  expect(back).not.toHaveBeenCalled();
  noteCommandFailure('后台任务服务未能就绪：x');
  noteCommandFailure('后台任务服务未能就绪：y');
  noteCommandSuccess('agent_task_list');
  noteCommandSuccess('daemon_state_get');
  expect(back).toHaveBeenCalledTimes(1);
});

describe('while the mark stands the window asks by itself', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  test('with waits that grow, the cause kept up to date, no diagnostics, until the daemon answers', async () => {
    let answer: () => unknown = () => {
      throw '后台任务服务未能就绪：still broken';
    };
    const desktop = installDesktop({ daemon_state_get: () => answer() });
    watchDaemonReadiness();
    const back = vi.fn();
    subscribeDaemonBack(back);
    await command('daemon_state_get', { key: 'account_auth_session' }).catch(() => {});
    expect(daemonNotReady()).toEqual({ cause: 'still broken' });
    const checks = () => desktop.callsOf('daemon_state_get').filter((a) => a.key === READINESS_PROBE_KEY).length;
    // The page's own request has just heard: the first turn passes.
    await vi.advanceTimersByTimeAsync(3000);
    expect(checks()).toBe(0);
    await vi.advanceTimersByTimeAsync(6000);
    expect(checks()).toBe(1);
    answer = () => {
      throw '后台任务服务未能就绪：worse now';
    };
    await vi.advanceTimersByTimeAsync(12000);
    expect(checks()).toBe(2);
    expect(daemonNotReady()).toEqual({ cause: 'worse now' });
    // The checks' own failures are recorded nowhere.
    const recorded = desktop.recorded.length + desktop.queued.length;
    answer = () => null;
    await vi.advanceTimersByTimeAsync(24000);
    expect(checks()).toBe(3);
    expect(daemonNotReady()).toBeNull();
    expect(back).toHaveBeenCalledTimes(1);
    expect(desktop.recorded.length + desktop.queued.length).toBe(recorded);
    await vi.advanceTimersByTimeAsync(60000);
    expect(checks()).toBe(3);
  });

  test('none while a request of the page is on its way: its answer is the check', async () => {
    let fail: (e: unknown) => void = () => {};
    const desktop = installDesktop({
      daemon_state_get: () => {
        throw '后台任务服务未能就绪：x';
      },
      agent_task_list: () => new Promise((_, reject) => (fail = reject)),
    });
    watchDaemonReadiness();
    noteCommandFailure('后台任务服务未能就绪：x');
    const slow = command('agent_task_list').catch(() => {});
    const checks = () => desktop.callsOf('daemon_state_get').length;
    await vi.advanceTimersByTimeAsync(60000);
    expect(checks()).toBe(0);
    fail('后台任务服务未能就绪：x');
    await slow;
    await vi.advanceTimersByTimeAsync(60000);
    expect(checks()).toBeGreaterThan(0);
  });

  test('a request that never comes back holds the checks for two minutes at most', async () => {
    const desktop = installDesktop({
      daemon_state_get: () => {
        throw '后台任务服务未能就绪：x';
      },
      agent_task_list: () => new Promise(() => {}),
    });
    watchDaemonReadiness();
    noteCommandFailure('后台任务服务未能就绪：x');
    void command('agent_task_list');
    await vi.advanceTimersByTimeAsync(110000);
    expect(desktop.callsOf('daemon_state_get').length).toBe(0);
    await vi.advanceTimersByTimeAsync(40000);
    expect(desktop.callsOf('daemon_state_get').length).toBeGreaterThan(0);
  });
});

test('a check at once answers whether the daemon is ready', async () => {
  installDesktop({ daemon_state_get: () => null });
  noteCommandFailure('后台任务服务未能就绪');
  expect(await checkDaemonReady()).toBe(true);
  expect(daemonNotReady()).toBeNull();
});
