// The interface's model of the Agents: the platform's catalog merged with
// the built-in list, what detection knows of each on this machine, and
// whether the platform supports each on this host. One store for the whole
// window; pages read it through useAgentCatalog().
import { useEffect, useSyncExternalStore } from 'react';
import { agentCatalog, agentRuntimeSupport } from '../account/agentCatalog';
import { reportAgentState, flushAgentStateOutbox } from '../account/agentState';
import { currentSession, subscribeSession } from '../account/current';
import { firstRegistrationFailed, restoreSession } from '../account/session';
import { type Backoff, retryWithBackoff } from '../data/backoff';
import { now } from '../data/clock';
import { subscribeDaemonBack } from '../data/daemonReadiness';
import { agentAction, environmentCheck, hostSystemInfo } from '../data/desktopCommands';
import { reportDiagnostic } from '../data/diagnostics';
import { errorText, isRecord } from '../data/errors';
import { platformApiUrl } from '../data/platformAddress';
import { stateRead } from '../data/state';
import { periodicRunner } from '../shell/activity';

type Json = Record<string, unknown>;

export interface Capabilities {
  supportedOperations?: string[];
  sessionManagement?: boolean;
  runtimeMode?: string;
  managedService?: boolean;
  apiConfig?: boolean;
  apiCheck?: Json;
  apiProfile?: Json;
  providerProfiles?: unknown;
  supportUrl?: string;
  [key: string]: unknown;
}

export interface InstallCompatibility {
  supported: boolean;
  reason?: string;
  currentOsVersion?: string;
  minimumOsVersion?: string;
}

export interface AgentView {
  id: string;
  name: string;
  publisher: string;
  initial: string;
  description: string;
  details: string;
  color: string;
  background: string;
  enabled: boolean;
  capabilities: Capabilities;
  supportedModelTypes: string[];
  hasOffering?: boolean;
  official?: boolean;
  openSource?: boolean;
  repositoryUrl?: string;
  installCommand?: string;
  iconUrl?: string;
  apiCheck?: Json;
  providerProfiles?: unknown;
  configAdapterId?: string;
  configAdapter?: unknown;
  runtime: Json;
  supportUrl?: string;
  installCompatibility?: InstallCompatibility;
  runtimeSupportError?: string;
  unsupportedReason?: string;
  targetVersion?: string;
}

export interface AgentSnapshot {
  id: string;
  status: string;
  version?: string;
  path?: string;
  detail?: string;
  logPath?: string;
  configPath?: string;
  manifestRevision?: string;
}

interface Builtin {
  id: string;
  name: string;
  publisher: string;
  initial: string;
  color: string;
  background: string;
  description: string;
  details: string;
  enabled?: boolean;
  official?: boolean;
  openSource?: boolean;
  installCommand?: string;
  configAdapterId?: string;
}

