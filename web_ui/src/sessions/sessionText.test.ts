import { describe, expect, test } from 'vitest';
import {
  attachText,
  commandLineAgents,
  defaultProfileKey,
  directoryLabel,
  importableAgents,
  isTransientFailure,
  lastUpdateText,
  matchesSearch,
  permissionProfiles,
  sessionErrorText,
  startableAgents,
  statusText,
} from './sessionText';

const FB = '兜底';

describe('error mapping', () => {
  test.each([
    ['untrusted session host path /x', '本机会话运行组件与当前 Tavrin 版本不一致，请重启 Tavrin 后重试'],
    ['Daemon identity mismatch', '本机会话运行组件与当前 Tavrin 版本不一致，请重启 Tavrin 后重试'],
    ['dial unix /home/u/.tavrin/tasks.sock: connect: ECONNREFUSED', '暂时无法读取会话，请重试'],
    ['ENOENT tasks.sock', '暂时无法读取会话，请重试'],
    ['read tcp 127.0.0.1: reset', '暂时无法读取会话，请重试'],
    ['All pipe instances are busy', '暂时无法读取会话，请重试'],
    ['agent is required', '会话请求缺少必要参数，无法完成操作'],
    ['已在其他窗口打开', '该会话已在其他窗口打开'],
    ['session lease held by another client', '该会话已在其他窗口打开'],
    ['Attachment refused', '该会话已在其他窗口打开'],
    ['会话不存在', '会话已不存在，请返回列表后重新打开'],
    ['Session not found: abc', '会话已不存在，请返回列表后重新打开'],
    ['No conversation found', '该会话的 Agent 原生记录不可恢复，可在原目录新建会话'],
    ['会话恢复信息不完整', '该会话的 Agent 原生记录不可恢复，可在原目录新建会话'],
    ['exec: "codex": executable file not found in $PATH', 'Agent 程序未正确安装或安装路径暂时不可用，请返回 Agent 页面重新检测'],
    ['spawn codex ENOENT', 'Agent 程序未正确安装或安装路径暂时不可用，请返回 Agent 页面重新检测'],
    ['session is not running (status: failed)', 'Agent 启动后异常退出，请重新检测安装状态后再试'],
    ['session host not ready', 'Agent 启动后异常退出，请重新检测安装状态后再试'],
    // A daemon request that ran out of time says what did, in Chinese.
    ['读取会话列表失败：超过 8 秒仍未读完（后台任务客户端异常：Agent probe timed out）', '读取会话列表失败：后台任务服务 8 秒内没有交回完整的会话列表'],
    ['停止会话失败：后台任务客户端异常：Agent probe timed out; output: x', '停止会话失败：后台任务服务没有在时限内答复'],
    ['', FB],
    ['   ', FB],
    ['open /Users/ann/x: denied', FB],
    ['open C:\\Users\\ann\\x: denied', FB],
    ['open /home/ann/x: denied', FB],
    ['listen on /run/a.sock failed', FB],
    ['could not connect to peer', FB],
    ['disconnected', 'disconnected'],
    ['  a plain failure  ', 'a plain failure'],
  ])('%j', (text, shown) => expect(sessionErrorText(text, FB)).toBe(shown));

  test('error objects and other values', () => {
    expect(sessionErrorText(new Error('lease'), FB)).toBe('该会话已在其他窗口打开');
    expect(sessionErrorText({ message: 'boom' }, FB)).toBe('boom');
    expect(sessionErrorText(42, FB)).toBe(FB);
    expect(sessionErrorText(null, FB)).toBe(FB);
  });

  test('transient test needs enoent together with a daemon word', () => {
    expect(isTransientFailure('ENOENT: no such file')).toBe(false);
    expect(isTransientFailure('enoent \\\\.\\pipe\\tavrin')).toBe(true);
    expect(isTransientFailure('Failed to fetch')).toBe(true);
  });
});

