// How task texts reach the user: every message and log line from the job is
// cleaned of addresses, local paths and install-network details before it
// is shown, and the job's structured log records are turned into short
// Chinese lines.
import { platformApiUrl } from '../data/platformAddress';
import { isRecord } from '../data/errors';

function escapeRegex(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function platformHost(address: string = platformApiUrl()): string {
  try {
    return new URL(address).hostname;
  } catch {
    return '';
  }
}

const NETWORK_WORDS = /\b(install proxy|install-proxy|cloudflare ray|cloudflare|tunnel|workerhost|worker|edgeaddress|edge|relay)\b/gi;
const HIDDEN_ATTRIBUTES = /\b(host|port|address|endpoint|commandline|command|arguments|args|stderr|stdout|raw|detail)=\S*/gi;

export function sanitizeTaskText(text: string, address?: string): string {
  let out = text.replace(/https?:\/\/[^\s"'<>]+/gi, '[下载地址]');
  const host = platformHost(address);
  if (host) out = out.replace(new RegExp(`\\b${escapeRegex(host)}\\b`, 'gi'), '[服务地址]');
  out = out.replace(NETWORK_WORDS, '');
  out = out.replace(HIDDEN_ATTRIBUTES, '');
  out = out.replace(/[A-Za-z]:\\[^\s"'<>]*/g, '[本地路径]');
  return out.replace(/\s+/g, ' ').trim();
}

export function mentionsInstallNetwork(text: string, address?: string): boolean {
  if (/install[ -]proxy/i.test(text) || /cloudflare/i.test(text)) return true;
  if (/\b(proxy|tunnel|worker|workerhost|edge|edgeaddress|relay)\b/i.test(text)) return true;
  const host = platformHost(address);
  if (host && text.toLowerCase().includes(host.toLowerCase())) return true;
  return ['安装网络', '网络代理', '准备安装网络'].some((w) => text.includes(w));
}

// The message of a task row.
export function taskMessageText(text: string, address?: string): string {
  if (mentionsInstallNetwork(text, address) || /准备[\s\S]{0,8}网络/.test(text) || /网络[\s\S]{0,8}(连接|已建立|代理)/.test(text)) {
    return '正在准备';
  }
  if (
    /workflow action/i.test(text) ||
    /script\.[A-Za-z_][\w-]*/i.test(text) ||
    /exit status\s*\d+/i.test(text) ||
    /npm ERR!/i.test(text) ||
    /Add-AppxPackage|FullyQualifiedErrorId|CategoryInfo/i.test(text)
  ) {
    return '操作未完成，请检查安装环境后重试。';
  }
  return sanitizeTaskText(text, address);
}

const NOISE_START =
  /^\s*(\+ |at \w|所在位置|CategoryInfo|FullyQualifiedErrorId|Exception|NativeCommandError|CommandLine\s*=|PS [A-Za-z]:\\|(Add-AppxPackage|Get-AppxPackage|Remove-AppxPackage|Get-Command|Start-Process|npm|node|powershell\.exe|powershell)\s*:)/i;

export function isNoiseLine(line: string): boolean {
  return (
    NOISE_START.test(line) ||
    /asset\.ps1:\d+/i.test(line) ||
    line.toLowerCase().includes('tavrin-agent-asset-') ||
    /(CategoryInfo|FullyQualifiedErrorId)\s*:/i.test(line)
  );
}

// Whole seconds as "2 分钟 5 秒", "2 分钟" or "45 秒".
export function durationText(seconds: number): string {
  const s = Math.floor(seconds);
  const m = Math.floor(s / 60);
  if (m === 0) return `${s} 秒`;
  return s % 60 === 0 ? `${m} 分钟` : `${m} 分钟 ${s % 60} 秒`;
}

const OPERATION_LABELS: Record<string, string> = {
  install: '安装',
  upgrade: '更新',
  uninstall: '卸载',
  'prepare-node': '运行环境准备',
  verify: '安装检查',
  detect: '检测',
};

const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

function methodText(r: Record<string, unknown>): string {
  let operation = typeof r.operation === 'string' && r.operation ? r.operation : '';
  if (!operation && typeof r.action === 'string') operation = r.action.split('.').pop() ?? '';
  const label = OPERATION_LABELS[operation] ?? '执行';
  const index = num(r.methodIndex);
  const n = num(r.methodNumber) ?? (index !== undefined ? index + 1 : 0);
  const m = num(r.methodCount) ?? 0;
  if (n > 0) return `第 ${n}${m > 0 ? `/${m}` : ''} 种${label}方式`;
  return `当前${label}方式`;
}

const WORKFLOW_MESSAGES = new Set([
  'workflow action method started',
  'workflow action method completed',
  'workflow action method failed',
  'workflow action method failed; trying remaining methods',
  'workflow action method retrying',
  'workflow action method interrupted',
  'published lifecycle script still running',
]);

function translateWorkflow(msg: string, r: Record<string, unknown>): string {
  const method = methodText(r);
  const timedOut = r.timedOut === true;
  const outcome = timedOut ? '超时' : '失败';
  const error = typeof r.error === 'string' ? r.error : '';
  const code = /exit (?:status|code)\s*(-?\d+)/i.exec(error);
  const exitPart = code && !timedOut ? `（退出码 ${code[1]}）` : '';
  const elapsed = num(r.elapsedSeconds) ?? 0;
  const waiting = elapsed > 0 ? `，已等待 ${durationText(elapsed)}` : '';
  switch (msg) {
    case 'workflow action method started': {
      const attempt = num(r.attempt) ?? 0;
      const limit = num(r.timeoutSeconds) ?? 0;
      return `开始${method}${attempt > 1 ? `，第 ${attempt} 次尝试` : ''}${limit > 0 ? `（单次最多等待 ${durationText(limit)}）` : ''}`;
    }
    case 'published lifecycle script still running':
      return `${method}仍在执行${waiting}，尚未返回结果`;
    case 'workflow action method completed':
      return `${method}执行完成${elapsed > 0 ? `，用时 ${durationText(elapsed)}` : ''}`;
    case 'workflow action method interrupted':
      return `${method}${timedOut ? '因任务或步骤超时中断，不再切换方式' : '已取消，不再切换方式'}`;
    case 'workflow action method retrying':
      return `${method}${outcome}${exitPart}，即将重试当前方式`;
    default: {
      const next =
        r.willTryNext === true ? '即将尝试下一种方式' : r.willTryNext === false ? '本步骤已无其他方式' : '正在检查是否有后续方式';
      return `${method}${outcome}${exitPart}${waiting}，${next}`;
    }
  }
}

const DROPPED_MESSAGES = new Set([
  'published lifecycle script started',
  'install session ready',
  'worker tunnel dialing',
  'worker tunnel connected',
  'worker tunnel dial failed',
  'install proxy',
  'install proxy listening',
  'install proxy not required by workflow',
  'local install proxy',
  'local install proxy ready',
  'install edge measured',
]);

const HIDDEN_KEY =
  /host|port|address|endpoint|proxy|tunnel|component|command|argument|args|script|sha256|interpreter|elapsedseconds|stderr|stdout|raw|detail|cloudflare|ray|edge|relay|worker/i;

// "14:03:25": the local time of day of a time value, else "".
export function timeOfDay(value: unknown): string {
  if (typeof value !== 'string' && typeof value !== 'number') return '';
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return '';
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

function heartbeatNoise(msg: string, r: Record<string, unknown>): boolean {
  if (/^install authorization heartbeat (started|completed|stopped)$/.test(msg)) return true;
  const path = typeof r.path === 'string' ? r.path : '';
  if (!path.endsWith('/heartbeat')) return false;
  if (msg === 'platform request started') return true;
  const status = num(r.status);
  return msg === 'platform request completed' && status !== undefined && status >= 200 && status <= 299;
}

// "100M" / "45.2M" / "0" / "-": a size column of curl's progress meter.
const SIZE = /^(?:\d+(?:\.\d+)?[kMGTP]?|-)$/;

function curlLine(text: string): string | null | undefined {
  if (/^\s*%\s+Total\s+%\s+Received\s+%\s+Xferd/.test(text)) return null;
  const cols = text.trim().split(/\s+/);
  if (cols.length >= 5 && /^\d{1,3}$/.test(cols[0]) && SIZE.test(cols[1]) && /^\d{1,3}$/.test(cols[2]) && SIZE.test(cols[3])) {
    const total = cols[1];
    return `下载中 ${cols[2]}%${total === '-' ? '' : `（${cols[3]} / ${total}）`}`;
  }
  return undefined;
}

function recordLine(r: Record<string, unknown>, address?: string): string | null {
  const level = typeof r.level === 'string' && r.level ? r.level : 'INFO';
  const msg = typeof r.msg === 'string' ? r.msg : '';
  const time = timeOfDay(r.time);
  const join = (...parts: string[]) => parts.filter((p) => p !== '').join('  ');
  if (WORKFLOW_MESSAGES.has(msg)) return join(time, level, translateWorkflow(msg, r));
  if (heartbeatNoise(msg, r) || DROPPED_MESSAGES.has(msg.toLowerCase()) || mentionsInstallNetwork(msg, address)) return null;
  const attrs = Object.entries(r)
    .filter(([k]) => !['time', 'level', 'msg', 'source'].includes(k) && !HIDDEN_KEY.test(k))
    .map(([k, v]) => sanitizeTaskText(`${k}=${typeof v === 'string' ? v : JSON.stringify(v)}`, address))
    .filter((a) => a !== '')
    .join(' ');
  return join(time, level, sanitizeTaskText(msg, address), attrs);
}

function formatLine(line: string, address?: string): string | null {
  if (line.trim() === '' || line.startsWith('[日志过长') || isNoiseLine(line)) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(line);
  } catch {
    parsed = undefined;
  }
  if (!isRecord(parsed)) return mentionsInstallNetwork(line, address) ? null : sanitizeTaskText(line, address);
  if (typeof parsed.line === 'string') {
    const text = parsed.line;
    if (typeof parsed.stream === 'string' && parsed.stream.toLowerCase() === 'stderr') {
      const curl = curlLine(text);
      if (curl !== undefined) return curl;
    }
    if (isNoiseLine(text) || mentionsInstallNetwork(text, address)) return null;
    return sanitizeTaskText(text, address);
  }
  return recordLine(parsed, address);
}

// A task's raw log as the lines the drawer shows.
export function formatTaskLog(raw: string, address?: string): string {
  const out: string[] = [];
  for (const line of raw.split(/\r?\n/)) {
    const shown = formatLine(line, address);
    if (shown) out.push(shown);
  }
  return out.join('\n');
}

const PHASE_LABELS: Record<string, string> = {
  preparing: '准备中',
  authorizing: '校验授权',
  network: '准备中',
  installing: '下载安装',
  uninstalling: '卸载程序',
  cleaning: '清理本地数据',
  verifying: '验证结果',
  cancelling: '停止中',
  completed: '已完成',
  cancelled: '已停止',
  interrupted: '已中断',
  failed: '失败',
};

// The phase as the drawer names it.
export function drawerPhaseLabel(phase: string | undefined): string {
  return (phase && PHASE_LABELS[phase]) || '处理中';
}