export const BUILTIN_AGENTS: Builtin[] = [
  {
    id: 'codex', name: 'Codex CLI', publisher: 'OpenAI', initial: 'C', color: '#4DD0C0', background: 'rgba(77,208,192,0.15)',
    description: '在终端里读懂代码库、修改文件并运行命令的编程助手，适合希望在命令行完成日常开发任务的工程师。',
    details: '终端编程助手',
  },
  {
    id: 'claude-code', name: 'Claude Code CLI', publisher: 'Anthropic', initial: 'A', color: '#E8A33D', background: 'rgba(232,163,61,0.16)',
    description: '擅长理解大型项目与多步骤改动的命令行编程助手，适合需要重构、排查问题和编写测试的开发者。',
    details: '命令行编程助手',
  },
  {
    id: 'deepseek-harness', name: 'DeepSeek Harness', publisher: 'DeepSeek AI', initial: 'D', color: '#66A6FF', background: 'rgba(102,166,255,0.15)',
    description: '开源的 Agent 运行框架，把模型接入本地工具链完成编码与自动化任务，适合喜欢自行定制流程的用户。',
    details: '开源 Agent 框架', enabled: false, official: true, openSource: true, installCommand: '官方安装脚本',
  },
  {
    id: 'hermes', name: 'Hermes Desktop', publisher: 'Nous Research', initial: 'H', color: '#9B87F5', background: 'rgba(155,135,245,0.16)',
    description: '带图形界面的桌面 Agent，可以对话、整理资料并调用本机工具，适合偏好窗口操作而不是命令行的用户。',
    details: '桌面 Agent',
  },
  {
    id: 'chatgpt', name: 'ChatGPT', publisher: 'OpenAI', initial: 'C', color: '#4DD0C0', background: 'rgba(77,208,192,0.15)',
    description: '官方桌面应用，用于对话、写作、分析文件和编程问答，适合希望在独立窗口里随时使用助手的用户。',
    details: '官方桌面应用', enabled: true, official: true, openSource: false, configAdapterId: 'codex.toml.v1',
  },
  {
    id: 'claude-desktop', name: 'Claude Desktop', publisher: 'Anthropic', initial: 'A', color: '#E8A33D', background: 'rgba(232,163,61,0.16)',
    description: '官方桌面应用，支持长文档阅读、写作和连接本机工具，适合处理资料整理与长篇内容的用户。',
    details: '官方桌面应用', enabled: false, official: true, openSource: false,
  },
  {
    id: 'gemini', name: 'Gemini CLI', publisher: 'Google', initial: 'G', color: '#6EA8FE', background: 'rgba(110,168,254,0.15)',
    description: '开源的命令行 Agent，可在终端中理解代码、搜索资料并执行任务，适合习惯命令行又需要长上下文的开发者。',
    details: '开源命令行 Agent', enabled: false, official: true, openSource: true, installCommand: 'npm 官方包',
  },
  {
    id: 'grok', name: 'Grok Build', publisher: 'xAI', initial: 'G', color: '#D7D7D7', background: 'rgba(215,215,215,0.12)',
    description: '面向构建与编码任务的命令行 Agent，能够规划步骤、修改代码并验证结果，适合想尝试新模型的开发者。',
    details: '命令行构建 Agent', enabled: true, official: true, openSource: false, installCommand: 'xAI 官方安装脚本',
  },
];

// The built-in entries as view records, shown before the catalog answers.
export function builtinViews(): AgentView[] {
  return BUILTIN_AGENTS.map((b) => buildView({ agentId: b.id }));
}

const text = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);
const bool = (v: unknown): boolean | undefined => (typeof v === 'boolean' ? v : undefined);
const rec = (v: unknown): Json | undefined => (isRecord(v) ? v : undefined);

export function buildView(entry: Json): AgentView {
  const id = text(entry.agentId) ?? text(entry.id) ?? '';
  const b = BUILTIN_AGENTS.find((x) => x.id === id);
  const displayName = text(entry.displayName)?.trim();
  const name = displayName || b?.name || id;
  const caps = (rec(entry.capabilities) ?? {}) as Capabilities;
  const catalogDescription = text(entry.description)?.trim() ?? '';
  let description = b && [...catalogDescription].length < 46 ? b.description : catalogDescription;
  if (!description) description = b?.description ?? '';
  const settings = rec(entry.runtimeSettings);
  const apiCheck = rec(entry.apiCheck) ?? rec(entry.apiProfile) ?? rec(caps.apiCheck) ?? rec(caps.apiProfile);
  return {
    id,
    name,
    publisher: text(entry.publisher) ?? b?.publisher ?? '',
    initial: b?.initial ?? name.charAt(0).toUpperCase(),
    description,
    details: b?.details ?? description,
    color: b?.color ?? '#A7AFBE',
    background: b?.background ?? 'rgba(167,175,190,0.12)',
    enabled: entry.hasOffering === true,
    capabilities: caps,
    supportedModelTypes: Array.isArray(entry.supportedModelTypes) ? entry.supportedModelTypes.filter((x): x is string => typeof x === 'string') : [],
    hasOffering: bool(entry.hasOffering) ?? b?.enabled,
    official: bool(entry.official) ?? b?.official,
    openSource: bool(entry.openSource) ?? b?.openSource,
    repositoryUrl: text(entry.repositoryUrl),
    installCommand: text(entry.installCommand) ?? b?.installCommand,
    iconUrl: text(entry.iconUrl),
    apiCheck,
    providerProfiles: entry.providerProfiles ?? caps.providerProfiles,
    configAdapterId: text(settings?.configAdapterId) ?? b?.configAdapterId,
    configAdapter: settings?.configAdapter,
    runtime: { permissionProfiles: {} },
    supportUrl: text(apiCheck?.supportUrl) ?? text(caps.supportUrl),
  };
}

