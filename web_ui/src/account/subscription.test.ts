import { afterEach, describe, expect, it } from 'vitest';
import { PLATFORM, installDesktop, resetAll, settle } from '../test/fakes';
import { changeSession } from './current';
import { normaliseCatalog, refreshSubscriptionCatalog } from './subscription';

afterEach(() => resetAll());

const session = (id: string) => ({ accountId: id, email: `${id}@x`, accessToken: `t-${id}`, expiresAt: Date.now() + 3_600_000 });
const catalog = { platformId: 'p', url: 'https://x', groups: [{ groupType: 'gpt' }], models: [{ modelType: 'claude' }], modelTypes: [{ key: 'gpt', displayName: 'gpt' }, { key: 'glm' }] };

describe('subscription catalog refresh', () => {
  it('renames the older category words and refuses an incomplete catalog', () => {
    expect(normaliseCatalog(catalog)).toMatchObject({
      groups: [{ groupType: 'openai' }],
      models: [{ modelType: 'anthropic' }],
      modelTypes: [{ key: 'openai', displayName: 'OpenAI' }, { key: 'zhipu' }],
    });
    expect(normaliseCatalog({ ...catalog, groups: undefined })).toBeNull();
    expect(normaliseCatalog({ ...catalog, url: '' })).toBeNull();
  });

  it('sends one api_catalog_refresh for two refreshes started together', async () => {
    let release: (v: unknown) => void = () => {};
    const d = installDesktop({ api_catalog_refresh: () => new Promise((r) => (release = r)) });
    changeSession(session('a'), false);
    const one = refreshSubscriptionCatalog(PLATFORM);
    const two = refreshSubscriptionCatalog(PLATFORM);
    await settle();
    release(catalog);
    const [r1, r2] = await Promise.all([one, two]);
    expect(d.callsOf('api_catalog_refresh')).toEqual([{ apiUrl: PLATFORM }]);
    expect(r1.fetchedAt).toBeTruthy();
    expect(r2.modelTypes[0].key).toBe('openai');
  });

  it('fails a waiting caller when the account changed meanwhile', async () => {
    let release: (v: unknown) => void = () => {};
    installDesktop({ api_catalog_refresh: () => new Promise((r) => (release = r)) });
    changeSession(session('a'), false);
    const first = refreshSubscriptionCatalog(PLATFORM);
    const waiting = refreshSubscriptionCatalog(PLATFORM);
    await settle();
    changeSession(session('b'), false);
    release(catalog);
    await expect(first).rejects.toThrow('登录状态已变化，已取消目录刷新');
    await expect(waiting).rejects.toThrow('登录状态已变化，已丢弃旧目录刷新结果');
  });

  it('needs an account', async () => {
    installDesktop();
    await expect(refreshSubscriptionCatalog(PLATFORM)).rejects.toThrow('请先登录');
  });
});
