import { afterEach, describe, expect, it } from 'vitest';
import { PLATFORM, installPlatform, resetAll } from '../test/fakes';
import { AGENT_CATALOG_PREFIX, agentCatalog, agentRuntimeSupport } from './agentCatalog';
import { changeSession } from './current';

afterEach(() => resetAll());

describe('Agent catalog', () => {
  it('caches a good answer and falls back to the cache, however old', async () => {
    const p = installPlatform();
    p.on('GET', '/v1/agents/catalog', () => ({ body: { agents: [{ id: 'codex' }] } }));
    expect(await agentCatalog(PLATFORM)).toEqual([{ id: 'codex' }]);
    expect(p.to('GET', '/v1/agents/catalog')[0].headers.authorization).toBeUndefined();
    const cached = JSON.parse(localStorage.getItem(AGENT_CATALOG_PREFIX + PLATFORM) ?? '{}');
    localStorage.setItem(AGENT_CATALOG_PREFIX + PLATFORM, JSON.stringify({ ...cached, fetchedAt: 1 }));
    for (const failure of [() => 'network-failure' as const, () => ({ status: 500 }), () => ({ body: { agents: [] } })]) {
      p.on('GET', '/v1/agents/catalog', failure);
      expect(await agentCatalog(PLATFORM)).toEqual([{ id: 'codex' }]);
    }
  });

  it('fails with the platform text without a usable cache', async () => {
    const p = installPlatform();
    p.on('GET', '/v1/agents/catalog', () => ({ status: 503, body: { error: { message: '维护中' } } }));
    await expect(agentCatalog(PLATFORM)).rejects.toThrow('维护中');
    p.on('GET', '/v1/agents/catalog', () => ({ status: 503, body: { message: 'top-level only' } }));
    await expect(agentCatalog(PLATFORM)).rejects.toThrow('工具目录暂时不可用');
    p.on('GET', '/v1/agents/catalog', () => ({ body: {} }));
    await expect(agentCatalog(PLATFORM)).rejects.toThrow('工具目录暂时为空');
  });

  it('asks runtime support with the non-empty host facts in order', async () => {
    const p = installPlatform();
    p.on('GET', '/v1/agents/a%2Fb/runtime-support', () => ({ status: 400, body: { message: '版本过旧' } }));
    await expect(agentRuntimeSupport('a/b', {})).rejects.toThrow('请先完成注册');
    changeSession({ accountId: 'a', email: 'e@x', accessToken: 't', expiresAt: Date.now() + 60_000 }, false);
    await expect(agentRuntimeSupport('a/b', { arch: 'x64', platform: 'macos', nodeVersion: '' }, PLATFORM)).rejects.toThrow('版本过旧');
    expect(p.log[0].url).toBe(`${PLATFORM}/v1/agents/a%2Fb/runtime-support?platform=macos&arch=x64`);
  });
});
