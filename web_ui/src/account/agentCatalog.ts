// Platform data about Agents: the catalog (cached without age limit for
// when the platform cannot be reached), an Agent's runtime support and its
// API configuration.
import { now } from '../data/clock';
import { PLATFORM_UNREACHABLE, errorFromBody, isRecord } from '../data/errors';
import { bearer, platformRequest, readJsonBody } from '../data/platformRequest';
import { platformApiUrl } from '../data/platformAddress';
import { storageGetJson, storageSetJson } from '../data/storage';
import { currentSession } from './current';
import { subscriptionRequest } from './subscription';

export const AGENT_CATALOG_PREFIX = 'tavrin-agent-catalog:';

export async function agentCatalog(address: string): Promise<Record<string, unknown>[]> {
  const cacheKey = AGENT_CATALOG_PREFIX + address;
  try {
    const res = await platformRequest(`${address}/v1/agents/catalog`, {}, 'agent-catalog', address).catch(() => {
      throw new Error(PLATFORM_UNREACHABLE);
    });
    const body = await readJsonBody(res, 'agent-catalog', address);
    if (!res.ok) {
      const inner = isRecord(body) && isRecord(body.error) ? body.error : {};
      throw errorFromBody({ error: inner }, '工具目录暂时不可用');
    }
    const agents = isRecord(body) && Array.isArray(body.agents) ? body.agents : [];
    if (agents.length === 0) throw new Error('工具目录暂时为空');
    storageSetJson(cacheKey, { fetchedAt: now(), agents });
    return agents as Record<string, unknown>[];
  } catch (e) {
    const cached = storageGetJson(cacheKey);
    if (isRecord(cached) && typeof cached.fetchedAt === 'number' && Array.isArray(cached.agents) && cached.agents.length > 0) {
      return cached.agents as Record<string, unknown>[];
    }
    throw e instanceof Error ? e : new Error('工具目录暂时不可用');
  }
}

export interface HostFacts {
  platform?: string;
  osVersion?: string;
  agentVersion?: string;
  arch?: string;
  nodeVersion?: string;
  npmVersion?: string;
}

export async function agentRuntimeSupport(agentId: string, facts: HostFacts, address: string = platformApiUrl()): Promise<unknown> {
  const session = currentSession();
  if (!session) throw new Error('请先完成注册');
  const q = new URLSearchParams();
  for (const k of ['platform', 'osVersion', 'agentVersion', 'arch', 'nodeVersion', 'npmVersion'] as const) {
    const v = facts[k];
    if (v) q.append(k, v);
  }
  const query = q.toString();
  const res = await platformRequest(
    `${address}/v1/agents/${encodeURIComponent(agentId)}/runtime-support${query ? `?${query}` : ''}`,
    { cache: 'no-store', headers: bearer(session.accessToken) },
    'agent-runtime-support',
    address,
  );
  let body: unknown = {};
  try {
    body = await res.json();
  } catch {
    body = {};
  }
  if (!res.ok) {
    const top = isRecord(body) && typeof body.message === 'string' && body.message ? body.message : null;
    if (top) throw new Error(top);
    throw errorFromBody(isRecord(body) ? { error: body.error } : {}, '暂时无法检测 Agent 运行要求');
  }
  return body;
}

export function agentApiConfig(address: string, agentId: string, requestBody: unknown): Promise<unknown> {
  return subscriptionRequest(address, `/v1/agents/${encodeURIComponent(agentId)}/api-config`, {
    method: 'POST',
    body: JSON.stringify(requestBody),
  });
}
