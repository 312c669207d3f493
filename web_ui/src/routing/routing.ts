// Model configuration: the daemon's routing actions, the rules the dialog
// uses to build a plan, and the apply sequence that joins a routing
// transaction of the daemon with the Agent's configuration script so that
// both take effect or both are undone.
import { agentApiConfig } from '../account/agentCatalog';
import { currentSession, sessionGeneration } from '../account/current';
import {
  SUBSCRIPTION_CACHE_CHANGED,
  executeApiConfigScript,
  finishApiConfigScript,
  hostSystemInfo,
  routingCommand,
} from '../data/desktopCommands';
import { reportUiFailure } from '../data/diagnostics';
import { isRecord } from '../data/errors';
import { platformApiUrl } from '../data/platformAddress';

export interface Candidate {
  id: string;
  name?: string;
  source?: string;
  groupId?: string;
  hasKey?: boolean;
  models?: string[];
  verifiedModel?: string;
  baseUrl?: string;
  remoteStatus?: string;
  unavailableModels?: string[];
  multiplier?: string;
  protocol?: string;
  [key: string]: unknown;
}

export interface ClaudeTiers {
  opus: string;
  sonnet: string;
  haiku: string;
}

export interface Plan {
  agentId: string;
  modelType: string;
  connectionMode?: string;
  directModelType?: string;
  mainModel?: string;
  claudeTiers?: ClaudeTiers | null;
  selectionMode: string;
  candidates: Candidate[];
  mappings: unknown[];
  categoryName: string;
  revision: string;
  script?: string;
  interpreter?: string;
  [key: string]: unknown;
}

export interface ModelType {
  key: string;
  displayName?: string;
  enabled?: boolean;
  sortOrder?: number;
  description?: string;
}

export interface RouteStatus {
  apiAlertStatus?: string;
  configUpdateRequired?: boolean;
  restartRequired?: boolean;
  preferred?: { name?: string; multiplier?: string };
}

export interface RoutingSnapshot {
  plans: Plan[];
  active: Record<string, string>;
  available: Record<string, Candidate[]>;
  modelTypes: ModelType[];
  statuses: Record<string, RouteStatus>;
}

// ---- wrappers of the daemon's routing actions ----

function list<T>(v: unknown): T[] {
  return Array.isArray(v) ? (v as T[]) : [];
}

// The snapshot with every part present, whatever the daemon left out.
export function readSnapshot(v: unknown): RoutingSnapshot {
  const r = isRecord(v) ? v : {};
  const map = <T,>(x: unknown) => (isRecord(x) ? (x as Record<string, T>) : {});
  return {
    plans: list<Plan>(r.plans),
    active: map<string>(r.active),
    available: map<Candidate[]>(r.available),
    modelTypes: list<ModelType>(r.modelTypes),
    statuses: map<RouteStatus>(r.statuses),
  };
}

export async function routingSnapshot(): Promise<RoutingSnapshot> {
  return readSnapshot(await routingCommand('routing_snapshot', { apiUrl: platformApiUrl() }));
}

// For the pages' periodic reads: routes belong to an account, so signed out
// there are none to show, and the daemon (which refuses the snapshot without
// an account) is not asked.
export async function accountRoutingSnapshot(): Promise<RoutingSnapshot> {
  if (!currentSession()) return readSnapshot({});
  return routingSnapshot();
}

export async function refreshModelTypes(): Promise<void> {
  try {
    await routingCommand('routing_refresh_types', { apiUrl: platformApiUrl() });
  } finally {
    window.dispatchEvent(new Event(SUBSCRIPTION_CACHE_CHANGED));
  }
}

export function verifyOwnApi(agentId: string, baseUrl: string, apiKey: string, protocol: string): Promise<Candidate> {
  return routingCommand<Candidate>('routing_verify', {
    candidate: { name: '自定义 API', baseUrl, apiKey, protocol },
    plan: { agentId },
  });
}

export function refreshCandidate(plan: { agentId: string; modelType: string }, candidateId: string): Promise<Candidate> {
  return routingCommand<Candidate>('routing_refresh_candidate', {
    plan: { agentId: plan.agentId, modelType: plan.modelType },
    candidate: { id: candidateId },
  });
}

export const routingPrepare = (plan: Plan) =>
  routingCommand<{ token: string; parameters: unknown; plan?: { revision?: string } }>('routing_prepare', {
    apiUrl: platformApiUrl(),
    plan,
  });
