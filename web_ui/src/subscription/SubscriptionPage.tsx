// The API subscription centre (page `api-subscription`): the signed-in
// account's API quota and its record of model calls.
import { useEffect, useMemo, useState } from 'react';
import { RefreshCw } from 'lucide-react';
import { AdSlot } from '../ads/AdHost';
import { subscriptionSummary, subscriptionUsage } from '../account/subscription';
import { now } from '../data/clock';
import { reportUiFailure } from '../data/diagnostics';
import { platformApiUrl } from '../data/platformAddress';
import { useShell } from '../shell/context';
import { ErrorAlert } from '../ui/ErrorAlert';
import {
  type CentreState,
  type Subscription,
  SubscriptionCentre,
  formatAmount,
  formatTime,
  overview,
  overviewNotice,
  readQuota,
  subscriptionLines,
  usageRow,
} from './centre';

function SubscriptionList({ title, description, list }: { title: string; description: string; list: Subscription[] }) {
  return (
    <section className="card">
      <div className="card__head">
        <div>
          <h3 className="card__title">{title}</h3>
          <p className="muted small">{description} · USD</p>
        </div>
        <span className="badge badge--muted">{list.length} 项</span>
      </div>
      {list.length === 0 ? (
        <p className="muted small">暂无{title}</p>
      ) : (
        list.map((s, i) => {
          const l = subscriptionLines(s);
          return (
            <div key={String(s.id ?? i)} className={`row subscription-row${s.is_current === true ? ' subscription-row--current' : ''}`}>
              <div>
                <div className="row__label">
                  {l.name} <span className={`badge${s.is_current === true ? '' : ' badge--muted'}`}>{l.state}</span>
                </div>
                {l.lines.map((line) => (
                  <div key={line} className="muted small">
                    {line}
                  </div>
                ))}
              </div>
              <div className="subscription-row__amount">
                <div className="mono">{l.amount}</div>
                <div className="muted small">{l.label}</div>
              </div>
            </div>
          );
        })
      )}
    </section>
  );
}

function OverviewTab({ state }: { state: CentreState }) {
  const quota = readQuota(state.summary?.quota);
  if (!quota) return <p className="muted">{overviewNotice(state)}</p>;
  const o = overview(quota);
  return (
    <>
      <div className="figures">
        <div className="card figure">
          <div className="muted small">今日还可用 · USD</div>
          <div className="figure__value">{formatAmount(o.todayAvailable)}</div>
        </div>
        <div className="card figure">
          <div className="muted small">其中每日套餐剩余 · USD</div>
          <div className="figure__value">{formatAmount(o.dailyRemaining)}</div>
          <div className="muted small">其余为固定额度包剩余</div>
        </div>
        <div className="card figure">
          <div className="muted small">有效订阅</div>
          <div className="figure__value">{formatAmount(o.activeCount, 0)} 个</div>
        </div>
      </div>
      <SubscriptionList title="月余额" description="固定额度，按剩余总额使用" list={o.fixed} />
      <SubscriptionList title="月卡订阅" description="每日额度独立重置" list={o.daily} />
    </>
  );
}

function UsageTab({ state, centre }: { state: CentreState; centre: SubscriptionCentre }) {
  return (
    <section className="card">
      <div className="card__head">
        <div>
          <h3 className="card__title">调用记录</h3>
          <p className="muted small">每次模型调用一行，显示时间、模型、渠道、Token 用量和费用。</p>
        </div>
        <div className="row__end">
          <button type="button" className="button button--small" disabled={state.page <= 1 || state.usageLoading} onClick={() => void centre.changePage(state.page - 1)}>
            上一页
          </button>
          <button type="button" className="button button--small" disabled={state.usageLoading} onClick={() => void centre.changePage(state.page + 1)}>
            下一页
          </button>
        </div>
      </div>
      {state.items.length === 0 ? (
        <p className="muted small">暂无调用记录</p>
      ) : (
        state.items.map((item, i) => {
          const r = usageRow(item);
          return (
            <div key={i} className="row usage-row">
              <div>
                <div className="row__label">{r.model}</div>
                <div className="muted small">{r.time}</div>
              </div>
              <div className="usage-row__cell">
                <span className="muted small">渠道</span> {r.channel}
              </div>
              <div className="usage-row__cell">
                <span className="muted small">Tokens</span> <span className="mono">{r.tokens}</span>
              </div>
              <div className="usage-row__cell">
                <span className="muted small">费用</span> <span className="mono">{r.cost}</span>
              </div>
              <span className="badge badge--muted">{r.status}</span>
            </div>
          );
        })
      )}
    </section>
  );
}

export function SubscriptionPage() {
  const shell = useShell();
  const signedIn = shell.session !== null;
  const accountKey = shell.session?.accountId ?? '';
  const address = platformApiUrl();
  const centre = useMemo(
    () =>
      new SubscriptionCentre({
        signedIn: () => shell.session !== null,
        summary: () => subscriptionSummary(platformApiUrl()),
        usage: (page) => subscriptionUsage(platformApiUrl(), page),
        now,
        reportUsageFailure: (e) => reportUiFailure('api-subscription-usage-ui', e, { stage: 'subscription' }),
      }),
    // A new centre per account and platform: nothing of another is kept.
    [accountKey, signedIn, address],
  );
  const [state, setState] = useState<CentreState>(centre.state);
  useEffect(() => {
    setState(centre.state);
    const off = centre.subscribe(setState);
    void centre.refresh();
    return () => {
      off();
    };
  }, [centre]);

  const deviceReady = state.summary?.deviceReady === true;

  return (
    <div className="page subscription-page">
      <header className="settings-header">
        <div>
          <h1 className="page-title">订阅中心</h1>
          {signedIn && state.lastComplete !== null && <p className="muted small">上次完整更新：{formatTime(state.lastComplete)}</p>}
        </div>
        {signedIn && (
          <button type="button" className="button" disabled={state.loading} onClick={() => void centre.refresh(true)}>
            <RefreshCw size={14} aria-hidden="true" />
            刷新
          </button>
        )}
      </header>
      <AdSlot />
      <ErrorAlert text={state.error} />
      {signedIn ? (
        <>
          <div className="segmented" role="tablist" aria-label="订阅中心">
            <button type="button" role="tab" aria-selected={state.tab === 'overview'} className={`segmented__item${state.tab === 'overview' ? ' is-current' : ''}`} onClick={() => centre.setTab('overview')}>
              订阅概览
            </button>
            {deviceReady && (
              <button type="button" role="tab" aria-selected={state.tab === 'usage'} className={`segmented__item${state.tab === 'usage' ? ' is-current' : ''}`} onClick={() => centre.setTab('usage')}>
                调用记录
              </button>
            )}
          </div>
          {state.tab === 'usage' && deviceReady ? <UsageTab state={state} centre={centre} /> : <OverviewTab state={state} />}
        </>
      ) : (
        <div className="card card__head">
          <span>登录后管理订阅</span>
          <button type="button" className="button button--primary" onClick={shell.requestSignIn}>
            登录并继续
          </button>
        </div>
      )}
    </div>
  );
}
