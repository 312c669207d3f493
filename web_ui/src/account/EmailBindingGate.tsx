// Holds the whole interface while the platform requires a bound e-mail
// address and none is bound: the content is inert and hidden, and the
// binding dialog (or, before an account exists, a retry to prepare one) is
// all that can be used.
import { useState, type ReactNode } from 'react';
import { textOf } from '../data/errors';
import { Dialog } from '../ui/Dialog';
import { ErrorAlert } from '../ui/ErrorAlert';
import type { AccountSession } from './current';
import { EmailBindingDialog } from './EmailBindingDialog';
import { restoreSession } from './session';

export interface EmailBindingGateProps {
  required: boolean;
  bound: boolean;
  session: AccountSession | null;
  onBound(email: string): void;
  children: ReactNode;
}

function PreparingAccount() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const retry = async () => {
    setBusy(true);
    setError('');
    try {
      const session = await restoreSession();
      if (!session) setError('账号暂未就绪，请检查网络后重试。');
    } catch (e) {
      setError(textOf(e));
    } finally {
      setBusy(false);
    }
  };
  // Nothing to close it for: only the retry can end it.
  return (
    <Dialog labelledBy="account-preparing-title" layerClassName="dialog-layer--top">
      <h2 id="account-preparing-title" className="dialog__title">
        正在准备账号
      </h2>
      <p className="muted small">准备完成后请绑定常用邮箱。</p>
      <ErrorAlert text={error} />
      <div className="dialog__actions">
        <button type="button" className="button button--primary" disabled={busy} onClick={() => void retry()}>
          {busy ? '正在重试…' : '重试'}
        </button>
      </div>
    </Dialog>
  );
}

export function EmailBindingGate({ required, bound, session, onBound, children }: EmailBindingGateProps) {
  const holding = required && !bound;
  return (
    <>
      <div className="gate-content" inert={holding || undefined} aria-hidden={holding || undefined}>
        {children}
      </div>
      {holding &&
        (session ? (
          <EmailBindingDialog
            accountEmail={session.generatedEmail || session.email}
            required
            onBound={onBound}
            onClose={() => {}}
          />
        ) : (
          <PreparingAccount />
        ))}
    </>
  );
}
