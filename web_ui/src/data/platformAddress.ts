// The platform API address: the build's, else an accepted override from
// browser storage, else the built-in default. Always without a trailing "/".
import { BUILD_PLATFORM_API_URL, DEFAULT_PLATFORM_API_URL, PLATFORM_WEB_DOMAIN, PLATFORM_WEB_HOST } from './settings';
import { storageGet, storageRemove } from './storage';

export const PLATFORM_OVERRIDE_KEY = 'tavrin-preview-platform-api-url';

export function withoutTrailingSlash(address: string): string {
  return address.replace(/\/+$/, '');
}

export interface AddressRules {
  defaultAddress: string;
  webHost: string;
  webDomain: string;
}

const PRODUCT_RULES: AddressRules = {
  defaultAddress: DEFAULT_PLATFORM_API_URL,
  webHost: PLATFORM_WEB_HOST,
  webDomain: PLATFORM_WEB_DOMAIN,
};

// An override is accepted only over HTTPS to the platform's own hosts: the
// default address's host, the web host, or a subdomain of the web domain.
export function overrideAccepted(value: string, rules: AddressRules = PRODUCT_RULES): boolean {
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  if (url.protocol !== 'https:') return false;
  const host = url.hostname.toLowerCase();
  let defaultHost = '';
  try {
    defaultHost = new URL(rules.defaultAddress).hostname.toLowerCase();
  } catch {
    // a default that does not parse names no host
  }
  const domain = rules.webDomain.toLowerCase();
  return host === defaultHost || host === rules.webHost.toLowerCase() || host.endsWith(`.${domain}`);
}

export function platformApiUrl(build: string = BUILD_PLATFORM_API_URL, rules: AddressRules = PRODUCT_RULES): string {
  if (build.trim() !== '') return withoutTrailingSlash(build.trim());
  const stored = storageGet(PLATFORM_OVERRIDE_KEY);
  if (stored !== null) {
    if (overrideAccepted(stored, rules)) return withoutTrailingSlash(stored);
    storageRemove(PLATFORM_OVERRIDE_KEY);
  }
  return withoutTrailingSlash(rules.defaultAddress);
}
