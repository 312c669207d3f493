// The own-API form: category, address and key, the verification, then the
// default model (and the Claude tiers) among the models it found.
import { CategoryTabs } from './CategoryTabs';
import { DirectApplyButton } from './DirectApplyButton';
import { canVerify, formTiers, savedForm } from './directForm';
import type { DirectActions } from './directActions';
import { isClaudeAgent } from './routing';
import type { ModelConfig } from './useModelConfig';

export interface DirectApiFormProps {
  config: ModelConfig;
  actions: DirectActions;
}

const TIERS = ['opus', 'sonnet', 'haiku'] as const;

export function DirectApiForm({ config, actions }: DirectApiFormProps) {
  const { form, setForm, saved, busy, category, agentId } = config;
  const models = form.verified?.models ?? [];
  const t = formTiers(form);
  const keyStored = !!form.verified?.hasKey || !!saved?.hasKey;
  const modelOptions = models.map((m) => (
    <option key={m} value={m}>
      {m}
    </option>
  ));
  return (
    <>
      {config.directCategories.length === 0 ? (
        <p className="muted small">当前 Agent 没有可用的模型分类</p>
      ) : (
        <CategoryTabs categories={config.directCategories} current={category} disabled={busy} onChoose={config.setCategory} />
      )}
      <label className="field">
        <span>API 地址</span>
        <input
          className="input"
          type="url"
          value={form.baseUrl}
          placeholder="https://api.example.com/v1"
          disabled={busy}
          onChange={(e) => actions.change({ baseUrl: e.target.value })}
        />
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
          onChange={(e) => actions.change({ apiKey: e.target.value })}
        />
      </label>
      <p className="muted small">协议：{config.protocol}；验证会发送一条简短测试请求。</p>
      <div className="dialog__actions dialog__actions--start">
        <button type="button" className="button" disabled={busy || !canVerify(form, saved)} onClick={() => void actions.verify()}>
          验证 API
        </button>
      </div>
      {form.verified && (
        <>
          <label className="field">
            <span>默认模型</span>
            <select
              className="select"
              value={form.defaultModel}
              disabled={busy}
              onChange={(e) => setForm((f) => ({ ...f, defaultModel: e.target.value, changed: true }))}
            >
              {modelOptions}
            </select>
          </label>
          {isClaudeAgent(agentId) &&
            TIERS.map((tier) => (
              <label className="field" key={tier}>
                <span>{tier[0].toUpperCase() + tier.slice(1)}</span>
                <select
                  className="select"
                  value={t[tier]}
                  disabled={busy}
                  onChange={(e) => setForm((f) => ({ ...f, tiers: { ...formTiers(form), [tier]: e.target.value }, changed: true }))}
                >
                  {modelOptions}
                </select>
              </label>
            ))}
          <div className="channel__models mono">{models.join(', ')}</div>
        </>
      )}
      <div className="dialog__actions">
        {saved && (
          <button type="button" className="button" disabled={busy} onClick={() => setForm(savedForm(saved, config.savedDirectPlan))}>
            取消编辑
          </button>
        )}
        <DirectApplyButton config={config} actions={actions} />
      </div>
    </>
  );
}
