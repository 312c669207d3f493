import { afterEach, describe, expect, test } from 'vitest';
import { resetAll } from '../test/fakes';
import { type Delivery, actionAllowed, htmlAdDocument, lifetimeMs, nextRefreshMs, policyAgrees, readAdCache, slotAds, writeAdCache } from './delivery';

afterEach(resetAll);

const T = Date.parse('2030-01-01T00:00:00Z');
const iso = (ms: number) => new Date(ms).toISOString();

function delivery(over: Partial<Delivery> = {}): Delivery {
  return {
    enabled: true,
    policy: { resolved: true, requireEmailBinding: false, emailBound: true },
    placements: [
      { key: 'sidebar.bottom', enabled: true, intervalSeconds: 5, heightPx: 120, portraitHeightPx: 80 },
      { key: 'page.api-subscription.header', enabled: false, heightPx: 60 },
    ],
    ads: [
      { id: 'a', action: { type: 'web', url: 'https://x.test/a' }, assets: [{ format: 'sidebar', type: 'image', imageUrl: 'https://img.test/a.png' }] },
      { id: 'b', action: { type: 'navigate', pageId: 'learning' }, assets: [{ format: 'sidebar', type: 'html', html: '<b>hi</b>' }] },
      { id: 'c', action: { type: 'navigate', pageId: 'nowhere' }, assets: [{ format: 'sidebar', type: 'image', imageUrl: 'https://img.test/c.png' }] },
      { id: 'd', action: { type: 'web', url: 'http://x.test/d' }, assets: [{ format: 'sidebar', type: 'image' }] },
      { id: 'e', action: { type: 'web', url: 'https://x.test/e' }, assets: [{ format: 'banner', type: 'image' }] },
    ],
    assignments: [
      { adId: 'b', placementKey: 'sidebar.bottom', enabled: true, agentIds: [], sortOrder: 1 },
      { adId: 'a', placementKey: 'sidebar.bottom', enabled: true, sortOrder: 1 },
      { adId: 'a', placementKey: 'sidebar.bottom', enabled: true, sortOrder: 0 },
      { adId: 'c', placementKey: 'sidebar.bottom', enabled: true, sortOrder: 2 },
      { adId: 'd', placementKey: 'sidebar.bottom', enabled: true, sortOrder: 3 },
      { adId: 'e', placementKey: 'sidebar.bottom', enabled: true, sortOrder: 4 },
      { adId: 'missing', placementKey: 'sidebar.bottom', enabled: true },
      { adId: 'x', placementKey: 'sidebar.bottom', enabled: false },
    ],
    serverTime: iso(T),
    validUntil: iso(T + 60000),
    nextRefreshAt: iso(T + 10000),
    ...over,
  };
}

const PAGES = ['agents', 'sessions', 'api-subscription', 'account', 'learning'];

describe('ad delivery', () => {
  test('lifetime and next refresh are bounded', () => {
    expect(lifetimeMs(delivery())).toBe(60000);
    expect(lifetimeMs(delivery({ validUntil: iso(T + 10 * 60000) }))).toBe(90000);
    expect(lifetimeMs(delivery({ validUntil: iso(T) }))).toBe(0);
    expect(lifetimeMs(delivery({ validUntil: iso(T - 5000) }))).toBe(0);
    expect(nextRefreshMs(delivery())).toBe(10000);
    expect(nextRefreshMs(delivery({ nextRefreshAt: iso(T + 200) }))).toBe(1000);
    expect(nextRefreshMs(delivery({ nextRefreshAt: iso(T + 600000) }))).toBe(30000);
  });

  test('a cache entry is used only for its account, before it expires', () => {
    const address = 'https://api.maldrix.com';
    writeAdCache(address, 'acc', delivery(), T + 1000);
    expect(readAdCache(address, 'acc', T)?.data.ads).toHaveLength(5);
    expect(readAdCache(address, 'acc', T + 1000)).toBeNull();
    expect(readAdCache(address, 'other', T)).toBeNull();
    // A delivery whose lifetime is zero is stored, and expired at once.
    writeAdCache(address, 'acc', delivery({ validUntil: iso(T) }), T + lifetimeMs(delivery({ validUntil: iso(T) })));
    expect(readAdCache(address, 'acc', T)).toBeNull();
  });

  test('the policy must agree with resolved settings', () => {
    const settings = { resolved: true, requireEmailBinding: false, emailBound: true };
    expect(policyAgrees(delivery(), settings)).toBe(true);
    expect(policyAgrees(delivery(), { ...settings, emailBound: false })).toBe(false);
    expect(policyAgrees(delivery(), { ...settings, resolved: false })).toBe(false);
    expect(policyAgrees(delivery({ policy: null }), settings)).toBe(false);
  });

  test('a slot shows allowed ads of its placement in order, once each', () => {
    const { placement, ads } = slotAds(delivery(), 'sidebar.bottom', undefined, PAGES);
    expect(placement?.heightPx).toBe(120);
    expect(ads.map((a) => a.ad.id)).toEqual(['a', 'b']);
    expect(slotAds(delivery(), 'page.api-subscription.header', undefined, PAGES).placement).toBeNull();
  });

  test('Agent assignments reach only that Agent\'s slot', () => {
    const d = delivery({
      placements: [{ key: 'agent.install.after', enabled: true, heightPx: 40 }],
      ads: [{ id: 's', action: { type: 'web', url: 'https://x.test' }, assets: [{ format: 'strip', type: 'image', imageUrl: 'https://i.test' }] }],
      assignments: [{ adId: 's', placementKey: 'agent.install.after', enabled: true, agentIds: ['codex'] }],
    });
    expect(slotAds(d, 'agent.install.after', 'codex', PAGES).ads).toHaveLength(1);
    expect(slotAds(d, 'agent.install.after', 'aider', PAGES).ads).toHaveLength(0);
    expect(slotAds(d, 'agent.install.after', undefined, PAGES).ads).toHaveLength(0);
  });

  test('actions', () => {
    expect(actionAllowed({ type: 'web', url: 'https://x.test' }, PAGES)).toBe(true);
    expect(actionAllowed({ type: 'web', url: 'https://u:p@x.test' }, PAGES)).toBe(false);
    expect(actionAllowed({ type: 'web', url: 'javascript:alert(1)' }, PAGES)).toBe(false);
    expect(actionAllowed({ type: 'navigate', pageId: 'remote.nope' }, PAGES)).toBe(false);
    expect(actionAllowed({ type: 'other' }, PAGES)).toBe(false);
  });

  test('HTML ads get a document that lets nothing run or load but https images', () => {
    const doc = htmlAdDocument('<img src="https://i.test/x.png">');
    expect(doc).toContain(`default-src 'none'; img-src https:; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'`);
    expect(doc.endsWith('<body><img src="https://i.test/x.png">')).toBe(true);
  });
});
