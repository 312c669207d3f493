import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { changeSession } from '../account/current';
import { SUBSCRIPTION_CACHE_CHANGED } from '../data/desktopCommands';
import { type FakeDesktop, installDesktop, installPlatform, resetAll } from '../test/fakes';
import {
  ACCOUNT_SWITCHED,
  PARTIAL_UNDO,
  type Plan,
  addableChannels,
  agentProtocol,
  applyPlan,
  channelFault,
  claudeTiersFor,
  configScript,
  configTarget,
  defaultModelAfterVerify,
  isApplying,
  modelHasWord,
  multiplierBadge,
  readSnapshot,
  scriptSourceAllowed,
  selectedChannels,
  shownCategories,
  workingPlan,
} from './routing';

const session = (accountId: string) => ({
  accountId,
  email: `${accountId}@x.test`,
  accessToken: `tok-${accountId}`,
  expiresAt: Date.now() + 3600_000,
});

const plan: Plan = {
  agentId: 'aider',
  modelType: 'openai',
  selectionMode: 'follow',
  candidates: [],
  mappings: [],
  categoryName: 'openai',
  revision: '',
  script: 'echo hi',
  interpreter: 'shell',
};

type Step = string;

// A desktop whose routing and script commands log their order; `fail`
// names the steps that fail.
function desktop(fail: Step[] = [], during?: Partial<Record<Step, () => void>>): { d: FakeDesktop; log: Step[] } {
  const log: Step[] = [];
  const step = (name: Step, answer: unknown) => {
    log.push(name);
    during?.[name]?.();
    if (fail.includes(name)) throw `${name} failed`;
    return answer;
  };
  const d = installDesktop({
    routing_command: (a) => {
      const action = a.action as string;
      const value = a.value as Record<string, unknown>;
      if (action === 'routing_prepare') return step('prepare', { token: 'tok1', parameters: { baseUrl: 'b' } });
      return step(`${action.replace('routing_', '')}:${value.token}`, null);
    },
    execute_api_config_script: (a) => {
      const r = a.request as Record<string, unknown>;
      return step(`script:${JSON.stringify(r.parameters)}`, { ok: true, status: 0, transactionId: 'tx1' });
    },
    finish_api_config_script: (a) => step(`scriptFinish:${a.transactionId}:${a.commit}`, null),
  });
  return { d, log };
}

beforeEach(() => changeSession(session('a1'), false));
afterEach(resetAll);