describe('labels', () => {
  test.each([
    ['running', '运行中'],
    ['stopping', '正在停止'],
    ['stopped', '已停止'],
    ['exited', '已退出'],
    ['weird', '状态未知'],
    [undefined, '状态未知'],
  ])('status %s', (s, t) => expect(statusText(s)).toBe(t));

  // A failed session ran and ended with an error, unless its program could
  // not be run at all.
  test.each([
    ['exit status 1', '异常退出（退出码 1）'],
    ['exit status 3', '异常退出（退出码 3）'],
    ['signal: killed', '异常退出（被强制结束）'],
    ['signal: terminated', '异常退出（被终止）'],
    ['signal: hangup', '异常退出（终端已挂断）'],
    ['signal: segmentation fault (core dumped)', '异常退出（段错误）'],
    ['signal: aborted (core dumped)', '异常退出（程序中止）'],
    ['signal: abort trap: 6', '异常退出（程序中止）'],
    ['signal: killed: 9', '异常退出（被强制结束）'],
    ['signal: 9 (SIGKILL)', '异常退出（被强制结束）'],
    ['signal: user defined signal 1', '异常退出（信号 10）'],
    ['signal: user defined signal 1: 30', '异常退出（信号 30）'],
    ['signal: something new', '异常退出（被信号结束）'],
    ['exit status 137', '异常退出（被强制结束）'],
    ['exit status 143', '异常退出（被终止）'],
    ['exit status 129', '异常退出（终端已挂断）'],
    ['exit status 139', '异常退出（段错误）'],
    ['exit status 134', '异常退出（程序中止）'],
    ['exit status 138', '异常退出（信号 10）'],
    ['exit status 128', '异常退出（退出码 128）'],
    ['exit status 255', '异常退出（退出码 255）'],
    [null, '异常退出'],
    [undefined, '异常退出'],
    ['exit status 127', '启动失败'],
    ['exit status 126', '启动失败'],
    ['exit status 1270', '异常退出（退出码 1270）'],
  ])('failed with %s', (exit, t) => expect(statusText('failed', exit)).toBe(t));

  test.each([
    [{ nativeSessionState: 'confirmed', status: 'running' }, '恢复信息不完整'],
    [{ status: 'stopped', resumeSupported: true, nativeSessionId: 'n', resumabilityState: 'not-resumable' }, '未找到可恢复记录'],
    [{ status: 'stopped', resumeSupported: false }, '可在同目录重新启动'],
    [{ status: 'stopped', resumeSupported: true, nativeSessionId: ' ' }, '可在同目录重新启动'],
    [{ status: 'running', nativeSessionState: 'pending' }, '正在确认恢复信息'],
    [{ status: 'running', attached: true, attachmentKind: 'terminal' }, '独立终端已打开'],
    [{ status: 'running', attached: true, attachmentKind: 'app' }, '应用内已打开'],
    [{ status: 'running' }, '未打开'],
    [{ status: 'stopped', resumeSupported: true, nativeSessionId: 'n' }, '未打开'],
  ])('attach text %j', (s, t) => expect(attachText({ sessionId: 'a', ...s })).toBe(t));

  test.each([
    ['', '本地会话'],
    ['/', '本地会话'],
    ['/home/u/proj/', 'proj'],
    ['C:\\work\\app\\', 'app'],
    [undefined, '本地会话'],
  ])('directory %j', (d, t) => expect(directoryLabel(d)).toBe(t));

  test('search filters on five fields, case-insensitively', () => {
    const s = { sessionId: 'x', sessionName: 'Alpha', agentId: 'codex', status: 'running', nativeSessionId: 'N-1', workingDirectory: '/w/Proj' };
    for (const q of ['alp', 'CODEX', 'runn', 'n-1', 'proj', '  ']) expect(matchesSearch(s, q)).toBe(true);
    expect(matchesSearch(s, 'zzz')).toBe(false);
  });

  test('last update line', () => {
    expect(lastUpdateText(undefined)).toBe('最后更新：未知');
    expect(lastUpdateText('nonsense')).toBe('最后更新：未知');
    expect(lastUpdateText(-5)).toBe('最后更新：未知');
    expect(lastUpdateText('2030-01-02T03:04:05Z')).toMatch(/^最后更新：2030\/01\/0\d \d\d:04:05$/);
  });
});

describe('Agent sets', () => {
  const session = { sessionManagement: true, supportedOperations: ['startSession'] };
  const agents = [
    { id: 'codex', name: 'Codex', capabilities: { ...session, runtimeMode: 'cli' } },
    { id: 'mine', name: 'Mine', capabilities: session },
    { id: 'chatgpt', name: 'ChatGPT', capabilities: { runtimeMode: 'desktop', sessionManagement: true } },
    { id: 'gemini', name: 'Gemini', capabilities: { runtimeMode: 'cli', sessionManagement: false } },
    { id: 'nostart', name: 'No', capabilities: { sessionManagement: true, supportedOperations: [] } },
  ];
  const snaps = { codex: { status: 'installed' }, mine: { status: 'installed' }, nostart: { status: 'installed' }, gemini: { status: 'not-installed' } };

  test('startable, importable and command-line', () => {
    const startable = startableAgents(agents, snaps);
    expect(startable.map((a) => a.id)).toEqual(['codex', 'mine']);
    expect(importableAgents(startable).map((a) => a.id)).toEqual(['codex']);
    expect(commandLineAgents(agents).map((a) => a.id)).toEqual(['codex', 'mine', 'gemini', 'nostart']);
  });
});

describe('permission profiles', () => {
  const view = (raw: unknown) => {
    const list = permissionProfiles(raw);
    return { labels: list.map((p) => p.label), keys: list.map((p) => p.key), chosen: defaultProfileKey(list) };
  };

  test.each([
    [undefined, ['标准权限'], ['default'], 'default'],
    [{ plan: {}, acceptEdits: {}, bypassPermissions: {} }, ['只读访问', '项目内读写', '完全访问'], ['plan', 'acceptEdits', 'bypassPermissions'], 'acceptEdits'],
    [['read-only'], ['标准权限', '只读访问'], ['default', 'read-only'], 'default'],
    [['Full_Access', 'unsafe', 'x-mode', 'normal'], ['标准权限', '完全访问', 'Agent 权限'], ['normal', 'Full_Access', 'x-mode'], 'normal'],
    [['read', 'workspace-write', 42], ['只读访问', '项目内读写'], ['read', 'workspace-write'], 'workspace-write'],
  ])('%j', (raw, labels, keys, chosen) => expect(view(raw)).toEqual({ labels, keys, chosen }));
});