// The permission profiles of an Agent's runtime record (filled in from the
// runtime support answer), wherever the record carries them.
export function profilesSource(entry: { permissionProfiles?: unknown; runtime?: unknown; config?: unknown } | undefined): unknown {
  if (!entry) return undefined;
  if (entry.permissionProfiles !== undefined) return entry.permissionProfiles;
  const runtime = rec(entry.runtime) ?? rec(rec(entry.config)?.runtime);
  return runtime?.permissionProfiles;
}

export interface HostFacts {
  platform?: string;
  osVersion?: string;
  architecture?: string;
}

export function installCompatibility(entry: Json, facts: HostFacts): InstallCompatibility {
  const platforms = Array.isArray(entry.supportedPlatforms) ? entry.supportedPlatforms : [];
  // The host names itself "<os>-<arch>"; the catalog may list the OS alone.
  const host = facts.platform ?? '';
  const os = host.split('-')[0];
  if (platforms.length > 0 && !platforms.some((p) => p === host || (os !== '' && p === os))) {
    return { supported: false, reason: 'platform', currentOsVersion: facts.osVersion };
  }
  return { supported: true, currentOsVersion: facts.osVersion };
}

export function readSnapshot(v: unknown): AgentSnapshot | null {
  if (!isRecord(v) || typeof v.id !== 'string') return null;
  return { ...(v as Json), id: v.id, status: typeof v.status === 'string' ? v.status : 'checking' } as AgentSnapshot;
}

const settled = (s: { status?: string } | undefined) => s?.status === 'installed' || s?.status === 'not-installed';

// Incoming snapshots merged into the map: an unsettled status never replaces
// a settled one; an equal snapshot keeps the stored object. The same map
// object when nothing changed.
export function mergeSnapshots(map: Record<string, AgentSnapshot>, incoming: AgentSnapshot[]): Record<string, AgentSnapshot> {
  let out = map;
  for (const s of incoming) {
    const stored = out[s.id];
    if (stored && settled(stored) && !settled(s)) continue;
    if (
      stored &&
      stored.status === s.status &&
      stored.version === s.version &&
      stored.path === s.path &&
      stored.detail === s.detail &&
      stored.logPath === s.logPath
    ) {
      continue;
    }
    if (out === map) out = { ...map };
    out[s.id] = s;
  }
  return out;
}

export interface CatalogState {
  catalog: AgentView[];
  snapshots: Record<string, AgentSnapshot>;
  loading: boolean;
  error: string;
  // The platform could not be reached: the catalog failed, or the first
  // registration did and there is no account to ask with.
  unreachable: boolean;
  // The catalog has come from the platform (or its cache) at least once;
  // before that the list is only the built-in one.
  loaded: boolean;
  // While the platform is out of reach: when the store tries it again by
  // itself (clock milliseconds), or null while a try runs.
  retryAt: number | null;
}

const INITIAL_STATE = (): CatalogState => ({
  catalog: builtinViews(),
  snapshots: {},
  loading: true,
  error: '',
  unreachable: false,
  loaded: false,
  retryAt: null,
});

