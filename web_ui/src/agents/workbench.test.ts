import { afterEach, describe, expect, it, vi } from 'vitest';
import { changeSession } from '../account/current';
import { readSnapshot } from '../routing/routing';
import { PLATFORM, installDesktop, installPlatform, resetAll, settle } from '../test/fakes';
import { type AgentView, CatalogStore, buildView, builtinViews, installCompatibility, mergeSnapshots, profilesSource } from './catalog';
import type { TaskRecord } from './tasks';
import { cardState, compatibilityText, failureLine, installLabel, installTooltip, modelLine, sections, sizeText, versionLabel } from './workbench';

afterEach(() => resetAll());

const agent = (over: Partial<AgentView> = {}, ops = ['install', 'upgrade', 'uninstall', 'startSession']): AgentView => ({
  ...buildView({ agentId: 'codex', hasOffering: true, capabilities: { supportedOperations: ops, sessionManagement: true } }),
  ...over,
});
const running = (agentId: string, operation = 'install', status = 'running'): TaskRecord => ({
  taskId: `${agentId}-${operation}`,
  agentId,
  operation,
  status,
  phase: 'installing',
  createdAt: '',
  updatedAt: '',
});

describe('workbench sections', () => {
  it('puts each Agent in exactly one section, a running task first', () => {
    const list = ['a', 'b', 'c', 'd', 'e'].map((id) => ({ ...agent(), id }));
    const snaps = {
      a: { id: 'a', status: 'installed' },
      b: { id: 'b', status: 'not-installed' },
      c: { id: 'c', status: 'broken' },
      e: { id: 'e', status: 'installed' },
    };
    const got = sections(list, snaps, [running('e', 'uninstall'), running('b', 'install', 'completed')]);
    expect(got.map((s) => [s.id, s.text, s.agents.map((a) => a.id)])).toEqual([
      ['tasks', '1 个 Agent 正在安装、升级或卸载', ['e']],
      ['detecting', '正在确认本机 Agent 状态', ['c', 'd']],
      ['installed', '1 个 Agent 已在本机就绪', ['a']],
      ['available', '选择需要的 Agent，Tavrin 会准备运行环境和依赖', ['b']],
    ]);
  });
});

