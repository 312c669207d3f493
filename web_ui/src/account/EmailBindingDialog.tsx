// Binding a usable e-mail address to the signed-in account: the address, then
// the code sent to it. Shown above everything with focus kept inside; when
// required it cannot be closed.
import { useState } from 'react';
import { X } from 'lucide-react';
import { platformApiUrl } from '../data/platformAddress';
import { Dialog } from '../ui/Dialog';
import { ErrorAlert } from '../ui/ErrorAlert';
import { CodeStep } from './CodeStep';
import { isSixDigits, requestBindingCode, verifyBindingCode } from './emailCodes';
import { useCodeEntry } from './useCodeEntry';

export interface EmailBindingDialogProps {
  accountEmail: string;
  // The address already bound (the dialog then only shows it).
  boundEmail?: string | null;
  // Required: no way to close it until an address is bound.
  required?: boolean;
  onBound(email: string): void;
  onClose(): void;
}

export function EmailBindingDialog({ accountEmail, boundEmail, required = false, onBound, onClose }: EmailBindingDialogProps) {
  const entry = useCodeEntry();
  const { email, code, requestId, busy, error } = entry;
  const [hint, setHint] = useState('');
  const bound = boundEmail ? boundEmail : null;

  const closable = !required && !busy;
  const close = () => {
    if (closable) onClose();
  };

  const submit = () =>
    entry.run(async () => {
      if (requestId === null) {
        const sent = await requestBindingCode(platformApiUrl(), email);
        entry.codeSent(sent.requestId);
        setHint(sent.hint);
        return;
      }
      const address = await verifyBindingCode(platformApiUrl(), requestId, email, code);
      return () => onBound(address);
    }, '绑定失败，请重试');

  const changeEmail = () => {
    entry.changeEmail();
    setHint('');
  };

  const canSubmit = !busy && email.trim() !== '' && (requestId === null || isSixDigits(code));

  return (
    <Dialog labelledBy="email-binding-title" layerClassName="dialog-layer--top" closable={closable} onClose={onClose}>
      <div className="dialog__head">
        <h2 id="email-binding-title" className="dialog__title">
          {bound ? '绑定邮箱' : '绑定常用邮箱'}
        </h2>
        {!required && (
          <button type="button" className="icon-button" aria-label="关闭" title="关闭" disabled={busy} onClick={close}>
            <X size={16} />
          </button>
        )}
      </div>
      <p className="muted small">{required ? '请完成邮箱绑定后继续使用。' : '绑定后可用于找回和识别你的账户。'}</p>
      <div className="field">
        <span>当前账号</span>
        <div className="account-box__email">{accountEmail}</div>
      </div>
      {bound ? (
        <div className="field">
          <span>已绑定邮箱</span>
          <div className="account-box__email">{bound}</div>
        </div>
      ) : (
        <>
          <label className="field">
            <span>常用邮箱</span>
            <input
              className="input"
              type="email"
              value={email}
              placeholder="name@example.com"
              disabled={busy || requestId !== null}
              onChange={(e) => entry.setEmail(e.target.value)}
            />
          </label>
          {requestId !== null && (
            <>
              <CodeStep entry={entry} onChangeEmail={changeEmail} />
              {hint && <p className="muted small">{hint}</p>}
            </>
          )}
        </>
      )}
      <ErrorAlert text={error} />
      <div className="dialog__actions">
        {!required && (
          <button type="button" className="button" disabled={busy} onClick={close}>
            关闭
          </button>
        )}
        {!bound && (
          <button type="button" className="button button--primary" disabled={!canSubmit} onClick={() => void submit()}>
            {busy ? '处理中…' : requestId === null ? '发送验证码' : '确认绑定'}
          </button>
        )}
      </div>
    </Dialog>
  );
}