// Out of reach, the platform is tried again after 5 s, then after twice as
// long each time up to 30 s, and at once when the window comes back into
// focus or the system says the network is up.
const OFFLINE_RETRY_FIRST_MS = 5000;
const OFFLINE_RETRY_MAX_MS = 30000;

const REFRESH_GAP_MS = 30000;
const PERIOD_MS = 10 * 60 * 1000;

function sortKey(e: Json): number {
  return typeof e.sortOrder === 'number' && Number.isFinite(e.sortOrder) ? e.sortOrder : Number.POSITIVE_INFINITY;
}

export class CatalogStore {
  state: CatalogState = INITIAL_STATE();
  private listeners = new Set<() => void>();
  private running: Promise<void> | null = null;
  private rerunForced = false;
  private lastDone = -Infinity;
  private started = false;
  private stopFns: (() => void)[] = [];

  subscribe = (l: () => void): (() => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };

  private set(patch: Partial<CatalogState>): void {
    const next = { ...this.state, ...patch };
    if ((Object.keys(patch) as (keyof CatalogState)[]).every((k) => next[k] === this.state[k])) return;
    this.state = next;
    this.followReachability();
    for (const l of [...this.listeners]) l();
  }

  private retries: Backoff | null = null;
  private retryTriggers: (() => void) | null = null;

  // Tries the platform again by itself while it is out of reach.
  private followReachability(): void {
    if (this.state.unreachable && !this.retries && this.started) {
      const retries = retryWithBackoff(
        async () => {
          await this.retry();
          return !this.state.unreachable;
        },
        { firstMs: OFFLINE_RETRY_FIRST_MS, maxMs: OFFLINE_RETRY_MAX_MS, onChange: () => this.retries && this.set({ retryAt: this.retries.nextAt() }) },
      );
      this.retries = retries;
      const now = () => retries.now();
      window.addEventListener('focus', now);
      window.addEventListener('online', now);
      this.retryTriggers = () => {
        window.removeEventListener('focus', now);
        window.removeEventListener('online', now);
      };
      this.set({ retryAt: retries.nextAt() });
    } else if (!this.state.unreachable && this.retries) {
      this.stopRetries();
      this.set({ retryAt: null });
    }
  }

  private stopRetries(): void {
    this.retries?.stop();
    this.retries = null;
    this.retryTriggers?.();
    this.retryTriggers = null;
  }

  private merge(incoming: AgentSnapshot[]): void {
    this.set({ snapshots: mergeSnapshots(this.state.snapshots, incoming) });
  }

  private patchAgent(id: string, patch: Partial<AgentView>): void {
    this.set({ catalog: this.state.catalog.map((a) => (a.id === id ? { ...a, ...patch } : a)) });
  }

  refresh = (force = false): Promise<void> => {
    if (!currentSession()) {
      this.set({ loading: false });
      return Promise.resolve();
    }
    if (this.running) {
      if (force) this.rerunForced = true;
      return this.running;
    }
    if (!force && now() - this.lastDone < REFRESH_GAP_MS) return Promise.resolve();
    this.running = this.run(force).finally(() => {
      this.running = null;
      this.lastDone = now();
      if (this.rerunForced) {
        this.rerunForced = false;
        void this.refresh(true);
      }
    });
    return this.running;
  };

