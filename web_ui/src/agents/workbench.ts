// The Agents page's rules, kept apart from its components: which section an
// Agent falls in, what its card offers and how its texts read.
import { type Plan, type RoutingSnapshot, activePlan, multiplierBadge } from '../routing/routing';
import type { AgentSnapshot, AgentView } from './catalog';
import { taskMessageText } from './taskText';
import { type TaskRecord, operationLabel } from './tasks';

export interface RuntimeLike {
  status?: string;
  [key: string]: unknown;
}

export interface CardState {
  installed: boolean;
  runningTask?: TaskRecord;
  rebootTask?: TaskRecord;
  // The Agent's newest task failed and the user has not opened it yet.
  failedTask?: TaskRecord;
  canInstall: boolean;
  canUpgrade: boolean;
  canUninstall: boolean;
  canOpen: boolean;
  sessionAgent: boolean;
  canStop: boolean;
  canRestart: boolean;
  unsupportedText: string;
  installable: boolean;
  systemCompatible: boolean;
  compatibilityText: string;
  detecting: boolean;
}

const LIFECYCLE = ['install', 'upgrade', 'uninstall'];

// `unseen`: the failed tasks not yet opened (TaskRegistry.unseen).
export function cardState(
  agent: AgentView,
  snapshot: AgentSnapshot | undefined,
  tasks: TaskRecord[],
  runtime?: RuntimeLike,
  unseen: TaskRecord[] = [],
): CardState {
  const c = agent.capabilities ?? {};
  const ops = new Set(Array.isArray(c.supportedOperations) ? c.supportedOperations : []);
  const mine = tasks.filter((t) => t.agentId === agent.id);
  const runningTask = mine.find((t) => t.status === 'running' || t.status === 'cancelling');
  const rebootTask = mine.find((t) => t.status === 'needs-reboot' && t.requiresReboot === true);
  const desktop = c.runtimeMode === 'desktop';
  const sessionAgent = c.sessionManagement === true;
  const unsupportedText = agent.runtimeSupportError || agent.unsupportedReason || '';
  const canInstall = ops.has('install');
  const compat = agent.installCompatibility;
  const systemCompatible = compat?.supported !== false && !agent.runtimeSupportError;
  return {
    installed: snapshot?.status === 'installed',
    runningTask,
    rebootTask,
    failedTask: runningTask ? undefined : unseen.find((t) => t.agentId === agent.id),
    canInstall,
    canUpgrade: ops.has('upgrade'),
    canUninstall: ops.has('uninstall'),
    canOpen: ops.has('launchApp') || ops.has('startSession'),
    sessionAgent,
    canStop:
      ops.has('stopApp') &&
      c.sessionManagement === false &&
      desktop &&
      (!c.managedService || ['starting', 'running', 'ready'].includes(String(runtime?.status ?? ''))),
    canRestart: ops.has('restartApp') && desktop && !sessionAgent,
    unsupportedText,
    installable: agent.enabled !== false && agent.hasOffering !== false && canInstall && unsupportedText === '',
    systemCompatible,
    compatibilityText: compatibilityText(agent),
    detecting: !snapshot || (snapshot.status !== 'installed' && snapshot.status !== 'not-installed'),
  };
}

export function compatibilityText(agent: AgentView): string {
  const compat = agent.installCompatibility;
  if (compat?.supported !== false && !agent.runtimeSupportError) return '';
  if (compat?.reason === 'platform') return '当前系统或处理器架构没有可用安装包';
  if (compat?.minimumOsVersion) {
    return `需要系统版本 ${compat.minimumOsVersion} 或更高版本${compat.currentOsVersion ? `，当前为 ${compat.currentOsVersion}` : ''}`;
  }
  return '无法确认当前系统版本';
}

export type SectionId = 'tasks' | 'detecting' | 'installed' | 'available';

export interface Section {
  id: SectionId;
  title: string;
  text: string;
  agents: AgentView[];
}

function hasLifecycleTask(agentId: string, tasks: TaskRecord[]): boolean {
  return tasks.some(
    (t) => t.agentId === agentId && LIFECYCLE.includes(t.operation) && ['running', 'cancelling', 'needs-reboot'].includes(t.status),
  );
}

// The page's sections in order, each in catalog order; empty ones left out.
export function sections(agents: AgentView[], snapshots: Record<string, AgentSnapshot>, tasks: TaskRecord[]): Section[] {
  const by: Record<SectionId, AgentView[]> = { tasks: [], detecting: [], installed: [], available: [] };
  for (const a of agents) {
    const s = snapshots[a.id];
    if (hasLifecycleTask(a.id, tasks)) by.tasks.push(a);
    else if (s?.status === 'installed') by.installed.push(a);
    else if (s?.status === 'not-installed') by.available.push(a);
    else by.detecting.push(a);
  }
  const all: Section[] = [
    { id: 'tasks', title: '任务处理中', text: `${by.tasks.length} 个 Agent 正在安装、升级或卸载`, agents: by.tasks },
    { id: 'detecting', title: '检测中', text: '正在确认本机 Agent 状态', agents: by.detecting },
    { id: 'installed', title: '已安装', text: `${by.installed.length} 个 Agent 已在本机就绪`, agents: by.installed },
    { id: 'available', title: '可安装', text: '选择需要的 Agent，Tavrin 会准备运行环境和依赖', agents: by.available },
  ];
  return all.filter((s) => s.agents.length > 0);
}

