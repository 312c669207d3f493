// The platform's extra navigation entries: loaded without credentials,
// refused as a whole when any entry is invalid, cached per platform address
// for when the platform cannot be reached (up to 24 hours).
import { BookOpen, Braces, CircleHelp, GraduationCap, Info, Library, Link, Newspaper, Users } from 'lucide-react';
import { now } from '../data/clock';
import { errorFromBody, isRecord } from '../data/errors';
import { withoutTrailingSlash } from '../data/platformAddress';
import { platformRequest, readJsonBody } from '../data/platformRequest';
import { storageGetJson, storageSetJson } from '../data/storage';

export interface NavigationItem {
  id: string;
  label: string;
  iconKey: string;
  sortOrder: number;
  url: string;
}

export const NAVIGATION_CACHE_PREFIX = 'tavrin-navigation:';
const CACHE_MAX_AGE_MS = 24 * 60 * 60 * 1000;

export const navigationCacheKey = (address: string) => `${NAVIGATION_CACHE_PREFIX}${withoutTrailingSlash(address)}`;

// An https address without user name or password, in normalised form;
// relative addresses are resolved against `base`.
export function secureAddress(value: unknown, base?: string): string | null {
  if (typeof value !== 'string' || value.trim() === '') return null;
  let url: URL;
  try {
    url = base ? new URL(value, base) : new URL(value);
  } catch {
    return null;
  }
  if (url.protocol !== 'https:' || url.username || url.password || !url.hostname) return null;
  return url.toString();
}

export function readItem(v: unknown, address: string): NavigationItem | null {
  if (!isRecord(v)) return null;
  const { id, label, iconKey, sortOrder } = v;
  if (typeof id !== 'string' || typeof label !== 'string' || typeof iconKey !== 'string') return null;
  if (typeof sortOrder !== 'number' || !Number.isFinite(sortOrder)) return null;
  const url = secureAddress(v.url, `${withoutTrailingSlash(address)}/`);
  if (!url) return null;
  return { id, label, iconKey, sortOrder, url };
}

export async function loadNavigation(address: string): Promise<NavigationItem[]> {
  if (address.trim() === '') return [];
  try {
    const res = await platformRequest(`${address}/v1/content/navigation`, { cache: 'no-store' }, 'remote-navigation', address);
    const body = await readJsonBody(res, 'remote-navigation', address);
    if (!res.ok) throw errorFromBody(body, '内容导航暂时不可用');
    const raw = isRecord(body) ? body.items : undefined;
    if (!Array.isArray(raw)) throw new Error('内容导航响应格式无效');
    const items = raw.map((r) => readItem(r, address));
    if (items.some((i) => i === null)) throw new Error('内容导航包含无效菜单，保留已有缓存');
    const valid = items as NavigationItem[];
    storageSetJson(navigationCacheKey(address), { fetchedAt: now(), items: valid });
    return valid;
  } catch (e) {
    const cached = storageGetJson(navigationCacheKey(address));
    if (isRecord(cached) && typeof cached.fetchedAt === 'number' && now() - cached.fetchedAt < CACHE_MAX_AGE_MS && Array.isArray(cached.items)) {
      return cached.items as NavigationItem[];
    }
    throw e;
  }
}

const ICONS: Record<string, typeof Info> = {
  book: BookOpen,
  'book-open': BookOpen,
  learning: GraduationCap,
  'graduation-cap': GraduationCap,
  library: Library,
  resources: Library,
  'code-2': Braces,
  api: Braces,
  users: Users,
  affiliate: Users,
  news: Newspaper,
  article: Newspaper,
  help: CircleHelp,
  support: CircleHelp,
  link: Link,
};

export function navigationIcon(iconKey: string): typeof Info {
  return ICONS[iconKey.toLowerCase()] ?? Info;
}

// Entries the sidebar shows: not the reserved "overview" nor a local page.
const HIDDEN = new Set(['overview', 'agents', 'sessions', 'api-subscription', 'account']);
export const shownItems = (items: NavigationItem[]) => items.filter((i) => !HIDDEN.has(i.id));

// The page id of an entry as the shell and the ad host name it.
export const remotePageId = (item: NavigationItem) => (item.id === 'learning' ? 'learning' : `remote.${item.id}`);
