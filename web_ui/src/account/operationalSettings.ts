// Operational settings: what the platform asks of this account (whether an
// e-mail must be bound), fetched for the signed-in account or anonymously,
// cached per platform address and account.
import { errorFromBody, isRecord } from '../data/errors';
import { platformApiUrl, withoutTrailingSlash } from '../data/platformAddress';
import { bearer, platformRequest, readJsonBody } from '../data/platformRequest';
import { storageGet, storageGetJson, storageSet, storageSetJson } from '../data/storage';
import { OPERATIONAL_ACCOUNT_PREFIX, currentSession, sessionGeneration } from './current';

export interface OperationalSettings {
  resolved: boolean;
  requireEmailBinding: boolean;
  emailBound: boolean;
}

export const DEFAULT_SETTINGS: OperationalSettings = { resolved: false, requireEmailBinding: false, emailBound: false };
export const SETTINGS_CHANGED_EVENT = 'tavrin-operational-settings-changed';
export const SETTINGS_REFRESH_EVENT = 'tavrin-operational-settings-refresh';
const TIMEOUT_MS = 10000;

export function settingsCacheKey(address: string, accountId: string | null): string {
  return `tavrin-operational-settings:v1:${encodeURIComponent(withoutTrailingSlash(address))}:${encodeURIComponent(
    accountId || 'anonymous',
  )}`;
}

// A platform answer as a record, or null when it is not acceptable.
export function acceptSettings(body: unknown): OperationalSettings | null {
  if (!isRecord(body) || body.resolved === false) return null;
  for (const k of ['requireEmailBinding', 'emailBound'] as const) {
    if (k in body && typeof body[k] !== 'boolean') return null;
  }
  return { resolved: true, requireEmailBinding: body.requireEmailBinding === true, emailBound: body.emailBound === true };
}

function cachedFor(address: string, accountId: string | null): OperationalSettings {
  const v = storageGetJson(settingsCacheKey(address, accountId));
  if (!isRecord(v)) return { ...DEFAULT_SETTINGS };
  return { resolved: v.resolved === true, requireEmailBinding: v.requireEmailBinding === true, emailBound: v.emailBound === true };
}

export function cachedOperationalSettings(): OperationalSettings {
  return cachedFor(platformApiUrl(), currentSession()?.accountId ?? null);
}

export function requestSettingsRefresh(): void {
  window.dispatchEvent(new Event(SETTINGS_REFRESH_EVENT));
}

const sequences = new Map<string, number>();

export async function fetchOperationalSettings(address: string): Promise<OperationalSettings> {
  if (address.trim() === '') return { ...DEFAULT_SETTINGS };
  const session = currentSession();
  const knownAccount = storageGet(OPERATIONAL_ACCOUNT_PREFIX + address);
  if (!session && knownAccount) return cachedFor(address, knownAccount);

  const accountId = session?.accountId ?? '';
  const generation = sessionGeneration();
  const key = settingsCacheKey(address, accountId);
  const seq = (sequences.get(key) ?? 0) + 1;
  sequences.set(key, seq);

  const url = session ? `${address}/v1/account/operational-settings` : `${address}/v1/content/operational-settings`;
  const res = await platformRequest(
    url,
    { cache: 'no-store', headers: session ? bearer(session.accessToken) : {}, signal: AbortSignal.timeout(TIMEOUT_MS) },
    'operational-settings',
    address,
  );
  const body = await readJsonBody(res, 'operational-settings', address);
  const record = res.ok ? acceptSettings(body) : null;
  if (!record) throw errorFromBody(body, '运营配置暂时不可用');

  const still =
    sequences.get(key) === seq &&
    sessionGeneration() === generation &&
    (currentSession()?.accountId ?? '') === accountId &&
    platformApiUrl() === address;
  if (still) {
    const previous = storageGet(key);
    const previousAccount = storageGet(OPERATIONAL_ACCOUNT_PREFIX + address) ?? '';
    storageSetJson(key, record);
    storageSet(OPERATIONAL_ACCOUNT_PREFIX + address, accountId);
    if (previousAccount !== accountId || previous !== JSON.stringify(record)) {
      window.dispatchEvent(new CustomEvent(SETTINGS_CHANGED_EVENT, { detail: record }));
    }
  }
  return record;
}