describe('card rules', () => {
  it.each<[string, Partial<AgentView>, string[] | undefined, string, string]>([
    ['installable', {}, undefined, '一键安装', ''],
    ['runtime support failed', { runtimeSupportError: '设备过旧' }, undefined, '当前环境暂不支持', '设备过旧'],
    ['platform without package', { installCompatibility: { supported: false, reason: 'platform' } }, undefined, '不支持该系统版本', '当前系统或处理器架构没有可用安装包'],
    ['version of this release', { unsupportedReason: '即将适配' }, undefined, '当前版本暂不支持', '即将适配'],
    ['no offering', { hasOffering: false }, undefined, '即将支持', ''],
    ['no install published', {}, ['startSession'], '即将支持', '当前平台尚未发布安装配置'],
  ])('%s', (_n, over, ops, label, tooltip) => {
    const a = agent(over, ops);
    const c = cardState(a, { id: 'codex', status: 'not-installed' }, []);
    expect(installLabel(a, c)).toBe(label);
    expect(installTooltip(c)).toBe(tooltip);
    expect(c.installable).toBe(label === '一键安装' || label === '不支持该系统版本');
  });

  it('labels a running task by its operation', () => {
    const a = agent();
    expect(installLabel(a, cardState(a, undefined, [running('codex', 'upgrade')]))).toBe('升级中…');
  });

  it('says a failure not yet opened, in the task\'s own words, until a task runs again', () => {
    const a = agent();
    const failed = { ...running('codex', 'install', 'failed'), message: '安装任务失败：安装程序返回错误' };
    const other = { ...running('gemini', 'install', 'failed') };
    const c = cardState(a, { id: 'codex', status: 'not-installed' }, [failed], undefined, [other, failed]);
    expect(c.failedTask).toBe(failed);
    expect(failureLine(failed)).toBe('安装任务失败：安装程序返回错误');
    expect(failureLine({ ...running('codex', 'upgrade', 'interrupted') })).toBe('升级任务失败');
    expect(installLabel(a, c)).toBe('一键安装');
    expect(cardState(a, undefined, [running('codex')], undefined, [failed]).failedTask).toBeUndefined();
    expect(cardState(a, undefined, [failed], undefined, [other]).failedTask).toBeUndefined();
  });

  it.each<[string, Record<string, unknown>, string | undefined, boolean, boolean]>([
    ['desktop app', { supportedOperations: ['stopApp', 'restartApp'], sessionManagement: false, runtimeMode: 'desktop' }, undefined, true, true],
    ['managed service not running', { supportedOperations: ['stopApp'], sessionManagement: false, runtimeMode: 'desktop', managedService: true }, 'stopped', false, false],
    ['managed service ready', { supportedOperations: ['stopApp'], sessionManagement: false, runtimeMode: 'desktop', managedService: true }, 'ready', true, false],
    ['session Agent', { supportedOperations: ['stopApp', 'restartApp'], sessionManagement: true, runtimeMode: 'desktop' }, undefined, false, false],
  ])('stop and restart: %s', (_n, caps, runtime, stop, restart) => {
    const c = cardState({ ...agent(), capabilities: caps }, { id: 'codex', status: 'installed' }, [], { status: runtime });
    expect([c.canStop, c.canRestart]).toEqual([stop, restart]);
  });

  it('names the needed system version', () => {
    expect(compatibilityText(agent({ installCompatibility: { supported: false, minimumOsVersion: '13.0', currentOsVersion: '12.7' } }))).toBe(
      '需要系统版本 13.0 或更高版本，当前为 12.7',
    );
    expect(compatibilityText(agent({ installCompatibility: { supported: false } }))).toBe('无法确认当前系统版本');
    expect(compatibilityText(agent({ installCompatibility: { supported: true } }))).toBe('');
  });

  it.each([
    ['codex-cli 0.41.0 (build 7)', 'v0.41.0'],
    ['v1.2.3-beta.1', 'v1.2.3-beta.1'],
    ['Version 2.0+build', 'v2.0+build'],
    ['stable | nightly', 'stable'],
    ['  ', ''],
    ['first line\nsecond', 'first line'],
  ])('version label of %j', (text, want) => {
    expect(versionLabel(text)).toBe(want);
  });

  it.each([
    [1073741824, '1.0 GB'],
    [500000000, '477 MB'],
    [0, '未知'],
    [undefined, '未知'],
  ])('size %s', (bytes, want) => {
    expect(sizeText(bytes)).toBe(want);
  });

  it('writes the model line of routed and direct plans', () => {
    const snap = readSnapshot({
      plans: [
        { agentId: 'codex', modelType: 'gpt', categoryName: 'GPT 系列', candidates: [] },
        { agentId: 'claude-code', modelType: 'direct', connectionMode: 'direct', categoryName: 'Claude', mainModel: 'opus' },
      ],
      active: { codex: 'gpt', 'claude-code': 'direct' },
      statuses: { codex: { preferred: { name: '渠道 A', multiplier: '1.5' } } },
    });
    expect(modelLine(snap, 'codex')).toBe('1.50× · GPT 系列 · 渠道 A');
    expect(modelLine(snap, 'claude-code')).toBe('手动配置 · Claude · opus');
    expect(modelLine(snap, 'gemini')).toBe('');
  });
});

