// The update policy the platform publishes: fetched, validated, kept as the
// last valid one per platform address, and the decision it gives for the
// running version.
import { reportUiFailure } from '../data/diagnostics';
import { isRecord } from '../data/errors';
import { platformRequest, readJsonBody } from '../data/platformRequest';
import { storageGetJson, storageSetJson } from '../data/storage';
import { compareVersions, parseVersion } from './version';

export const UPDATE_POLICY_PREFIX = 'tavrin-desktop-update:';
const FETCH_TIMEOUT_MS = 8000;

export const PLATFORMS = ['windows-x64', 'windows-arm64', 'macos-x64', 'macos-arm64', 'linux-x64', 'linux-arm64'] as const;

export interface UpdateDownload {
  platform: string;
  urls: string[];
}

export interface UpdatePolicy {
  enabled: boolean;
  maxBlockedVersion: string;
  targetVersion: string;
  message: string;
  downloads: UpdateDownload[];
}

function downloadAddress(value: unknown): string {
  if (typeof value !== 'string' || value.includes('#')) throw new Error('更新下载地址无效');
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    throw new Error('更新下载地址无效');
  }
  if (url.protocol !== 'https:' || !url.hostname || url.username || url.password) throw new Error('更新下载地址无效');
  return url.toString();
}

export function validatePolicy(body: unknown): UpdatePolicy {
  if (
    !isRecord(body) ||
    typeof body.enabled !== 'boolean' ||
    typeof body.maxBlockedVersion !== 'string' ||
    typeof body.targetVersion !== 'string' ||
    typeof body.message !== 'string' ||
    !Array.isArray(body.downloads)
  ) {
    throw new Error('更新策略响应格式无效');
  }
  const { enabled, maxBlockedVersion, targetVersion, message } = body;
  if (targetVersion !== '') parseVersion(targetVersion);
  if (enabled && maxBlockedVersion === '') {
    // An enabled rule must say which versions it blocks.
    throw new Error('更新目标版本无效');
  }
  if (enabled || maxBlockedVersion !== '') {
    if (targetVersion === '' || compareVersions(targetVersion, maxBlockedVersion) <= 0) throw new Error('更新目标版本无效');
  }
  const seen = new Set<string>();
  const downloads: UpdateDownload[] = body.downloads.map((d) => {
    if (!isRecord(d) || typeof d.platform !== 'string' || !(PLATFORMS as readonly string[]).includes(d.platform) || seen.has(d.platform)) {
      throw new Error('更新安装包配置无效');
    }
    if (!Array.isArray(d.urls) || d.urls.length < 1 || d.urls.length > 10) throw new Error('更新安装包配置无效');
    seen.add(d.platform);
    return { platform: d.platform, urls: d.urls.map(downloadAddress) };
  });
  if ((enabled || targetVersion !== '') && downloads.length === 0) throw new Error('更新安装包尚未配置');
  return { enabled, maxBlockedVersion, targetVersion, message, downloads };
}

export async function fetchUpdatePolicy(address: string): Promise<UpdatePolicy> {
  const key = UPDATE_POLICY_PREFIX + address;
  try {
    const res = await platformRequest(
      `${address}/v1/desktop/update-policy`,
      { cache: 'no-store', credentials: 'omit', signal: AbortSignal.timeout(FETCH_TIMEOUT_MS) },
      'desktop-update-policy-fetch',
      address,
    );
    if (!res.ok) throw new Error('更新策略暂时无法获取');
    // A body that does not parse reads as {}, which the validation refuses.
    const body = await readJsonBody(res, 'desktop-update-policy-fetch', address);
    const policy = validatePolicy(body);
    storageSetJson(key, policy);
    return policy;
  } catch (e) {
    reportUiFailure('desktop-update-policy-fetch', e, { stage: 'update' }, address);
    const stored = storageGetJson(key);
    if (stored !== null) return validatePolicy(stored);
    throw e;
  }
}

export interface UpdateDecision {
  required: boolean;
  available: boolean;
  urls: string[];
  target: string;
}

export function decideUpdate(info: { version: string; platform: string }, policy: UpdatePolicy): UpdateDecision {
  const entry = policy.downloads.find((d) => d.platform === info.platform);
  const urls = entry?.urls ?? [];
  const required = policy.enabled && compareVersions(info.version, policy.maxBlockedVersion) <= 0;
  const available = policy.targetVersion !== '' && compareVersions(policy.targetVersion, info.version) > 0 && urls.length > 0;
  return { required, available, urls, target: policy.targetVersion };
}
