// What the sessions page and the terminal view show for sessions: the
// failure texts, status words, labels and the Agent sets that may start,
// import or be stopped together.
import { isRecord } from '../data/errors';

export interface SessionRecord {
  sessionId: string;
  sessionName?: string;
  agentId?: string;
  status?: string;
  workingDirectory?: string;
  nativeSessionId?: string;
  nativeSessionState?: string;
  resumeSupported?: boolean;
  resumabilityState?: string;
  attached?: boolean;
  attachmentKind?: string | null;
  startedAt?: string | number | null;
  stoppedAt?: string | number | null;
  // How a failed session's program ended ("exit status 1", "signal: killed").
  exitStatus?: string | null;
  [key: string]: unknown;
}

export function asSessionRecord(value: unknown): SessionRecord | null {
  return isRecord(value) && typeof value.sessionId === 'string' && value.sessionId !== ''
    ? (value as SessionRecord)
    : null;
}

// ---- failure texts ----

// The text of a failure: an error's message or a text, trimmed.
export function failureText(value: unknown): string {
  if (typeof value === 'string') return value.trim();
  if (value instanceof Error) return value.message.trim();
  if (isRecord(value) && typeof value.message === 'string') return value.message.trim();
  return '';
}

const TRANSIENT_WORDS = [
  'econnrefused',
  'connection refused',
  'failed to fetch',
  'networkerror',
  'load failed',
  'i/o timeout',
  'read tcp',
  'broken pipe',
  'connection reset',
  'pipe is being closed',
  'all pipe instances are busy',
  'pipe has been ended',
];
const MISSING_DAEMON_WORDS = ['connect', 'tasks.sock', 'task-daemon', '\\\\.\\pipe\\'];

export function isTransientFailure(value: unknown): boolean {
  const t = failureText(value).toLowerCase();
  if (t.includes('enoent') && MISSING_DAEMON_WORDS.some((w) => t.includes(w))) return true;
  return TRANSIENT_WORDS.some((w) => t.includes(w));
}

const NOT_RESUMABLE_WORDS = [
  'no previous sessions found',
  'no resumable native session was found',
  'no previous session found',
  'previous sessions found for this project',
  'no rollout found',
  'no conversation found',
  'session not found',
  'session does not exist',
  'no such session',
  '会话恢复信息不完整',
];

export function isNotResumableFailure(value: unknown): boolean {
  const t = failureText(value).toLowerCase();
  return NOT_RESUMABLE_WORDS.some((w) => t.includes(w));
}

const has = (t: string, words: string[]) => words.some((w) => t.includes(w));

// Texts that name a user's directory (on either platform's home prefix), a
// socket or a connect attempt are never shown.
const PRIVATE_TEXT = /\/users\/|\\users\\|\/home\/|\.sock\b|\bconnect\s/i;

// The desktop's words for a daemon request that ran out of time name the
// helper it waits with, in English ("Agent probe timed out", though no
// Agent was probed): what timed out, in the window's words.
const DAEMON_TIMED_OUT = '后台任务客户端异常：Agent probe timed out';

export function inWindowWords(text: string): string {
  const list = /超过 (\d+) 秒仍未读完（后台任务客户端异常：Agent probe timed out[^）]*）/.exec(text);
  if (list) return text.replace(list[0], `后台任务服务 ${list[1]} 秒内没有交回完整的会话列表`);
  const at = text.indexOf(DAEMON_TIMED_OUT);
  if (at < 0) return text;
  return `${text.slice(0, at)}后台任务服务没有在时限内答复`;
}

// The sentence shown for a failure; the first matching rule decides.
export function sessionErrorText(value: unknown, fallback: string): string {
  const raw = inWindowWords(failureText(value));
  const t = raw.toLowerCase();
  if (has(t, ['untrusted session host path', 'untrusted session program', 'daemon identity mismatch', 'session host is missing'])) {
    return '本机会话运行组件与当前 Tavrin 版本不一致，请重启 Tavrin 后重试';
  }
  if (isTransientFailure(raw)) return '暂时无法读取会话，请重试';
  if (has(t, ['agent is required', 'session and native session id are required'])) {
    return '会话请求缺少必要参数，无法完成操作';
  }
  if (raw.includes('其他窗口') || has(t, ['attachment', 'lease'])) return '该会话已在其他窗口打开';
  if (raw.includes('会话不存在') || has(t, ['session not found', 'session does not exist', 'no such session'])) {
    return '会话已不存在，请返回列表后重新打开';
  }
  if (isNotResumableFailure(raw)) return '该会话的 Agent 原生记录不可恢复，可在原目录新建会话';
  if (
    has(t, ['executable file not found', 'executable not found', 'command not found', 'is not recognized as an internal or external command']) ||
    (t.includes('enoent') && (t.includes('spawn ') || t.includes('exec ')))
  ) {
    return 'Agent 程序未正确安装或安装路径暂时不可用，请返回 Agent 页面重新检测';
  }
  if (has(t, ['session is not running (status: failed)', 'agent session exited', 'session host not ready'])) {
    return 'Agent 启动后异常退出，请重新检测安装状态后再试';
  }
  if (raw === '' || PRIVATE_TEXT.test(raw)) return fallback;
  return raw;
}

