import { afterEach, describe, expect, it, vi } from 'vitest';
import { changeSession, markRestored } from '../account/current';
import { catalogStore } from '../agents/catalog';
import { installDesktop, installPlatform, resetAll } from '../test/fakes';
import { click, flushAct, render, unmountAll } from '../test/render';
import { Shell } from './Shell';

const session = { accountId: 'a1', email: 'a@x', accessToken: 'tok', expiresAt: Date.now() + 3_600_000 };

afterEach(async () => {
  await unmountAll();
  catalogStore.resetForTests();
  vi.useRealTimers();
  resetAll();
});

function navButton(container: HTMLElement, label: string): HTMLButtonElement {
  const b = [...container.querySelectorAll<HTMLButtonElement>('.nav button')].find((x) => x.textContent === label);
  if (!b) throw new Error(`no navigation entry ${label}`);
  return b;
}

describe('page switching', () => {
  it('entering the Agents page refreshes the Agent catalog, at most once in 30 s', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    installDesktop({ agent_runtime_list: () => [] });
    const p = installPlatform();
    p.on('GET', '/v1/agents/catalog', () => ({ body: { agents: [{ agentId: 'codex', hasOffering: true }] } }));
    changeSession(session, false);
    markRestored();
    const { container } = await render(<Shell />);
    await flushAct();
    const asked = () => p.to('GET', '/v1/agents/catalog').length;
    // The sign-in's forced refresh.
    expect(asked()).toBe(1);

    vi.setSystemTime(Date.now() + 31_000);
    await click(navButton(container, '会话管理'));
    await flushAct();
    await click(navButton(container, 'AI工作台'));
    await flushAct();
    expect(asked()).toBe(2);
    // Within 30 s of that refresh, entering again asks nothing.
    await click(navButton(container, '会话管理'));
    await flushAct();
    await click(navButton(container, 'AI工作台'));
    await flushAct();
    expect(asked()).toBe(2);
  });

  it('a signed-out window asks the daemon for no routing snapshot', async () => {
    const d = installDesktop({ agent_runtime_list: () => [], agent_task_list: () => [], routing_command: () => Promise.reject('请先登录 Tavrin 账号') });
    // An installed Agent: its API reachability is checked on the Agents page.
    d.state.set('agent_snapshots', { items: [{ id: 'codex', status: 'installed', version: '1.0.0' }] });
    // Signed out, the window still reads the public operational settings;
    // answered, they record nothing, so only routing could.
    installPlatform().on('GET', '/v1/content/operational-settings', () => ({ body: { resolved: true } }));
    markRestored();
    await render(<Shell />);
    await flushAct();
    expect(d.callsOf('routing_command').map((a) => a.action)).toEqual([]);
    expect(d.recorded.map((e) => (e as { operation: string }).operation)).toEqual([]);
  });
});
