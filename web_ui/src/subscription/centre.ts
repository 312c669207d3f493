// The API subscription centre's data: reading the quota and usage answers,
// the overview figures, number and time display, and the refresh that keeps
// one request set in flight and drops answers of superseded generations.
import { isRecord } from '../data/errors';

// ---- display ----

function numeric(v: unknown): number | null {
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  if (typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v))) return Number(v);
  return null;
}

export function formatAmount(v: unknown, maxDecimals = 3): string {
  const n = numeric(v);
  return n === null ? '-' : new Intl.NumberFormat('zh-CN', { maximumFractionDigits: maxDecimals }).format(n);
}

export function formatTime(v: unknown): string {
  if (v === undefined || v === null || v === '') return '';
  const t = typeof v === 'number' ? new Date(v) : new Date(String(v));
  return Number.isNaN(t.getTime()) ? String(v) : t.toLocaleString('zh-CN');
}

// ---- quota ----

export interface Subscription {
  id?: unknown;
  plan_name?: unknown;
  status?: unknown;
  is_current?: unknown;
  quota_mode?: unknown;
  today_remaining?: unknown;
  current_remaining?: unknown;
  daily_quota?: unknown;
  total_quota?: unknown;
  today_used?: unknown;
  expires_at?: unknown;
  current_quota_expires_at?: unknown;
  next_reset_at?: unknown;
}

export interface Quota {
  subscriptions: Subscription[];
  total_remaining?: number;
  active_count?: number;
}

// The usable quota of a summary's `quota` (or of its `data`), else null.
export function readQuota(raw: unknown): Quota | null {
  const q = isRecord(raw) && isRecord(raw.data) ? raw.data : raw;
  if (!isRecord(q) || !Array.isArray(q.subscriptions)) return null;
  const out: Quota = { subscriptions: q.subscriptions.filter(isRecord) as Subscription[] };
  const total = numeric(q.total_remaining);
  const active = numeric(q.active_count);
  if (total !== null) out.total_remaining = total;
  if (active !== null) out.active_count = active;
  return out;
}

export const isDaily = (s: Subscription) => s.quota_mode === 'daily_reset';
const sum = (list: Subscription[], pick: (s: Subscription) => unknown) => list.reduce((n, s) => n + (numeric(pick(s)) ?? 0), 0);

export interface Overview {
  todayAvailable: number;
  dailyRemaining: number;
  activeCount: number;
  fixed: Subscription[];
  daily: Subscription[];
}

export function overview(q: Quota): Overview {
  const current = q.subscriptions.filter((s) => s.is_current === true);
  return {
    todayAvailable: q.total_remaining ?? sum(current, (s) => (isDaily(s) ? s.today_remaining : s.current_remaining)),
    dailyRemaining: sum(current.filter(isDaily), (s) => s.today_remaining),
    activeCount: q.active_count ?? current.length,
    fixed: q.subscriptions.filter((s) => !isDaily(s)),
    daily: q.subscriptions.filter(isDaily),
  };
}

export function subscriptionState(s: Subscription): string {
  if (s.is_current === true) return '当前有效';
  if (s.status === 'revoked') return '已撤销';
  if (s.status === 'expired') return '已过期';
  return typeof s.status === 'string' && s.status ? s.status : '历史订阅';
}

export function subscriptionLines(s: Subscription): { name: string; state: string; amount: string; label: string; lines: string[] } {
  const daily = isDaily(s);
  const cap = daily ? s.daily_quota : s.total_quota;
  const amount = formatAmount(daily ? s.today_remaining : s.current_remaining) + (cap !== undefined && cap !== null && cap !== '' ? ` / ${formatAmount(cap)}` : '');
  const used = s.today_used !== undefined && s.today_used !== null && s.today_used !== '';
  const label = daily ? `今日剩余${used ? ` · 今日已用 ${formatAmount(s.today_used)}` : ''}` : '剩余总额';
  const lines = [`${daily ? '每日重置' : '固定总额'} · 订阅到期 ${s.expires_at ? formatTime(s.expires_at) : '—'}`];
  if (s.current_quota_expires_at) lines.push(`本期额度到期 ${formatTime(s.current_quota_expires_at)}`);
  if (daily && s.next_reset_at) lines.push(`下次重置 ${formatTime(s.next_reset_at)}`);
  const name = typeof s.plan_name === 'string' && s.plan_name ? s.plan_name : 'API 订阅';
  return { name, state: subscriptionState(s), amount, label, lines };
}

// ---- usage ----

export interface UsageItem {
  model?: unknown;
  time?: unknown;
  groupName?: unknown;
  group_name?: unknown;
  groupId?: unknown;
  inputTokens?: unknown;
  outputTokens?: unknown;
  totalTokens?: unknown;
  cost?: unknown;
  currency?: unknown;
  status?: unknown;
}

export function readUsage(raw: unknown, requested: number): { items: UsageItem[]; page: number } {
  const r = isRecord(raw) ? raw : {};
  const list = Array.isArray(r.items) ? r.items : isRecord(r.items) && Array.isArray(r.items.items) ? r.items.items : [];
  const page = numeric(r.page);
  return { items: list.filter(isRecord) as UsageItem[], page: page ?? requested };
}

const nonEmpty = (v: unknown) => (typeof v === 'string' && v !== '' ? v : typeof v === 'number' ? String(v) : '');

