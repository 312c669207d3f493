// The model configuration dialog of one installed Agent: routed (platform
// categories and channels through the shared local router) or direct (the
// user's own API). Applying runs the apply sequence of routing.ts.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { X } from 'lucide-react';
import { AdSlot } from '../ads/AdHost';
import { refreshSubscriptionCatalog, subscriptionGroupKey, subscriptionSummary } from '../account/subscription';
import { SUBSCRIPTION_CACHE_CHANGED, agentAction } from '../data/desktopCommands';
import { currentDeviceId } from '../data/deviceId';
import { reportUiFailure } from '../data/diagnostics';
import { isRecord, messageOr, textOf } from '../data/errors';
import { platformApiUrl } from '../data/platformAddress';
import { Dialog, DialogBox } from '../ui/Dialog';
import {
  type Candidate,
  type ClaudeTiers,
  type Plan,
  type RoutingSnapshot,
  activePlan,
  addableChannels,
  agentProtocol,
  applyPlan,
  channelFault,
  claudeTiersFor,
  configScript,
  defaultModelAfterVerify,
  directPlan,
  isClaudeAgent,
  multiplierBadge,
  refreshCandidate,
  refreshModelTypes,
  routingSnapshot,
  selectedChannels,
  shownCategories,
  verifyOwnApi,
  workingPlan,
} from './routing';

export interface ConfigAgent {
  id: string;
  name?: string;
  supportedModelTypes?: string[];
  capabilities?: { runtimeMode?: string } | null;
}

export interface ModelConfigDialogProps {
  agent: ConfigAgent;
  agentId: string;
  installedVersion: string;
  onClose(): void;
  onSaved(agentId: string): void | Promise<void>;
}

const DIRECT_MARKER = 'TAVRIN_DIRECT_API_V1';

interface DirectForm {
  editing: boolean;
  baseUrl: string;
  apiKey: string;
  verified: Candidate | null;
  defaultModel: string;
  tiers: ClaudeTiers | null;
  changed: boolean;
}

function savedForm(saved: Candidate | undefined, plan: Plan | undefined): DirectForm {
  if (!saved) return { editing: true, baseUrl: '', apiKey: '', verified: null, defaultModel: '', tiers: null, changed: false };
  const main = plan?.mainModel || saved.verifiedModel || saved.models?.[0] || '';
  const tiers = plan?.claudeTiers && isRecord(plan.claudeTiers) ? plan.claudeTiers : claudeTiersFor(saved.models ?? [], main);
  return { editing: false, baseUrl: saved.baseUrl ?? '', apiKey: '', verified: saved, defaultModel: main, tiers, changed: false };
}

