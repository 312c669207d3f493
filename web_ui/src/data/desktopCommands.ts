// The desktop commands the pages call, each as one function. Commands with
// nothing added are plain pass-throughs; the others fill in the account,
// device and platform address, or answer outside the desktop window.
import { currentSession } from '../account/current';
import { type ChannelLike, createChannel, isDesktop } from '../bridge';
import { command } from './commands';
import { currentDeviceId } from './deviceId';
import { reportUiFailure } from './diagnostics';
import { errorText } from './errors';
import { platformApiUrl } from './platformAddress';

type Json = Record<string, unknown>;

export const SUBSCRIPTION_CACHE_CHANGED = 'tavrin-api-subscription-cache-changed';
export const DAEMON_RESTARTED = 'tavrin-daemon-restarted';

function fire(name: string): void {
  window.dispatchEvent(new Event(name));
}

function desktopOnly(refusal: string): void {
  if (!isDesktop()) throw refusal;
}

// ---- Agents ----

export interface BridgeResult {
  ok: boolean;
  done?: boolean;
  message?: string;
  phase?: string;
  progress?: number;
  requiresReboot?: boolean;
  taskId?: string;
  snapshot?: unknown;
  session?: unknown;
  launchUrl?: string;
}

export async function acknowledgeRoutingRestart(agentId: string): Promise<void> {
  try {
    await command('routing_command', { action: 'routing_ack_restart', value: { plan: { agentId } } });
  } catch (e) {
    reportUiFailure('routing-restart-status', e, { stage: 'routing', agentId });
  } finally {
    fire(SUBSCRIPTION_CACHE_CHANGED);
  }
}

export async function agentAction(
  agent: string,
  action: string,
  platformApiUrlArg: string,
  extra: Json = {},
): Promise<BridgeResult> {
  const session = currentSession();
  const request: Json = {
    agent,
    action,
    platformApiUrl: platformApiUrlArg,
    accessToken: session?.accessToken,
    accountId: session?.accountId,
    deviceId: currentDeviceId(),
    ...extra,
  };
  const answer = await command<BridgeResult>('agent_action', { request });
  if (answer?.ok && (action === 'start' || action === 'restart')) await acknowledgeRoutingRestart(agent);
  return answer;
}

export const agentRuntimeList = () => command<unknown[]>('agent_runtime_list');
export const agentTaskList = () => command<unknown[]>('agent_task_list');
export const agentTaskStatus = (taskId: string) => command<BridgeResult>('agent_task_status', { taskId });
export const agentTaskCancel = (taskId: string) => command<BridgeResult>('agent_task_cancel', { taskId });
export const agentTaskLog = (taskId: string) => command<string>('agent_task_log', { taskId });
export const agentTaskContinueChatgptInstall = (taskId: string) =>
  command<BridgeResult>('agent_task_continue_chatgpt_install', { taskId });
export const environmentCheck = () => command<unknown>('environment_check');

export function agentPreflight(agent: string): Promise<unknown> {
  return command('agent_preflight', {
    agent,
    platformApiUrl: platformApiUrl(),
    accessToken: currentSession()?.accessToken,
  });
}

export function refreshAgentRuntimeCache(agentVersions: Record<string, string>): Promise<string> {
  const session = currentSession();
  if (!isDesktop() || !session) return Promise.resolve('');
  return command<string>('refresh_agent_runtime_cache', {
    apiUrl: platformApiUrl(),
    accessToken: session.accessToken,
    agentVersions,
  });
}

// ---- Sessions ----

export interface SessionRecordLike {
  sessionId: string;
  startedAt?: string | number | null;
  stoppedAt?: string | number | null;
  [key: string]: unknown;
}

// A time in either text form (Unix milliseconds or a date) as milliseconds;
// anything else counts as 0.
export function timeMillis(value: unknown): number {
  if (typeof value === 'number') return Number.isFinite(value) ? value : 0;
  if (typeof value !== 'string' || value.trim() === '') return 0;
  const text = value.trim();
  if (/^-?\d+(\.\d+)?$/.test(text)) return Number(text);
  const parsed = Date.parse(text);
  return Number.isNaN(parsed) ? 0 : parsed;
}

