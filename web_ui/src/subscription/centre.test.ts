import { describe, expect, test } from 'vitest';
import { type CentreDeps, NO_SUBSCRIPTION_NOTICE, SubscriptionCentre, formatAmount, overviewNotice, formatTime, overview, readQuota, readUsage, subscriptionLines, usageRow } from './centre';

const quota = {
  subscriptions: [
    { id: 'd', plan_name: '月卡', quota_mode: 'daily_reset', is_current: true, today_remaining: '2.5', daily_quota: 5, today_used: 2.5, next_reset_at: '2030-01-02T00:00:00Z' },
    { id: 'f', plan_name: '', is_current: true, current_remaining: 10, total_quota: '20', expires_at: '2030-02-01T00:00:00Z' },
    { id: 'old', status: 'expired', current_remaining: 0 },
  ],
};

describe('quota', () => {
  test('usable only with a subscriptions list, also under data', () => {
    expect(readQuota({ foo: 1 })).toBeNull();
    expect(readQuota(null)).toBeNull();
    expect(readQuota({ data: { subscriptions: [], total_remaining: '7', active_count: 'x' } })).toEqual({ subscriptions: [], total_remaining: 7 });
  });

  test('overview figures fall back to the current subscriptions', () => {
    const o = overview(readQuota(quota)!);
    expect(o.todayAvailable).toBe(12.5);
    expect(o.dailyRemaining).toBe(2.5);
    expect(o.activeCount).toBe(2);
    expect(o.fixed.map((s) => s.id)).toEqual(['f', 'old']);
    expect(o.daily.map((s) => s.id)).toEqual(['d']);
    expect(overview(readQuota({ ...quota, total_remaining: 99, active_count: 5 })!)).toMatchObject({ todayAvailable: 99, activeCount: 5 });
  });

  test('subscription rows', () => {
    const [daily, fixed, old] = quota.subscriptions;
    const d = subscriptionLines(daily);
    expect(d).toMatchObject({ name: '月卡', state: '当前有效', amount: '2.5 / 5', label: '今日剩余 · 今日已用 2.5' });
    expect(d.lines[0]).toBe('每日重置 · 订阅到期 —');
    expect(d.lines[1]).toMatch(/^下次重置 /);
    const f = subscriptionLines(fixed);
    expect(f).toMatchObject({ name: 'API 订阅', amount: '10 / 20', label: '剩余总额' });
    expect(f.lines[0]).toMatch(/^固定总额 · 订阅到期 2030/);
    expect(subscriptionLines(old).state).toBe('已过期');
    expect(subscriptionLines({ status: 'revoked' }).state).toBe('已撤销');
    expect(subscriptionLines({}).state).toBe('历史订阅');
  });
});

describe('display', () => {
  test.each([
    [1234.56789, 3, '1,234.568'],
    ['0.5', 3, '0.5'],
    ['abc', 3, '-'],
    [undefined, 3, '-'],
    [0.123456789, 8, '0.12345679'],
  ])('amount %s', (v, d, out) => expect(formatAmount(v, d)).toBe(out));

  test('times', () => {
    expect(formatTime('')).toBe('');
    expect(formatTime('not a date')).toBe('not a date');
    expect(formatTime('2030-01-01T00:00:00Z')).toMatch(/2030/);
  });

  test('usage rows', () => {
    expect(usageRow({})).toEqual({ model: '模型调用', time: '', channel: '未标记渠道', tokens: '输入 - · 输出 - · 合计 -', cost: '-', status: '已完成' });
    expect(usageRow({ groupId: 'g7', cost: 'n/a' })).toMatchObject({ channel: '渠道 g7', cost: '-' });
    expect(usageRow({ group_name: '渠道乙', inputTokens: 1200, outputTokens: 30, totalTokens: 1230, cost: 0.00012, currency: 'CNY' })).toMatchObject({
      channel: '渠道乙',
      tokens: '输入 1,200 · 输出 30 · 合计 1,230',
      cost: '0.00012 CNY',
    });
    expect(readUsage({ items: { items: [{ model: 'm' }] } }, 3)).toEqual({ items: [{ model: 'm' }], page: 3 });
    expect(readUsage({ items: [], page: 2 }, 1).page).toBe(2);
  });
});

// A centre whose requests wait until the test answers them.
function centre(signedIn = true) {
  const pending: { kind: 'summary' | 'usage'; page?: number; resolve(v: unknown): void; reject(e: unknown): void }[] = [];
  const ask = (kind: 'summary' | 'usage', page?: number) =>
    new Promise<unknown>((resolve, reject) => pending.push({ kind, page, resolve, reject }));
  const reported: unknown[] = [];
  const deps: CentreDeps = {
    signedIn: () => signedIn,
    summary: () => ask('summary'),
    usage: (page) => ask('usage', page),
    now: () => 1000,
    reportUsageFailure: (e) => reported.push(e),
  };
  const c = new SubscriptionCentre(deps);
  const tick = () => new Promise((r) => setTimeout(r, 0));
  return { c, pending, reported, tick };
}

