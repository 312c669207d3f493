// Whether the desktop could make its task daemon ready, as the commands'
// failures tell it: a failure of the daemon's start or readiness (in any
// command's words around it) marks the daemon not ready with its cause;
// the next success of any command that needs the daemon clears the mark.
// While the mark stands the window asks by itself whether the daemon is
// back (the desktop's watchdog may have started it), with one light read
// and waits that grow. The shell shows the mark as one strip with a retry.
import { invoke } from '../bridge';
import { type Backoff, retryWithBackoff } from './backoff';
import { now } from './clock';

export const DAEMON_NOT_READY = '后台任务服务未能就绪';

// The failures of making the daemon ready, each as its text begins.
const START_FAILURES = [
  '无法创建后台任务目录',
  '后台任务服务启动失败',
  '无法创建后台服务日志',
  '无法准备后台服务日志',
  '应用运行组件不可用',
  '后台服务初始化状态不可用',
  '后台服务状态不可用',
];

// Commands that succeed only once the desktop has made the daemon ready:
// their success means it is. (The session lists and Agent detection do
// without a daemon, and the runtime versions answer without one.)
const DAEMON_COMMANDS = new Set([
  'daemon_state_get',
  'daemon_state_put',
  'force_restart_task_daemon',
  'agent_task_list',
  'agent_task_status',
  'agent_task_log',
  'agent_task_cancel',
  'agent_task_continue_chatgpt_install',
  'agent_runtime_list',
  'session_stop',
  'session_rename',
  'session_recovery_index',
  'session_bind_native_id',
  'session_stream_start',
  'session_resize',
  'session_open_system_terminal',
  'routing_command',
  'api_catalog_refresh',
  'agent_api_proxy_status',
]);

// The cause in a command's failure text when the daemon could not be made
// ready ('' when the text names none), or null for any other failure.
export function readinessCause(text: string): string | null {
  const at = text.indexOf(DAEMON_NOT_READY);
  if (at >= 0) return text.slice(at + DAEMON_NOT_READY.length).replace(/^[：:]\s*/, '').trim();
  for (const start of START_FAILURES) {
    const i = text.indexOf(start);
    if (i >= 0) return text.slice(i).trim();
  }
  return null;
}

export interface DaemonNotReady {
  cause: string;
}

let state: DaemonNotReady | null = null;
const listeners = new Set<() => void>();
const backListeners = new Set<() => void>();

function set(next: DaemonNotReady | null): void {
  if (next?.cause === state?.cause && !next === !state) return;
  const back = state !== null && next === null;
  state = next;
  followReadiness();
  for (const l of [...listeners]) l();
  if (back) for (const l of [...backListeners]) l();
}

export function daemonNotReady(): DaemonNotReady | null {
  return state;
}

export function subscribeDaemonReadiness(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// When a command of the page last told whether the daemon is ready: while
// the page asks by itself, the checks have nothing to add.
let lastHeard = -Infinity;

function failed(error: unknown): boolean {
  if (typeof error !== 'string') return false;
  const cause = readinessCause(error);
  if (cause === null) return false;
  set({ cause });
  return true;
}

// When each of the page's requests on its way was sent: while one is, its
// outcome is the check, unless it has waited so long that it may never
// come back.
const waiting = new Set<{ at: number }>();
const WAITING_AT_MOST_MS = 120000;

export function noteCommandSent(): () => void {
  const sent = { at: now() };
  waiting.add(sent);
  return () => waiting.delete(sent);
}

function requestOnItsWay(): boolean {
  for (const w of waiting) if (now() - w.at < WAITING_AT_MOST_MS) return true;
  return false;
}

export function noteCommandFailure(error: unknown): void {
  if (failed(error)) lastHeard = now();
}

export function noteCommandSuccess(name: string): void {
  if (!DAEMON_COMMANDS.has(name)) return;
  lastHeard = now();
  set(null);
}

// Told once the daemon answers again after it was not ready: what was read
// without it (the account, the Agents' states, the lists) can be read now.
export function subscribeDaemonBack(listener: () => void): () => void {
  backListeners.add(listener);
  return () => backListeners.delete(listener);
}

// A key nothing stores: reading it costs the daemon one lookup.
export const READINESS_PROBE_KEY = '__tavrin_protocol_probe';
// Each check the desktop cannot answer costs it a try at starting the
// daemon, which holds every other request meanwhile: the checks come 3 s
// apart at first, then twice as far each time up to 30 s, and none while
// a request of the page's own is on its way or heard from the daemon in
// the last 5 s.
const CHECK_FIRST_MS = 3000;
const CHECK_MAX_MS = 30000;
const CHECK_QUIET_MS = 5000;

// Asks the daemon once, past the command wrapper: a check that fails while
// the strip already says why is no news worth a diagnostic. A failure
// brings the cause up to date; an answer clears the mark.
export async function checkDaemonReady(): Promise<boolean> {
  try {
    await invoke('daemon_state_get', { key: READINESS_PROBE_KEY });
  } catch (e) {
    failed(e);
    return false;
  }
  set(null);
  return true;
}

async function checkWhenQuiet(): Promise<boolean> {
  if (requestOnItsWay() || now() - lastHeard < CHECK_QUIET_MS) return false;
  return checkDaemonReady();
}

let checks: Backoff | null = null;
// Whether the window checks by itself (see watchDaemonReadiness).
let checking = false;

function followReadiness(): void {
  if (state && !checks && checking) {
    checks = retryWithBackoff(checkWhenQuiet, { firstMs: CHECK_FIRST_MS, maxMs: CHECK_MAX_MS });
  } else if (!state && checks) {
    checks.stop();
    checks = null;
  }
}

// From now on, while the mark stands, the daemon is asked by itself (the
// window's boot; tests step the checks themselves).
export function watchDaemonReadiness(): void {
  checking = true;
  followReadiness();
}

export function resetDaemonReadinessForTests({ checks: on = false }: { checks?: boolean } = {}): void {
  checks?.stop();
  checks = null;
  checking = on;
  lastHeard = -Infinity;
  waiting.clear();
  state = null;
  listeners.clear();
  backListeners.clear();
}
