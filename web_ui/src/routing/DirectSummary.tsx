// The saved own API, summarised, with its edit and, unless it is what the
// Agent uses now, its apply.
import { DirectApplyButton } from './DirectApplyButton';
import { formTiers } from './directForm';
import type { DirectActions } from './directActions';
import { isClaudeAgent } from './routing';
import type { ModelConfig } from './useModelConfig';

export interface DirectSummaryProps {
  config: ModelConfig;
  actions: DirectActions;
  onClose(): void;
}

export function DirectSummary({ config, actions, onClose }: DirectSummaryProps) {
  const { form, saved, savedDirectPlan, busy, category, agentId } = config;
  const t = formTiers(form);
  return (
    <>
      <div className="config-summary">
        <div className="config-section__head">
          <span>已配置 API</span>
          <button type="button" className="button button--small" disabled={busy} onClick={() => config.setForm((f) => ({ ...f, editing: true }))}>
            编辑
          </button>
        </div>
        <dl className="config-summary__rows">
          <dt>模型分类</dt>
          <dd>{savedDirectPlan?.categoryName || savedDirectPlan?.directModelType || category}</dd>
          <dt>API 地址</dt>
          <dd className="mono">{saved?.baseUrl}</dd>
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
        <span className="muted small">{config.directActive ? 'Agent 直接使用此 API' : '应用后切换到此 API'}</span>
        {config.directActive ? (
          <button type="button" className="button button--primary" onClick={onClose}>
            完成
          </button>
        ) : (
          <DirectApplyButton config={config} actions={actions} />
        )}
      </div>
    </>
  );
}