describe('refresh', () => {
  test('the overview says what it waits for, and that the quota failed once the first summary failed', async () => {
    const { c, pending, tick } = centre();
    expect(overviewNotice(c.state)).toBe('正在读取订阅额度…');
    const first = c.refresh();
    expect(overviewNotice(c.state)).toBe('正在读取订阅额度…');
    pending.shift()!.reject(new Error('API 订阅服务暂不可用'));
    await first;
    expect(c.state.error).toBe('订阅信息刷新失败，已有数据保留为上次结果，请重试。');
    expect(overviewNotice(c.state)).toBe('订阅额度暂时无法获取，请刷新重试');
    // A summary that arrives later decides again.
    const second = c.refresh();
    await tick();
    pending.shift()!.resolve({ accountReady: false, deviceReady: false });
    await second;
    expect(overviewNotice(c.state)).toBe(NO_SUBSCRIPTION_NOTICE);
  });

  test('a summary with an unusable quota keeps the quota shown before and names the part', async () => {
    const { c, pending, tick } = centre();
    const first = c.refresh();
    pending.shift()!.resolve({ accountReady: true, deviceReady: true, quota });
    await first;
    expect(c.state).toMatchObject({ error: '', lastComplete: 1000, loading: false });
    const second = c.refresh();
    await tick();
    pending.shift()!.resolve({ accountReady: true, deviceReady: true, quota: { nothing: true } });
    await second;
    expect(c.state.error).toBe('订阅额度刷新失败，已有数据保留为上次结果，请重试。');
    expect(readQuota(c.state.summary?.quota)?.subscriptions).toHaveLength(3);
  });

  test('one refresh at a time; "again" runs one more afterwards', async () => {
    const { c, pending, tick } = centre();
    const a = c.refresh();
    const b = c.refresh();
    const again = c.refresh(true);
    expect(pending).toHaveLength(1);
    pending.shift()!.resolve({ deviceReady: false });
    await a;
    await b;
    await tick();
    expect(pending).toHaveLength(1);
    pending.shift()!.resolve({ deviceReady: false });
    await again;
    expect(pending).toHaveLength(0);
  });

  test('the usage page joins a refresh on the usage tab; failures name their parts', async () => {
    const { c, pending, tick } = centre();
    const first = c.refresh();
    pending.shift()!.resolve({ deviceReady: true });
    await first;
    c.setTab('usage');
    expect(pending.map((p) => [p.kind, p.page])).toEqual([['usage', 1]]);
    pending.shift()!.resolve({ items: [{ model: 'a' }], page: 1 });
    await tick();
    expect(c.state.items).toEqual([{ model: 'a' }]);

    const second = c.refresh();
    await tick();
    expect(pending.map((p) => p.kind)).toEqual(['summary', 'usage']);
    pending[0].reject(new Error('down'));
    pending[1].reject(new Error('down'));
    pending.length = 0;
    await second;
    expect(c.state.error).toBe('订阅信息、调用记录刷新失败，已有数据保留为上次结果，请重试。');
    expect(c.state.items).toEqual([{ model: 'a' }]);
  });

  test('deviceReady turning false moves the centre to the overview', async () => {
    const { c, pending, tick } = centre();
    const first = c.refresh();
    pending.shift()!.resolve({ deviceReady: true });
    await first;
    c.setTab('usage');
    pending.shift()!.resolve({ items: [] });
    await tick();
    const second = c.refresh();
    await tick();
    pending.shift()!.resolve({ deviceReady: false });
    pending.shift()!.resolve({ items: [] });
    await second;
    expect(c.state.tab).toBe('overview');
  });

  test('a page answer of a superseded request is dropped; a current failure is reported', async () => {
    const { c, pending, reported, tick } = centre();
    const first = c.refresh();
    pending.shift()!.resolve({ deviceReady: true });
    await first;
    void c.changePage(2);
    void c.changePage(3);
    const [two, three] = pending.splice(0);
    three.resolve({ items: [{ model: 'three' }] });
    await tick();
    two.resolve({ items: [{ model: 'two' }], page: 2 });
    await tick();
    expect(c.state).toMatchObject({ page: 3, items: [{ model: 'three' }] });
    void c.changePage(4);
    pending.shift()!.reject(new Error('down'));
    await tick();
    expect(c.state.error).toBe('调用记录刷新失败，已保留上次数据，请重试。');
    expect(reported).toHaveLength(1);
  });

  test('signed out: nothing is requested', async () => {
    const { c, pending } = centre(false);
    await c.refresh();
    expect(pending).toHaveLength(0);
    await c.changePage(2);
    expect(pending).toHaveLength(0);
  });
});