export function ModelConfigDialog({ agent, agentId, installedVersion, onClose, onSaved }: ModelConfigDialogProps) {
  const [snapshot, setSnapshot] = useState<RoutingSnapshot | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [status, setStatus] = useState('');
  const [busy, setBusy] = useState(false);
  const [mode, setMode] = useState<'routed' | 'direct'>('routed');
  const [category, setCategory] = useState('');
  const [edits, setEdits] = useState<Record<string, Plan>>({});
  const [manualMemory, setManualMemory] = useState<Record<string, Candidate[]>>({});
  const [form, setForm] = useState<DirectForm>(savedForm(undefined, undefined));
  const [confirmClose, setConfirmClose] = useState(false);
  const [restart, setRestart] = useState<{ open: boolean; error: string; busy: boolean }>({ open: false, error: '', busy: false });
  const firstSnapshot = useRef(true);
  const protocol = agentProtocol(agentId);
  const name = agent.name || agentId;

  const applySnapshot = useCallback(
    (s: RoutingSnapshot) => {
      setSnapshot(s);
      if (!firstSnapshot.current) return;
      firstSnapshot.current = false;
      const active = activePlan(s, agentId);
      const direct = active?.connectionMode === 'direct';
      setMode(direct ? 'direct' : 'routed');
      const firstShown = shownCategories(s.modelTypes, agent.supportedModelTypes ?? [])[0]?.key ?? '';
      setCategory((chosen) => chosen || (direct ? active?.directModelType : active?.modelType) || firstShown);
      const dp = directPlan(s, agentId);
      setForm(savedForm(dp?.candidates?.[0], dp));
    },
    [agentId, agent.supportedModelTypes],
  );

  const readSnapshot = useCallback(async () => {
    try {
      applySnapshot(await routingSnapshot());
      setError('');
    } catch (e) {
      setError(textOf(e));
    }
  }, [applySnapshot]);

  useEffect(() => {
    let live = true;
    void (async () => {
      await readSnapshot();
      if (live) setLoading(false);
      await Promise.allSettled([refreshModelTypes(), refreshSubscriptionCatalog(platformApiUrl())]);
      if (live) await readSnapshot();
    })();
    const onChange = () => void readSnapshot();
    window.addEventListener(SUBSCRIPTION_CACHE_CHANGED, onChange);
    return () => {
      live = false;
      window.removeEventListener(SUBSCRIPTION_CACHE_CHANGED, onChange);
    };
  }, [readSnapshot]);

  const categories = useMemo(
    () => (snapshot ? shownCategories(snapshot.modelTypes, agent.supportedModelTypes ?? []) : []),
    [snapshot, agent.supportedModelTypes],
  );
  const directCategories = agentId === 'claude-desktop' ? categories.filter((c) => c.key === 'anthropic') : categories;
  const categoryShown = categories.some((c) => c.key === category);
  const plan = snapshot && category ? workingPlan(snapshot, agentId, category, edits[category]) : null;
  const selected = snapshot && plan ? selectedChannels(snapshot, plan) : [];
  const addable = snapshot && plan ? addableChannels(snapshot, plan) : [];
  const savedDirectPlan = snapshot ? directPlan(snapshot, agentId) : undefined;
  const saved = savedDirectPlan?.candidates?.[0];
  const directActive = !!snapshot && activePlan(snapshot, agentId)?.connectionMode === 'direct';
  const unsaved = Object.keys(edits).length > 0 || form.changed;

  const edit = (next: Plan) => setEdits((e) => ({ ...e, [next.modelType]: next }));

  // ---- closing ----
  const requestClose = () => {
    if (busy) return;
    if (restart.open) return onClose();
    if (unsaved) return setConfirmClose(true);
    onClose();
  };

  // ---- after a successful apply ----
  const afterApply = async () => {
    setEdits({});
    setForm((f) => ({ ...f, changed: false }));
    try {
      await onSaved(agentId);
    } catch {
      // the page's own refresh; the apply stands
    }
    if (agent.capabilities?.runtimeMode === 'desktop') setRestart({ open: true, error: '', busy: false });
    else onClose();
  };

  const backgroundCatalogRefresh = () =>
    refreshSubscriptionCatalog(platformApiUrl()).catch((e) =>
      reportUiFailure('routing-credentials-refresh', e, { stage: 'routing', agentId }),
    );

  // ---- routed apply ----
  const applyRouted = async () => {
    if (!plan || !snapshot) return;
    setBusy(true);
    setError('');
    setStatus('正在准备配置…');
    try {
      const next: Plan = { ...plan, candidates: selected, mappings: [], revision: '' };
      if (next.candidates.some((c) => c.source === 'platform')) {
        const address = platformApiUrl();
        await refreshSubscriptionCatalog(address);
        const summary = await subscriptionSummary(address, currentDeviceId(), false);
        if (isRecord(summary) && summary.deviceReady === true) {
          const fresh = await routingSnapshot();
          const pool = next.selectionMode === 'follow' ? (fresh.available[next.modelType] ?? []) : next.candidates;
          await Promise.allSettled(
            pool.filter((c) => c.source === 'platform' && !c.hasKey && c.groupId).map((c) => subscriptionGroupKey(address, c.groupId as string)),
          );
          await refreshSubscriptionCatalog(address);
        }
      }
      const { script, interpreter } = await configScript(agentId, installedVersion, next.modelType);
      setStatus('正在应用配置…');
      await applyPlan({ ...next, script, interpreter });
      await afterApply();
      void backgroundCatalogRefresh();
    } catch (e) {
      setError(textOf(e));
    } finally {
      setStatus('');
      setBusy(false);
    }
  };

  // ---- direct mode ----
  const known = form.verified ?? saved;
  const addressUnchanged = !!known && form.baseUrl.trim() === (known.baseUrl ?? '');
  const canVerify =
    !busy && form.baseUrl.trim() !== '' && (form.apiKey !== '' || (!!form.verified?.hasKey) || (!!saved?.hasKey && form.baseUrl.trim() === (saved.baseUrl ?? '')));
  const changeForm = (patch: Partial<DirectForm>) => setForm((f) => ({ ...f, ...patch, verified: null, changed: true }));

  const verify = async () => {
    setBusy(true);
    setError('');
    setStatus('正在读取模型并验证协议…');
    try {
      let answer: Candidate;
      if (form.apiKey === '' && known && addressUnchanged) {
        const p = savedDirectPlan ?? { agentId, modelType: 'direct' };
        answer = await refreshCandidate({ agentId: p.agentId, modelType: p.modelType }, known.id);
      } else {
        answer = await verifyOwnApi(agentId, form.baseUrl.trim(), form.apiKey, protocol);
      }
      const models = answer.models ?? [];
      const main = defaultModelAfterVerify(form.defaultModel, answer);
      setForm((f) => ({ ...f, verified: answer, apiKey: '', defaultModel: main, tiers: claudeTiersFor(models, main) }));
      setStatus(`协议验证通过，测试模型：${answer.verifiedModel ?? main}`);
    } catch (e) {
      setForm((f) => ({ ...f, verified: null }));
      setStatus('');
      setError(textOf(e));
    } finally {
      setBusy(false);
    }
  };

  const applyDirect = async () => {
    const candidate = form.verified;
    if (!candidate || !category || !form.defaultModel) return;
    setBusy(true);
    setError('');
    setStatus('正在应用配置…');
    try {
      const { script, interpreter } = await configScript(agentId, installedVersion, category);
      if (!script.includes(DIRECT_MARKER)) throw new Error('配置脚本尚未更新，请刷新后重试');
      const type = categories.find((c) => c.key === category);
      await applyPlan({
        agentId,
        modelType: 'direct',
        connectionMode: 'direct',
        directModelType: category,
        mainModel: form.defaultModel,
        ...(isClaudeAgent(agentId) ? { claudeTiers: form.tiers ?? claudeTiersFor(candidate.models ?? [], form.defaultModel) } : {}),
        selectionMode: 'manual',
        candidates: [candidate],
        mappings: [],
        categoryName: type?.displayName || category,
        revision: '',
        script,
        interpreter,
      });
      setForm((f) => ({ ...f, changed: false }));
      await afterApply();
    } catch (e) {
      setError(textOf(e));
    } finally {
      setStatus('');
      setBusy(false);
    }
  };

  const restartNow = async () => {
    setRestart((r) => ({ ...r, busy: true, error: '' }));
    try {
      const answer = await agentAction(agentId, 'restart', platformApiUrl());
      if (answer?.ok) return onClose();
      setRestart({ open: true, busy: false, error: answer?.message || '重启失败，请重试' });
    } catch (e) {
      reportUiFailure('agent-config-restart', e, { stage: 'runtime', agentId });
      setRestart({ open: true, busy: false, error: messageOr(e, '重启失败，请重试') });
    }
  };

  // ---- rendering ----
  const switchMode = () => {
    setError('');
    setStatus('');
    const next = mode === 'routed' ? 'direct' : 'routed';
    setMode(next);
    if (next === 'direct' && agentId === 'claude-desktop' && category !== 'anthropic' && directCategories.length > 0) setCategory('anthropic');
  };

  const toggleSelection = () => {
    if (!plan || !snapshot) return;
    if (plan.selectionMode === 'follow') {
      const restored = manualMemory[plan.modelType] ?? selected;
      edit({ ...plan, selectionMode: 'manual', candidates: restored });
    } else {
      setManualMemory((m) => ({ ...m, [plan.modelType]: plan.candidates }));
      edit({ ...plan, selectionMode: 'follow', candidates: snapshot.available[plan.modelType] ?? [] });
    }
  };
  const move = (i: number, by: number) => {
    if (!plan) return;
    const list = [...plan.candidates];
    const [c] = list.splice(i, 1);
    list.splice(i + by, 0, c);
    edit({ ...plan, candidates: list });
  };
  const remove = (i: number) => plan && edit({ ...plan, candidates: plan.candidates.filter((_, j) => j !== i) });
  const add = (c: Candidate) => plan && edit({ ...plan, candidates: [...plan.candidates, { ...c, protocol }] });

  const manual = plan?.selectionMode === 'manual';
  const card = (c: Candidate, actions: ReactNode, onCard?: () => void) => {
    const fault = channelFault(c);
    return (
      <div
        key={c.id}
        className={`channel${fault ? ' channel--faulty' : ''}${onCard ? ' channel--addable' : ''}`}
        onClick={onCard}
        data-channel={c.id}
      >
        <div className="channel__head">
          <span className="channel__name" title={c.name ?? c.id}>
            {c.name ?? c.id}
          </span>
          {multiplierBadge(c.multiplier) && <span className="badge">{multiplierBadge(c.multiplier)}</span>}
          <span className="badge badge--muted">渠道</span>
        </div>
        {fault && <div className="channel__fault warning small">{fault}</div>}
        <div className="channel__models mono">{(c.models ?? []).join(', ')}</div>
        {actions && (
          <div className="channel__actions" onClick={(ev) => ev.stopPropagation()}>
            {actions}
          </div>
        )}
      </div>
    );
  };

  const categoryTabs = (list: typeof categories) => (
    <div className="segmented" role="tablist">
      {list.map((c) => (
        <button key={c.key} type="button" role="tab" aria-selected={c.key === category} className={`segmented__item${c.key === category ? ' is-current' : ''}`} disabled={busy} onClick={() => setCategory(c.key)}>
          {c.displayName || c.key}
        </button>
      ))}
    </div>
  );

  const routedBody = () => {
    if (!category || !categoryShown || !plan) return <p className="muted">当前 Agent 没有可用的模型分类</p>;
    const description = categories.find((c) => c.key === category)?.description;
    return (
      <>
        {categoryTabs(categories)}
        <p className="muted small">API渠道从上到下故障自动切换，如需自定义顺序或指定渠道，请点击自定义按钮</p>
        {description && <p className="muted small">{description}</p>}
        <div className="config-section__head">
          <span>
            已选择渠道 <small className="muted">按顺序优先使用</small>
          </span>
          <button type="button" className="button" disabled={busy} onClick={toggleSelection}>
            {manual ? '自动跟随' : '自定义'}
          </button>
        </div>
        <div className="channel-list">
          {selected.length === 0 && <p className="muted small">{manual ? '从下方添加平台渠道' : '暂无可用渠道'}</p>}
          {selected.map((c, i) =>
            card(
              c,
              manual ? (
                <>
                  <button type="button" className="button button--small" disabled={busy || i === 0} onClick={() => move(i, -1)}>
                    上移
                  </button>
                  <button type="button" className="button button--small" disabled={busy || i === selected.length - 1} onClick={() => move(i, 1)}>
                    下移
                  </button>
                  <button type="button" className="button button--small" disabled={busy} onClick={() => remove(i)}>
                    移除
                  </button>
                </>
              ) : null,
            ),
          )}
        </div>
        {manual && (
          <>
            <div className="config-section__head">
              <span>可添加渠道</span>
            </div>
            <div className="channel-list">
              {addable.length === 0 && <p className="muted small">暂无其他渠道</p>}
              {addable.map((c) =>
                card(
                  c,
                  <button type="button" className="button button--small" disabled={busy} onClick={() => add(c)}>
                    添加
                  </button>,
                  busy ? undefined : () => add(c),
                ),
              )}
            </div>
          </>
        )}
        <div className="dialog__actions">
          <button type="button" className="button button--primary" disabled={busy || loading || !category || selected.length === 0} onClick={() => void applyRouted()}>
            应用配置
          </button>
        </div>
      </>
    );
  };

  const tiersOf = (): ClaudeTiers => form.tiers ?? claudeTiersFor(form.verified?.models ?? [], form.defaultModel);
  const directBody = () => {
    if (!form.editing && saved) {
      const t = tiersOf();
      return (
        <>
          <div className="config-summary">
            <div className="config-section__head">
              <span>已配置 API</span>
              <button type="button" className="button button--small" disabled={busy} onClick={() => setForm((f) => ({ ...f, editing: true }))}>
                编辑
              </button>
            </div>
            <dl className="config-summary__rows">
              <dt>模型分类</dt>
              <dd>{savedDirectPlan?.categoryName || savedDirectPlan?.directModelType || category}</dd>
              <dt>API 地址</dt>
              <dd className="mono">{saved.baseUrl}</dd>
              <dt>密钥</dt>
              <dd>已保存</dd>
              <dt>默认模型</dt>
              <dd className="mono">{form.defaultModel}</dd>
              {isClaudeAgent(agentId) && (
                <>
                  <dt>Opus</dt>
                  <dd className="mono">{t.opus || form.defaultModel}</dd>
                  <dt>Sonnet</dt>
                  <dd className="mono">{t.sonnet || form.defaultModel}</dd>
                  <dt>Haiku</dt>
                  <dd className="mono">{t.haiku || form.defaultModel}</dd>
                </>
              )}
            </dl>
          </div>
          <div className="dialog__actions">
            <span className="muted small">{directActive ? 'Agent 直接使用此 API' : '应用后切换到此 API'}</span>
            {directActive ? (
              <button type="button" className="button button--primary" onClick={onClose}>
                完成
              </button>
            ) : (
              <button type="button" className="button button--primary" disabled={busy || !form.verified || !category || !form.defaultModel} onClick={() => void applyDirect()}>
                应用配置
              </button>
            )}
          </div>
        </>
      );
    }
    const models = form.verified?.models ?? [];
    const t = tiersOf();
    const keyStored = !!form.verified?.hasKey || !!saved?.hasKey;
    return (
      <>
        {directCategories.length === 0 ? (
          <p className="muted small">当前 Agent 没有可用的模型分类</p>
        ) : (
          categoryTabs(directCategories)
        )}
        <label className="field">
          <span>API 地址</span>
          <input className="input" type="url" value={form.baseUrl} placeholder="https://api.example.com/v1" disabled={busy} onChange={(e) => changeForm({ baseUrl: e.target.value })} />
        </label>
        <label className="field">
          <span>密钥</span>
          <input
            className="input"
            type="password"
            autoComplete="off"
            value={form.apiKey}
            placeholder={keyStored ? '已保存；输入新密钥可替换' : '输入 API Key'}
            disabled={busy}
            onChange={(e) => changeForm({ apiKey: e.target.value })}
          />
        </label>
        <p className="muted small">
          协议：{protocol}；验证会发送一条简短测试请求。
        </p>
        <div className="dialog__actions dialog__actions--start">
          <button type="button" className="button" disabled={!canVerify} onClick={() => void verify()}>
            验证 API
          </button>
        </div>
        {form.verified && (
          <>
            <label className="field">
              <span>默认模型</span>
              <select className="select" value={form.defaultModel} disabled={busy} onChange={(e) => setForm((f) => ({ ...f, defaultModel: e.target.value, changed: true }))}>
                {models.map((m) => (
                  <option key={m} value={m}>
                    {m}
                  </option>
                ))}
              </select>
            </label>
            {isClaudeAgent(agentId) &&
              (['opus', 'sonnet', 'haiku'] as const).map((tier) => (
                <label className="field" key={tier}>
                  <span>{tier[0].toUpperCase() + tier.slice(1)}</span>
                  <select
                    className="select"
                    value={t[tier]}
                    disabled={busy}
                    onChange={(e) => setForm((f) => ({ ...f, tiers: { ...tiersOf(), [tier]: e.target.value }, changed: true }))}
                  >
                    {models.map((m) => (
                      <option key={m} value={m}>
                        {m}
                      </option>
                    ))}
                  </select>
                </label>
              ))}
            <div className="channel__models mono">{models.join(', ')}</div>
          </>
        )}
        <div className="dialog__actions">
          {saved && (
            <button type="button" className="button" disabled={busy} onClick={() => setForm(savedForm(saved, savedDirectPlan))}>
              取消编辑
            </button>
          )}
          <button type="button" className="button button--primary" disabled={busy || !form.verified || !category || !form.defaultModel} onClick={() => void applyDirect()}>
            应用配置
          </button>
        </div>
      </>
    );
  };

  // An open prompt over the dialog takes the keyboard over.
  const prompt = confirmClose ? (
    <DialogBox className="dialog dialog--prompt" role="alertdialog" onEscape={() => setConfirmClose(false)}>
      <h3 className="dialog__title">尚有未应用的更改</h3>
      <p className="muted">关闭后，这次选择不会影响正在使用的配置。</p>
      <div className="dialog__actions">
        <button type="button" className="button" autoFocus onClick={() => setConfirmClose(false)}>
          继续编辑
        </button>
        <button type="button" className="button button--primary" onClick={onClose}>
          放弃更改并关闭
        </button>
      </div>
    </DialogBox>
  ) : restart.open ? (
    <DialogBox className="dialog dialog--prompt" role="alertdialog" onEscape={onClose}>
      <h3 className="dialog__title">配置已应用</h3>
      <p className="muted">是否立即重启 {name}？</p>
      {restart.error && <div className="error-strip">{restart.error}</div>}
      <div className="dialog__actions">
        <button type="button" className="button" disabled={restart.busy} onClick={onClose}>
          稍后
        </button>
        <button type="button" className="button button--primary" disabled={restart.busy} onClick={() => void restartNow()}>
          立即重启
        </button>
      </div>
    </DialogBox>
  ) : null;

  return (
    <Dialog className="dialog dialog--wide" labelledBy="model-config-title" onClose={requestClose} prompt={prompt}>
      <div className="dialog__head">
        <h2 id="model-config-title" className="dialog__title">
          {name} · 模型配置
        </h2>
        <button
          type="button"
          className={`button button--small${mode === 'routed' ? ' is-current' : ''}`}
          title={mode === 'routed' ? '切换为手动配置' : '切换到智能路由，更稳定，更实惠'}
          disabled={busy || loading}
          onClick={switchMode}
        >
          {mode === 'routed' ? '智能路由' : '切换到智能路由，更稳定，更实惠'}
        </button>
        <button type="button" className="icon-button" aria-label="关闭" title="关闭" onClick={requestClose}>
          <X size={16} />
        </button>
      </div>
      <p className="muted small">
        {mode === 'routed' ? '选择模型分类和渠道，应用后生效。使用模型厂商最新发布的模型，需重新点击应用配置' : '连接自己的 API，应用后由 Agent 直接访问'}
      </p>
      <AdSlot placement="agent.config.header" agentId={agentId} />
      {loading ? <p className="muted">正在读取配置…</p> : mode === 'routed' ? routedBody() : directBody()}
      {status && (
        <p className="muted small" role="status">
          {status}
        </p>
      )}
      {error && (
        <div className="error-strip" role="alert">
          {error}
        </div>
      )}
    </Dialog>
  );
}
