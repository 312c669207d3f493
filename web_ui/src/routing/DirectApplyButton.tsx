// The own API's apply: once verified, with a category and a default model.
import type { DirectActions } from './directActions';
import type { ModelConfig } from './useModelConfig';

export interface DirectApplyButtonProps {
  config: ModelConfig;
  actions: DirectActions;
}

export function DirectApplyButton({ config, actions }: DirectApplyButtonProps) {
  const { busy, form, category } = config;
  return (
    <button
      type="button"
      className="button button--primary"
      disabled={busy || !form.verified || !category || !form.defaultModel}
      onClick={() => void actions.apply()}
    >
      应用配置
    </button>
  );
}