// ---- status and labels ----

const STATUS_TEXT: Record<string, string> = {
  running: '运行中',
  stopping: '正在停止',
  stopped: '已停止',
  exited: '已退出',
  failed: '异常退出',
};

// Exit statuses of a program that could not be run at all (not executable,
// not found): such a session never started.
const NEVER_STARTED = /^exit status 12[67]$/;

// The signals a program most often ends by, in words.
const SIGNAL_WORDS: Record<number, string> = {
  1: '终端已挂断',
  2: '被中断',
  6: '程序中止',
  9: '被强制结束',
  11: '段错误',
  15: '被终止',
};

// The numbers of the signals by the names the system's description gives
// them ("killed", "user defined signal 1"); macOS adds the number itself
// ("killed: 9").
const SIGNAL_NUMBERS: Record<string, number> = {
  hangup: 1,
  interrupt: 2,
  quit: 3,
  'illegal instruction': 4,
  'trace/breakpoint trap': 5,
  aborted: 6,
  'abort trap': 6,
  'bus error': 7,
  'floating point exception': 8,
  killed: 9,
  'user defined signal 1': 10,
  'segmentation fault': 11,
  'user defined signal 2': 12,
  'broken pipe': 13,
  'alarm clock': 14,
  terminated: 15,
};

// The number of the signal a session's exit names, or null.
function signalNumber(exitStatus: string): number | null {
  const m = /^signal:\s*(.+?)(?:\s*\(core dumped\))?$/i.exec(exitStatus);
  if (!m) return null;
  const what = m[1].trim().toLowerCase();
  const numbered = /^(\d+)(?:\s*\(sig\w+\))?$|:\s*(\d+)$/.exec(what);
  if (numbered) return Number(numbered[1] ?? numbered[2]);
  return SIGNAL_NUMBERS[what] ?? null;
}

function signalText(n: number): string {
  return SIGNAL_WORDS[n] ? `（${SIGNAL_WORDS[n]}）` : `（信号 ${n}）`;
}

// A failed session's exit in words: "（退出码 1）", "（被强制结束）",
// "（信号 10）". A program that a signal ended reads as that signal whether
// the record names it or carries the shell's code for it (128 and the
// signal's number).
export function exitText(exitStatus: unknown): string {
  if (typeof exitStatus !== 'string' || exitStatus.trim() === '') return '';
  const text = exitStatus.trim();
  const code = /^exit status (-?\d+)$/.exec(text);
  if (code) {
    const n = Number(code[1]);
    if (n > 128 && n <= 128 + 64) return signalText(n - 128);
    return `（退出码 ${code[1]}）`;
  }
  if (/^signal:/i.test(text)) {
    const n = signalNumber(text);
    return n === null ? '（被信号结束）' : signalText(n);
  }
  return `（${text}）`;
}

// The status word of a session. A session the daemon lists as failed did
// run (its host started the program) and ended with an error status: it
// ended abnormally, with its exit; "启动失败" is for one whose program could
// not be run at all.
export function statusText(status: unknown, exitStatus?: unknown): string {
  if (status === 'failed') {
    if (typeof exitStatus === 'string' && NEVER_STARTED.test(exitStatus.trim())) return '启动失败';
    return `异常退出${exitText(exitStatus)}`;
  }
  return (typeof status === 'string' && STATUS_TEXT[status]) || '状态未知';
}

export function statusDotClass(status: unknown): string {
  if (status === 'running') return 'running';
  if (status === 'stopping') return 'pending';
  if (status === 'failed') return 'failed';
  return 'inactive';
}

const blank = (v: unknown) => typeof v !== 'string' || v.trim() === '';

export function isResumable(s: SessionRecord): boolean {
  return s.resumeSupported === true && !blank(s.nativeSessionId);
}

export function attachText(s: SessionRecord): string {
  const running = s.status === 'running';
  if (s.nativeSessionState === 'confirmed' && blank(s.nativeSessionId)) return '恢复信息不完整';
  if (!running && s.resumeSupported === true && s.resumabilityState === 'not-resumable') return '未找到可恢复记录';
  if (!running && !isResumable(s)) return '可在同目录重新启动';
  if (!s.attached && s.nativeSessionState === 'pending') return '正在确认恢复信息';
  if (s.attached && s.attachmentKind === 'terminal') return '独立终端已打开';
  if (s.attached) return '应用内已打开';
  return '未打开';
}

export function directoryLabel(dir: unknown): string {
  const d = typeof dir === 'string' ? dir.replace(/[/\\]+$/, '') : '';
  if (d === '') return '本地会话';
  const parts = d.split(/[/\\]/);
  return parts[parts.length - 1] || '本地会话';
}

