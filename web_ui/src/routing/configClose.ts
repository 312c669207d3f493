// How the model dialog ends: closing (a prompt first while edits are not
// applied), after a successful apply (a desktop Agent is offered a
// restart), and that restart.
import { reportUiFailure } from '../data/diagnostics';
import { agentAction } from '../data/desktopCommands';
import { messageOr } from '../data/errors';
import { platformApiUrl } from '../data/platformAddress';
import type { ModelConfig } from './useModelConfig';

export interface ConfigClose {
  requestClose(): void;
  // After a successful apply: the edits are gone, the page refreshes. What
  // the desktop said about an earlier, interrupted apply stays shown, the
  // dialog open until the user has read it.
  afterApply(notices?: string[]): Promise<void>;
  restartNow(): Promise<void>;
}

export function configClose(
  config: ModelConfig,
  onClose: () => void,
  onSaved: (agentId: string) => void | Promise<void>,
): ConfigClose {
  const { agentId } = config;
  return {
    requestClose: () => {
      if (config.busy) return;
      if (config.restart.open) return onClose();
      if (config.unsaved) return config.setConfirmClose(true);
      onClose();
    },
    afterApply: async (notices = []) => {
      config.setEdits({});
      config.setForm((f) => ({ ...f, changed: false }));
      try {
        await onSaved(agentId);
      } catch {
        // the page's own refresh; the apply stands
      }
      if (notices.length > 0) config.setError(notices.join('\n'));
      if (config.agent.capabilities?.runtimeMode === 'desktop') config.setRestart({ open: true, error: '', busy: false });
      else if (notices.length === 0) onClose();
    },
    restartNow: async () => {
      config.setRestart((r) => ({ ...r, busy: true, error: '' }));
      try {
        const answer = await agentAction(agentId, 'restart', platformApiUrl());
        if (answer?.ok) return onClose();
        config.setRestart({ open: true, busy: false, error: answer?.message || '重启失败，请重试' });
      } catch (e) {
        reportUiFailure('agent-config-restart', e, { stage: 'runtime', agentId });
        config.setRestart({ open: true, busy: false, error: messageOr(e, '重启失败，请重试') });
      }
    },
  };
}