  private async run(force: boolean): Promise<void> {
    const address = platformApiUrl();
    // While the platform is out of reach a refresh is a try: the page keeps
    // what it shows until the platform answers, and only then is the rest
    // of the refresh (the host facts) done.
    const trying = this.state.unreachable;
    if (!trying) this.set({ loading: true, error: '' });
    const catalog = agentCatalog(address);
    const [catalogResult, factsResult] = await Promise.allSettled([catalog, trying ? catalog.then(() => hostSystemInfo()) : hostSystemInfo()]);
    if (catalogResult.status === 'rejected') {
      const detail = errorText(catalogResult.reason);
      // One record an outage, and one more when the platform says otherwise.
      if (!trying || detail !== this.state.error) {
        void reportDiagnostic(address, {
          operation: 'agent-catalog', errorClass: 'catalog_unavailable', errorStage: 'catalog', errorMessage: '无法读取 Agent 目录', detail,
        });
      }
      this.set({ loading: false, error: detail, unreachable: true });
      return;
    }
    const entries = catalogResult.value;
    const facts: HostFacts = factsResult.status === 'fulfilled' && isRecord(factsResult.value) ? (factsResult.value as HostFacts) : {};
    const sorted = [...entries].sort((a, b) => sortKey(a) - sortKey(b) || String(a.agentId ?? '').localeCompare(String(b.agentId ?? '')));
    this.set({
      catalog: sorted.map((e) => {
        const v = buildView(e);
        if (factsResult.status === 'fulfilled') v.installCompatibility = installCompatibility(e, facts);
        return v;
      }),
      unreachable: false,
      loaded: true,
      error: '',
    });
    if (factsResult.status === 'fulfilled') {
      void this.runtimeSupport(facts).catch(() => {});
    } else {
      void reportDiagnostic(address, {
        operation: 'system-compatibility', errorClass: 'system_info_unavailable', errorStage: 'host-probe',
        errorMessage: '无法读取当前系统版本', detail: errorText(factsResult.reason),
      });
    }
    this.set({ loading: false });
    await Promise.all(sorted.map((e) => this.detect(String(e.agentId ?? ''), force, facts, address)));
  }

  private async runtimeSupport(facts: HostFacts): Promise<void> {
    const [env, stored] = await Promise.all([environmentCheck().catch(() => ({})), stateRead('agent_snapshots').catch(() => null)]);
    const report = isRecord(env) ? env : {};
    const items = isRecord(stored) && Array.isArray(stored.items) ? stored.items : [];
    await Promise.all(
      this.state.catalog.map(async (agent) => {
        const snap = items.find((s) => isRecord(s) && s.id === agent.id) as Json | undefined;
        try {
          const answer = await agentRuntimeSupport(agent.id, {
            platform: facts.platform,
            osVersion: facts.osVersion,
            arch: facts.architecture,
            agentVersion: text(snap?.version),
            nodeVersion: text(rec(report.node)?.version),
            npmVersion: text(rec(report.npm)?.version),
          });
          const a = isRecord(answer) ? answer : {};
          const reason = a.supported === false ? text(a.reason) || '当前设备不符合此 Agent 的运行要求' : '';
          const patch: Partial<AgentView> = { runtime: rec(a.runtime) ?? agent.runtime };
          if (isRecord(a.capabilities)) patch.capabilities = a.capabilities as Capabilities;
          if (reason) patch.runtimeSupportError = reason;
          this.patchAgent(agent.id, patch);
        } catch {
          // runtime support failures leave the Agent as it was
        }
      }),
    );
  }

  private async detect(id: string, force: boolean, facts: HostFacts, address: string): Promise<void> {
    const fail = (stage: string, detail: string) => {
      void reportDiagnostic(address, {
        operation: 'agent-detect', errorClass: 'agent_detection_failed', errorStage: stage, errorMessage: 'Agent 检测失败', agentId: id, detail,
      });
      this.merge([{ id, status: 'checking' }]);
    };
    try {
      const answer = await agentAction(id, 'detect', address, force ? { forceDetect: true } : {});
      const snap = readSnapshot(answer?.snapshot);
      if (!snap) {
        fail('bridge', answer?.message || '检测组件未返回具体原因');
        return;
      }
      if (snap.status === 'error') {
        fail('probe', snap.detail || '检测组件未返回具体原因');
        return;
      }
      this.merge([snap]);
      void reportAgentState({
        agentId: id,
        platform: facts.platform,
        osVersion: facts.osVersion,
        architecture: facts.architecture,
        version: snap.version,
        installPath: snap.path,
        configPath: snap.configPath,
        manifestRevision: snap.manifestRevision,
        status: snap.status,
        ...(snap.detail ? { detail: { message: snap.detail } } : {}),
      }).catch(() => {});
    } catch (e) {
      fail('bridge', errorText(e));
    }
  }