describe('catalog model', () => {
  it('starts with the eight built-in Agents', () => {
    expect(builtinViews().map((a) => a.id)).toEqual(['codex', 'claude-code', 'deepseek-harness', 'hermes', 'chatgpt', 'claude-desktop', 'gemini', 'grok']);
  });

  it('prefers the built-in description over a short catalog one', () => {
    const short = buildView({ agentId: 'codex', description: '二十个字符的简短描述二十个字符的简短描述' });
    expect(short.description).toBe(builtinViews()[0].description);
    const other = buildView({ agentId: 'x-agent', description: 'short', displayName: '  ' });
    expect([other.description, other.name, other.initial, other.color]).toEqual(['short', 'x-agent', 'X', '#A7AFBE']);
  });

  it('matches the host platform with or without its architecture', () => {
    const facts = { platform: 'macos-x86_64', osVersion: '14.1' };
    expect(installCompatibility({ supportedPlatforms: ['macos'] }, facts).supported).toBe(true);
    expect(installCompatibility({ supportedPlatforms: ['macos-x86_64'] }, facts).supported).toBe(true);
    expect(installCompatibility({ supportedPlatforms: ['windows'] }, facts)).toEqual({ supported: false, reason: 'platform', currentOsVersion: '14.1' });
    expect(installCompatibility({}, facts).supported).toBe(true);
  });

  it('never lets an unsettled status replace a settled one', () => {
    const map = { codex: { id: 'codex', status: 'installed', version: '1' } };
    expect(mergeSnapshots(map, [{ id: 'codex', status: 'error' }, { id: 'codex', status: 'checking' }])).toBe(map);
    expect(mergeSnapshots(map, [{ id: 'codex', status: 'installed', version: '1' }])).toBe(map);
    expect(mergeSnapshots(map, [{ id: 'codex', status: 'not-installed' }]).codex.status).toBe('not-installed');
    expect(mergeSnapshots({}, [{ id: 'gemini', status: 'checking' }]).gemini.status).toBe('checking');
  });

  it('asks the catalog once for two refreshes within 30 s and keeps installed on a failed detection', async () => {
    const p = installPlatform();
    p.on('GET', '/v1/agents/catalog', () => ({ body: { agents: [{ agentId: 'codex', sortOrder: 2 }, { agentId: 'grok', sortOrder: 1 }] } }));
    const profiles = { plan: {}, acceptEdits: {} };
    p.on('GET', '/v1/agents/codex/runtime-support', () => ({ body: { supported: true, runtime: { permissionProfiles: profiles } } }));
    installDesktop({
      host_system_info: () => ({ platform: 'linux', osVersion: '12', architecture: 'amd64' }),
      environment_check: () => ({}),
      agent_action: (a) => {
        const id = (a.request as { agent: string }).agent;
        return { ok: true, snapshot: id === 'codex' ? { id, status: 'error', detail: 'probe crashed' } : { id, status: 'not-installed' } };
      },
    });
    changeSession({ accountId: 'a', email: 'e@x', accessToken: 't', expiresAt: Date.now() + 60_000 }, false);
    localStorage.setItem('tavrin-platform-api-url', PLATFORM);
    const store = new CatalogStore();
    store.state = { ...store.state, snapshots: { codex: { id: 'codex', status: 'installed' } } };
    await store.refresh(false);
    await store.refresh(false);
    await settle();
    expect(p.to('GET', '/v1/agents/catalog')).toHaveLength(1);
    expect(store.state.catalog.map((a) => a.id)).toEqual(['grok', 'codex']);
    expect(store.state.snapshots.codex.status).toBe('installed');
    expect(store.state.snapshots.grok.status).toBe('not-installed');
    // Permission profiles come from the runtime support answer; a failed
    // answer leaves the empty record.
    const byId = Object.fromEntries(store.state.catalog.map((a) => [a.id, a]));
    expect(profilesSource(byId.codex)).toEqual(profiles);
    expect(profilesSource(byId.grok)).toEqual({});
  });
});

