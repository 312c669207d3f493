// The Agents workbench (page `agents`): one card per Agent, grouped by
// state, with the install, upgrade, uninstall, open, stop and restart
// actions, the model configuration entry and strips for running tasks.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { Loader2, MoreHorizontal, Square } from 'lucide-react';
import { AdSlot } from '../ads/AdHost';
import { daemonNotReady, subscribeDaemonReadiness } from '../data/daemonReadiness';
import { SUBSCRIPTION_CACHE_CHANGED } from '../data/desktopCommands';
import { reportUiFailure } from '../data/diagnostics';
import { ModelConfigDialog } from '../routing/ModelConfigDialog';
import { type RoutingSnapshot, accountRoutingSnapshot, activePlan, readSnapshot } from '../routing/routing';
import { useShell } from '../shell/context';
import { Dialog } from '../ui/Dialog';
import { UpdateEntry } from '../update/UpdateGate';
import { type AgentSnapshot, type AgentView, useAgentCatalog } from './catalog';
import { PlatformUnreachable } from './PlatformUnreachable';
import { AgentIcon } from './AgentIcon';
import { InstallDialog } from './InstallDialog';
import { type TaskRecord, operationLabel, taskRegistry } from './tasks';
import { openTaskDrawer, useTasks, useUnseenFailures } from './useTasks';
import {
  type CardState,
  type RuntimeLike,
  cardState,
  elapsedText,
  failureLine,
  installLabel,
  installTooltip,
  modelLine,
  sections,
  stripStatusText,
  versionLabel,
} from './workbench';
import './agents.css';

const ROUTING_PERIOD_MS = 15000;

function useNow(periodMs: number, on: boolean): number {
  const [at, setAt] = useState(() => Date.now());
  useEffect(() => {
    if (!on) return;
    const timer = setInterval(() => setAt(Date.now()), periodMs);
    return () => clearInterval(timer);
  }, [periodMs, on]);
  return at;
}

function TaskStrip({ agent, task }: { agent: AgentView; task: TaskRecord }) {
  const [calling, setCalling] = useState(false);
  const [failure, setFailure] = useState('');
  const reboot = task.status === 'needs-reboot';
  const at = useNow(1000, !reboot);
  const op = operationLabel(task.operation);
  const run = async () => {
    setCalling(true);
    setFailure('');
    try {
      if (reboot) await taskRegistry.continueInstall(task.taskId);
      else await taskRegistry.cancel(task.taskId);
    } catch {
      setFailure(reboot ? '继续安装失败，请查看日志' : '停止失败，请重试');
    } finally {
      setCalling(false);
    }
  };
  return (
    <div className="task-strip card" data-agent-id={agent.id}>
      <AgentIcon agent={agent} />
      <div className="task-strip__text">
        <div className="task-strip__title">
          {agent.name} <span className="badge">{op}</span>
        </div>
        <div className="muted small" data-testid="task-strip-status">
          {failure || stripStatusText(task)}
          {!reboot && <span className="task-strip__elapsed"> · {elapsedText(task.createdAt, at)}</span>}
        </div>
      </div>
      {reboot ? (
        <button type="button" className="button button--small button--primary" disabled={calling} onClick={() => void run()}>
          继续安装
        </button>
      ) : (
        <button
          type="button"
          className="button button--small"
          title={`停止${op}`}
          disabled={calling || (task.status === 'cancelling' && !task.cancelRetryReady)}
          onClick={() => void run()}
        >
          <Square size={12} /> 停止
        </button>
      )}
    </div>
  );
}

function RunningStrip({ task }: { task: TaskRecord }) {
  const cancelling = task.status === 'cancelling';
  const stopTitle = cancelling ? (task.cancelRetryReady ? '继续请求停止安装' : '正在停止安装') : '停止安装';
  return (
    <div className="running-strip">
      <button type="button" className="button button--small" title="查看安装进度" onClick={() => openTaskDrawer()}>
        <Loader2 size={14} className="spin" /> 安装中
      </button>
      <button
        type="button"
        className="button button--small"
        title={stopTitle}
        aria-label={stopTitle}
        disabled={cancelling && !task.cancelRetryReady}
        onClick={() => void taskRegistry.cancel(task.taskId).catch(() => {})}
      >
        <Square size={12} />
      </button>
    </div>
  );
}

