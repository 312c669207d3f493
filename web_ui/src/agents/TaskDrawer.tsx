// The background-task drawer and the shell's floating task button. The
// task centre also starts the task registry for the shell's lifetime.
import { useEffect, useRef, useState } from 'react';
import { AlertCircle, CheckCircle2, ListChecks, Loader2, X } from 'lucide-react';
import { agentTaskLog } from '../data/desktopCommands';
import { reportUiFailure } from '../data/diagnostics';
import { messageOr } from '../data/errors';
import { useShell } from '../shell/context';
import { Dialog } from '../ui/Dialog';
import { useAgentCatalog } from './catalog';
import { drawerPhaseLabel, formatTaskLog, taskMessageText } from './taskText';
import { type TaskRecord, isActiveTask, isFailedTask, operationLabel, taskRegistry } from './tasks';
import { openTaskDrawer, setTaskDrawerOpen, taskDrawerExpanded, useTaskDrawerOpen, useTasks, useUnseenFailures } from './useTasks';

const SHOWN_TASKS = 50;
const LOG_PERIOD_MS = 250;

function createdMillis(t: TaskRecord): number {
  const ms = Date.parse(t.createdAt);
  return Number.isNaN(ms) ? 0 : ms;
}

// Newest first by creation time, then by the creation text and the id,
// both descending; each task keeps the key it had when first seen.
export function drawerOrder(tasks: TaskRecord[], keys: Map<string, { ms: number; text: string }>): TaskRecord[] {
  for (const t of tasks) if (!keys.has(t.taskId)) keys.set(t.taskId, { ms: createdMillis(t), text: t.createdAt });
  const key = (t: TaskRecord) => keys.get(t.taskId)!;
  return [...tasks]
    .sort((a, b) => {
      const ka = key(a);
      const kb = key(b);
      if (ka.ms !== kb.ms) return kb.ms - ka.ms;
      if (ka.text !== kb.text) return ka.text < kb.text ? 1 : -1;
      return a.taskId < b.taskId ? 1 : a.taskId > b.taskId ? -1 : 0;
    })
    .slice(0, SHOWN_TASKS);
}

function localTime(text: string): string {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? '—' : d.toLocaleString('zh-CN', { hour12: false });
}

function TaskLog({ task }: { task: TaskRecord }) {
  const [log, setLog] = useState('');
  const [error, setError] = useState('');
  const [reading, setReading] = useState(true);
  const pane = useRef<HTMLPreElement>(null);
  const follow = useRef(true);
  const active = isActiveTask(task);

  useEffect(() => {
    let stopped = false;
    let busy = false;
    const read = async () => {
      if (busy || stopped) return;
      busy = true;
      try {
        const raw = await agentTaskLog(task.taskId);
        if (stopped) return;
        setLog(formatTaskLog(typeof raw === 'string' ? raw : ''));
        setError('');
      } catch (e) {
        if (stopped) return;
        reportUiFailure('task-log-read', e, { stage: 'task-log' });
        setError(messageOr(e, '任务日志读取失败'));
      } finally {
        busy = false;
        if (!stopped) setReading(false);
      }
    };
    void read();
    const timer = active ? setInterval(() => void read(), LOG_PERIOD_MS) : undefined;
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [task.taskId, active]);

  useEffect(() => {
    const el = pane.current;
    if (el && follow.current) el.scrollTop = el.scrollHeight;
  }, [log]);

  const onScroll = () => {
    const el = pane.current;
    if (el) follow.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 24;
  };

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(log);
    } catch (e) {
      reportUiFailure('task-log-copy', e, { stage: 'task-log' });
    }
  };

  const stopLabel = task.status === 'cancelling' ? (task.cancelRetryReady ? '继续停止' : '停止中') : '停止任务';
  return (
    <div className="task-log">
      <div className="task-log__bar">
        <span className="muted small">{active ? '实时日志 · 每秒更新' : '完整任务日志'}</span>
        {active && (
          <button
            type="button"
            className="button button--small"
            disabled={task.status === 'cancelling' && !task.cancelRetryReady}
            onClick={() => void taskRegistry.cancel(task.taskId)}
          >
            {stopLabel}
          </button>
        )}
        <button type="button" className="button button--small" disabled={!log} onClick={() => void copy()}>
          复制日志
        </button>
      </div>
      <pre className="task-log__pane mono" ref={pane} onScroll={onScroll} data-testid="task-log">
        {error ? `读取失败：${error}` : log || (reading ? '正在读取任务日志…' : '任务尚未产生输出…')}
      </pre>
    </div>
  );
}

