import { afterEach, describe, expect, it } from 'vitest';
import { PLATFORM_OVERRIDE_KEY, overrideAccepted, platformApiUrl } from './platformAddress';

afterEach(() => localStorage.clear());

const rules = { defaultAddress: 'https://api.example.com/', webHost: 'www.example.org', webDomain: 'example.net' };

describe('platform address', () => {
  it('accepts only https overrides on the platform hosts', () => {
    const cases: [string, boolean][] = [
      ['https://api.example.com', true],
      ['https://www.example.org/v2/', true],
      ['https://preview.example.net', true],
      ['https://a.b.example.net', true],
      ['https://example.net', false], // the web domain itself is not a subdomain
      ['http://api.example.com', false],
      ['https://evil-example.net', false],
      ['https://example.net.evil.com', false],
      ['not a url', false],
    ];
    for (const [value, want] of cases) expect(overrideAccepted(value, rules), value).toBe(want);
  });

  it('takes the build address, else an accepted override, else the default', () => {
    expect(platformApiUrl('http://127.0.0.1:9/', rules)).toBe('http://127.0.0.1:9');
    expect(platformApiUrl('', rules)).toBe('https://api.example.com');
    localStorage.setItem(PLATFORM_OVERRIDE_KEY, 'https://x.example.net/');
    expect(platformApiUrl('', rules)).toBe('https://x.example.net');
  });

  it('removes an override it refuses', () => {
    for (const bad of ['http://x.example.net', 'https://elsewhere.test']) {
      localStorage.setItem(PLATFORM_OVERRIDE_KEY, bad);
      expect(platformApiUrl('', rules)).toBe('https://api.example.com');
      expect(localStorage.getItem(PLATFORM_OVERRIDE_KEY)).toBeNull();
    }
  });
});