interface CardProps {
  agent: AgentView;
  snapshot?: AgentSnapshot;
  card: CardState;
  routing: RoutingSnapshot;
  loading: boolean;
  busy: boolean;
  menuOpen: boolean;
  onMenu(): void;
  onInstall(): void;
  onConfigure(): void;
  onConfirm(action: 'upgrade' | 'uninstall'): void;
}

function AgentCard({ agent, snapshot, card, routing, loading, busy, menuOpen, onMenu, onInstall, onConfigure, onConfirm }: CardProps) {
  const shell = useShell();
  const apiConfig = agent.capabilities.apiConfig !== false;
  const plan = card.installed && apiConfig ? activePlan(routing, agent.id) : undefined;
  const routeStatus = card.installed && apiConfig ? routing.statuses[agent.id] : undefined;
  const needsModel = card.installed && apiConfig && !plan;
  const version = card.installed ? versionLabel(snapshot?.version) : '';
  const task = card.runningTask;
  const installTask = task?.operation === 'install' ? task : undefined;
  const taskBlocks = !!task;

  let action;
  if (card.installed) {
    if (needsModel) {
      action = (
        <button type="button" className="button button--primary" onClick={onConfigure}>
          选择模型
        </button>
      );
    } else if (installTask) {
      action = <RunningStrip task={installTask} />;
    } else if (card.canOpen) {
      const label = task
        ? `${operationLabel(task.operation)}中…`
        : busy
          ? '正在打开…'
          : card.sessionAgent
            ? '新建会话'
            : '打开';
      action = (
        <button
          type="button"
          className="button button--primary"
          disabled={busy || !!card.unsupportedText}
          title={task ? '查看后台任务' : card.unsupportedText || label}
          onClick={() => (task ? openTaskDrawer() : void shell.startAgent(agent.id, agent, snapshot))}
        >
          {label}
        </button>
      );
    }
  } else if (installTask) {
    action = <RunningStrip task={installTask} />;
  } else if (card.rebootTask) {
    const reboot = card.rebootTask;
    action = (
      <button type="button" className="button button--primary" onClick={() => void taskRegistry.continueInstall(reboot.taskId).catch(() => {})}>
        重启后继续安装
      </button>
    );
  } else {
    const label = installLabel(agent, card);
    action = (
      <button
        type="button"
        className="button button--primary"
        disabled={!task && (loading || card.detecting || !card.installable || !card.systemCompatible)}
        title={installTooltip(card) || label}
        onClick={() => (task ? openTaskDrawer() : onInstall())}
      >
        {label}
      </button>
    );
  }

  return (
    <article className="agent-card card" data-agent-id={agent.id}>
      <div className="agent-card__head">
        <AgentIcon agent={agent} />
        <div className="agent-card__names">
          <div className="agent-card__name">{agent.name}</div>
          <div className="agent-card__meta muted small">
            <span>{agent.publisher}</span>
            {version && (
              <span className="badge badge--muted" title={snapshot?.version}>
                {version}
              </span>
            )}
          </div>
        </div>
      </div>
      {!card.installed && <p className="muted small agent-card__description">{agent.description}</p>}
      <div className="agent-card__issues">
        {needsModel && <div className="issue-row warning small">选择模型，开始使用</div>}
        {plan && (
          <div className="issue-row small">
            <span className="issue-row__text">{modelLine(routing, agent.id)}</span>
            <button type="button" className="link-button" onClick={onConfigure}>
              切换
            </button>
          </div>
        )}
        {routeStatus?.apiAlertStatus && (
          <div className="issue-row warning small">
            <span className="issue-row__text">模型渠道不可用，请处理</span>
            <button type="button" className="link-button" onClick={onConfigure}>
              查看配置
            </button>
          </div>
        )}
        {routeStatus?.configUpdateRequired && <div className="issue-row warning small">模型配置更新失败，请重新应用配置</div>}
        {routeStatus?.restartRequired && <div className="issue-row small">模型配置已更新，下次启动 Agent 生效</div>}
        {card.rebootTask && <div className="issue-row warning small">Windows 要求重启后继续安装。重启电脑后点击下方按钮。</div>}
        {card.failedTask && (
          <div className="issue-row danger small" data-testid="task-failure">
            <span className="issue-row__text">{failureLine(card.failedTask)}</span>
            <button type="button" className="link-button" onClick={() => openTaskDrawer(card.failedTask!.taskId)}>
              查看日志
            </button>
          </div>
        )}
        {card.detecting && (
          <div className="issue-row muted small">
            <Loader2 size={14} className="spin" /> 正在检测
          </div>
        )}
      </div>
      <div className="agent-card__action">
        {action}
        {card.installed && (
            <div className="agent-card__tools">
              {apiConfig && (
                <button type="button" className="button button--small" onClick={onConfigure}>
                  配置 API
                </button>
              )}
              <button type="button" className="icon-button" title="更多操作" aria-label="更多操作" aria-expanded={menuOpen} onClick={onMenu}>
                <MoreHorizontal size={16} />
              </button>
              {menuOpen && (
                <div className="agent-menu" role="menu">
                  {card.canStop && (
                    <button
                      type="button"
                      role="menuitem"
                      disabled={taskBlocks || busy || !!card.unsupportedText}
                      onClick={() => void shell.stopOrRestartAgent(agent.id, 'stop', snapshot)}
                    >
                      停止
                    </button>
                  )}
                  {card.canRestart && (
                    <button
                      type="button"
                      role="menuitem"
                      disabled={taskBlocks || busy || !!card.unsupportedText}
                      onClick={() => void shell.stopOrRestartAgent(agent.id, 'restart', snapshot)}
                    >
                      重启
                    </button>
                  )}
                  {card.canUpgrade && (
                    <button
                      type="button"
                      role="menuitem"
                      disabled={taskBlocks || !card.systemCompatible || !!card.unsupportedText}
                      onClick={() => onConfirm('upgrade')}
                    >
                      升级
                    </button>
                  )}
                  {card.canUninstall && (
                    <button type="button" role="menuitem" className="agent-menu__danger" disabled={taskBlocks} onClick={() => onConfirm('uninstall')}>
                      卸载
                    </button>
                  )}
                </div>
              )}
            </div>
          )}
      </div>
      {!card.installed && !installTask && <AdSlot placement="agent.install.after" agentId={agent.id} />}
    </article>
  );
}

