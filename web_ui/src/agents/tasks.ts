// The interface's registry of install, upgrade and uninstall tasks: the
// daemon runs them; here each running task is polled until it ends, the
// registry is reconciled with the daemon's list, and cancels that cannot be
// confirmed fall back to reading the status.
import { isoNow } from '../data/clock';
import {
  type BridgeResult,
  agentAction,
  agentTaskCancel,
  agentTaskContinueChatgptInstall,
  agentTaskList,
  agentTaskStatus,
} from '../data/desktopCommands';
import { reportDiagnostic, reportUiFailure } from '../data/diagnostics';
import { isRecord, messageOr } from '../data/errors';
import { platformApiUrl } from '../data/platformAddress';
import { storageGetJson, storageSetJson } from '../data/storage';
import { requestSettingsRefresh } from '../account/operationalSettings';

export type TaskOperation = 'install' | 'upgrade' | 'uninstall';
export type TaskStatus = 'running' | 'cancelling' | 'completed' | 'failed' | 'cancelled' | 'interrupted' | 'needs-reboot';

export interface TaskRecord {
  taskId: string;
  agentId: string;
  operation: string;
  status: string;
  phase: string;
  progress?: number;
  message?: string;
  requiresReboot?: boolean;
  createdAt: string;
  updatedAt: string;
  cancelRetryReady?: boolean;
}

export const POLL_WARNING = '任务状态暂时无法获取，正在自动重试；请勿重复安装';
const RECONCILE_MS = 15000;
const LIST_RETRY_MS = 5000;
// The failed tasks the user has looked at (opened in the drawer), kept
// across restarts of the window so that a failure is told once.
export const SEEN_FAILURES_KEY = 'tavrin.taskFailuresSeen';
const SEEN_FAILURES_KEPT = 200;

export function isActiveTask(t: { status?: string } | undefined): boolean {
  return t?.status === 'running' || t?.status === 'cancelling';
}

// A task that ended without doing its work and without the user asking it
// to stop.
export function isFailedTask(t: { status?: string } | undefined): boolean {
  return t?.status === 'failed' || t?.status === 'interrupted';
}

function createdMs(t: TaskRecord): number {
  const ms = Date.parse(t.createdAt);
  return Number.isNaN(ms) ? 0 : ms;
}

function newer(a: TaskRecord, b: TaskRecord): boolean {
  const am = createdMs(a);
  const bm = createdMs(b);
  if (am !== bm) return am > bm;
  if (a.createdAt !== b.createdAt) return a.createdAt > b.createdAt;
  return a.taskId > b.taskId;
}

// The failures the user has yet to learn of: each Agent's newest task, when
// it failed and has not been opened. A newer task of the Agent (the user
// started again) supersedes an older failure.
export function unseenFailures(tasks: TaskRecord[], seen: ReadonlySet<string>): TaskRecord[] {
  const newest = new Map<string, TaskRecord>();
  for (const t of tasks) {
    const known = newest.get(t.agentId);
    if (!known || newer(t, known)) newest.set(t.agentId, t);
  }
  return [...newest.values()].filter((t) => isFailedTask(t) && !seen.has(t.taskId)).sort((a, b) => (newer(a, b) ? -1 : 1));
}