export function recencyTime(s: SessionRecordLike): number {
  return Math.max(timeMillis(s.startedAt), timeMillis(s.stoppedAt));
}

// Newest first; ties by session id ascending.
export function sortByRecency<T extends SessionRecordLike>(list: T[]): T[] {
  return [...list].sort((a, b) => recencyTime(b) - recencyTime(a) || (a.sessionId < b.sessionId ? -1 : a.sessionId > b.sessionId ? 1 : 0));
}

export async function sessionList<T extends SessionRecordLike = SessionRecordLike>(): Promise<T[]> {
  const list = await command<T[]>('session_list');
  return sortByRecency(Array.isArray(list) ? list : []);
}

export function sessionListPage(opts: { cursor?: number; cursorKey?: string; pageSize?: number; query?: string } = {}) {
  return command<unknown>('session_list_page', {
    cursor: opts.cursor ?? 0,
    cursorKey: opts.cursorKey ?? '',
    pageSize: opts.pageSize ?? 20,
    query: opts.query ?? '',
  });
}

export function sessionRecoveryIndex(agentId: string, workingDirectory?: string | null) {
  return command<unknown[]>('session_recovery_index', {
    agentId,
    workingDirectory: workingDirectory ? workingDirectory : null,
  });
}

export const sessionBindNativeId = (sessionId: string, nativeSessionId: string) =>
  command('session_bind_native_id', { sessionId, nativeSessionId });
export const sessionRename = (sessionId: string, sessionName: string) =>
  command('session_rename', { sessionId, sessionName });
export const sessionOpenDirectory = (sessionId: string) => command('session_open_directory', { sessionId });
export const sessionOpenSystemTerminal = (sessionId: string) => command('session_open_system_terminal', { sessionId });
export const sessionResize = (sessionId: string, cols: number, rows: number) =>
  command('session_resize', { sessionId, cols, rows });
export const sessionAttach = (sessionId: string, cursor?: number) => command('session_attach', { sessionId, cursor });
export const defaultWorkingDirectory = () => command<string>('default_working_directory');

// Standard base64 of bytes, converted in slices so large input does not
// overflow the argument list of String.fromCharCode.
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 32768) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 32768));
  }
  return btoa(binary);
}

export function sessionWrite(sessionId: string, text: string): Promise<unknown> {
  return command('session_write', { sessionId, data: bytesToBase64(new TextEncoder().encode(text)) });
}

// Starts the terminal stream; answers a closer that ends it (its failure
// ignored).
export async function sessionStreamStart<T = unknown>(sessionId: string, onEvent: (m: T) => unknown): Promise<() => void> {
  const channel: ChannelLike<T> = createChannel<T>(onEvent);
  let streamId: string;
  try {
    streamId = await command<string>('session_stream_start', { sessionId, onEvent: channel });
  } catch (e) {
    channel.close();
    throw e;
  }
  return () => {
    channel.close();
    command('session_stream_close', { streamId }).catch(() => {});
  };
}

export function sessionStop(sessionId: string) {
  return command('session_stop', {
    sessionId,
    platformApiUrl: platformApiUrl(),
    accessToken: currentSession()?.accessToken,
  });
}

export async function sessionRestart(sessionId: string, opts: { forceFresh?: boolean; providers?: unknown[] } = {}) {
  const answer = await command<Json>('session_restart', {
    sessionId,
    platformApiUrl: platformApiUrl(),
    accessToken: currentSession()?.accessToken,
    forceFresh: opts.forceFresh ?? false,
    providers: opts.providers ?? [],
  });
  if (answer && typeof answer.agentId === 'string') await acknowledgeRoutingRestart(answer.agentId);
  return answer;
}

export const terminalSettings = () => command<TerminalSettings>('terminal_settings');
export const setTerminalPreference = (terminalId: string) =>
  command<TerminalSettings>('set_terminal_preference', { terminalId });

export interface TerminalSettings {
  platform?: string;
  selected?: string;
  options?: { id: string; label: string }[];
}

export async function pickWorkingDirectory(initialDirectory?: string | null): Promise<string | null> {
  if (!isDesktop()) return null;
  return command<string | null>('pick_working_directory', { initialDirectory: initialDirectory ?? null });
}

