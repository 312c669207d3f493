// Renaming a session: its display name only.
import { SessionDialog } from './SessionDialog';
import type { RenameForm } from './useSessionEdits';

export interface RenameDialogProps {
  form: RenameForm;
  busy: boolean;
  saving: boolean;
  onChange(form: RenameForm): void;
  onClose(): void;
  onSave(): void;
}

export function RenameDialog({ form, busy, saving, onChange, onClose, onSave }: RenameDialogProps) {
  return (
    <SessionDialog eyebrow="会话管理" title="修改会话名称" onClose={onClose}>
      <p className="muted">只修改显示名称，不影响 Agent 原生会话和工作目录。</p>
      <label className="field">
        <span>会话名称</span>
        <input
          className="input"
          placeholder="输入会话名称"
          maxLength={120}
          value={form.name}
          autoFocus
          onChange={(e) => onChange({ ...form, name: e.target.value })}
          onKeyDown={(e) => e.key === 'Enter' && onSave()}
        />
      </label>
      {form.error && <div className="warning">{form.error}</div>}
      <footer className="dialog__footer">
        <button type="button" className="button" onClick={onClose}>
          取消
        </button>
        <button type="button" className="button button--primary" disabled={busy} onClick={onSave}>
          {saving ? '正在保存…' : '保存'}
        </button>
      </footer>
    </SessionDialog>
  );
}