function loadSeenFailures(): Set<string> {
  const v = storageGetJson(SEEN_FAILURES_KEY);
  return new Set(Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
}

export function operationLabel(operation: string | undefined): string {
  return operation === 'upgrade' ? '升级' : operation === 'uninstall' ? '卸载' : '安装';
}

// Wait before the next status read after `failures` failures in a row.
export function pollDelay(failures: number): number {
  if (failures <= 0) return 1000;
  return Math.min(1000 * 2 ** Math.min(failures, 3), 5000);
}

// A daemon task record as the registry keeps it; anything without a task id
// is no task.
export function readTask(v: unknown): TaskRecord | null {
  if (!isRecord(v) || typeof v.taskId !== 'string' || v.taskId === '') return null;
  const text = (x: unknown, d = '') => (typeof x === 'string' ? x : d);
  return {
    taskId: v.taskId,
    agentId: text(v.agentId),
    operation: text(v.operation, 'install'),
    status: text(v.status, 'running'),
    phase: text(v.phase),
    progress: typeof v.progress === 'number' ? v.progress : undefined,
    message: typeof v.message === 'string' ? v.message : undefined,
    requiresReboot: v.requiresReboot === true,
    createdAt: text(v.createdAt),
    updatedAt: text(v.updatedAt),
  };
}

// A status result applied to a task; the same object when nothing changed
// or the task is no longer active (a late answer cannot revive it).
export function applyResult(task: TaskRecord, r: BridgeResult, fromCancel: boolean, at: string = isoNow()): TaskRecord {
  if (!isActiveTask(task)) return task;
  const done = r.done === true;
  let status = task.status;
  if (done) {
    if (r.requiresReboot === true) status = 'needs-reboot';
    else if (r.ok) status = 'completed';
    else if (r.phase === 'cancelled' || r.phase === 'interrupted' || r.phase === 'failed') status = r.phase;
    else if (task.status === 'cancelling') status = 'cancelled';
    else status = 'failed';
  } else if (r.phase === 'cancelling') {
    status = 'cancelling';
  }
  const next: TaskRecord = {
    ...task,
    status,
    phase: r.phase || (done ? status : task.phase),
    progress: typeof r.progress === 'number' ? r.progress : task.progress,
    message: typeof r.message === 'string' ? r.message : task.message,
    requiresReboot: typeof r.requiresReboot === 'boolean' ? r.requiresReboot : task.requiresReboot,
    cancelRetryReady: done ? false : fromCancel ? true : task.cancelRetryReady,
  };
  const changed = (Object.keys(next) as (keyof TaskRecord)[]).some((k) => next[k] !== task[k]);
  return changed ? { ...next, updatedAt: at } : task;
}

// The failure a finished status result stands for, when it is one.
export function failureOf(task: TaskRecord, r: BridgeResult): { stage: string; message: string; detail: string } | null {
  if (!r.done || r.ok || r.requiresReboot || r.phase === 'cancelled') return null;
  const snapshotDetail = isRecord(r.snapshot) && typeof r.snapshot.detail === 'string' && r.snapshot.detail ? r.snapshot.detail : '';
  const base = r.message || `${task.operation} task failed`;
  return {
    stage: r.phase || task.operation,
    message: snapshotDetail ? `${base}：${snapshotDetail}` : base,
    detail: [`taskId=${task.taskId}`, `operation=${task.operation}`, ...(snapshotDetail ? [snapshotDetail] : [])].join('; '),
  };
}

export interface RegistryHooks {
  setShellMessage(text: string): void;
  guardSignedIn<T>(action: () => Promise<T>): Promise<T | undefined>;
  refreshCatalog(force: boolean): Promise<unknown>;
}

type Listener = (tasks: TaskRecord[]) => void;

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export class TaskRegistry {
  private tasks = new Map<string, TaskRecord>();
  private polling = new Set<string>();
  private finished = new Set<string>();
  private listeners = new Set<Listener>();
  private mounted = false;
  private reconciling = false;
  private reconcileTimer: ReturnType<typeof setInterval> | undefined;
  private shellMessage = '';
  private seen: Set<string> | null = null;
  private hooks: RegistryHooks = {
    setShellMessage: () => {},
    guardSignedIn: (a) => a(),
    refreshCatalog: async () => undefined,
  };

  list(): TaskRecord[] {
    return [...this.tasks.values()];
  }

  get(taskId: string): TaskRecord | undefined {
    return this.tasks.get(taskId);
  }

  private seenFailures(): Set<string> {
    this.seen ??= loadSeenFailures();
    return this.seen;
  }

  // The failed tasks not yet opened, newest first (unseenFailures).
  unseen(): TaskRecord[] {
    return unseenFailures(this.list(), this.seenFailures());
  }

  // The user opened the task (or started its Agent again): a failure of it
  // is no longer news. Kept in storage, the newest SEEN_FAILURES_KEPT.
  acknowledge(taskId: string): void {
    const seen = this.seenFailures();
    if (!isFailedTask(this.tasks.get(taskId)) || seen.has(taskId)) return;
    const kept = [...seen, taskId].slice(-SEEN_FAILURES_KEPT);
    this.seen = new Set(kept);
    storageSetJson(SEEN_FAILURES_KEY, kept);
    this.publish();
  }

  private acknowledgeAgent(agentId: string): void {
    for (const t of this.list()) if (t.agentId === agentId) this.acknowledge(t.taskId);
  }

  subscribe(l: Listener): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  private publish(): void {
    const list = this.list();
    for (const l of [...this.listeners]) l(list);
  }

  private message(text: string): void {
    this.shellMessage = text;
    this.hooks.setShellMessage(text);
  }

  private put(task: TaskRecord): void {
    if (this.tasks.get(task.taskId) === task) return;
    this.tasks.set(task.taskId, task);
    this.publish();
  }

  // Starts the registry: the first load of the daemon's list, the
  // reconcile timer and the focus reconcile. Answers the stop function.
  mount(hooks: RegistryHooks): () => void {
    this.hooks = hooks;
    if (this.mounted) return () => this.unmount();
    this.mounted = true;
    void this.firstLoad();
    this.reconcileTimer = setInterval(() => void this.reconcile(), RECONCILE_MS);
    window.addEventListener('focus', this.onFocus);
    return () => this.unmount();
  }

  private onFocus = () => void this.reconcile();

  private unmount(): void {
    this.mounted = false;
    clearInterval(this.reconcileTimer);
    window.removeEventListener('focus', this.onFocus);
  }

  private async firstLoad(): Promise<void> {
    while (this.mounted) {
      try {
        const listed = await agentTaskList();
        for (const raw of Array.isArray(listed) ? listed : []) {
          const t = readTask(raw);
          if (!t) continue;
          const known = this.tasks.get(t.taskId);
          if (!known || (isActiveTask(known) && (!isActiveTask(t) || t.updatedAt >= known.updatedAt))) this.add(t);
          if (isActiveTask(t)) void this.poll(t.taskId);
        }
        return;
      } catch (e) {
        reportUiFailure('task-list-load', e, { stage: 'tasks' });
        await sleep(LIST_RETRY_MS);
      }
    }
  }

  async reconcile(): Promise<void> {
    if (this.reconciling || !this.mounted || !this.list().some(isActiveTask)) return;
    this.reconciling = true;
    try {
      const listed = await agentTaskList();
      let newlyFinished = false;
      for (const raw of Array.isArray(listed) ? listed : []) {
        const t = readTask(raw);
        if (!t) continue;
        if (!isActiveTask(t) && !this.finished.has(t.taskId)) {
          this.finished.add(t.taskId);
          newlyFinished = true;
        }
        const known = this.tasks.get(t.taskId);
        if (known && isActiveTask(known) && !isActiveTask(t)) this.put({ ...t, cancelRetryReady: false });
        if (isActiveTask(t)) void this.poll(t.taskId);
      }
      if (newlyFinished) void this.refreshInventory();
    } catch (e) {
      reportUiFailure('task-list-reconcile', e, { stage: 'tasks' });
    } finally {
      this.reconciling = false;
    }
  }

  add(task: TaskRecord): void {
    if (isActiveTask(task)) this.finished.delete(task.taskId);
    const known = this.tasks.get(task.taskId);
    this.put(known?.createdAt ? { ...task, createdAt: known.createdAt } : task);
  }

  apply(taskId: string, r: BridgeResult, fromCancel = false): void {
    if (r.done) this.finished.add(taskId);
    if (this.shellMessage === POLL_WARNING) this.message('');
    const task = this.tasks.get(taskId);
    if (task) this.put(applyResult(task, r, fromCancel));
  }

  // One poll loop per task, until it is done or the registry stops.
  async poll(taskId: string): Promise<void> {
    if (this.polling.has(taskId)) return;
    this.polling.add(taskId);
    let failures = 0;
    let ended = false;
    try {
      while (this.mounted && !this.finished.has(taskId)) {
        await sleep(pollDelay(failures));
        if (!this.mounted || this.finished.has(taskId)) break;
        let r: BridgeResult;
        try {
          r = await agentTaskStatus(taskId);
        } catch (e) {
          failures++;
          if (failures === 1 || failures % 12 === 0) reportUiFailure('task-status-poll', e, { stage: 'tasks' });
          if (failures === 3) this.message(POLL_WARNING);
          continue;
        }
        failures = 0;
        const task = this.tasks.get(taskId);
        this.apply(taskId, r);
        if (r.done) {
          ended = true;
          const failure = task ? failureOf(task, r) : null;
          if (failure && task) {
            void reportDiagnostic(platformApiUrl(), {
              operation: 'agent-task-failed',
              errorClass: 'ui_operation_failed',
              errorStage: failure.stage,
              errorMessage: failure.message,
              agentId: task.agentId,
              detail: failure.detail,
            });
          }
          break;
        }
      }
    } finally {
      this.polling.delete(taskId);
    }
    if (ended) await this.refreshInventory();
  }

  async refreshInventory(): Promise<void> {
    requestSettingsRefresh();
    try {
      await this.hooks.refreshCatalog(true);
    } catch (e) {
      reportUiFailure('task-inventory-refresh', e, { stage: 'tasks' });
    }
    requestSettingsRefresh();
  }

  private activeFor(agentId: string): TaskRecord | undefined {
    return this.list().find((t) => t.agentId === agentId && isActiveTask(t));
  }

  private started(agentId: string, operation: string, answer: BridgeResult, fallback: string): void {
    if (!answer?.taskId) {
      if (answer && answer.ok === false) throw new Error(answer.message || '');
      return;
    }
    const at = isoNow();
    this.add({
      taskId: answer.taskId,
      agentId,
      operation,
      status: 'running',
      phase: answer.phase || 'preparing',
      progress: answer.progress,
      message: answer.message || fallback,
      requiresReboot: false,
      createdAt: at,
      updatedAt: at,
    });
    void this.poll(answer.taskId);
  }

  async install(agentId: string): Promise<void> {
    const busy = this.activeFor(agentId);
    if (busy) {
      this.message(`${operationLabel(busy.operation)}任务正在进行，请等待完成`);
      return;
    }
    await this.hooks.guardSignedIn(async () => {
      this.acknowledgeAgent(agentId);
      this.message('');
      const answer = await agentAction(agentId, 'install', platformApiUrl());
      if (answer?.ok === false && !answer.taskId) throw new Error(answer.message || '');
      this.started(agentId, 'install', answer, '安装任务已开始');
      if (!answer?.taskId) {
        await this.hooks.refreshCatalog(true);
        requestSettingsRefresh();
      }
    });
  }

  async manage(agentId: string, action: 'upgrade' | 'uninstall'): Promise<void> {
    const busy = this.activeFor(agentId);
    if (busy) {
      this.message(`${operationLabel(busy.operation)}任务正在进行，请等待完成`);
      return;
    }
    await this.hooks.guardSignedIn(async () => {
      if (this.activeFor(agentId)) {
        this.message('该 Agent 已有任务正在进行，请等待完成');
        return;
      }
      this.acknowledgeAgent(agentId);
      this.message('');
      const answer = await agentAction(agentId, action, platformApiUrl(), { removeUserData: false });
      if (answer?.ok === false && !answer.taskId) throw new Error(answer.message || '');
      this.started(agentId, action, answer, action === 'upgrade' ? '升级任务已开始' : '卸载任务已开始');
      if (!answer?.taskId) await this.hooks.refreshCatalog(true);
    });
  }

  async cancel(taskId: string): Promise<void> {
    const task = this.tasks.get(taskId);
    if (!task || !isActiveTask(task)) return;
    this.put({ ...task, status: 'cancelling', cancelRetryReady: false, message: '正在停止任务…', updatedAt: isoNow() });
    try {
      const r = await agentTaskCancel(taskId);
      this.apply(taskId, r, true);
      if (r.done) await this.refreshInventory();
      else void this.poll(taskId);
      return;
    } catch (e) {
      reportUiFailure('task-cancel', e, { stage: 'tasks' });
      this.message(messageOr(e, '停止任务失败'));
    }
    try {
      this.apply(taskId, await agentTaskStatus(taskId), true);
    } catch (e) {
      reportUiFailure('task-cancel-status-reconcile', e, { stage: 'tasks' });
      const t = this.tasks.get(taskId);
      if (t?.status === 'cancelling') {
        this.put({ ...t, cancelRetryReady: true, message: '暂时无法确认停止结果，正在重新查询，可重试停止', updatedAt: isoNow() });
      }
    }
    void this.poll(taskId);
  }

  async continueInstall(taskId: string): Promise<void> {
    try {
      const answer = await agentTaskContinueChatgptInstall(taskId);
      if (!answer?.ok || !answer.taskId) throw new Error((answer && answer.message) || '无法继续安装');
      const known = this.tasks.get(taskId);
      const at = isoNow();
      this.add({
        ...(known ?? { taskId, agentId: 'chatgpt', operation: 'install', createdAt: at }),
        taskId: answer.taskId,
        status: 'running',
        phase: answer.phase || 'installing',
        requiresReboot: false,
        updatedAt: at,
      } as TaskRecord);
      void this.poll(answer.taskId);
    } catch (e) {
      this.message(messageOr(e, '无法继续安装 ChatGPT'));
      throw e;
    }
  }

  resetForTests(): void {
    this.unmount();
    this.tasks.clear();
    this.polling.clear();
    this.finished.clear();
    this.listeners.clear();
    this.shellMessage = '';
    this.seen = null;
    this.reconciling = false;
  }
}

export const taskRegistry = new TaskRegistry();
