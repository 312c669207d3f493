import { afterEach, describe, expect, it } from 'vitest';
import { buildView, catalogStore } from '../agents/catalog';
import { ShellContext } from '../shell/context';
import { installDesktop, resetAll } from '../test/fakes';
import { click, flushAct, render, unmountAll } from '../test/render';
import { fakeShell } from '../test/shell';
import { SessionsPage } from './SessionsPage';

afterEach(async () => {
  await unmountAll();
  catalogStore.resetForTests();
  resetAll();
});

const caps = { runtimeMode: 'cli', sessionManagement: true, supportedOperations: ['startSession'] };

function seedCatalog() {
  catalogStore.seed({
    catalog: [buildView({ agentId: 'codex', hasOffering: true, capabilities: caps }), buildView({ agentId: 'grok', hasOffering: true, capabilities: caps })],
    snapshots: { codex: { id: 'codex', status: 'installed' }, grok: { id: 'grok', status: 'installed' } },
    loading: false,
    error: '',
  });
}

async function page() {
  const r = await render(
    <ShellContext.Provider value={fakeShell({ page: 'sessions' })}>
      <SessionsPage />
    </ShellContext.Provider>,
  );
  await flushAct();
  return r.container;
}

const button = (root: ParentNode, label: string) => {
  const b = [...root.querySelectorAll<HTMLButtonElement>('button')].find((x) => x.textContent?.trim() === label);
  if (!b) throw new Error(`no button ${label}`);
  return b;
};
const dialog = () => document.querySelector<HTMLElement>('[role="dialog"]');
const choice = (name: string) => [...dialog()!.querySelectorAll<HTMLButtonElement>('.sessions-choice')].find((b) => b.textContent?.includes(name))!;

describe('new-session dialog', () => {
  it('shows the Agents with their marks, can be cancelled at the Agent step', async () => {
    installDesktop({ session_list_page: () => ({ sessions: [], hasMore: false }), default_working_directory: () => '/home/u/Tavrin/workspace/a' });
    seedCatalog();
    const root = await page();
    await click(button(root.querySelector('.sessions-head')!, '新建会话'));
    const marks = [...dialog()!.querySelectorAll('[data-agent-mark]')].map((m) => [m.getAttribute('data-agent-mark'), m.textContent]);
    expect(marks).toEqual([
      ['codex', 'C'],
      ['grok', 'G'],
    ]);
    await click(button(dialog()!, '取消'));
    expect(dialog()).toBeNull();
  });

  it('says it prepares the default directory only while that read runs', async () => {
    let answer: (v: unknown) => void = () => {};
    let fail: (e: unknown) => void = () => {};
    installDesktop({
      session_list_page: () => ({ sessions: [], hasMore: false }),
      default_working_directory: () =>
        new Promise((resolve, reject) => {
          answer = resolve;
          fail = reject;
        }),
    });
    seedCatalog();
    const root = await page();
    const field = () => dialog()!.querySelector<HTMLInputElement>('.sessions-dir-pick input')!;
    await click(button(root.querySelector('.sessions-head')!, '新建会话'));
    await click(choice('Codex CLI'));
    expect(field().placeholder).toBe('正在准备默认工作目录…');
    answer('/home/u/Tavrin/workspace/a');
    await flushAct();
    expect(field().value).toBe('/home/u/Tavrin/workspace/a');
    expect(field().placeholder).toBe('选择项目文件夹');

    // Cleared by the user, or after a failed read: the plain placeholder.
    await click(button(dialog()!, '取消'));
    await click(button(root.querySelector('.sessions-head')!, '新建会话'));
    await click(choice('Codex CLI'));
    fail('task daemon unreachable');
    await flushAct();
    expect(field().value).toBe('');
    expect(field().placeholder).toBe('选择项目文件夹');
  });
});

describe('stop-all dialog', () => {
  it('shows each command-line Agent with its mark', async () => {
    installDesktop({ session_list_page: () => ({ sessions: [], hasMore: false }) });
    seedCatalog();
    const root = await page();
    await click(button(root, '停止所有'));
    await flushAct();
    expect([...dialog()!.querySelectorAll('[data-agent-mark]')].map((m) => m.textContent)).toEqual(['C', 'G']);
  });
});