export function TaskDrawer({ tasks, names, onClose }: { tasks: TaskRecord[]; names: Record<string, string>; onClose(): void }) {
  const [expanded, setExpanded] = useState<string | null>(taskDrawerExpanded);
  const keys = useRef(new Map<string, { ms: number; text: string }>());
  const shown = drawerOrder(tasks, keys.current);
  const unseen = new Set(useUnseenFailures().map((t) => t.taskId));
  const expandedFailed = isFailedTask(tasks.find((t) => t.taskId === expanded));

  // A failure shown expanded has been seen, also one that ends so while its
  // log is followed.
  useEffect(() => {
    if (expanded && expandedFailed) taskRegistry.acknowledge(expanded);
  }, [expanded, expandedFailed]);

  return (
    <Dialog className="task-drawer" layerClassName="task-drawer-layer" label="后台任务" backdropLabel="关闭后台任务" onClose={onClose}>
      <div className="dialog__head">
        <div className="dialog__heading">
          <div className="eyebrow">安装任务</div>
          <h2 className="dialog__title">后台任务</h2>
          <p className="muted small">安装、升级和卸载由后台服务执行；点击任务可查看完整流水日志。</p>
        </div>
        <button type="button" className="icon-button" title="关闭后台任务" aria-label="关闭后台任务" onClick={onClose}>
          <X size={16} />
        </button>
      </div>
      {shown.length === 0 ? (
        <p className="muted">暂时没有安装任务</p>
      ) : (
        <div className="task-list">
          {shown.map((t) => {
            const active = isActiveTask(t);
            const open = expanded === t.taskId;
            const progress = Math.max(0, Math.min(100, t.progress ?? 0));
            return (
              <div key={t.taskId} className={`task-row${open ? ' task-row--open' : ''}${unseen.has(t.taskId) ? ' task-row--unseen' : ''}`} data-task-id={t.taskId}>
                <button type="button" className="task-row__head" aria-expanded={open} onClick={() => setExpanded(open ? null : t.taskId)}>
                  <span className={`task-row__icon task-row__icon--${active ? 'active' : t.status === 'completed' ? 'done' : 'alert'}`}>
                    {active ? <Loader2 size={16} className="spin" /> : t.status === 'completed' ? <CheckCircle2 size={16} /> : <AlertCircle size={16} />}
                  </span>
                  <span className="task-row__text">
                    <span className="task-row__title">
                      {names[t.agentId] || t.agentId} · {operationLabel(t.operation)} · {drawerPhaseLabel(t.phase)}
                    </span>
                    {t.message && <span className="muted small task-row__message">{taskMessageText(t.message)}</span>}
                    <span className="muted small">{localTime(t.createdAt)}</span>
                  </span>
                </button>
                <div
                  className={`progress-bar${barState(t.status)}`}
                  role="progressbar"
                  aria-valuenow={progress}
                  aria-valuemin={0}
                  aria-valuemax={100}
                >
                  <div className="progress-bar__fill" style={{ width: `${progress}%` }} />
                </div>
                {open && <TaskLog task={t} />}
              </div>
            );
          })}
        </div>
      )}
    </Dialog>
  );
}

// How a task's bar is drawn once it ended without completing: a failure as
// failed, a stop as stopped; never in the colour of progress.
function barState(status: string): string {
  if (status === 'failed' || status === 'interrupted') return ' progress-bar--failed';
  if (status === 'cancelled') return ' progress-bar--stopped';
  return '';
}

// The floating button's texts: the running tasks, and the failures the user
// has not opened yet.
export function taskButtonText(running: number, failed: number): { aria: string; title: string } {
  return {
    aria: `查看后台任务，${running} 个正在运行${failed > 0 ? `，${failed} 个失败待查看` : ''}`,
    title: `${running} 个后台任务正在运行${failed > 0 ? `，${failed} 个任务失败` : ''}`,
  };
}

// Mounted by the shell: runs the registry, shows the floating task button
// while any task is known, and the drawer while open.
export function TaskCentre() {
  const shell = useShell();
  const catalog = useAgentCatalog();
  const tasks = useTasks();
  const open = useTaskDrawerOpen();
  const hooks = useRef({ shell, catalog });
  hooks.current = { shell, catalog };

  useEffect(
    () =>
      taskRegistry.mount({
        setShellMessage: (text) => hooks.current.shell.setShellMessage(text),
        guardSignedIn: (action) => hooks.current.shell.guardSignedIn(action),
        refreshCatalog: (force) => hooks.current.catalog.refresh(force),
      }),
    [],
  );
  useEffect(() => () => setTaskDrawerOpen(false), []);

  const names: Record<string, string> = {};
  for (const a of catalog.catalog) names[a.id] = a.name;
  const running = tasks.filter(isActiveTask).length;
  // Failures not opened yet count with the running tasks until opened.
  const failures = useUnseenFailures();
  const failed = failures.length;
  const label = taskButtonText(running, failed);
  return (
    <>
      {tasks.length > 0 && (
        <button
          type="button"
          className={`task-fab${running > 0 ? ' task-fab--busy' : ''}${failed > 0 ? ' task-fab--failed' : ''}`}
          aria-label={label.aria}
          title={label.title}
          onClick={() => openTaskDrawer(failed > 0 ? failures[0].taskId : undefined)}
        >
          <ListChecks size={18} />
          <span className="task-fab__count">{running + failed}</span>
        </button>
      )}
      {open && <TaskDrawer tasks={tasks} names={names} onClose={() => setTaskDrawerOpen(false)} />}
    </>
  );
}
