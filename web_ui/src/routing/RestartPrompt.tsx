// After a desktop Agent's configuration was applied: restart it now or
// later.
import { DialogBox } from '../ui/Dialog';
import type { RestartPromptState } from './useModelConfig';

export interface RestartPromptProps {
  agentName: string;
  state: RestartPromptState;
  onLater(): void;
  onRestart(): void;
}

export function RestartPrompt({ agentName, state, onLater, onRestart }: RestartPromptProps) {
  return (
    <DialogBox className="dialog dialog--prompt" role="alertdialog" onEscape={onLater}>
      <h3 className="dialog__title">配置已应用</h3>
      <p className="muted">是否立即重启 {agentName}？</p>
      {state.error && <div className="error-strip">{state.error}</div>}
      <div className="dialog__actions">
        <button type="button" className="button" disabled={state.busy} onClick={onLater}>
          稍后
        </button>
        <button type="button" className="button button--primary" disabled={state.busy} onClick={onRestart}>
          立即重启
        </button>
      </div>
    </DialogBox>
  );
}
