// The model configuration dialog of one installed Agent: routed (platform
// categories and channels through the shared local router) or direct (the
// user's own API). Applying runs the apply sequence of routing.ts. Its
// state is useModelConfig; what its buttons do, routedActions.ts,
// directActions.ts and configClose.ts.
import { X } from 'lucide-react';
import { AdSlot } from '../ads/AdHost';
import { Dialog } from '../ui/Dialog';
import { ErrorAlert } from '../ui/ErrorAlert';
import { configClose } from './configClose';
import { directActions } from './directActions';
import { DirectApiForm } from './DirectApiForm';
import { DirectSummary } from './DirectSummary';
import { RestartPrompt } from './RestartPrompt';
import { RoutedConfig } from './RoutedConfig';
import { routedActions } from './routedActions';
import { UnsavedPrompt } from './UnsavedPrompt';
import { type ConfigAgent, useModelConfig } from './useModelConfig';

export interface ModelConfigDialogProps {
  agent: ConfigAgent;
  agentId: string;
  installedVersion: string;
  onClose(): void;
  onSaved(agentId: string): void | Promise<void>;
}

export function ModelConfigDialog({ agent, agentId, installedVersion, onClose, onSaved }: ModelConfigDialogProps) {
  const config = useModelConfig(agent, agentId, installedVersion);
  const { mode, busy, loading } = config;
  const closing = configClose(config, onClose, onSaved);
  const routed = routedActions(config, closing.afterApply);
  const direct = directActions(config, closing.afterApply);

  const switchMode = () => {
    config.setError('');
    config.setStatus('');
    const next = mode === 'routed' ? 'direct' : 'routed';
    config.setMode(next);
    if (next === 'direct' && agentId === 'claude-desktop' && config.category !== 'anthropic' && config.directCategories.length > 0) {
      config.setCategory('anthropic');
    }
  };

  // An open prompt over the dialog takes the keyboard over.
  const prompt = config.confirmClose ? (
    <UnsavedPrompt onKeepEditing={() => config.setConfirmClose(false)} onDiscard={onClose} />
  ) : config.restart.open ? (
    <RestartPrompt agentName={config.name} state={config.restart} onLater={onClose} onRestart={() => void closing.restartNow()} />
  ) : null;

  const body =
    mode === 'routed' ? (
      <RoutedConfig config={config} actions={routed} />
    ) : !config.form.editing && config.saved ? (
      <DirectSummary config={config} actions={direct} onClose={onClose} />
    ) : (
      <DirectApiForm config={config} actions={direct} />
    );

  return (
    <Dialog className="dialog dialog--wide" labelledBy="model-config-title" onClose={closing.requestClose} prompt={prompt}>
      <div className="dialog__head">
        <h2 id="model-config-title" className="dialog__title">
          {config.name} · 模型配置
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
        <button type="button" className="icon-button" aria-label="关闭" title="关闭" onClick={closing.requestClose}>
          <X size={16} />
        </button>
      </div>
      <p className="muted small">
        {mode === 'routed' ? '选择模型分类和渠道，应用后生效。使用模型厂商最新发布的模型，需重新点击应用配置' : '连接自己的 API，应用后由 Agent 直接访问'}
      </p>
      <AdSlot placement="agent.config.header" agentId={agentId} />
      {loading ? <p className="muted">正在读取配置…</p> : body}
      {config.status && (
        <p className="muted small" role="status">
          {config.status}
        </p>
      )}
      <ErrorAlert text={config.error} />
    </Dialog>
  );
}
