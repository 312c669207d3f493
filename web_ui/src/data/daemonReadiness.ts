// Whether the desktop could make its task daemon ready, as the commands'
// failures tell it: a failure of the daemon's start or readiness (in any
// command's words around it) marks the daemon not ready with its cause;
// the next success of a command that needs the daemon clears the mark.
// The shell shows the mark as one strip with a retry.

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

// Commands that always reach the daemon first: their success means it is
// ready.
const DAEMON_COMMANDS = new Set(['daemon_state_get', 'daemon_state_put', 'force_restart_task_daemon']);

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

function set(next: DaemonNotReady | null): void {
  if (next?.cause === state?.cause && !next === !state) return;
  state = next;
  for (const l of [...listeners]) l();
}

export function daemonNotReady(): DaemonNotReady | null {
  return state;
}

export function subscribeDaemonReadiness(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function noteCommandFailure(error: unknown): void {
  if (typeof error !== 'string') return;
  const cause = readinessCause(error);
  if (cause !== null) set({ cause });
}

export function noteCommandSuccess(name: string): void {
  if (DAEMON_COMMANDS.has(name)) set(null);
}

export function resetDaemonReadinessForTests(): void {
  state = null;
  listeners.clear();
}