const EMPTY_ROUTING: RoutingSnapshot = readSnapshot({});

function useRoutingSnapshot(agentIds: string, taskKey: string): [RoutingSnapshot, () => Promise<void>] {
  const [snapshot, setSnapshot] = useState<RoutingSnapshot>(EMPTY_ROUTING);
  const read = async () => {
    try {
      setSnapshot(await accountRoutingSnapshot());
    } catch {
      // the last snapshot stays
    }
  };
  useEffect(() => {
    if (!agentIds) return;
    let stopped = false;
    const tick = () => {
      if (stopped || document.visibilityState === 'hidden') return;
      void read();
    };
    tick();
    const timer = setInterval(tick, ROUTING_PERIOD_MS);
    window.addEventListener(SUBSCRIPTION_CACHE_CHANGED, tick);
    return () => {
      stopped = true;
      clearInterval(timer);
      window.removeEventListener(SUBSCRIPTION_CACHE_CHANGED, tick);
    };
  }, [agentIds, taskKey]);
  return [snapshot, read];
}

interface Confirmation {
  agent: AgentView;
  action: 'upgrade' | 'uninstall';
}

export function AgentsPage() {
  const shell = useShell();
  const { catalog, snapshots, loading, error, unreachable, loaded, retryAt, retry } = useAgentCatalog();
  // Without a catalog from the platform, or without a daemon to detect
  // with, the cards would only guess: none is shown until both answer (the
  // shell's strip names a daemon that is not ready).
  const daemonDown = useSyncExternalStore(subscribeDaemonReadiness, daemonNotReady) !== null;
  const offline = (unreachable && !loaded) || daemonDown;
  const tasks = useTasks();
  const failures = useUnseenFailures();
  const [installFor, setInstallFor] = useState<AgentView | null>(null);
  const [configFor, setConfigFor] = useState<AgentView | null>(null);
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  const agentIds = catalog.map((a) => a.id).join('\n');
  const taskKey = tasks.map((t) => `${t.taskId}:${t.status}:${t.phase}`).join('\n');
  const [routing, rereadRouting] = useRoutingSnapshot(agentIds, taskKey);
  const runtimes = shell.runtimes as Record<string, RuntimeLike>;

  const installTask = installFor ? tasks.find((t) => t.agentId === installFor.id && (t.status === 'running' || t.status === 'cancelling')) : undefined;

  return (
    <div className="agents-page">
      <header className="agents-header">
        <div>
          <h1 className="page-title">
            我的 AI 工作台
            <UpdateEntry />
          </h1>
          <p className="muted">一键安装、配置与订阅，让所有 Agent 共享 Token 额度。</p>
        </div>
        <button type="button" className="button" onClick={() => shell.navigate('api-subscription')}>
          订阅中心
        </button>
      </header>
      <AdSlot placement="page.agents.header" />
      {unreachable && <PlatformUnreachable detail={error} retryAt={retryAt} retry={retry} />}
      {!offline && sections(catalog, snapshots, tasks).map((section) => (
        <section key={section.id} className="agents-section" data-section={section.id}>
          <div className="agents-section__head">
            <h2 className="agents-section__title">{section.title}</h2>
            <span className="muted small">{section.text}</span>
          </div>
          <div className={section.id === 'tasks' ? 'task-strips' : 'agent-grid'}>
            {section.agents.map((agent) => {
              if (section.id === 'tasks') {
                const t = tasks.find(
                  (x) => x.agentId === agent.id && ['running', 'cancelling', 'needs-reboot'].includes(x.status) && ['install', 'upgrade', 'uninstall'].includes(x.operation),
                );
                return t ? <TaskStrip key={agent.id} agent={agent} task={t} /> : null;
              }
              const snapshot = snapshots[agent.id];
              const card = cardState(agent, snapshot, tasks, runtimes[agent.id], failures);
              if (section.id === 'detecting') card.detecting = true;
              return (
                <AgentCard
                  key={agent.id}
                  agent={agent}
                  snapshot={snapshot}
                  card={card}
                  routing={routing}
                  loading={loading}
                  busy={shell.runtimeBusy.has(agent.id)}
                  menuOpen={menuFor === agent.id}
                  onMenu={() => setMenuFor((m) => (m === agent.id ? null : agent.id))}
                  onInstall={() => setInstallFor(agent)}
                  onConfigure={() => setConfigFor(agent)}
                  onConfirm={(action) => {
                    setMenuFor(null);
                    setConfirmation({ agent, action });
                  }}
                />
              );
            })}
          </div>
        </section>
      ))}
      {installFor && (
        <InstallDialog
          key={installFor.id}
          agentId={installFor.id}
          agentName={installFor.name}
          busy={!!installTask}
          stopping={installTask?.status === 'cancelling'}
          progress={installTask ? stripStatusText(installTask) : undefined}
          onStop={installTask ? () => void taskRegistry.cancel(installTask.taskId) : undefined}
          onClose={() => setInstallFor(null)}
          onConfirm={async () => {
            await taskRegistry.install(installFor.id);
            setInstallFor(null);
          }}
        />
      )}
      {configFor && (
        <ModelConfigDialog
          agent={configFor}
          agentId={configFor.id}
          installedVersion={snapshots[configFor.id]?.version ?? ''}
          onClose={() => setConfigFor(null)}
          onSaved={async () => {
            const agentId = configFor.id;
            await shell.reachability.check(agentId).catch((e) => reportUiFailure('agent-config-recheck', e, { stage: 'ui', agentId }));
            await rereadRouting();
          }}
        />
      )}
      {confirmation && (
        <Dialog label={confirmation.action === 'upgrade' ? '确认升级' : '确认卸载'} backdropLabel="取消" onClose={() => setConfirmation(null)}>
          <div className="eyebrow">{confirmation.action === 'upgrade' ? '升级 Agent' : '卸载 Agent'}</div>
          <h2 className="dialog__title">{confirmation.action === 'upgrade' ? '确认升级' : '确认卸载'}</h2>
          <div>{confirmation.agent.name}</div>
          <p className="muted small">
            {confirmation.action === 'upgrade' ? '将使用官方安装流程更新当前版本，现有配置会保留。' : '将执行该 Agent 的默认卸载流程。'}
          </p>
          <div className="dialog__actions">
            <button type="button" className="button" onClick={() => setConfirmation(null)}>
              取消
            </button>
            <button
              type="button"
              className={`button ${confirmation.action === 'uninstall' ? 'button--danger' : 'button--primary'}`}
              onClick={() => {
                const c = confirmation;
                setConfirmation(null);
                void taskRegistry.manage(c.agent.id, c.action).catch(() => {});
              }}
            >
              {confirmation.action === 'upgrade' ? '确认升级' : '确认卸载'}
            </button>
          </div>
        </Dialog>
      )}
    </div>
  );
}
