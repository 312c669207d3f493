import { afterEach, describe, expect, it } from 'vitest';
import { catalogStore } from '../agents/catalog';
import { ShellContext } from '../shell/context';
import { installDesktop, resetAll } from '../test/fakes';
import { flushAct, render, unmountAll } from '../test/render';
import { fakeShell } from '../test/shell';
import { routingWarningText } from './RoutingWarningBadge';
import { SessionsPage } from './SessionsPage';

afterEach(async () => {
  await unmountAll();
  catalogStore.resetForTests();
  resetAll();
});

const WARNING = '路由端口被其他用户（uid 65534）的程序占用，此会话的模型请求可能被其接收';

const session = (id: string, status: string, routingWarning?: string) => ({
  sessionId: id,
  sessionName: id,
  agentId: 'codex',
  status,
  workingDirectory: '/w',
  startedAt: '1',
  ...(routingWarning === undefined ? {} : { routingWarning }),
});

describe('routing warning', () => {
  it.each([
    ['running with a warning', session('a', 'running', WARNING), WARNING],
    ['running without one', session('a', 'running'), ''],
    ['blank', session('a', 'running', '  '), ''],
    ['ended', session('a', 'exited', WARNING), ''],
  ])('%s', (_, s, want) => expect(routingWarningText(s)).toBe(want));

  it('shows in the row of each running session that has it', async () => {
    installDesktop({
      session_list_page: () => ({
        sessions: [session('s1', 'running', WARNING), session('s2', 'running'), session('s3', 'stopped', WARNING)],
        hasMore: false,
      }),
    });
    const r = await render(
      <ShellContext.Provider value={fakeShell({ page: 'sessions' })}>
        <SessionsPage />
      </ShellContext.Provider>,
    );
    await flushAct();
    const warned = [...r.container.querySelectorAll('[data-session-id]')]
      .filter((row) => row.querySelector('.session-routing-warning'))
      .map((row) => [row.getAttribute('data-session-id'), row.querySelector('.session-routing-warning')!.textContent]);
    expect(warned).toEqual([['s1', WARNING]]);
  });
});