export const routingCommit = (token: string) => routingCommand('routing_commit', { apiUrl: platformApiUrl(), token });
export const routingFinish = (token: string) => routingCommand('routing_finish', { token });
export const routingRollback = (token: string) => routingCommand('routing_rollback', { token });

// ---- fixed rules ----

export function agentProtocol(agentId: string): string {
  switch (agentId) {
    case 'claude-code':
    case 'claude-desktop':
    case 'deepseek-harness':
      return 'anthropic-messages';
    case 'codex':
    case 'chatgpt':
      return 'openai-responses';
    case 'gemini':
      return 'gemini-generate-content';
    default:
      return 'openai-chat';
  }
}

export const isClaudeAgent = (agentId: string) => agentId === 'claude-code' || agentId === 'claude-desktop';

// Whether `word` stands in the model id at the start or after "-", and is
// followed by "-" or the end.
export function modelHasWord(model: string, word: string): boolean {
  const m = model.toLowerCase();
  const w = word.toLowerCase();
  for (let at = m.indexOf(w); at >= 0; at = m.indexOf(w, at + 1)) {
    const before = at === 0 || m[at - 1] === '-';
    const end = at + w.length;
    if (before && (end === m.length || m[end] === '-')) return true;
  }
  return false;
}

export function claudeTiersFor(models: string[], defaultModel: string): ClaudeTiers {
  const first = (...words: string[]) => {
    for (const w of words) {
      const hit = models.find((m) => modelHasWord(m, w));
      if (hit) return hit;
    }
    return undefined;
  };
  const opus = first('opus') ?? first('pro') ?? defaultModel;
  const sonnet = first('sonnet') ?? first('flash') ?? defaultModel;
  const haiku = first('haiku') ?? sonnet;
  return { opus, sonnet, haiku };
}

// The default model after a verification: kept when still offered, else
// the verified model, else the first.
export function defaultModelAfterVerify(current: string, c: Candidate): string {
  const models = c.models ?? [];
  if (current && models.includes(current)) return current;
  return c.verifiedModel || models[0] || '';
}

// Categories the dialog offers: enabled, supported by the Agent, by sort order.
export function shownCategories(types: ModelType[], supported: string[]): ModelType[] {
  return types
    .filter((t) => t.enabled && supported.includes(t.key))
    .sort((a, b) => (a.sortOrder ?? 0) - (b.sortOrder ?? 0));
}

export function activePlan(s: RoutingSnapshot, agentId: string): Plan | undefined {
  const key = s.active[agentId];
  if (key === undefined) return undefined;
  return s.plans.find((p) => p.agentId === agentId && p.modelType === key);
}

export function directPlan(s: RoutingSnapshot, agentId: string): Plan | undefined {
  return s.plans.find((p) => p.agentId === agentId && (p.connectionMode === 'direct' || p.modelType === 'direct'));
}

// The working plan of a category in routed mode, platform channels only.
export function workingPlan(s: RoutingSnapshot, agentId: string, key: string, edit?: Plan): Plan {
  const base: Plan = edit ??
    s.plans.find((p) => p.agentId === agentId && p.modelType === key && p.connectionMode !== 'direct') ?? {
      agentId,
      modelType: key,
      selectionMode: 'follow',
      candidates: s.available[key] ?? [],
      mappings: [],
      categoryName: key,
      revision: '',
    };
  return {
    ...base,
    connectionMode: 'routed',
    candidates: list<Candidate>(base.candidates).filter((c) => c.source === 'platform'),
  };
}

export function selectedChannels(s: RoutingSnapshot, plan: Plan): Candidate[] {
  return plan.selectionMode === 'follow' ? (s.available[plan.modelType] ?? []) : plan.candidates;
}

export function addableChannels(s: RoutingSnapshot, plan: Plan): Candidate[] {
  const chosen = new Set(selectedChannels(s, plan).map((c) => c.id));
  return (s.available[plan.modelType] ?? []).filter((c) => !chosen.has(c.id));
}

export function channelFault(c: Candidate): string {
  if (c.remoteStatus !== 'ready') return '故障 · 渠道已失效';
  if ((c.unavailableModels ?? []).length > 0) return '部分模型不可用 · 正在检查恢复';
  return '';
}

export function multiplierBadge(m: string | undefined): string {
  const n = Number(m);
  return m !== undefined && m !== '' && Number.isFinite(n) ? `${n.toFixed(2)}×` : '';
}

