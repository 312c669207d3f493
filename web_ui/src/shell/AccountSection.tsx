// Settings: the account signed in: its bound e-mail or the advice to bind
// one, the binding dialog's opener, sign-out.
import type { AccountSession } from '../account/current';
import { Avatar } from '../ui/Avatar';

export interface AccountSectionProps {
  session: AccountSession;
  bound: string | null;
  onBinding(): void;
  onLogout(): void;
}

export function AccountSection({ session, bound, onBinding, onLogout }: AccountSectionProps) {
  return (
    <section className="card">
      <div className="account-box">
        <Avatar email={session.email} large />
        <div className="account-box__text">
          <div className="account-box__email">{session.email}</div>
          {bound ? (
            <div className="muted small">已绑定 {bound}</div>
          ) : (
            <div className="warning small">请在其他地方记下此账户，并绑定邮箱；重装电脑后可凭邮箱找回账户。</div>
          )}
        </div>
        <div className="account-box__actions">
          <button type="button" className="button" onClick={onBinding}>
            {bound ? '邮箱信息' : '绑定邮箱'}
          </button>
          <button type="button" className="button" onClick={onLogout}>
            退出登录
          </button>
        </div>
      </div>
    </section>
  );
}
