// The settings page: appearance (with the portrait layout, revealed by
// three clicks on the title), the account, the local runtime's versions,
// the external terminal and starting at log-in. Each section's state is a
// hook of its own (use*.ts beside this file).
import { RefreshCw } from 'lucide-react';
import { useEffect, useState } from 'react';
import { isDesktop } from '../bridge';
import { AccountSection } from './AccountSection';
import { AppearanceSection } from './AppearanceSection';
import { AutoStartSection } from './AutoStartSection';
import { useShell } from './context';
import { dialogs } from './pages';
import { RuntimeVersionsSection } from './RuntimeVersionsSection';
import { SignedOutSection } from './SignedOutSection';
import { TerminalSection } from './TerminalSection';
import { useAccountProfile } from './useAccountProfile';
import { useAutoStart } from './useAutoStart';
import { useLocalRuntime } from './useLocalRuntime';
import { useTerminalSettings } from './useTerminalSettings';
import { useTripleClick } from './useTripleClick';

export function SettingsPage() {
  const shell = useShell();
  const { session, layout } = shell;
  const desktop = isDesktop();
  const [revealed, setRevealed] = useState(false);
  const reveal = useTripleClick(() => setRevealed(true));
  const [bindingOpen, setBindingOpen] = useState(false);
  const account = useAccountProfile(session?.email);
  const runtime = useLocalRuntime(desktop);
  const terminal = useTerminalSettings(desktop);
  const autoStart = useAutoStart(desktop);

  // A raised e-mail binding request opens the dialog.
  useEffect(() => {
    if (shell.emailBindingRequest > 0 && session) {
      setBindingOpen(true);
      shell.emailBindingHandled();
    }
  }, [shell, session]);

  const EmailBinding = dialogs.emailBinding;

  return (
    <div className="page settings-page">
      <header className="settings-header">
        <div>
          <button type="button" className="settings-title" title="连续点击三次显示竖屏展示设置" onClick={reveal}>
            系统设置
          </button>
          <p className="muted">管理外观、本机服务和账户。</p>
        </div>
        {session && (
          <button type="button" className="button" onClick={() => void account.read()}>
            <RefreshCw size={14} aria-hidden="true" />
            刷新
          </button>
        )}
      </header>
      <AppearanceSection layout={layout} revealed={revealed} onTitleClick={reveal} />
      {session && account.error && <div className="error-strip">{account.error}</div>}
      {session && <AccountSection session={session} bound={account.bound} onBinding={() => setBindingOpen(true)} onLogout={() => void account.logout()} />}
      {desktop && <RuntimeVersionsSection runtime={runtime} />}
      <TerminalSection choice={terminal} />
      <AutoStartSection autoStart={autoStart} />
      {!session && <SignedOutSection />}
      {bindingOpen && session && EmailBinding && (
        <EmailBinding
          accountEmail={account.profile?.generatedEmail || session.email}
          boundEmail={account.bound}
          onBound={(addr) => {
            account.markBound(addr);
            shell.emailBound();
            setBindingOpen(false);
          }}
          onClose={() => setBindingOpen(false)}
        />
      )}
    </div>
  );
}
