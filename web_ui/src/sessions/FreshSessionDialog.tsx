// The offer to start afresh in the original directory when nothing can be
// resumed: for an existing record (kept), or for an imported native
// session (a new record).
import type { FreshOffer } from './sessionFlow';
import { SessionDialog } from './SessionDialog';

export interface FreshSessionDialogProps {
  offer: FreshOffer;
  agentName: string;
  busy: boolean;
  onClose(): void;
  onConfirm(): void;
}

export function FreshSessionDialog({ offer, agentName, busy, onClose, onConfirm }: FreshSessionDialogProps) {
  return (
    <SessionDialog eyebrow={agentName || offer.agentId} title="没有找到可恢复的会话" onClose={onClose}>
      <p className="muted">
        {offer.kind === 'existing'
          ? '将在原目录新建 Agent 会话，并继续使用当前这条 Tavrin 会话记录。若之前没有实际与 Agent 对话，Agent 可能没有生成可恢复的原生会话记录。'
          : '该原生会话无法恢复。确认后会在原目录新建 Agent 会话，并新增一条 Tavrin 会话记录。'}
      </p>
      <footer className="dialog__footer">
        <button type="button" className="button" onClick={onClose}>
          取消
        </button>
        <button type="button" className="button button--primary" disabled={busy} onClick={onConfirm}>
          在原目录新建会话
        </button>
      </footer>
    </SessionDialog>
  );
}
