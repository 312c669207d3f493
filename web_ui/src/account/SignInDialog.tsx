// The sign-in dialog: an e-mail address, then the six-digit code sent to it.
// A verified code stores the new account session before the shell is told.
import { useEffect, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { X } from 'lucide-react';
import { reportUiFailure } from '../data/diagnostics';
import { messageOr } from '../data/errors';
import { platformApiUrl } from '../data/platformAddress';
import { Dialog } from '../ui/Dialog';
import { CodeField } from './CodeField';
import { isSixDigits, requestSignInCode, validEmail, verifySignInCode } from './emailCodes';

export interface SignInDialogProps {
  onSignedIn(): void;
  onClose(): void;
}

export function SignInDialog({ onSignedIn, onClose }: SignInDialogProps) {
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const [requestId, setRequestId] = useState<string | null>(null);
  const [countdown, setCountdown] = useState(0);
  const [preview, setPreview] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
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
      setError('请输入有效的邮箱地址');
      return;
    }
    setBusy(true);
    setError('');
    try {
      const sent = await requestSignInCode(platformApiUrl(), email);
      setRequestId(sent.requestId);
      setCountdown(sent.resendSeconds);
      setPreview(sent.previewCode);
    } catch (e) {
      reportUiFailure('auth-request-code-ui', e, { stage: 'auth' });
      setError(messageOr(e, '验证码发送失败，请稍后重试'));
    } finally {
      setBusy(false);
    }
  };

  const complete = async () => {
    if (!requestId || !isSixDigits(code)) {
      setError('请输入 6 位验证码');
      return;
    }
    setBusy(true);
    setError('');
    try {
      await verifySignInCode(platformApiUrl(), requestId, email, code);
      setBusy(false);
      onSignedIn();
    } catch (e) {
      reportUiFailure('auth-verify-code-ui', e, { stage: 'auth' });
      setError(messageOr(e, '验证码无效或已过期'));
      setBusy(false);
    }
  };

  const changeEmail = () => {
    setRequestId(null);
    setCode('');
    setError('');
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
            onChange={(e) => setEmail(e.target.value)}
            onKeyDown={onEnter(() => void send())}
          />
        </label>
      ) : (
        <>
          <button type="button" className="link-button" disabled={busy} onClick={changeEmail}>
            更换邮箱
          </button>
          <p className="small">验证码已发送至 {email.trim()}</p>
          <CodeField value={code} disabled={busy} onChange={setCode} onKeyDown={onEnter(() => void complete())} />
          <div className="dialog__actions dialog__actions--start">
            <button type="button" className="button button--small" disabled={counting || busy} onClick={() => void send()}>
              {counting ? `${countdown} 秒后可重新发送` : '重新发送验证码'}
            </button>
          </div>
          {preview && <p className="muted small">预览验证码：{preview}</p>}
        </>
      )}
      {error && (
        <div className="error-strip" role="alert">
          {error}
        </div>
      )}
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
