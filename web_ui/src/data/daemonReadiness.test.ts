import { afterEach, describe, expect, test } from 'vitest';
import { daemonNotReady, noteCommandFailure, noteCommandSuccess, readinessCause, resetDaemonReadinessForTests } from './daemonReadiness';

afterEach(() => resetDaemonReadinessForTests());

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

test('a failure marks the daemon not ready until a command that needs it succeeds', () => {
  noteCommandFailure('后台任务服务未能就绪：bind: invalid argument');
  expect(daemonNotReady()).toEqual({ cause: 'bind: invalid argument' });
  noteCommandFailure('network down');
  noteCommandSuccess('host_system_info');
  expect(daemonNotReady()).toEqual({ cause: 'bind: invalid argument' });
  noteCommandSuccess('daemon_state_get');
  expect(daemonNotReady()).toBeNull();
});
