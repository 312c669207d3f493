// The API subscription: requests with the account's token, and the refresh
// of its catalog (through the daemon inside the desktop, which also caches
// it), single-flight per platform address and account.
import { isDesktop } from '../bridge';
import { isoNow } from '../data/clock';
import { SUBSCRIPTION_CACHE_CHANGED, apiCatalogRefresh } from '../data/desktopCommands';
import { currentDeviceId } from '../data/deviceId';
import { errorFromBody, isRecord } from '../data/errors';
import { withoutTrailingSlash } from '../data/platformAddress';
import { bearer, platformRequest, readJsonBody } from '../data/platformRequest';
import { stateWrite } from '../data/state';
import { currentSession, sessionGeneration } from './current';
import { catalogCacheKey } from './session';

const TIMEOUT_MS = 30000;

export async function subscriptionRequest(address: string, path: string, init: RequestInit = {}): Promise<unknown> {
  const session = currentSession();
  if (!session) throw new Error('请先完成注册');
  const last = path.split('?')[0].split('/').filter(Boolean).pop();
  const res = await platformRequest(
    `${address}${path}`,
    {
      ...init,
      cache: 'no-store',
      signal: init.signal ?? AbortSignal.timeout(TIMEOUT_MS),
      headers: { 'Content-Type': 'application/json', ...(init.headers as Record<string, string>), ...bearer(session.accessToken) },
    },
    `api-subscription-${last || 'request'}`,
    address,
  );
  const body = await readJsonBody(res, 'api-subscription-response', address);
  if (!res.ok) throw errorFromBody(body, 'API 订阅服务暂不可用');
  return body;
}

export function subscriptionGroupKey(address: string, groupId: string): Promise<unknown> {
  return subscriptionRequest(address, `/v1/api-subscription/groups/${encodeURIComponent(groupId)}/key`, { method: 'POST' });
}

export function subscriptionUsage(address: string, page = 1, deviceId: string = currentDeviceId()): Promise<unknown> {
  const q = new URLSearchParams({ page: String(page), pageSize: '10', deviceId });
  return subscriptionRequest(address, `/v1/api-subscription/usage?${q}`);
}

export function subscriptionSummary(address: string, deviceId: string = currentDeviceId(), includeQuota = true): Promise<unknown> {
  const q = new URLSearchParams({ deviceId, includeQuota: String(includeQuota) });
  return subscriptionRequest(address, `/v1/api-subscription/summary?${q}`);
}

export interface SubscriptionCatalog {
  platformId: unknown;
  url: unknown;
  groups: Record<string, unknown>[];
  models: Record<string, unknown>[];
  modelTypes: Record<string, unknown>[];
  fetchedAt?: string;
  [key: string]: unknown;
}

const RENAMED: Record<string, string> = { gpt: 'openai', claude: 'anthropic', glm: 'zhipu' };
const renamed = (v: unknown) => (typeof v === 'string' && v in RENAMED ? RENAMED[v] : v);

// The catalog with the platform's older category words replaced; null when
// it lacks what the interface needs.
export function normaliseCatalog(value: unknown): SubscriptionCatalog | null {
  if (!isRecord(value)) return null;
  const { groups, models, modelTypes } = value;
  if (value.platformId === undefined || value.platformId === null || !value.url) return null;
  if (!Array.isArray(groups) || !Array.isArray(models) || !Array.isArray(modelTypes)) return null;
  const rec = (x: unknown) => (isRecord(x) ? x : {});
  return {
    ...value,
    groups: groups.map((g) => ({ ...rec(g), groupType: renamed(rec(g).groupType) })),
    models: models.map((m) => ({ ...rec(m), modelType: renamed(rec(m).modelType) })),
    modelTypes: modelTypes.map((t) => {
      const r = rec(t);
      const out: Record<string, unknown> = { ...r, key: renamed(r.key) };
      if (r.key === 'gpt') out.displayName = 'OpenAI';
      return out;
    }),
  } as unknown as SubscriptionCatalog;
}

interface Running {
  promise: Promise<SubscriptionCatalog>;
  includeRoutes: boolean;
  generation: number;
}

const running = new Map<string, Running>();
const sequences = new Map<string, number>();

export function refreshSubscriptionCatalog(address: string, includeRoutes = true): Promise<SubscriptionCatalog> {
  const session = currentSession();
  if (!session) return Promise.reject(new Error('请先登录'));
  const key = `${withoutTrailingSlash(address)}\n${session.accountId}`;
  const existing = running.get(key);
  if (existing) {
    return existing.promise.then(
      (result) => {
        if (sessionGeneration() !== existing.generation) throw new Error('登录状态已变化，已丢弃旧目录刷新结果');
        if (includeRoutes && !existing.includeRoutes) return refreshSubscriptionCatalog(address, includeRoutes);
        return result;
      },
      (e) => {
        if (sessionGeneration() !== existing.generation) throw new Error('登录状态已变化，已丢弃旧目录刷新结果');
        throw e;
      },
    );
  }
  const seq = (sequences.get(key) ?? 0) + 1;
  sequences.set(key, seq);
  const generation = sessionGeneration();
  const accountId = session.accountId;
  const promise = (async () => {
    const raw = isDesktop()
      ? await apiCatalogRefresh(address)
      : await subscriptionRequest(address, '/v1/api-subscription/catalog');
    const catalog = normaliseCatalog(raw);
    if (!catalog) throw new Error('目录响应不完整，已保留本地缓存');
    const checkGeneration = (text: string) => {
      if (sessionGeneration() !== generation) throw new Error(text);
    };
    checkGeneration('登录状态已变化，已取消目录刷新');
    if (sequences.get(key) !== seq) throw new Error('目录刷新已过期，已丢弃旧结果');
    const fetchedAt = isoNow();
    if (!isDesktop()) {
      const cacheKey = catalogCacheKey(address, accountId);
      await stateWrite(cacheKey, { ...catalog, fetchedAt });
      checkGeneration('登录状态已变化，已取消目录刷新');
      await stateWrite(cacheKey, {
        ...catalog,
        fetchedAt,
        groups: catalog.groups.map((g) => ({ ...g, hasKey: typeof g.key === 'string' && g.key !== '' })),
      });
    }
    checkGeneration('登录状态已变化，已取消目录缓存写入');
    if (currentSession()?.accountId === accountId) window.dispatchEvent(new Event(SUBSCRIPTION_CACHE_CHANGED));
    return { ...catalog, fetchedAt };
  })();
  running.set(key, { promise, includeRoutes, generation });
  const clear = () => {
    if (running.get(key)?.promise === promise) running.delete(key);
  };
  promise.then(clear, clear);
  return promise;
}