  // Tries the platform again: without an account the registration first
  // (a new account then refreshes the catalog), else the catalog itself.
  // One try at a time, whoever asks (the notice's button, the store by
  // itself): two registrations at once would make two accounts.
  private retrying: Promise<void> | null = null;

  retry = (): Promise<void> => {
    this.retrying ??= (async () => {
      try {
        if (!currentSession()) await restoreSession();
        if (this.running) await this.running;
        else if (currentSession()) await this.refresh(true);
      } finally {
        this.retrying = null;
      }
    })();
    return this.retrying;
  };

  // Starts the store's life: the stored snapshots, then following the
  // account session (a forced refresh at each sign-in) and the 10-minute
  // refresh while active.
  start(): void {
    if (this.started) return;
    this.started = true;
    void (async () => {
      try {
        const stored = await stateRead('agent_snapshots');
        const items = isRecord(stored) && Array.isArray(stored.items) ? stored.items : [];
        const map: Record<string, AgentSnapshot> = {};
        for (const item of items) {
          const s = readSnapshot(item);
          if (s) map[s.id] = s;
        }
        this.set({ snapshots: { ...map, ...this.state.snapshots } });
      } catch {
        // a failed read starts from an empty map
      }
      let account: string | null | undefined;
      let runner: { stop(): void } | null = null;
      const follow = () => {
        const id = currentSession()?.accountId ?? null;
        if (!id) this.set({ unreachable: firstRegistrationFailed() });
        if (id === account) return;
        account = id;
        runner?.stop();
        runner = null;
        if (!id) {
          this.set({ loading: false, unreachable: firstRegistrationFailed() });
          return;
        }
        void this.refresh(true);
        void flushAgentStateOutbox().catch(() => {});
        let first = true;
        runner = periodicRunner(async () => {
          if (first) {
            first = false;
            return;
          }
          await this.refresh(false);
          await flushAgentStateOutbox().catch(() => {});
        }, PERIOD_MS);
      };
      follow();
      // Detection without a daemon found nothing: once it answers, detect
      // again.
      const detectAgain = () => {
        if (currentSession()) void this.refresh(true);
      };
      this.stopFns.push(subscribeSession(follow), () => runner?.stop(), subscribeDaemonBack(detectAgain));
    })();
  }

  // Harness pages: a fixed state, with nothing loaded or refreshed.
  seed(state: Omit<CatalogState, 'unreachable' | 'loaded' | 'retryAt'> & Partial<CatalogState>): void {
    this.started = true;
    this.lastDone = Number.POSITIVE_INFINITY;
    this.state = { unreachable: false, loaded: true, retryAt: null, ...state };
    for (const l of [...this.listeners]) l();
  }

  resetForTests(): void {
    this.stopRetries();
    for (const f of this.stopFns) f();
    this.stopFns = [];
    this.started = false;
    this.running = null;
    this.rerunForced = false;
    this.lastDone = -Infinity;
    this.listeners.clear();
    this.state = INITIAL_STATE();
  }
}

export const catalogStore = new CatalogStore();

export interface CatalogHook extends CatalogState {
  refresh(force?: boolean): Promise<void>;
  retry(): Promise<void>;
}

export function useAgentCatalog(): CatalogHook {
  useEffect(() => catalogStore.start(), []);
  const state = useSyncExternalStore(catalogStore.subscribe, () => catalogStore.state);
  return { ...state, refresh: catalogStore.refresh, retry: catalogStore.retry };
}
