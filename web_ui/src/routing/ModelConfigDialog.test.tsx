import { afterEach, describe, expect, it } from 'vitest';
import { buildView } from '../agents/catalog';
import { installDesktop, resetAll } from '../test/fakes';
import { click, flushAct, render, unmountAll } from '../test/render';
import { ModelConfigDialog } from './ModelConfigDialog';

afterEach(async () => {
  await unmountAll();
  resetAll();
});

describe('model configuration dialog', () => {
  it('the own-API form of an Agent without model categories draws no empty tab bar', async () => {
    installDesktop({ routing_command: () => ({ plans: [], active: {}, available: {}, modelTypes: [], statuses: {} }) });
    const agent = buildView({ agentId: 'codex', hasOffering: true, capabilities: {}, supportedModelTypes: ['openai'] });
    await render(<ModelConfigDialog agent={agent} agentId="codex" installedVersion="1.0.0" onClose={() => {}} onSaved={async () => {}} />);
    await flushAct();
    const box = document.querySelector<HTMLElement>('[role="dialog"]')!;
    await click([...box.querySelectorAll('button')].find((b) => b.textContent === '智能路由')!);
    expect(box.textContent).toContain('连接自己的 API');
    expect([...box.querySelectorAll('[role="tablist"]')].filter((t) => t.children.length === 0)).toHaveLength(0);
    expect(box.textContent).toContain('当前 Agent 没有可用的模型分类');
  });

  it('chooses the first category once the model types arrive after the first snapshot', async () => {
    // At a first start the daemon knows no model types until the dialog's
    // own refresh has fetched them.
    let types: unknown[] = [];
    installDesktop({
      routing_command: (a) => {
        if (a.action === 'routing_refresh_types') {
          types = [{ key: 'openai', displayName: 'OpenAI', enabled: true, sortOrder: 1, models: [] }];
          return null;
        }
        return {
          plans: [],
          active: {},
          available: { openai: [{ id: 'c1', name: '渠道一', source: 'platform', models: ['m1'], remoteStatus: 'ready' }] },
          modelTypes: types,
          statuses: {},
        };
      },
    });
    const agent = buildView({ agentId: 'aider', hasOffering: true, capabilities: {}, supportedModelTypes: ['openai'] });
    await render(<ModelConfigDialog agent={agent} agentId="aider" installedVersion="1.0.0" onClose={() => {}} onSaved={async () => {}} />);
    await flushAct();
    const box = document.querySelector<HTMLElement>('[role="dialog"]')!;
    expect(box.textContent).not.toContain('当前 Agent 没有可用的模型分类');
    expect(box.querySelectorAll('.channel')).toHaveLength(1);
  });
});
