// The account's ad delivery: fetching it, its cache and lifetime, when to
// refresh, and which ads each slot may show.
import type { OperationalSettings } from '../account/operationalSettings';
import { currentSession } from '../account/current';
import { errorFromBody, isRecord } from '../data/errors';
import { bearer, platformRequest, readJsonBody } from '../data/platformRequest';
import { storageGetJson, storageSetJson } from '../data/storage';

export interface AdAsset {
  format?: string;
  type?: string;
  imageUrl?: string;
  darkImageUrl?: string;
  html?: string;
  alt?: string;
  fit?: string;
}

export type AdAction = { type: 'web'; url: string } | { type: 'navigate'; pageId: string } | Record<string, unknown>;

export interface Ad {
  id: string;
  variantId?: string;
  action?: AdAction;
  assets?: AdAsset[];
}

export interface Placement {
  key: string;
  enabled?: boolean;
  intervalSeconds?: number;
  heightPx?: number;
  portraitHeightPx?: number;
}

export interface Assignment {
  adId: string;
  placementKey: string;
  enabled?: boolean;
  agentIds?: string[];
  sortOrder?: number;
}

export interface Delivery {
  enabled?: boolean;
  policy?: Partial<OperationalSettings> | null;
  placements?: Placement[];
  ads: Ad[];
  assignments: Assignment[];
  serverTime?: string | number;
  validUntil?: string | number;
  nextRefreshAt?: string | number;
}

const MAX_LIFETIME_MS = 90000;
export const FAILURE_RETRY_MS = 30000;

function millis(v: unknown): number | null {
  if (typeof v === 'number' && Number.isFinite(v)) return v;
  if (typeof v === 'string' && v.trim() !== '') {
    const n = /^-?\d+(\.\d+)?$/.test(v.trim()) ? Number(v) : Date.parse(v);
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

export function lifetimeMs(d: Delivery): number {
  const server = millis(d.serverTime);
  const until = millis(d.validUntil);
  if (server === null || until === null) return 0;
  return Math.max(0, Math.min(MAX_LIFETIME_MS, until - server));
}

export function nextRefreshMs(d: Delivery): number {
  const server = millis(d.serverTime);
  const next = millis(d.nextRefreshAt);
  const wait = server === null || next === null ? FAILURE_RETRY_MS : next - server;
  return Math.max(1000, Math.min(30000, wait));
}

export function isDelivery(v: unknown): v is Delivery {
  return isRecord(v) && Array.isArray(v.ads) && Array.isArray(v.assignments);
}

export function adCacheKey(address: string, accountId: string): string {
  return `tavrin-ads:v1:${encodeURIComponent(address)}:${encodeURIComponent(accountId)}`;
}

export interface CachedDelivery {
  data: Delivery;
  expires: number;
  account: string;
  key: string;
}

export function readAdCache(address: string, accountId: string, at: number): CachedDelivery | null {
  const key = adCacheKey(address, accountId);
  const v = storageGetJson(key);
  if (!isRecord(v) || v.key !== key || v.account !== accountId) return null;
  if (typeof v.expires !== 'number' || v.expires <= at || !isDelivery(v.data)) return null;
  return v as unknown as CachedDelivery;
}

export function writeAdCache(address: string, accountId: string, data: Delivery, expires: number): CachedDelivery {
  const key = adCacheKey(address, accountId);
  const entry = { data, expires, account: accountId, key };
  storageSetJson(key, entry);
  return entry;
}

export async function fetchAdDelivery(address: string): Promise<Delivery> {
  const session = currentSession();
  if (!session) throw new Error('请先登录');
  const res = await platformRequest(
    `${address}/v1/account/ad-delivery`,
    { cache: 'no-store', headers: bearer(session.accessToken), signal: AbortSignal.timeout(12000) },
    'ad-delivery',
    address,
  );
  const body = await readJsonBody(res, 'ad-delivery', address);
  if (!res.ok) throw errorFromBody(body, '推荐内容暂不可用');
  if (!isDelivery(body)) throw new Error('推荐内容暂不可用');
  return body;
}

// ---- what a slot shows ----

export function policyAgrees(d: Delivery, settings: OperationalSettings): boolean {
  const p = d.policy;
  if (!isRecord(p) || !settings.resolved) return false;
  return p.requireEmailBinding === settings.requireEmailBinding && p.emailBound === settings.emailBound;
}

function secureWeb(url: unknown): boolean {
  if (typeof url !== 'string') return false;
  try {
    const u = new URL(url);
    return u.protocol === 'https:' && !u.username && !u.password && !!u.hostname;
  } catch {
    return false;
  }
}

export function actionAllowed(action: unknown, pageIds: string[]): boolean {
  if (!isRecord(action)) return false;
  if (action.type === 'web') return secureWeb(action.url);
  if (action.type === 'navigate') return typeof action.pageId === 'string' && pageIds.includes(action.pageId);
  return false;
}

export function slotFormat(placement: string): string {
  if (placement === 'sidebar.bottom') return 'sidebar';
  if (placement === 'agent.install.after') return 'strip';
  return 'banner';
}

export interface SlotAd {
  ad: Ad;
  asset: AdAsset;
}

// The ads of one slot, in order, each with the asset of the slot's format.
export function slotAds(d: Delivery, placementKey: string, agentId: string | undefined, pageIds: string[]): { placement: Placement | null; ads: SlotAd[] } {
  const placement = (d.placements ?? []).find((p) => p.key === placementKey && p.enabled === true) ?? null;
  if (!placement) return { placement: null, ads: [] };
  const format = slotFormat(placementKey);
  const chosen = d.assignments
    .filter((a) => a.placementKey === placementKey && a.enabled === true)
    .filter((a) => !Array.isArray(a.agentIds) || a.agentIds.length === 0 || (agentId !== undefined && a.agentIds.includes(agentId)))
    .sort((a, b) => (a.sortOrder ?? 0) - (b.sortOrder ?? 0) || (a.adId < b.adId ? -1 : a.adId > b.adId ? 1 : 0));
  const seen = new Set<string>();
  const ads: SlotAd[] = [];
  for (const a of chosen) {
    if (seen.has(a.adId)) continue;
    seen.add(a.adId);
    const ad = d.ads.find((x) => x.id === a.adId);
    if (!ad || !actionAllowed(ad.action, pageIds)) continue;
    const asset = (ad.assets ?? []).find((s) => s.format === format);
    if (!asset) continue;
    ads.push({ ad, asset });
  }
  return { placement, ads };
}

// The document of an HTML ad: nothing may load but https images; no
// scripts, forms or base address.
export const HTML_AD_PREFIX =
  '<!doctype html><html><head><meta charset="utf-8">' +
  `<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src https:; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'">` +
  '<style>html,body{margin:0;padding:0;width:100%;height:100%;overflow:hidden}</style></head><body>';

export const htmlAdDocument = (html: string) => HTML_AD_PREFIX + html;
