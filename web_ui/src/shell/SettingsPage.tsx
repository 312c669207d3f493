import { useCallback, useEffect, useRef, useState } from 'react';
import { Moon, RefreshCw, Sun } from 'lucide-react';
import { type AccountProfile, fetchAccountProfile } from '../account/profile';
import { signOut } from '../account/session';
import { isDesktop } from '../bridge';
import {
  type LocalRuntimeVersions,
  type TerminalSettings,
  autoStartSettings,
  forceRestartTaskDaemon,
  localRuntimeVersions,
  setAutoStartEnabled,
  setTerminalPreference,
  terminalSettings,
} from '../data/desktopCommands';
import { reportUiFailure } from '../data/diagnostics';
import { messageOr, textOf } from '../data/errors';
import { platformApiUrl } from '../data/platformAddress';
import { useShell } from './context';
import { type PresentationText, type Theme, currentPresentationText, currentTheme, setPresentationText, setTheme, THEME_EVENT } from './display';
import { LAYOUT_EVENT, switchLayout, toolkitWindow } from './layout';
import { dialogs } from './pages';

const TRIPLE_CLICK_GAP_MS = 1500;

function useTripleClick(onTriple: () => void): () => void {
  const clicks = useRef<number[]>([]);
  return () => {
    const at = Date.now();
    const last = clicks.current[clicks.current.length - 1];
    clicks.current = last !== undefined && at - last <= TRIPLE_CLICK_GAP_MS ? [...clicks.current, at] : [at];
    if (clicks.current.length >= 3) {
      clicks.current = [];
      onTriple();
    }
  };
}

function useDisplayState() {
  const [theme, setThemeState] = useState<Theme>(currentTheme);
  const [text, setText] = useState<PresentationText>(currentPresentationText);
  useEffect(() => {
    const onTheme = () => setThemeState(currentTheme());
    const onLayout = () => setText(currentPresentationText());
    window.addEventListener(THEME_EVENT, onTheme);
    window.addEventListener(LAYOUT_EVENT, onLayout);
    return () => {
      window.removeEventListener(THEME_EVENT, onTheme);
      window.removeEventListener(LAYOUT_EVENT, onLayout);
    };
  }, []);
  return { theme, text };
}

const TEXT_SIZES: { id: PresentationText; label: string }[] = [
  { id: 'standard', label: '紧凑' },
  { id: 'large', label: '适中' },
  { id: 'extra', label: '大号' },
];

