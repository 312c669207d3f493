// Asked before the model dialog closes over edits not yet applied.
import { DialogBox } from '../ui/Dialog';

export interface UnsavedPromptProps {
  onKeepEditing(): void;
  onDiscard(): void;
}

export function UnsavedPrompt({ onKeepEditing, onDiscard }: UnsavedPromptProps) {
  return (
    <DialogBox className="dialog dialog--prompt" role="alertdialog" onEscape={onKeepEditing}>
      <h3 className="dialog__title">尚有未应用的更改</h3>
      <p className="muted">关闭后，这次选择不会影响正在使用的配置。</p>
      <div className="dialog__actions">
        <button type="button" className="button" autoFocus onClick={onKeepEditing}>
          继续编辑
        </button>
        <button type="button" className="button button--primary" onClick={onDiscard}>
          放弃更改并关闭
        </button>
      </div>
    </DialogBox>
  );
}
