import { describe, expect, it } from 'vitest';
import { durationText, formatTaskLog, mentionsInstallNetwork, sanitizeTaskText, taskMessageText } from './taskText';

const API = 'https://api.maldrix.com';

function record(fields: Record<string, unknown>): string {
  return JSON.stringify({ time: '2026-01-02T03:04:05Z', level: 'WARN', ...fields });
}
const clock = (iso: string) => {
  const d = new Date(iso);
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
};
const T = clock('2026-01-02T03:04:05Z');

describe('task text sanitiser', () => {
  it.each([
    ['下载 https://cdn.example.com/a.tgz?x=1 完成', '下载 [下载地址] 完成'],
    ['连接 api.maldrix.com 成功', '连接 [服务地址] 成功'],
    ['via Cloudflare Ray abc and worker and edge node', 'via abc and and node'],
    ['install-proxy ready; install proxy up; workerhost x', 'ready; up; x'],
    ['failed host=10.0.0.1 port=443 exit=1 Detail=boom', 'failed exit=1'],
    ['wrote C:\\Users\\me\\file.txt and "D:\\x"', 'wrote [本地路径] and "[本地路径]"'],
    ['  many   blanks\n\there  ', 'many blanks here'],
    ['hostname=keep edges stay', 'hostname=keep edges stay'],
  ])('%s', (input, want) => {
    expect(sanitizeTaskText(input, API)).toBe(want);
  });

  it.each([
    ['Install-Proxy started', true],
    ['using a proxy', true],
    ['proxying bytes', false],
    ['contacting api.maldrix.com', true],
    ['正在准备安装网络', true],
    ['downloading package', false],
  ])('network wording: %s', (text, want) => {
    expect(mentionsInstallNetwork(text, API)).toBe(want);
  });

  it.each([
    ['准备连接安装网络', '正在准备'],
    ['网络连接已建立', '正在准备'],
    ['workflow action method "m1" failed', '操作未完成，请检查安装环境后重试。'],
    ['run script.install: exit status 3', '操作未完成，请检查安装环境后重试。'],
    ['npm ERR! code E404', '操作未完成，请检查安装环境后重试。'],
    ['安装完成 C:\\Apps\\x', '安装完成 [本地路径]'],
  ])('row message: %s', (text, want) => {
    expect(taskMessageText(text, API)).toBe(want);
  });
});

describe('task log formatter', () => {
  it.each([
    [
      'a failed method with a next one',
      record({ msg: 'workflow action method failed', operation: 'install', methodNumber: 2, methodCount: 3, error: 'exit status 7', willTryNext: true }),
      `${T}  WARN  第 2/3 种安装方式失败（退出码 7），即将尝试下一种方式`,
    ],
    [
      'a timed-out last method after waiting',
      record({ msg: 'workflow action method failed; trying remaining methods', action: 'a.upgrade', methodIndex: 0, timedOut: true, error: 'exit status 2', elapsedSeconds: 125, willTryNext: false }),
      `${T}  WARN  第 1 种更新方式超时，已等待 2 分钟 5 秒，本步骤已无其他方式`,
    ],
    [
      'failure without willTryNext',
      record({ msg: 'workflow action method failed', operation: 'verify' }),
      `${T}  WARN  当前安装检查方式失败，正在检查是否有后续方式`,
    ],
    [
      'a started retry with a limit',
      record({ level: 'INFO', msg: 'workflow action method started', operation: 'prepare-node', methodNumber: 1, attempt: 2, timeoutSeconds: 120 }),
      `${T}  INFO  开始第 1 种运行环境准备方式，第 2 次尝试（单次最多等待 2 分钟）`,
    ],
    ['completed', record({ msg: 'workflow action method completed', operation: 'detect', elapsedSeconds: 45 }), `${T}  WARN  当前检测方式执行完成，用时 45 秒`],
    ['interrupted by time', record({ msg: 'workflow action method interrupted', operation: 'x', timedOut: true }), `${T}  WARN  当前执行方式因任务或步骤超时中断，不再切换方式`],
    ['interrupted by cancel', record({ msg: 'workflow action method interrupted', operation: 'uninstall' }), `${T}  WARN  当前卸载方式已取消，不再切换方式`],
    ['retrying', record({ msg: 'workflow action method retrying', operation: 'install', error: 'Exit code 9' }), `${T}  WARN  当前安装方式失败（退出码 9），即将重试当前方式`],
    ['script still running', record({ msg: 'published lifecycle script still running', operation: 'install', elapsedSeconds: 120 }), `${T}  WARN  当前安装方式仍在执行，已等待 2 分钟，尚未返回结果`],
    ['curl progress row', JSON.stringify({ stream: 'stderr', line: ' 45  100M   45 45.2M    0     0  10.1M      0  0:00:09  0:00:04  0:00:05 10.2M' }), '下载中 45%（45.2M / 100M）'],
    ['curl row of unknown total', JSON.stringify({ stream: 'STDERR', line: '100    -  100 3000k    0     0   1M      0 --:--:-- --:--:-- --:--:--  1M' }), '下载中 100%'],
    ['curl header', JSON.stringify({ stream: 'stderr', line: '  % Total    % Received % Xferd  Average Speed   Time' }), ''],
    ['stdout numbers stay text', JSON.stringify({ stream: 'stdout', line: ' 45  100M   45 45.2M    0 ok' }), '45 100M 45 45.2M 0 ok'],
    ['script output with a path', JSON.stringify({ stream: 'stdout', line: 'installed to C:\\Tools\\x' }), 'installed to [本地路径]'],
    ['script output about the tunnel', JSON.stringify({ stream: 'stdout', line: 'tunnel up' }), ''],
    ['attributes kept and left out', record({ level: 'INFO', msg: 'download finished', bytes: 12, file: 'a.tgz', sha256: 'x', proxyHost: 'h', source: 's' }), `${T}  INFO  download finished  bytes=12 file=a.tgz`],
    ['heartbeat noise', record({ msg: 'platform request completed', path: '/v1/install-sessions/1/heartbeat', status: 204 }), ''],
    ['heartbeat failure stays', record({ msg: 'platform request completed', path: '/v1/install-sessions/1/heartbeat', status: 503 }), `${T}  WARN  platform request completed  path=/v1/install-sessions/1/heartbeat status=503`],
    ['dropped whole message', record({ msg: 'Install Session Ready' }), ''],
    ['network message', record({ msg: 'dialing relay' }), ''],
    ['plain line', 'hello   world', 'hello world'],
    ['powershell noise', '    + CategoryInfo          : NotSpecified', ''],
    ['stack line', '   at Foo.Bar()', ''],
    ['asset script position', 'asset.ps1:42 char:3', ''],
    ['cap marker', '[日志过长，已截断]', ''],
  ])('%s', (_name, line, want) => {
    expect(formatTaskLog(line, API)).toBe(want);
  });

  it('joins kept lines with LF and splits at CR LF', () => {
    expect(formatTaskLog('one\r\n\r\ntwo\nnpm : not found\nthree', API)).toBe('one\ntwo\nthree');
  });

  it.each([
    [125, '2 分钟 5 秒'],
    [120, '2 分钟'],
    [59, '59 秒'],
    [0, '0 秒'],
  ])('duration %i', (s, want) => {
    expect(durationText(s)).toBe(want);
  });
});