// The client-side filter of the search box.
export function matchesSearch(s: SessionRecord, search: string): boolean {
  const q = search.trim().toLocaleLowerCase();
  if (q === '') return true;
  return [s.sessionName, s.agentId, s.status, s.nativeSessionId, s.workingDirectory].some(
    (v) => typeof v === 'string' && v.toLocaleLowerCase().includes(q),
  );
}

// "最后更新：" line of a recovery candidate.
export function lastUpdateText(modifiedAt: unknown): string {
  let ms = NaN;
  if (typeof modifiedAt === 'number') ms = modifiedAt;
  else if (typeof modifiedAt === 'string' && modifiedAt.trim() !== '') {
    const t = modifiedAt.trim();
    ms = /^-?\d+(\.\d+)?$/.test(t) ? Number(t) : Date.parse(t);
  }
  if (!Number.isFinite(ms) || ms < 0) return '最后更新：未知';
  const text = new Date(ms).toLocaleString('zh-CN', {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hour12: false,
  });
  return `最后更新：${text}`;
}

// ---- Agents ----

export interface AgentCapabilities {
  runtimeMode?: string;
  sessionManagement?: boolean;
  supportedOperations?: string[];
}

export interface SessionAgent {
  id: string;
  name: string;
  publisher?: string;
  capabilities?: AgentCapabilities | null;
  iconUrl?: string;
}

export interface AgentSnapshotLike {
  status?: string;
  version?: string;
  path?: string;
  installPath?: string;
}

export const IMPORTABLE_IDS = ['claude-code', 'codex', 'gemini', 'grok'];

export function startableAgents(agents: SessionAgent[], snapshots: Record<string, AgentSnapshotLike | undefined>): SessionAgent[] {
  return agents.filter((a) => {
    const caps = a.capabilities;
    return (
      snapshots[a.id]?.status === 'installed' &&
      caps?.sessionManagement === true &&
      Array.isArray(caps.supportedOperations) &&
      caps.supportedOperations.includes('startSession')
    );
  });
}

export function importableAgents(startable: SessionAgent[]): SessionAgent[] {
  return startable.filter((a) => IMPORTABLE_IDS.includes(a.id));
}

export function commandLineAgents(agents: SessionAgent[]): SessionAgent[] {
  return agents.filter((a) => {
    const mode = a.capabilities?.runtimeMode;
    return mode === 'cli' || (mode !== 'desktop' && a.capabilities?.sessionManagement === true);
  });
}

// ---- permission profiles ----

export type ProfileCategory = 'standard' | 'read-only' | 'workspace' | 'full' | 'custom';

export interface PermissionProfile {
  key: string;
  category: ProfileCategory;
  label: string;
}

const CATEGORY_WORDS: [ProfileCategory, string[]][] = [
  ['standard', ['default', 'standard', 'normal', 'prompt']],
  ['read-only', ['read-only', 'readonly', 'read', 'plan', 'dontask']],
  ['workspace', ['workspace', 'workspace-write', 'workspacewrite', 'accept-edits', 'acceptedits']],
  ['full', ['full', 'full-access', 'danger-full-access', 'bypass-permissions', 'bypasspermissions', 'unsafe']],
];
const CATEGORY_ORDER: ProfileCategory[] = ['standard', 'read-only', 'workspace', 'full', 'custom'];
const CATEGORY_LABEL: Record<ProfileCategory, string> = {
  standard: '标准权限',
  'read-only': '只读访问',
  workspace: '项目内读写',
  full: '完全访问',
  custom: 'Agent 权限',
};

export function profileCategory(key: string): ProfileCategory {
  const k = key.trim().toLowerCase().replace(/_/g, '-');
  for (const [category, words] of CATEGORY_WORDS) if (words.includes(k)) return category;
  return 'custom';
}

// `permissionProfiles` of a runtime record: the keys of an object or the
// text items of a list.
export function permissionProfiles(raw: unknown): PermissionProfile[] {
  const keys = Array.isArray(raw)
    ? raw.filter((k): k is string => typeof k === 'string')
    : isRecord(raw)
      ? Object.keys(raw)
      : [];
  const byCategory = new Map<ProfileCategory, PermissionProfile>();
  for (const key of keys) {
    const category = profileCategory(key);
    if (!byCategory.has(category)) byCategory.set(category, { key, category, label: CATEGORY_LABEL[category] });
  }
  const narrowed = ['read-only', 'workspace', 'full'].filter((c) => byCategory.has(c as ProfileCategory)).length;
  if (!byCategory.has('standard') && narrowed <= 1) {
    byCategory.set('standard', { key: 'default', category: 'standard', label: CATEGORY_LABEL.standard });
  }
  return CATEGORY_ORDER.filter((c) => byCategory.has(c)).map((c) => byCategory.get(c)!);
}

export function defaultProfileKey(profiles: PermissionProfile[]): string {
  return (
    profiles.find((p) => p.category === 'workspace')?.key ??
    profiles.find((p) => p.category === 'standard')?.key ??
    profiles[0]?.key ??
    'default'
  );
}