export function SettingsPage() {
  const shell = useShell();
  const { session, layout } = shell;
  const desktop = isDesktop();
  const { theme, text } = useDisplayState();
  const [revealed, setRevealed] = useState(false);
  const reveal = useTripleClick(() => setRevealed(true));
  const [layoutError, setLayoutError] = useState('');

  const [profile, setProfile] = useState<AccountProfile | null>(null);
  const [accountError, setAccountError] = useState('');
  const [bindingOpen, setBindingOpen] = useState(false);

  const [versions, setVersions] = useState<LocalRuntimeVersions | null>(null);
  const [versionsLoading, setVersionsLoading] = useState(false);
  const [restarting, setRestarting] = useState(false);
  const [daemonStatus, setDaemonStatus] = useState('');

  const [terminal, setTerminal] = useState<TerminalSettings | null>(null);
  const [terminalError, setTerminalError] = useState('');

  const [autoStart, setAutoStart] = useState<{ supported: boolean; enabled: boolean } | null>(null);
  const [autoStartError, setAutoStartError] = useState('');

  const email = session?.email;
  const readProfile = useCallback(async () => {
    if (!email) return;
    try {
      setAccountError('');
      setProfile(await fetchAccountProfile(platformApiUrl()));
    } catch (e) {
      reportUiFailure('account-refresh-ui', e, { stage: 'account' });
      setAccountError(messageOr(e, '账户信息暂时不可用'));
    }
  }, [email]);
  useEffect(() => {
    void readProfile();
  }, [readProfile]);

  const readVersions = useCallback(async () => {
    if (!desktop) return;
    setVersionsLoading(true);
    try {
      setVersions(await localRuntimeVersions());
    } catch (e) {
      reportUiFailure('account-runtime-versions', e, { stage: 'account' });
      setVersions(null);
    } finally {
      setVersionsLoading(false);
    }
  }, [desktop]);

  useEffect(() => {
    void readVersions();
    if (!desktop) return;
    terminalSettings()
      .then((t) => setTerminal(t))
      .catch((e) => {
        reportUiFailure('terminal-settings-read', e, { stage: 'settings' });
        setTerminalError(messageOr(e, '无法读取终端设置'));
      });
    // Start at log-in has a section only where it is supported (the desktop
    // program answers unsupported on this platform).
    autoStartSettings()
      .then((a) => setAutoStart(a))
      .catch(() => setAutoStart(null));
  }, [desktop, readVersions]);

  const changeAutoStart = async (enabled: boolean) => {
    setAutoStartError('');
    try {
      await setAutoStartEnabled(enabled);
      setAutoStart((a) => (a ? { ...a, enabled } : a));
    } catch (e) {
      setAutoStartError(textOf(e));
    }
  };

  // A raised e-mail binding request opens the dialog.
  useEffect(() => {
    if (shell.emailBindingRequest > 0 && session) {
      setBindingOpen(true);
      shell.emailBindingHandled();
    }
  }, [shell, session]);

  const switchPortrait = async (on: boolean) => {
    setLayoutError('');
    try {
      await switchLayout(on ? 'portrait' : 'desktop', toolkitWindow());
    } catch {
      setLayoutError('窗口切换失败，请重试；当前布局已保留。');
    }
  };

  const restartDaemon = async () => {
    if (!window.confirm('强制重启本机服务会中断正在执行的安装和会话连接，确定继续？')) return;
    setRestarting(true);
    setDaemonStatus('');
    try {
      setVersions(await forceRestartTaskDaemon());
      setDaemonStatus('本机服务已重启');
    } catch (e) {
      reportUiFailure('daemon-force-restart', e, { stage: 'account' });
      setDaemonStatus(textOf(e));
    } finally {
      setRestarting(false);
    }
  };

  const chooseTerminal = async (id: string) => {
    try {
      setTerminalError('');
      setTerminal(await setTerminalPreference(id));
    } catch (e) {
      reportUiFailure('terminal-settings-write', e, { stage: 'settings' });
      setTerminalError(messageOr(e, '无法保存终端设置'));
    }
  };

  const logout = async () => {
    await signOut(platformApiUrl());
    setProfile(null);
  };

  const bound = typeof profile?.boundEmail === 'string' && profile.boundEmail !== '' ? profile.boundEmail : null;
  const EmailBinding = dialogs.emailBinding;
  const showPortrait = revealed || layout === 'portrait';

  const header = (
    <header className="settings-header">
      <div>
        <button type="button" className="settings-title" title="连续点击三次显示竖屏展示设置" onClick={reveal}>
          系统设置
        </button>
        <p className="muted">管理外观、本机服务和账户。</p>
      </div>
      {session && (
        <button type="button" className="button" onClick={() => void readProfile()}>
          <RefreshCw size={14} aria-hidden="true" />
          刷新
        </button>
      )}
    </header>
  );

  const appearance = (
    <section className="card">
      <h2 className="card__title" onClick={reveal}>
        外观
      </h2>
      <div className="row">
        <div>
          <div className="row__label">界面主题</div>
          <div className="muted small">立即应用到整个工具箱，下次打开时保留选择。</div>
        </div>
        <div className="segmented" role="group" aria-label="界面主题">
          <button type="button" className={`segmented__item${theme === 'light' ? ' is-current' : ''}`} aria-pressed={theme === 'light'} onClick={() => setTheme('light')}>
            <Sun size={14} aria-hidden="true" />
            浅色模式
          </button>
          <button type="button" className={`segmented__item${theme === 'dark' ? ' is-current' : ''}`} aria-pressed={theme === 'dark'} onClick={() => setTheme('dark')}>
            <Moon size={14} aria-hidden="true" />
            深色模式
          </button>
        </div>
      </div>
      {showPortrait && (
        <>
          <div className="row">
            <div>
              <div className="row__label">竖屏展示</div>
              <div className="muted small">适合手机观看和直播。关闭后恢复桌面窗口和布局，不中断正在运行的会话。</div>
            </div>
            <button
              type="button"
              role="switch"
              aria-checked={layout === 'portrait'}
              aria-label="竖屏展示"
              className={`switch${layout === 'portrait' ? ' is-on' : ''}`}
              onClick={() => void switchPortrait(layout !== 'portrait')}
            >
              <span className="switch__knob" />
            </button>
          </div>
          {layoutError && <div className="error-strip">{layoutError}</div>}
          <div className="row">
            <div>
              <div className="row__label">竖屏字号</div>
              <div className="muted small">仅用于竖屏展示，正常桌面的字号保持不变。</div>
            </div>
            <div className="segmented" role="group" aria-label="竖屏字号">
              {TEXT_SIZES.map((s) => (
                <button
                  key={s.id}
                  type="button"
                  className={`segmented__item${text === s.id ? ' is-current' : ''}`}
                  aria-pressed={text === s.id}
                  onClick={() => setPresentationText(s.id)}
                >
                  {s.label}
                </button>
              ))}
            </div>
          </div>
        </>
      )}
    </section>
  );

  const account = session && (
    <section className="card">
      <div className="account-box">
        <span className="avatar avatar--large">{session.email.charAt(0).toUpperCase()}</span>
        <div className="account-box__text">
          <div className="account-box__email">{session.email}</div>
          {bound ? (
            <div className="muted small">已绑定 {bound}</div>
          ) : (
            <div className="warning small">请在其他地方记下此账户，并绑定邮箱；重装电脑后可凭邮箱找回账户。</div>
          )}
        </div>
        <div className="account-box__actions">
          <button type="button" className="button" onClick={() => setBindingOpen(true)}>
            {bound ? '邮箱信息' : '绑定邮箱'}
          </button>
          <button type="button" className="button" onClick={() => void logout()}>
            退出登录
          </button>
        </div>
      </div>
    </section>
  );

  const versionRows = desktop && (
    <section className="card">
      <div className="card__head">
        <h2 className="card__title">本机运行版本</h2>
        <button type="button" className="button button--small" title="刷新版本信息" onClick={() => void readVersions()}>
          <RefreshCw size={14} aria-hidden="true" />
          刷新
        </button>
      </div>
      <div className="row">
        <div>
          <div className="row__label">Desktop</div>
          <div className="muted small">当前桌面客户端</div>
        </div>
        <span className="mono">{versions?.desktopVersion || (versionsLoading ? '读取中…' : '未知')}</span>
      </div>
      <div className="row">
        <div>
          <div className="row__label">daemon</div>
          <div className="muted small">当前连接的本机后台服务</div>
        </div>
        <div className="row__end">
          <span className="mono">{versions?.daemonVersion || (versionsLoading ? '读取中…' : '未连接')}</span>
          <button type="button" className="button" disabled={restarting} onClick={() => void restartDaemon()}>
            {restarting ? '正在重启…' : '强制重启'}
          </button>
        </div>
      </div>
      {daemonStatus && <div className="muted small">{daemonStatus}</div>}
    </section>
  );

  const options = terminal?.options ?? [];
  const terminalSection =
    options.length > 0 ? (
      <section className="card">
        <h2 className="card__title">会话终端</h2>
        <div className="row">
          <div>
            <div className="row__label">默认外部终端</div>
            <div className="muted small">{terminal?.platform === 'windows' ? '新窗口默认使用 PowerShell，也可以切换为 CMD' : '仅显示本机已安装的常用终端'}</div>
          </div>
          <select className="select" value={terminal?.selected ?? ''} onChange={(ev) => void chooseTerminal(ev.target.value)}>
            {options.map((o) => (
              <option key={o.id} value={o.id}>
                {o.label}
              </option>
            ))}
          </select>
        </div>
        {terminalError && <div className="error-strip">{terminalError}</div>}
      </section>
    ) : (
      terminalError && <div className="error-strip">{terminalError}</div>
    );

  const autoStartSection = autoStart?.supported === true && (
    <section className="card">
      <div className="row">
        <div>
          <div className="row__label">登录时启动</div>
          <div className="muted small">登录电脑后自动打开 Tavrin。</div>
        </div>
        <button
          type="button"
          role="switch"
          aria-checked={autoStart.enabled}
          aria-label="登录时启动"
          className={`switch${autoStart.enabled ? ' is-on' : ''}`}
          onClick={() => void changeAutoStart(!autoStart.enabled)}
        >
          <span className="switch__knob" />
        </button>
      </div>
      {autoStartError && <div className="error-strip">{autoStartError}</div>}
    </section>
  );

  const signedOut = !session && (
    <section className="card">
      <div className="account-box">
        <span className="avatar avatar--large">·</span>
        <div className="account-box__text">
          <div className="account-box__email">尚未登录</div>
          <div className="muted small">登录后可以为账户绑定邮箱，重装电脑后凭邮箱找回账户。</div>
        </div>
      </div>
    </section>
  );

  return (
    <div className="page settings-page">
      {header}
      {appearance}
      {session && accountError && <div className="error-strip">{accountError}</div>}
      {account}
      {versionRows}
      {terminalSection}
      {autoStartSection}
      {signedOut}
      {bindingOpen && session && EmailBinding && (
        <EmailBinding
          accountEmail={profile?.generatedEmail || session.email}
          boundEmail={bound}
          onBound={(addr) => {
            setProfile((p) => ({ ...(p ?? {}), boundEmail: addr }));
            shell.emailBound();
            setBindingOpen(false);
          }}
          onClose={() => setBindingOpen(false)}
        />
      )}
    </div>
  );
}
