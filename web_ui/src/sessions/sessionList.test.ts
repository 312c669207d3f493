import { describe, expect, it, test } from 'vitest';
import { INCOMPLETE_READ, INITIAL_LIST, type ListScreen, type ListState, type PageReader, SessionPager, listScreen, readAllSessions, stopAllSummary, stopSessions } from './sessionList';
import type { SessionRecord } from './sessionText';

const rec = (id: string, extra: Partial<SessionRecord> = {}): SessionRecord => ({ sessionId: id, ...extra });

// A reader whose answers the test settles by hand, in any order.
function manualReader() {
  const pending: { opts: Parameters<PageReader>[0]; resolve(v: unknown): void; reject(e: unknown): void }[] = [];
  const read: PageReader = (opts) => new Promise((resolve, reject) => pending.push({ opts, resolve, reject }));
  return { read, pending };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('first page and load more', () => {
  test('an answer for an older search text is discarded; the newer one shows', async () => {
    const r = manualReader();
    const p = new SessionPager(r.read, () => {});
    p.setSearch('a');
    const first = p.loadFirst();
    p.setSearch('ab');
    const second = p.loadFirst();
    await flush();
    expect(r.pending).toHaveLength(1); // serialised behind the running load
    r.pending[0].resolve({ sessions: [rec('old')], hasMore: false });
    await first;
    await flush();
    expect(r.pending[1].opts).toMatchObject({ cursor: 0, cursorKey: '', pageSize: 20, query: 'ab' });
    r.pending[1].resolve({ sessions: [rec('new')], hasMore: false });
    await second;
    expect(p.state.sessions.map((s) => s.sessionId)).toEqual(['new']);
  });

  test('a waiting load with the same query does not load twice', async () => {
    const r = manualReader();
    const p = new SessionPager(r.read, () => {});
    const a = p.loadFirst();
    const b = p.loadFirst();
    r.pending[0].resolve({ sessions: [], hasMore: false });
    await Promise.all([a, b]);
    expect(r.pending).toHaveLength(1);
  });

  test('load-more after a reload is dropped and never duplicates', async () => {
    const r = manualReader();
    const p = new SessionPager(r.read, () => {});
    const a = p.loadFirst();
    r.pending[0].resolve({ sessions: [rec('1'), rec('2')], hasMore: true, nextCursor: 5, nextCursorKey: 'k' });
    await a;
    const more = p.loadMore();
    expect(r.pending[1].opts).toMatchObject({ cursor: 5, cursorKey: 'k', pageSize: 20 });
    void p.loadMore(); // one at a time
    expect(r.pending).toHaveLength(2);
    const reload = p.loadFirst();
    r.pending[2].resolve({ sessions: [rec('0'), rec('1'), rec('2')], hasMore: true, nextCursor: 5, nextCursorKey: 'k' });
    await reload;
    r.pending[1].resolve({ sessions: [rec('3')], hasMore: false });
    await more;
    expect(p.state.sessions.map((s) => s.sessionId)).toEqual(['0', '1', '2']);
    expect(p.state.hasMore).toBe(true);

    const again = p.loadMore();
    r.pending[3].resolve({ sessions: [rec('2'), rec('3')], hasMore: false });
    await again;
    expect(p.state.sessions.map((s) => s.sessionId)).toEqual(['0', '1', '2', '3']);
    expect(p.state.hasMore).toBe(false);
  });

  test.each([
    [false, 'dial: ECONNREFUSED', true, '会话列表暂时无法读取，正在后台重试。'],
    [true, 'dial: ECONNREFUSED', true, '会话列表暂时无法刷新，正在后台重试。'],
    [false, 'open /home/u/x: bad', false, '会话暂时不可用，请稍后重试'],
    [true, 'bad thing', false, 'bad thing'],
  ])('failure after an earlier success %s: %s', async (loadedBefore, error, retry, message) => {
    let fail = !loadedBefore;
    const p = new SessionPager(async () => {
      if (fail) throw error;
      return { sessions: [rec('x')], hasMore: false };
    }, () => {});
    if (loadedBefore) {
      await p.loadFirst();
      fail = true;
    }
    await p.loadFirst();
    expect(p.state).toMatchObject({ retry, message, loading: false, failed: true });
    // The rows an earlier read listed stay; none appear from a failed one.
    expect(p.state.sessions.map((s) => s.sessionId)).toEqual(loadedBefore ? ['x'] : []);
    fail = false;
    await p.loadFirst();
    expect(p.state).toMatchObject({ retry: false, message: '', failed: false });
  });
});

describe('full read and stop all', () => {
  test('one whole list, taken by session id in its order; an answer that is no list fails', async () => {
    let calls = 0;
    const all = await readAllSessions(async () => {
      calls += 1;
      return [rec('a'), rec('b'), { sessionId: '' }, 'junk', rec('a', { status: 'exited' }), rec('c')];
    });
    expect(calls).toBe(1);
    expect(all.map((s) => s.sessionId)).toEqual(['a', 'b', 'c']);
    expect(all[0].status).toBe('exited');

    await expect(readAllSessions(async () => ({ sessions: [] }))).rejects.toThrow(INCOMPLETE_READ);
    await expect(readAllSessions(async () => Promise.reject(new Error('会话状态不可用')))).rejects.toThrow('会话状态不可用');
  });

  test('at most three stops at once, in list order; still-stopping answers fail', async () => {
    const list = ['1', '2', '3', '4', '5'].map((id) => rec(id, { status: 'running', agentId: id === '5' ? 'other' : 'codex', sessionName: `n${id}` }));
    list.push(rec('6', { status: 'stopped', agentId: 'codex' }));
    let running = 0;
    let peak = 0;
    const order: string[] = [];
    const progress: string[] = [];
    const out = await stopSessions(
      list,
      new Set(['codex']),
      async (s) => {
        order.push(s.sessionId);
        running += 1;
        peak = Math.max(peak, running);
        await flush();
        running -= 1;
        return { ...s, status: s.sessionId === '2' ? 'stopping' : 'stopped' };
      },
      (handled, total) => progress.push(`${handled}/${total}`),
    );
    expect(peak).toBe(3);
    expect(order).toEqual(['1', '2', '3', '4']);
    expect(progress).toEqual(['1/4', '2/4', '3/4', '4/4']);
    expect(stopAllSummary(out)).toEqual({ status: '已停止 3 个会话', error: '1 个会话停止失败：n2' });
  });

  test('nothing running', async () => {
    const out = await stopSessions([rec('1', { status: 'stopped', agentId: 'codex' })], new Set(['codex']), async () => null, () => {});
    expect(stopAllSummary(out)).toEqual({ status: '所选 Agent 没有运行中的会话', error: '' });
  });
});

describe('what the page shows in place of its list', () => {
  it('keeps the list (and its no-match line) whenever a search is involved', () => {
    const one = [{ sessionId: 's1' }];
    const cases: [string, Partial<ListState>, string, number, ListScreen, boolean?][] = [
      ['loading', { loading: true }, '', 1, 'loading'],
      ['no Agent, no session', {}, '', 0, 'no-agent'],
      ['no session yet', {}, '', 1, 'no-session'],
      ['a list message', { message: '会话暂时不可用，请稍后重试' }, '', 1, 'list'],
      ['sessions', { sessions: one }, '', 1, 'list'],
      ['typed search, nothing answered yet', { sessions: one }, 'zzz', 1, 'list'],
      ['search answered with nothing', { query: 'zzz' }, 'zzz', 1, 'list'],
      ['search answered with nothing, no startable Agent', { query: 'zzz' }, 'zzz', 0, 'list'],
      ['search cleared, the old answer still shown', { query: 'zzz' }, '', 1, 'list'],
      // A list that could not be read is no empty store, whatever else holds.
      ['read failed', { failed: true, message: '读取会话列表失败：x' }, '', 1, 'failed'],
      ['read failed, no startable Agent', { failed: true }, '', 0, 'failed'],
      ['read failed for a search', { failed: true, query: 'zzz' }, 'zzz', 1, 'failed'],
      ['read failed while retrying', { failed: true, retry: true }, '', 0, 'failed'],
      ['read failed with sessions listed before', { failed: true, sessions: one }, '', 1, 'list'],
      // A daemon that is not ready leaves the Agents unknown, not absent.
      ['daemon not ready, nothing recorded', {}, '', 0, 'no-daemon', false],
      ['daemon not ready, the desktop\'s own records', { sessions: one }, '', 0, 'list', false],
      ['daemon not ready, a search', { query: 'zzz' }, 'zzz', 0, 'list', false],
      ['daemon not ready, loading', { loading: true }, '', 0, 'loading', false],
      ['daemon not ready, read failed', { failed: true }, '', 0, 'failed', false],
    ];
    for (const [name, patch, search, startable, want, ready = true] of cases) {
      expect(listScreen({ ...INITIAL_LIST, loading: false, ...patch }, search, startable, ready), name).toBe(want);
    }
  });
});