describe('the platform out of reach', () => {
  it('a catalog that gets no answer marks the store unreachable with no engine text; an answer clears it', async () => {
    const p = installPlatform();
    p.on('GET', '/v1/agents/catalog', () => 'network-failure');
    installDesktop({ host_system_info: () => ({}), environment_check: () => ({}), agent_action: () => ({ ok: true, snapshot: { id: 'codex', status: 'not-installed' } }) });
    changeSession({ accountId: 'a', email: 'e@x', accessToken: 't', expiresAt: Date.now() + 60_000 }, false);
    localStorage.setItem('tavrin-platform-api-url', PLATFORM);
    const store = new CatalogStore();
    await store.refresh(true);
    expect(store.state).toMatchObject({ unreachable: true, loaded: false, loading: false, error: '无法连接服务，请检查网络后重试' });
    expect(store.state.catalog.map((a) => a.id)).toEqual(builtinViews().map((a) => a.id));

    p.on('GET', '/v1/agents/catalog', () => ({ status: 503, body: { error: { code: 'down', message: '工具目录维护中' } } }));
    await store.retry();
    expect(store.state).toMatchObject({ unreachable: true, error: '工具目录维护中' });

    p.on('GET', '/v1/agents/catalog', () => ({ body: { agents: [{ agentId: 'codex' }] } }));
    await store.retry();
    await settle();
    expect(store.state).toMatchObject({ unreachable: false, loaded: true, error: '' });
    // A later failure without the cached copy keeps the list and says so.
    p.on('GET', '/v1/agents/catalog', () => 'network-failure');
    for (const k of Object.keys(localStorage)) if (k.startsWith('tavrin-agent-catalog:')) localStorage.removeItem(k);
    await store.refresh(true);
    expect(store.state).toMatchObject({ unreachable: true, loaded: true });
  });

  it('a try while out of reach changes nothing the page shows until the platform answers, and reads the host facts only then', async () => {
    const p = installPlatform();
    p.on('GET', '/v1/agents/catalog', () => 'network-failure');
    let facts = 0;
    installDesktop({
      host_system_info: () => {
        facts += 1;
        return {};
      },
      environment_check: () => ({}),
      agent_action: () => ({ ok: true, snapshot: { id: 'codex', status: 'not-installed' } }),
    });
    changeSession({ accountId: 'a', email: 'e@x', accessToken: 't', expiresAt: Date.now() + 60_000 }, false);
    localStorage.setItem('tavrin-platform-api-url', PLATFORM);
    const store = new CatalogStore();
    await store.refresh(true);
    expect(store.state.unreachable).toBe(true);
    const before = facts;
    let changes = 0;
    store.subscribe(() => (changes += 1));
    for (let i = 0; i < 3; i++) await store.retry();
    expect(changes).toBe(0);
    expect(facts).toBe(before);

    p.on('GET', '/v1/agents/catalog', () => ({ body: { agents: [{ agentId: 'codex' }] } }));
    await store.retry();
    await settle();
    expect(store.state).toMatchObject({ unreachable: false, loaded: true, error: '' });
    expect(facts).toBe(before + 1);
  });

  it('tries again by itself, with growing waits, and at once when the network is up or the window is back in focus', async () => {
    vi.useFakeTimers();
    const store = new CatalogStore();
    try {
      const p = installPlatform();
      let up = false;
      p.on('GET', '/v1/agents/catalog', () => (up ? { body: { agents: [{ agentId: 'codex' }] } } : 'network-failure'));
      installDesktop({ host_system_info: () => ({}), environment_check: () => ({}), agent_action: () => ({ ok: true, snapshot: { id: 'codex', status: 'not-installed' } }) });
      changeSession({ accountId: 'a', email: 'e@x', accessToken: 't', expiresAt: Date.now() + 3_600_000 }, false);
      localStorage.setItem('tavrin-platform-api-url', PLATFORM);
      const asked = () => p.to('GET', '/v1/agents/catalog').length;
      store.start();
      await vi.advanceTimersByTimeAsync(0);
      expect(store.state.unreachable).toBe(true);
      expect(asked()).toBe(1);
      expect(store.state.retryAt).toBe(Date.now() + 5000);
      await vi.advanceTimersByTimeAsync(5000);
      expect(asked()).toBe(2);
      expect(store.state.retryAt).toBe(Date.now() + 10000);
      await vi.advanceTimersByTimeAsync(10000);
      expect(asked()).toBe(3);
      // The system says the network is up: a try at once, not in 20 s.
      up = true;
      window.dispatchEvent(new Event('online'));
      await vi.advanceTimersByTimeAsync(0);
      expect(asked()).toBe(4);
      expect(store.state).toMatchObject({ unreachable: false, loaded: true, retryAt: null });
      await vi.advanceTimersByTimeAsync(120000);
      expect(asked()).toBe(4);

      // Out of reach again (with no copy kept); focus brings the next try
      // forward.
      up = false;
      for (const k of Object.keys(localStorage)) if (k.startsWith('tavrin-agent-catalog:')) localStorage.removeItem(k);
      await store.refresh(true);
      expect(store.state.unreachable).toBe(true);
      up = true;
      window.dispatchEvent(new Event('focus'));
      await vi.advanceTimersByTimeAsync(0);
      expect(asked()).toBe(6);
      expect(store.state.unreachable).toBe(false);
    } finally {
      store.resetForTests();
      vi.useRealTimers();
    }
  });
});
