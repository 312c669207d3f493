// Settings without an account: what signing in would offer.
import { Avatar } from '../ui/Avatar';

export function SignedOutSection() {
  return (
    <section className="card">
      <div className="account-box">
        <Avatar large />
        <div className="account-box__text">
          <div className="account-box__email">尚未登录</div>
          <div className="muted small">登录后可以为账户绑定邮箱，重装电脑后凭邮箱找回账户。</div>
        </div>
      </div>
    </section>
  );
}