describe('apply sequence', () => {
  test('runs in its strict order and fires the cache event', async () => {
    const { log } = desktop();
    let fired = 0;
    const on = () => fired++;
    window.addEventListener(SUBSCRIPTION_CACHE_CHANGED, on);
    await applyPlan(plan);
    window.removeEventListener(SUBSCRIPTION_CACHE_CHANGED, on);
    expect(log).toEqual(['prepare', 'script:{"baseUrl":"b"}', 'commit:tok1', 'scriptFinish:tx1:true', 'finish:tok1']);
    expect(fired).toBe(1);
    expect(isApplying('aider')).toBe(false);
  });

  test.each([
    // failing step, steps run after it, error shown
    ['prepare', ['prepare'], 'prepare failed'],
    ['script:{"baseUrl":"b"}', ['prepare', 'script:{"baseUrl":"b"}', 'rollback:tok1'], 'script:{"baseUrl":"b"} failed'],
    ['commit:tok1', ['prepare', 'script:{"baseUrl":"b"}', 'commit:tok1', 'scriptFinish:tx1:false', 'rollback:tok1'], 'commit:tok1 failed'],
    ['scriptFinish:tx1:true', ['prepare', 'script:{"baseUrl":"b"}', 'commit:tok1', 'scriptFinish:tx1:true', 'scriptFinish:tx1:false', 'rollback:tok1'], 'scriptFinish:tx1:true failed'],
  ])('a failing %s undoes what is held', async (failing, steps, message) => {
    const { log } = desktop([failing]);
    await expect(applyPlan(plan)).rejects.toThrow(message);
    expect(log).toEqual(steps);
    expect(isApplying('aider')).toBe(false);
  });

  test('the script run names its routing transaction, and what the desktop tells comes back', async () => {
    let request: Record<string, unknown> = {};
    installDesktop({
      routing_command: (a) =>
        a.action === 'routing_prepare' ? { token: 'tok1', parameters: {}, plan: { revision: 'rev1' } } : null,
      execute_api_config_script: (a) => {
        request = a.request as Record<string, unknown>;
        return { ok: true, status: 0, transactionId: 'tx1', notices: ['配置文件在中断后已被修改，未回滚：/h/a'] };
      },
      finish_api_config_script: () => null,
    });
    await expect(applyPlan(plan)).resolves.toEqual(['配置文件在中断后已被修改，未回滚：/h/a']);
    expect(request.routing).toEqual({ token: 'tok1', agentId: 'aider', revision: 'rev1' });
  });

  test('a failing finish after the commit still counts as applied, and is reported', async () => {
    const { d, log } = desktop(['finish:tok1']);
    await applyPlan(plan);
    expect(log.at(-1)).toBe('finish:tok1');
    expect(log).not.toContain('rollback:tok1');
    await new Promise((r) => setTimeout(r, 0));
    expect(d.recorded.some((e) => (e as { operation?: string }).operation === 'routing-finish')).toBe(true);
  });

  test('an account change during the script cancels before the commit', async () => {
    const { log } = desktop([], { 'script:{"baseUrl":"b"}': () => changeSession(session('a2'), false) });
    await expect(applyPlan(plan)).rejects.toThrow(ACCOUNT_SWITCHED);
    expect(log).toEqual(['prepare', 'script:{"baseUrl":"b"}', 'scriptFinish:tx1:false', 'rollback:tok1']);
  });

  test('a failing undo step gives the partial-recovery text', async () => {
    const { log } = desktop(['commit:tok1', 'rollback:tok1']);
    await expect(applyPlan(plan)).rejects.toThrow(PARTIAL_UNDO);
    expect(log).toContain('scriptFinish:tx1:false');
  });

  test('a rollback that cannot put a file back says which file and where its backup is', async () => {
    desktop(['commit:tok1', 'scriptFinish:tx1:false']);
    const told = await applyPlan(plan).then(
      () => '',
      (e: Error) => e.message,
    );
    expect(told).toBe(`${PARTIAL_UNDO}\nscriptFinish:tx1:false failed`);
  });

  test('a second apply of the same Agent fails at once', async () => {
    const { log } = desktop();
    const first = applyPlan(plan);
    await expect(applyPlan(plan)).rejects.toThrow('该 Agent 正在应用配置');
    await first;
    expect(log.filter((s) => s === 'prepare')).toHaveLength(1);
  });
});