// ---- the Agent's configuration script ----

// The answer of host_system_info, as far as the script request needs it.
export interface HostFactsLike {
  platform?: string;
  architecture?: string;
}

export function configTarget(facts: HostFactsLike): { platform: string; subPlatform: string } {
  const platform = /mac|darwin/i.test(facts.platform ?? '') ? 'macos' : 'windows';
  const subPlatform = (facts.architecture ?? '').includes('arm') ? 'arm64' : 'x64';
  return { platform, subPlatform };
}

// The script is taken only from the platform's own address, and only over
// HTTPS (plain HTTP to this machine is allowed for local platforms).
export function scriptSourceAllowed(address: string): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  if (url.username || url.password) return false;
  if (url.protocol === 'https:') return true;
  const host = url.hostname.replace(/^\[|\]$/g, '');
  return url.protocol === 'http:' && (host === '127.0.0.1' || host === 'localhost' || host === '::1');
}

export async function configScript(agentId: string, agentVersion: string, modelType: string): Promise<{ script: string; interpreter: string }> {
  const address = platformApiUrl();
  if (!scriptSourceAllowed(address)) throw new Error('配置脚本只能从 Tavrin 平台的安全地址获取');
  const facts = (await hostSystemInfo()) as HostFactsLike;
  const target = configTarget(facts ?? {});
  const answer = await agentApiConfig(address, agentId, { ...target, agentVersion, modelType });
  const script = isRecord(answer) && typeof answer.script === 'string' ? answer.script : '';
  return { script, interpreter: target.platform === 'windows' ? 'powershell' : 'shell' };
}

// ---- the apply sequence ----

const applying = new Set<string>();

export function isApplying(agentId: string): boolean {
  return applying.has(agentId);
}

export const PARTIAL_UNDO = '配置应用失败，部分恢复未完成，请重新应用配置';
export const ACCOUNT_SWITCHED = '账号已切换，已取消应用配置';

function asError(e: unknown): Error {
  return e instanceof Error ? e : new Error(typeof e === 'string' ? e : String(e));
}

// Prepare, script, generation check, commit, script finish, finish, cache
// event; on a failure the held script transaction and routing token are
// undone side by side. The script run names the routing transaction, so
// that a desktop that dies in between settles both alike at its next run.
// Answers what the desktop said about files an earlier, interrupted apply
// left as the user had changed them.
export async function applyPlan(plan: Plan): Promise<string[]> {
  const agentId = plan.agentId;
  if (applying.has(agentId)) throw new Error('该 Agent 正在应用配置');
  applying.add(agentId);
  const generation = sessionGeneration();
  let token = '';
  let transactionId = '';
  try {
    const prepared = await routingPrepare(plan);
    token = prepared?.token ?? '';
    const revision = prepared?.plan?.revision ?? '';
    const ran = await executeApiConfigScript({
      script: plan.script ?? '',
      interpreter: plan.interpreter ?? '',
      parameters: prepared?.parameters,
      ...(token && revision ? { routing: { token, agentId, revision } } : {}),
    });
    transactionId = ran?.transactionId ?? '';
    const notices = Array.isArray(ran?.notices) ? ran.notices.filter((n) => typeof n === 'string') : [];
    if (sessionGeneration() !== generation) throw new Error(ACCOUNT_SWITCHED);
    await routingCommit(token);
    await finishApiConfigScript(transactionId, true);
    transactionId = '';
    try {
      await routingFinish(token);
    } catch (e) {
      reportUiFailure('routing-finish', e, { stage: 'routing', agentId });
    }
    token = '';
    window.dispatchEvent(new Event(SUBSCRIPTION_CACHE_CHANGED));
    return notices;
  } catch (e) {
    const undo: Promise<unknown>[] = [];
    if (transactionId) undo.push(finishApiConfigScript(transactionId, false));
    if (token) undo.push(routingRollback(token));
    const results = await Promise.allSettled(undo);
    // What the desktop said of the undo (the files it could not put back
    // and where their backups are) follows the summary.
    const undone = results.flatMap((r) => (r.status === 'rejected' ? [asError(r.reason).message] : []));
    if (undone.length > 0) throw new Error([PARTIAL_UNDO, ...undone.filter((m) => m)].join('\n'));
    throw asError(e);
  } finally {
    applying.delete(agentId);
  }
}