// The card's line for a failure not opened yet: the task's own message
// when it has one, cleaned as every task text is.
export function failureLine(t: TaskRecord): string {
  return (t.message ? taskMessageText(t.message) : '') || `${operationLabel(t.operation)}任务失败`;
}

// The label of the install button of a card that is not installed.
export function installLabel(agent: AgentView, card: CardState): string {
  if (card.runningTask) return `${operationLabel(card.runningTask.operation)}中…`;
  if (agent.runtimeSupportError) return '当前环境暂不支持';
  if (!card.systemCompatible) return '不支持该系统版本';
  if (agent.unsupportedReason) return '当前版本暂不支持';
  if (card.installable) return '一键安装';
  return '即将支持';
}

export function installTooltip(card: CardState): string {
  return card.unsupportedText || card.compatibilityText || (!card.canInstall ? '当前平台尚未发布安装配置' : '');
}

// The version label of a snapshot's version text.
export function versionLabel(version: string | undefined): string {
  const t = (version ?? '').trim();
  if (!t) return '';
  const m = /v?(\d+(?:\.\d+){1,3}(?:[-+][\w.-]+)?)/.exec(t);
  if (m) return `v${m[1]}`;
  return t.split(/[\n·|]/)[0].trim();
}

const STRIP_PHASES: Record<string, string> = {
  preparing: '正在准备',
  downloading: '正在下载',
  installing: '正在安装',
  upgrading: '正在升级',
  uninstalling: '正在卸载',
  verifying: '正在验证安装结果',
  authorizing: '正在确认安装权限',
};

export function stripStatusText(t: TaskRecord): string {
  if (t.status === 'needs-reboot') return '请重启电脑后继续安装';
  if (t.status === 'cancelling') return '正在停止…';
  return STRIP_PHASES[t.phase] ?? `正在${operationLabel(t.operation)}`;
}

export function elapsedText(createdAt: string, at: number): string {
  const start = Date.parse(createdAt);
  const s = Number.isNaN(start) ? 0 : Math.max(0, Math.floor((at - start) / 1000));
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(s / 60))}:${two(s % 60)}`;
}

// The model line of an installed Agent with an active plan.
export function modelLine(snapshot: RoutingSnapshot, agentId: string): string {
  const plan: Plan | undefined = activePlan(snapshot, agentId);
  if (!plan) return '';
  if (plan.connectionMode === 'direct') {
    return ['手动配置', plan.categoryName, plan.mainModel ?? ''].filter((p) => p).join(' · ');
  }
  const preferred = snapshot.statuses[agentId]?.preferred;
  return [multiplierBadge(preferred?.multiplier), plan.categoryName || plan.modelType, preferred?.name ?? ''].filter((p) => p).join(' · ');
}

// Bytes as the install check shows them.
export function sizeText(bytes: number | undefined | null): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes <= 0) return '未知';
  const gib = 1024 ** 3;
  if (bytes >= gib) return `${(bytes / gib).toFixed(1)} GB`;
  return `${Math.round(bytes / 1024 ** 2)} MB`;
}

export interface ToolCheck {
  id?: string;
  label?: string;
  tool?: { found?: boolean; version?: string | null; compatible?: boolean };
}

export interface Preflight {
  installed?: boolean;
  currentVersion?: string | null;
  targetVersion?: string | null;
  requiredTools?: ToolCheck[];
  availableSpaceBytes?: number | null;
  estimatedSpaceBytes?: number;
  diskCompatible?: boolean;
  conflicts?: { message?: string }[];
  environment?: { diskFreeBytes?: number | null; [key: string]: unknown };
}

// The install dialog's line about the machine, after the preflight answered.
export function preflightDetail(p: Preflight): string {
  const parts: string[] = [];
  parts.push(p.installed ? `当前版本 ${p.currentVersion || '已安装'}` : '尚未安装');
  if (p.targetVersion) parts.push(`可用版本 ${p.targetVersion}`);
  for (const t of p.requiredTools ?? []) {
    const label = t.label || t.id || '';
    if (t.tool?.found !== true) parts.push(`${label} 未找到`);
    else if (t.tool.version) parts.push(`${label} ${t.tool.version}`);
    else parts.push(`${label} ${t.tool.compatible === false ? '无法运行' : '已找到'}`);
  }
  parts.push(`可用空间 ${sizeText(p.availableSpaceBytes ?? p.environment?.diskFreeBytes)}`);
  parts.push(`预计需要 ${sizeText(p.estimatedSpaceBytes)}`);
  return parts.join(' · ');
}

export function runtimeToolsText(p: Preflight): string {
  const tools = (p.requiredTools ?? []).filter((t) => ['python', 'python3', 'uv'].includes(String(t.id ?? '')));
  if (tools.length === 0) return '';
  return `安装流程会按该 Agent 的官方方式准备 ${tools.map((t) => t.label || t.id).join('、')}。`;
}