describe('rules', () => {
  test.each([
    ['claude-code', 'anthropic-messages'],
    ['claude-desktop', 'anthropic-messages'],
    ['deepseek-harness', 'anthropic-messages'],
    ['codex', 'openai-responses'],
    ['chatgpt', 'openai-responses'],
    ['gemini', 'gemini-generate-content'],
    ['aider', 'openai-chat'],
  ])('protocol of %s', (agent, protocol) => expect(agentProtocol(agent)).toBe(protocol));

  test.each([
    ['gemini-pro-2', 'pro', true],
    ['pro', 'pro', true],
    ['x-pro', 'pro', true],
    ['gemini-prod', 'pro', false],
    ['improve-x', 'pro', false],
    ['claude-Opus-4', 'opus', true],
  ])('%s has word %s: %s', (model, word, has) => expect(modelHasWord(model, word)).toBe(has));

  test('Claude tiers from the verified models', () => {
    expect(claudeTiersFor(['gemini-pro-1', 'gemini-flash-2'], 'd')).toEqual({
      opus: 'gemini-pro-1',
      sonnet: 'gemini-flash-2',
      haiku: 'gemini-flash-2',
    });
    expect(claudeTiersFor(['c-opus-4', 'c-sonnet-4', 'c-haiku-3', 'x-pro'], 'd')).toEqual({
      opus: 'c-opus-4',
      sonnet: 'c-sonnet-4',
      haiku: 'c-haiku-3',
    });
    expect(claudeTiersFor(['plain'], 'plain')).toEqual({ opus: 'plain', sonnet: 'plain', haiku: 'plain' });
  });

  test('default model after a verification', () => {
    const c = { id: 'c', models: ['a', 'b'], verifiedModel: 'b' };
    expect(defaultModelAfterVerify('a', c)).toBe('a');
    expect(defaultModelAfterVerify('z', c)).toBe('b');
    expect(defaultModelAfterVerify('', { id: 'c', models: ['a'] })).toBe('a');
  });

  test('categories, working plan and channel lists', () => {
    const s = readSnapshot({
      plans: [{ agentId: 'aider', modelType: 'anthropic', selectionMode: 'manual', candidates: [{ id: 'p2', source: 'platform' }, { id: 'own', source: 'custom' }], mappings: [], categoryName: 'A', revision: 'r' }],
      available: { openai: [{ id: 'p1', source: 'platform' }], anthropic: [{ id: 'p2', source: 'platform' }, { id: 'p3', source: 'platform' }] },
      modelTypes: [
        { key: 'anthropic', enabled: true, sortOrder: 2 },
        { key: 'openai', enabled: true, sortOrder: 1 },
        { key: 'off', enabled: false, sortOrder: 0 },
        { key: 'gemini', enabled: true, sortOrder: 0 },
      ],
    });
    expect(shownCategories(s.modelTypes, ['anthropic', 'openai', 'off']).map((t) => t.key)).toEqual(['openai', 'anthropic']);
    const fresh = workingPlan(s, 'aider', 'openai');
    expect(fresh).toMatchObject({ selectionMode: 'follow', connectionMode: 'routed', categoryName: 'openai', revision: '' });
    expect(selectedChannels(s, fresh).map((c) => c.id)).toEqual(['p1']);
    expect(addableChannels(s, fresh)).toEqual([]);
    const stored = workingPlan(s, 'aider', 'anthropic');
    expect(stored.candidates.map((c) => c.id)).toEqual(['p2']);
    expect(addableChannels(s, stored).map((c) => c.id)).toEqual(['p3']);
  });

  test('channel faults and badges', () => {
    expect(channelFault({ id: 'a', remoteStatus: 'down' })).toBe('故障 · 渠道已失效');
    expect(channelFault({ id: 'a', remoteStatus: 'ready', unavailableModels: ['m'] })).toBe('部分模型不可用 · 正在检查恢复');
    expect(channelFault({ id: 'a', remoteStatus: 'ready', unavailableModels: [] })).toBe('');
    expect(multiplierBadge('1.5')).toBe('1.50×');
    expect(multiplierBadge(undefined)).toBe('');
  });

  test('the configuration script is asked for the host\'s own architecture', async () => {
    installDesktop({ host_system_info: () => ({ platform: 'macos', osVersion: '14.5', architecture: 'arm64' }) });
    const p = installPlatform();
    p.on('POST', '/v1/agents/codex/api-config', () => ({ body: { script: 'echo configured' } }));
    changeSession({ accountId: 'a1', email: 'a@x', accessToken: 'tok', expiresAt: Date.now() + 3_600_000 }, false);
    expect(await configScript('codex', '1.0.0', 'openai')).toEqual({ script: 'echo configured', interpreter: 'shell' });
    expect(JSON.parse(p.to('POST', '/v1/agents/codex/api-config')[0].body)).toEqual({ platform: 'macos', subPlatform: 'arm64', agentVersion: '1.0.0', modelType: 'openai' });
  });

  test('configuration target and script source', () => {
    expect(configTarget({ platform: 'Darwin', architecture: 'arm64' })).toEqual({ platform: 'macos', subPlatform: 'arm64' });
    expect(configTarget({ platform: 'linux', architecture: 'x86_64' })).toEqual({ platform: 'windows', subPlatform: 'x64' });
    expect(scriptSourceAllowed('https://api.maldrix.com')).toBe(true);
    expect(scriptSourceAllowed('http://127.0.0.1:47610')).toBe(true);
    expect(scriptSourceAllowed('http://api.maldrix.com')).toBe(false);
    expect(scriptSourceAllowed('https://u:p@api.maldrix.com')).toBe(false);
    expect(scriptSourceAllowed('file:///etc/passwd')).toBe(false);
  });
});
