// The sign-in dialog: an e-mail address, then the six-digit code sent to it.
// A verified code stores the new account session before the shell is told.
import { useEffect, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { X } from 'lucide-react';
import { reportUiFailure } from '../data/diagnostics';
import { platformApiUrl } from '../data/platformAddress';
import { Dialog } from '../ui/Dialog';
import { ErrorAlert } from '../ui/ErrorAlert';
import { CodeStep } from './CodeStep';
import { isSixDigits, requestSignInCode, validEmail, verifySignInCode } from './emailCodes';
import { useCodeEntry } from './useCodeEntry';

export interface SignInDialogProps {
  onSignedIn(): void;
  onClose(): void;
}

export function SignInDialog({ onSignedIn, onClose }: SignInDialogProps) {
  const entry = useCodeEntry();
  const { email, requestId, busy, error } = entry;
  const [countdown, setCountdown] = useState(0);
  const [preview, setPreview] = useState('');
  const counting = countdown > 0;

  useEffect(() => {
    if (!counting) return;
    const t = setTimeout(() => setCountdown((n) => Math.max(0, n - 1)), 1000);
    return () => clearTimeout(t);
  }, [counting, countdown]);

  const close = () => {
    if (!busy) onClose();
  };

  const send = async () => {
    if (!validEmail(email)) {
      entry.fail('请输入有效的邮箱地址');
      return;
    }
    await entry.run(
      async () => {
        const sent = await requestSignInCode(platformApiUrl(), email);
        entry.codeSent(sent.requestId);
        setCountdown(sent.resendSeconds);
        setPreview(sent.previewCode);
      },
      '验证码发送失败，请稍后重试',
      (e) => reportUiFailure('auth-request-code-ui', e, { stage: 'auth' }),
    );
  };

  const complete = async () => {
    if (!requestId || !isSixDigits(entry.code)) {
      entry.fail('请输入 6 位验证码');
      return;
    }
    await entry.run(
      async () => {
        await verifySignInCode(platformApiUrl(), requestId, email, entry.code);
        return onSignedIn;
      },
      '验证码无效或已过期',
      (e) => reportUiFailure('auth-verify-code-ui', e, { stage: 'auth' }),
    );
  };

  const onEnter = (run: () => void) => (ev: ReactKeyboardEvent) => {
    if (ev.key === 'Enter' && !busy) {
      ev.preventDefault();
      run();
    }
  };

  return (
    <Dialog labelledBy="sign-in-title" closable={!busy} onClose={onClose}>
      <div className="dialog__head">
        <div className="dialog__heading">
          <div className="eyebrow">Tavrin 账号</div>
          <h2 id="sign-in-title" className="dialog__title">
            登录或注册
          </h2>
        </div>
        <button type="button" className="icon-button" aria-label="关闭" title="关闭" disabled={busy} onClick={close}>
          <X size={16} />
        </button>
      </div>
      <p className="muted small">使用邮箱验证码继续操作。</p>
      {requestId === null ? (
        <label className="field">
          <span>邮箱地址</span>
          <input
            className="input"
            type="email"
            autoFocus
            value={email}
            placeholder="name@example.com"
            disabled={busy}
            onChange={(e) => entry.setEmail(e.target.value)}
            onKeyDown={onEnter(() => void send())}
          />
        </label>
      ) : (
        <>
          <CodeStep
            entry={entry}
            onChangeEmail={entry.changeEmail}
            onKeyDown={onEnter(() => void complete())}
            note={<p className="small">验证码已发送至 {email.trim()}</p>}
          />
          <div className="dialog__actions dialog__actions--start">
            <button type="button" className="button button--small" disabled={counting || busy} onClick={() => void send()}>
              {counting ? `${countdown} 秒后可重新发送` : '重新发送验证码'}
            </button>
          </div>
          {preview && <p className="muted small">预览验证码：{preview}</p>}
        </>
      )}
      <ErrorAlert text={error} />
      <div className="dialog__actions">
        <button type="button" className="button" disabled={busy} onClick={close}>
          取消
        </button>
        <button
          type="button"
          className="button button--primary"
          disabled={busy}
          onClick={() => void (requestId === null ? send() : complete())}
        >
          {busy ? '处理中…' : requestId === null ? '发送验证码' : '完成登录'}
        </button>
      </div>
    </Dialog>
  );
}