// ---- Desktop and daemon ----

export interface LocalRuntimeVersions {
  desktopVersion?: string | null;
  daemonVersion?: string | null;
}

export async function forceRestartTaskDaemon(): Promise<LocalRuntimeVersions> {
  desktopOnly('本机服务重启仅在 Tavrin Desktop 中可用');
  const answer = await command<LocalRuntimeVersions>('force_restart_task_daemon');
  fire(DAEMON_RESTARTED);
  fire(SUBSCRIPTION_CACHE_CHANGED);
  return answer;
}

export async function localRuntimeVersions(): Promise<LocalRuntimeVersions> {
  desktopOnly('本机版本信息仅在 Tavrin Desktop 中可用');
  return command<LocalRuntimeVersions>('local_runtime_versions');
}

export async function autoStartSettings(): Promise<{ supported: boolean; enabled: boolean }> {
  if (!isDesktop()) return { supported: false, enabled: false };
  return command('auto_start_settings');
}

export async function setAutoStartEnabled(enabled: boolean): Promise<unknown> {
  desktopOnly('登录启动设置仅在 Tavrin Desktop 中可用');
  return command('set_auto_start_enabled', { enabled });
}

export const hostSystemInfo = () => command<Json>('host_system_info');

// ---- Routing and configuration ----

export const agentApiProxyStatus = (agent: string) =>
  command<{ running: boolean; address?: string; token?: string; error?: string }>('agent_api_proxy_status', {
    agent,
  });
export const agentApiProxyClearAll = () => command('agent_api_proxy_clear_all');

export async function routingCommand<T = unknown>(action: string, value: unknown = {}): Promise<T> {
  desktopOnly('本地路由配置需要 Tavrin Desktop');
  return command<T>('routing_command', { action, value });
}

export const apiCatalogRefresh = (apiUrl: string) => command<unknown>('api_catalog_refresh', { apiUrl });

export async function executeApiConfigScript(request: {
  script: string;
  interpreter: string;
  parameters?: unknown;
  routing?: { token: string; agentId: string; revision: string };
}) {
  desktopOnly('执行 Agent API 配置脚本需要 Tavrin Desktop');
  try {
    return await command<{ ok: boolean; status: number; transactionId: string; notices?: string[] }>('execute_api_config_script', {
      request,
    });
  } catch (e) {
    if (e instanceof Error) throw e;
    throw new Error((e == null ? '' : errorText(e)) || 'API 配置脚本执行失败');
  }
}

export const finishApiConfigScript = (transactionId: string, commit: boolean) =>
  command('finish_api_config_script', { transactionId, commit });

// ---- Update ----

export interface DesktopUpdateInfo {
  version: string;
  platform: string;
}

export interface DownloadProgress {
  downloadedBytes: number;
  totalBytes: number;
  sourceIndex: number;
}

export const desktopUpdateInfo = () => command<DesktopUpdateInfo>('desktop_update_info');

export async function desktopDownloadUpdate(
  urls: string[],
  targetVersion: string,
  onProgress: (p: DownloadProgress) => void,
): Promise<string> {
  const channel = createChannel<DownloadProgress>(onProgress);
  try {
    return await command<string>('desktop_download_update', { urls, targetVersion, onProgress: channel });
  } finally {
    channel.close();
  }
}

export const desktopInstallUpdate = (path: string) => command('desktop_install_update', { path });

// ---- Links ----

const LINK_REFUSAL = '只能打开有效的 HTTP 或 HTTPS 网页链接';

// An address the interface may hand to the system: http or https, with a
// host and without user name or password. Answers the parsed address.
export function checkedWebLink(address: string): URL {
  const url = new URL(address); // a text that does not parse fails with the parser's error
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || !url.hostname || url.username || url.password) {
    throw new Error(LINK_REFUSAL);
  }
  return url;
}

export async function openExternalUrl(address: string): Promise<void> {
  const url = checkedWebLink(address);
  if (!isDesktop()) {
    window.open(url.toString(), '_blank', 'noopener,noreferrer');
    return;
  }
  await command('open_external_url', { url: url.toString() });
}