export function usageRow(i: UsageItem): { model: string; time: string; channel: string; tokens: string; cost: string; status: string } {
  const group = nonEmpty(i.groupName) || nonEmpty(i.group_name);
  const id = nonEmpty(i.groupId);
  const cost = numeric(i.cost);
  return {
    model: nonEmpty(i.model) || '模型调用',
    time: formatTime(i.time),
    channel: group || (id ? `渠道 ${id}` : '未标记渠道'),
    tokens: `输入 ${formatAmount(i.inputTokens, 0)} · 输出 ${formatAmount(i.outputTokens, 0)} · 合计 ${formatAmount(i.totalTokens, 0)}`,
    cost: cost === null ? '-' : `${formatAmount(cost, 8)} ${nonEmpty(i.currency) || 'USD'}`,
    status: nonEmpty(i.status) || '已完成',
  };
}

// ---- the centre's refresh ----

export interface Summary {
  deviceReady?: unknown;
  accountReady?: unknown;
  quota?: unknown;
  [key: string]: unknown;
}

export interface CentreState {
  tab: 'overview' | 'usage';
  summary: Summary | null;
  items: UsageItem[];
  page: number;
  error: string;
  loading: boolean;
  usageLoading: boolean;
  lastComplete: number | null;
  // The last summary request failed (no summary may have come at all).
  summaryFailed: boolean;
}

export interface CentreDeps {
  signedIn(): boolean;
  summary(): Promise<unknown>;
  usage(page: number): Promise<unknown>;
  now(): number;
  reportUsageFailure(e: unknown): void;
}

export const INITIAL_CENTRE: CentreState = {
  tab: 'overview',
  summary: null,
  items: [],
  page: 1,
  error: '',
  loading: false,
  usageLoading: false,
  lastComplete: null,
  summaryFailed: false,
};

export const NO_SUBSCRIPTION_NOTICE = '当前账号还没有 API 订阅，开通后可在这里查看额度。';

// What the overview says without a usable quota: reading while a refresh
// runs or before the first summary; the quota's failure when the account
// is ready or when the summary itself could not be had; else that there is
// no subscription yet.
export function overviewNotice(state: CentreState): string {
  if (state.loading) return '正在读取订阅额度…';
  if (state.summary === null) return state.summaryFailed ? '订阅额度暂时无法获取，请刷新重试' : '正在读取订阅额度…';
  if (state.summary.accountReady === true) return '订阅额度暂时无法获取，请刷新重试';
  return NO_SUBSCRIPTION_NOTICE;
}

export class SubscriptionCentre {
  state: CentreState = { ...INITIAL_CENTRE };
  private listeners = new Set<(s: CentreState) => void>();
  private refreshGen = 0;
  private usageGen = 0;
  private inFlight: Promise<void> | null = null;

  constructor(private deps: CentreDeps) {}

  subscribe(l: (s: CentreState) => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  private set(patch: Partial<CentreState>) {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l(this.state);
  }

  // After a change of account or platform: nothing shown is kept.
  reset(): void {
    this.set({ summary: null, items: [], lastComplete: null, error: '', summaryFailed: false });
  }

  async refresh(again = false): Promise<void> {
    if (this.inFlight) {
      await this.inFlight.catch(() => {});
      if (again) return this.refresh(false);
      return;
    }
    const run = this.run();
    this.inFlight = run;
    try {
      await run;
    } finally {
      if (this.inFlight === run) this.inFlight = null;
    }
  }

  private async run(): Promise<void> {
    const gen = ++this.refreshGen;
    const signedIn = this.deps.signedIn();
    const previous = this.state.summary;
    const includeUsage = signedIn && this.state.tab === 'usage' && previous?.deviceReady === true;
    const usageGen = includeUsage ? ++this.usageGen : -1;
    const page = this.state.page;
    this.set({ loading: true, error: '', ...(includeUsage ? { usageLoading: true } : {}) });
    const [summary, usage] = await Promise.allSettled([
      signedIn ? this.deps.summary() : Promise.resolve(undefined),
      includeUsage ? this.deps.usage(page) : Promise.resolve(undefined),
    ]);
    if (gen !== this.refreshGen) return;
    const failed: string[] = [];
    const patch: Partial<CentreState> = {};
    if (signedIn) {
      if (summary.status === 'fulfilled') {
        let next: Summary = isRecord(summary.value) ? (summary.value as Summary) : {};
        if (next.accountReady === true && !readQuota(next.quota)) {
          failed.push('订阅额度');
          if (previous?.accountReady === true) next = { ...next, quota: previous.quota };
        }
        patch.summary = next;
        patch.summaryFailed = false;
        if (next.deviceReady !== true && this.state.tab === 'usage') patch.tab = 'overview';
      } else {
        failed.push('订阅信息');
        patch.summaryFailed = true;
      }
    }
    if (includeUsage && usageGen === this.usageGen) {
      if (usage.status === 'fulfilled') {
        const read = readUsage(usage.value, page);
        patch.items = read.items;
        patch.page = read.page;
      } else {
        failed.push('调用记录');
      }
    }
    if (failed.length > 0) patch.error = `${failed.join('、')}刷新失败，已有数据保留为上次结果，请重试。`;
    else patch.lastComplete = this.deps.now();
    patch.loading = false;
    if (includeUsage && usageGen === this.usageGen) patch.usageLoading = false;
    this.set(patch);
  }

  async changePage(n: number): Promise<void> {
    if (!this.deps.signedIn() || this.state.summary?.deviceReady !== true) return;
    const gen = ++this.usageGen;
    this.set({ usageLoading: true });
    try {
      const read = readUsage(await this.deps.usage(n), n);
      if (gen !== this.usageGen) return;
      this.set({ items: read.items, page: read.page, usageLoading: false });
    } catch (e) {
      if (gen !== this.usageGen) return;
      this.deps.reportUsageFailure(e);
      this.set({ error: '调用记录刷新失败，已保留上次数据，请重试。', usageLoading: false });
    }
  }

  setTab(tab: 'overview' | 'usage'): void {
    if (tab === this.state.tab) return;
    this.set({ tab });
    if (tab === 'usage') void this.changePage(1);
  }
}
