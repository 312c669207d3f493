// What a terminal link asks before it opens a target that may not be where
// it reads. The target's host stands first, on a line of its own; what the
// link shows and the target follow, each cut in its middle when long, so
// that the whole question shows without scrolling in any window.
import { Dialog } from '../ui/Dialog';
import { type LinkCheck, middleCut, targetHost } from './terminalLinks';
import './linkCheck.css';

// Enough of an address to read where it begins and how it ends.
const SHOWN_CHARS = 160;

export interface LinkCheckDialogProps {
  // The target as the user is shown it (shownTarget).
  target: string;
  check: LinkCheck;
  onCancel(): void;
  onOpen(): void;
}

export function LinkCheckDialog({ target, check, onCancel, onOpen }: LinkCheckDialogProps) {
  return (
    <Dialog label="确认打开链接" onClose={onCancel} backdropLabel="取消" className="dialog terminal-link-check">
      <div className="eyebrow">终端链接</div>
      <h2 className="dialog__title">确认打开链接</h2>
      <div className="terminal-link-check__where">
        <span className="muted small">将打开网站</span>
        <strong className="terminal-link-check__host">{targetHost(target)}</strong>
      </div>
      <p className="muted small">
        {check.why === 'address'
          ? '这个链接显示的地址与它实际打开的地址不同。'
          : '这个链接的文字含有不显示的字符或形似其他文字的字符，看到的地址可能不是它实际打开的地址。'}
      </p>
      <div className="terminal-link-check__parts">
        <span className="muted small">显示为</span>
        <code>{middleCut(check.shown, SHOWN_CHARS)}</code>
        <span className="muted small">实际打开</span>
        <code className="terminal-link-check__target">{middleCut(target, SHOWN_CHARS)}</code>
      </div>
      <div className="dialog__actions">
        <button type="button" className="button" onClick={onCancel}>
          取消
        </button>
        <button type="button" className="button button--primary" onClick={onOpen}>
          打开实际地址
        </button>
      </div>
    </Dialog>
  );
}
