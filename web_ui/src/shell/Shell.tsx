import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Braces, ChevronsLeft, ChevronsRight, Grid2x2, Menu, Minimize2, Play, RefreshCw, Settings, X } from 'lucide-react';
import { type AccountSession, currentSession, sessionRestored, subscribeSession } from '../account/current';
import { EmailBindingGate } from '../account/EmailBindingGate';
import { AdHost, AdSlot } from '../ads/AdHost';
import { type NavigationItem, loadNavigation, navigationIcon, remotePageId, shownItems } from '../content/navigation';
import { LearningCentre, RemotePage } from '../content/RemotePages';
import { reportAgentState } from '../account/agentState';
import { useAgentCatalog } from '../agents/catalog';
import { useApiReachability } from '../agents/reachability';
import { agentAction, agentRuntimeList, checkedWebLink, openExternalUrl, sessionList } from '../data/desktopCommands';
import { reportUiFailure } from '../data/diagnostics';
import { messageOr, textOf } from '../data/errors';
import { platformApiUrl } from '../data/platformAddress';
import { SUPPORT_PAGE_URL } from '../data/settings';
import type { AgentEntryLike, LaunchRequest, LocalPageId, PageId, ShellApi, SnapshotLike } from './context';
import { ShellContext } from './context';
import { LAYOUT_EVENT, currentLayout, switchLayout, toolkitWindow, type Layout } from './layout';
import { NAV, dialogs, pageComponents, pageLabel, shellOverlays } from './pages';
import { SettingsPage } from './SettingsPage';
import { useOperationalSettings, useRuntimeCacheRefresh, useSubscriptionRefresh } from './shellWork';
import { periodicRunner } from './activity';
import { useDialogFocus } from '../ui/Dialog';

const NAVIGATION_PERIOD_MS = 5 * 60 * 1000;
const LOCAL_PAGE_IDS = ['agents', 'sessions', 'api-subscription', 'account'];

// The platform's navigation entries: loaded at start and every 5 minutes;
// a failure empties them and offers a retry.
function useRemoteNavigation(): { items: NavigationItem[]; failed: boolean; reload(): void } {
  const [items, setItems] = useState<NavigationItem[]>([]);
  const [failed, setFailed] = useState(false);
  const load = useCallback(async () => {
    try {
      setItems(shownItems(await loadNavigation(platformApiUrl())));
      setFailed(false);
    } catch (e) {
      reportUiFailure('remote-navigation-load', e, { stage: 'navigation' });
      setItems([]);
      setFailed(true);
    }
  }, []);
  useEffect(() => {
    const runner = periodicRunner(load, NAVIGATION_PERIOD_MS);
    return () => runner.stop();
  }, [load]);
  return { items, failed, reload: () => void load() };
}

const NAV_ICONS: Record<string, typeof Grid2x2> = { agents: Grid2x2, 'api-subscription': Braces, sessions: Play };

function useLayout(): Layout {
  const [layout, setLayout] = useState<Layout>(currentLayout);
  useEffect(() => {
    const on = () => setLayout(currentLayout());
    window.addEventListener(LAYOUT_EVENT, on);
    return () => window.removeEventListener(LAYOUT_EVENT, on);
  }, []);
  return layout;
}

// Installed Agents with their snapshot versions (empty when unknown).
function installedVersions(snapshots: Record<string, { status: string; version?: string }>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [id, s] of Object.entries(snapshots)) if (s.status === 'installed') out[id] = s.version ?? '';
  return out;
}

function avatarLetter(email: string | undefined): string {
  return email ? email.charAt(0).toUpperCase() : '·';
}

interface Preview {
  open: boolean;
  left: number;
  top: number;
  sessions: { sessionId: string; sessionName?: string; status?: string }[];
}

export function Shell() {
  const [page, setPage] = useState<PageId>('agents');
  const [collapsed, setCollapsed] = useState(false);
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [session, setSession] = useState<AccountSession | null>(null);
  const [restored, setRestored] = useState(sessionRestored());
  const [runtimes, setRuntimes] = useState<Record<string, unknown>>({});
  const [runtimeBusy, setRuntimeBusy] = useState<ReadonlySet<string>>(new Set());
  const [shellMessage, setShellMessage] = useState('');
  const [launchRequest, setLaunchRequest] = useState<LaunchRequest | null>(null);
  const [sessionsPageKey, setSessionsPageKey] = useState(0);
  const [signInOpen, setSignInOpen] = useState(false);
  const [emailBindingRequest, setEmailBindingRequest] = useState(0);
  const [learningAccountCounter, setLearningAccountCounter] = useState(0);
  const [preview, setPreview] = useState<Preview>({ open: false, left: 0, top: 0, sessions: [] });
  const pendingAction = useRef<{ run: () => Promise<unknown>; settle: (v: unknown) => void; fail: (e: unknown) => void } | null>(null);
  const previewRequest = useRef(0);
  const previewHide = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const launchKey = useRef(0);
  const layout = useLayout();
  const remote = useRemoteNavigation();
  const drawer = useRef<HTMLElement>(null);

  useEffect(
    () =>
      subscribeSession((s) => {
        setSession(s);
        setRestored(sessionRestored());
      }),
    [],
  );
  const settings = useOperationalSettings(session, restored);
  useSubscriptionRefresh(session);
  const agentCatalog = useAgentCatalog();
  const refreshCatalog = agentCatalog.refresh;
  useRuntimeCacheRefresh(session, agentCatalog.catalog.length, installedVersions(agentCatalog.snapshots));
  const reachability = useApiReachability(agentCatalog.catalog, agentCatalog.snapshots, page === 'agents' || page === 'sessions');

  const reloadRuntimes = useCallback(async () => {
    try {
      const list = await agentRuntimeList();
      const byAgent: Record<string, unknown> = {};
      for (const r of Array.isArray(list) ? list : []) {
        const id = (r as { agentId?: unknown })?.agentId;
        if (typeof id === 'string') byAgent[id] = r;
      }
      setRuntimes(byAgent);
    } catch (e) {
      reportUiFailure('agent-runtime-list', e, { stage: 'runtime' });
    }
  }, []);

  const navigate = useCallback(
    (target: PageId) => {
      setDrawerOpen(false);
      if (target === 'sessions') {
        setPreview((p) => ({ ...p, open: false }));
        setLaunchRequest(null);
        setSessionsPageKey((k) => k + 1);
      }
      if (target === 'agents') {
        // An Agent installed or removed outside the window shows at once
        // (the catalog's own 30 s gap keeps this cheap).
        void refreshCatalog(false);
        void reloadRuntimes();
      }
      setPage(target);
    },
    [reloadRuntimes, refreshCatalog],
  );

  useEffect(() => {
    void reloadRuntimes();
  }, [reloadRuntimes]);

  // Every layout change closes the drawer.
  useEffect(() => setDrawerOpen(false), [layout]);

  const requestSignIn = useCallback(() => setSignInOpen(true), []);

  const guardSignedIn = useCallback(<T,>(action: () => Promise<T>): Promise<T | undefined> => {
    const runGuarded = async () => {
      try {
        return await action();
      } catch (e) {
        reportUiFailure('authenticated-action', e, { stage: 'action' });
        setShellMessage(messageOr(e, '操作失败，请稍后重试'));
        throw e;
      }
    };
    if (currentSession()) return runGuarded();
    return new Promise<T | undefined>((resolve, reject) => {
      pendingAction.current?.settle(undefined);
      pendingAction.current = {
        run: runGuarded,
        settle: (v) => resolve(v as T | undefined),
        fail: reject,
      };
      setSignInOpen(true);
    });
  }, []);

  const closeSignIn = useCallback(() => {
    setSignInOpen(false);
    const p = pendingAction.current;
    pendingAction.current = null;
    p?.settle(undefined);
  }, []);

  const signedIn = useCallback(async () => {
    setSignInOpen(false);
    const p = pendingAction.current;
    pendingAction.current = null;
    if (!p) return;
    try {
      p.settle(await p.run());
    } catch (e) {
      p.fail(e);
    }
  }, []);

  const markBusy = (agentId: string, busy: boolean) =>
    setRuntimeBusy((prev) => {
      const next = new Set(prev);
      if (busy) next.add(agentId);
      else next.delete(agentId);
      return next;
    });

  const reportLaunched = (agentId: string, operation: string, snapshot?: SnapshotLike) =>
    reportAgentState({
      agentId,
      status: 'installed',
      version: snapshot?.version,
      installPath: snapshot?.installPath ?? snapshot?.path,
      event: { operation, status: 'completed' },
    }).catch(() => {});

  const startAgent = useCallback(
    async (agentId: string, entry: AgentEntryLike | undefined, snapshot?: SnapshotLike) => {
      setShellMessage('');
      const caps = entry?.capabilities;
      if (!caps) {
        setShellMessage('当前 Agent 的运行配置尚未加载，请稍后重试');
        return;
      }
      const ops = caps.supportedOperations ?? [];
      if (caps.runtimeMode === 'desktop' || caps.sessionManagement === false) {
        if (!ops.includes('launchApp')) {
          setShellMessage('当前平台尚未发布启动配置');
          return;
        }
        markBusy(agentId, true);
        try {
          const answer = await agentAction(agentId, 'start', platformApiUrl());
          if (!answer?.ok) throw new Error(answer?.message || 'Agent 打开失败');
          await reportLaunched(agentId, 'launch', snapshot);
          await reloadRuntimes();
        } catch (e) {
          reportUiFailure('agent-runtime-start', e, { stage: 'runtime', agentId });
          setShellMessage(messageOr(e, 'Agent 打开失败'));
        } finally {
          markBusy(agentId, false);
        }
        return;
      }
      if (!ops.includes('startSession')) {
        setShellMessage('当前平台尚未发布会话启动配置');
        return;
      }
      setLaunchRequest({ agentId, key: ++launchKey.current });
    },
    [reloadRuntimes],
  );

  const stopOrRestartAgent = useCallback(
    async (agentId: string, action: 'stop' | 'restart', snapshot?: SnapshotLike) => {
      setShellMessage('');
      markBusy(agentId, true);
      try {
        const answer = await agentAction(agentId, action, platformApiUrl());
        if (!answer?.ok) throw new Error(answer?.message || '');
        await reportLaunched(agentId, action, snapshot);
        await reloadRuntimes();
      } catch (e) {
        reportUiFailure(`agent-runtime-${action}`, e, { stage: 'runtime', agentId });
        const text = textOf(e);
        setShellMessage(text || `Agent ${action === 'stop' ? '停止' : '重启'}失败`);
      } finally {
        markBusy(agentId, false);
      }
    },
    [reloadRuntimes],
  );

  const openApiTest = useCallback(async (apiCheck?: { requestTestUrl?: string; supportUrl?: string }) => {
    try {
      const target = apiCheck?.requestTestUrl || apiCheck?.supportUrl || SUPPORT_PAGE_URL;
      checkedWebLink(target);
      await openExternalUrl(target);
    } catch (e) {
      reportUiFailure('request-api-test-open', e, { stage: 'navigation' });
      setShellMessage(messageOr(e, '客服入口暂时不可用'));
    }
  }, []);

  const api: ShellApi = useMemo(
    () => ({
      page,
      session,
      settings,
      layout,
      navigate,
      requestSignIn,
      guardSignedIn,
      setShellMessage,
      launchRequest,
      setLaunchRequest,
      launchFinished: () => {
        setLaunchRequest(null);
        setDrawerOpen(false);
        setPage('sessions');
      },
      sessionsPageKey,
      runtimes,
      runtimeBusy,
      reloadRuntimes,
      startAgent,
      stopOrRestartAgent,
      openApiTest,
      reachability,
      emailBindingRequest,
      requestEmailBinding: () => setEmailBindingRequest((n) => n + 1),
      emailBindingHandled: () => setEmailBindingRequest(0),
      learningAccountCounter,
      emailBound: () => setLearningAccountCounter((n) => n + 1),
    }),
    [page, session, settings, layout, navigate, requestSignIn, guardSignedIn, launchRequest, sessionsPageKey, runtimes, runtimeBusy, reloadRuntimes, startAgent, stopOrRestartAgent, openApiTest, reachability, emailBindingRequest, learningAccountCounter],
  );

  // ---- session preview of the sessions entry (desktop layout only) ----
  const openPreview = (x: number, y: number) => {
    if (layout !== 'desktop') return;
    clearTimeout(previewHide.current);
    if (preview.open) return;
    const request = ++previewRequest.current;
    const left = Math.max(8, Math.min(x + 14, window.innerWidth - 280));
    const top = Math.max(8, Math.min(y - 12, window.innerHeight - 250));
    setPreview({ open: false, left, top, sessions: [] });
    sessionList<{ sessionId: string; sessionName?: string; status?: string }>()
      .then((list) => {
        if (request !== previewRequest.current) return;
        if (list.length > 0) setPreview({ open: true, left, top, sessions: list.slice(0, 6) });
      })
      .catch(() => {});
  };
  const hidePreviewSoon = () => {
    clearTimeout(previewHide.current);
    previewHide.current = setTimeout(() => {
      previewRequest.current++;
      setPreview((p) => ({ ...p, open: false }));
    }, 120);
  };

  // ---- portrait drawer: modal, focus kept inside ----
  useDialogFocus(drawer, { open: drawerOpen, onEscape: () => setDrawerOpen(false) });

  const portrait = layout === 'portrait';
  const narrow = collapsed && !portrait;
  const accountRowClick = () => {
    if (session || portrait) navigate('account');
    else requestSignIn();
  };

  const sidebar = (
    <aside
      className={`sidebar${portrait ? ' sidebar--drawer' : ''}`}
      ref={drawer}
      role={portrait ? 'dialog' : undefined}
      aria-modal={portrait ? true : undefined}
      aria-label={portrait ? '导航菜单' : undefined}
    >
      <div className="brand">
        <img src="/tavrin-mark.svg" alt="" className="brand__mark" />
        {!narrow && (
          <div className="brand__text">
            <img src="/tavrin-wordmark.svg" alt="Tavrin" className="brand__wordmark" />
            <span className="brand__line">一站式 Agent 工具箱</span>
          </div>
        )}
        {portrait ? (
          <button type="button" className="icon-button" title="关闭导航菜单" aria-label="关闭导航菜单" onClick={() => setDrawerOpen(false)}>
            <X size={16} />
          </button>
        ) : (
          <button
            type="button"
            className="icon-button"
            title={collapsed ? '展开导航栏' : '收起导航栏'}
            aria-label={collapsed ? '展开导航栏' : '收起导航栏'}
            onClick={() => setCollapsed((c) => !c)}
          >
            {collapsed ? <ChevronsRight size={16} /> : <ChevronsLeft size={16} />}
          </button>
        )}
      </div>
      <nav className="nav">
        {NAV.map(({ id, label }) => {
          const Icon = NAV_ICONS[id];
          const isSessions = id === 'sessions';
          return (
            <button
              key={id}
              type="button"
              className={`nav__item${page === id ? ' nav__item--current' : ''}`}
              aria-current={page === id ? 'page' : undefined}
              title={narrow ? label : undefined}
              onClick={() => navigate(id)}
              onPointerEnter={isSessions ? (ev) => openPreview(ev.clientX, ev.clientY) : undefined}
              onPointerLeave={isSessions ? hidePreviewSoon : undefined}
              onFocus={
                isSessions
                  ? (ev) => {
                      const r = ev.currentTarget.getBoundingClientRect();
                      openPreview(r.left + Math.min(r.width - 12, 100), r.top + r.height / 2);
                    }
                  : undefined
              }
              onBlur={isSessions ? hidePreviewSoon : undefined}
            >
              <Icon size={18} aria-hidden="true" />
              {!narrow && <span>{label}</span>}
            </button>
          );
        })}
      </nav>
      <div className="sidebar__spacer" />
      <nav className="nav nav--remote" aria-label="更多内容">
        {remote.items.map((item) => {
          const id = remotePageId(item);
          const Icon = navigationIcon(item.iconKey);
          return (
            <button
              key={item.id}
              type="button"
              className={`nav__item${page === id ? ' nav__item--current' : ''}`}
              aria-current={page === id ? 'page' : undefined}
              title={narrow ? item.label : undefined}
              onClick={() => navigate(id as PageId)}
            >
              <Icon size={18} aria-hidden="true" />
              {!narrow && <span>{item.label}</span>}
            </button>
          );
        })}
        {remote.failed && (
          <button type="button" className="nav__item nav__item--retry" title={narrow ? '内容暂不可用，点击重试' : undefined} onClick={remote.reload}>
            <RefreshCw size={18} aria-hidden="true" />
            {!narrow && <span>内容暂不可用，点击重试</span>}
          </button>
        )}
      </nav>
      {!narrow && !portrait && <AdSlot placement="sidebar.bottom" />}
      <footer className="sidebar__footer">
        {!narrow && <div className="secure-line">安全连接 · 已加密</div>}
        <button type="button" className="account-row" onClick={accountRowClick} title={narrow ? '系统设置' : undefined}>
          <span className="avatar">{avatarLetter(session?.email)}</span>
          {!narrow && (
            <span className="account-row__text">
              <span className="account-row__email">{session?.email ?? '登录 Tavrin'}</span>
              <small>系统设置</small>
            </span>
          )}
        </button>
      </footer>
    </aside>
  );

  const Page = page === 'account' ? SettingsPage : pageComponents[page as LocalPageId];
  const remoteItem = remote.items.find((i) => remotePageId(i) === page);
  const adPageIds = [...LOCAL_PAGE_IDS, ...remote.items.map(remotePageId)];
  const remoteBody = remoteItem ? (
    remoteItem.id === 'learning' ? (
      <LearningCentre
        key={remoteItem.url}
        title={remoteItem.label}
        url={remoteItem.url}
        session={session}
        accountCounter={learningAccountCounter}
        requestSignIn={requestSignIn}
        requestEmailBinding={() => {
          navigate('account');
          setEmailBindingRequest((n) => n + 1);
        }}
      />
    ) : (
      <RemotePage key={remoteItem.url} title={remoteItem.label} url={remoteItem.url} />
    )
  ) : null;
  const SignIn = dialogs.signIn;
  const SessionsPage = pageComponents.sessions;

  return (
    <ShellContext.Provider value={api}>
      <EmailBindingGate
        required={settings.requireEmailBinding}
        bound={settings.emailBound}
        session={session}
        onBound={() => setLearningAccountCounter((n) => n + 1)}
      >
      <AdHost
        page={page}
        pageIds={adPageIds}
        settings={settings}
        session={session}
        restored={restored}
        portrait={portrait}
        navigate={(target) => navigate(target as PageId)}
      >
      <div className={`shell${narrow ? ' shell--collapsed' : ''}${portrait ? ' shell--portrait' : ''}`}>
        {portrait ? (
          <>
            <header className="portrait-bar" inert={drawerOpen || undefined}>
              <button
                type="button"
                className="icon-button"
                title="打开导航菜单"
                aria-label="打开导航菜单"
                onClick={() => setDrawerOpen(true)}
              >
                <Menu size={18} />
              </button>
              <img src="/tavrin-mark.svg" alt="" className="portrait-bar__mark" />
              <span className="portrait-bar__title">
                Tavrin <span className="portrait-bar__page">{remoteItem?.label ?? pageLabel(page)}</span>
              </span>
              <button type="button" className="icon-button" title="系统设置" aria-label="系统设置" onClick={() => navigate('account')}>
                <Settings size={18} />
              </button>
              <button
                type="button"
                className="icon-button"
                title="恢复桌面布局"
                aria-label="退出竖屏展示"
                onClick={() =>
                  void switchLayout('desktop', toolkitWindow()).catch(() => {
                    navigate('account');
                  })
                }
              >
                <Minimize2 size={18} />
              </button>
            </header>
            {drawerOpen && (
              <div className="drawer-layer">
                <button type="button" className="drawer-backdrop" aria-label="关闭导航菜单" onClick={() => setDrawerOpen(false)} />
                {sidebar}
              </div>
            )}
          </>
        ) : (
          sidebar
        )}
        <main className="main-pane" inert={(portrait && drawerOpen) || undefined}>
          {page === 'agents' && shellMessage && (
            <div className="shell-message" role="alert">
              {shellMessage}
            </div>
          )}
          {page !== 'sessions' &&
            (remoteBody ?? (Page ? <Page key={page} /> : <h1 className="page-title">{pageLabel(page)}</h1>))}
          {/* One place in the tree for the sessions page: the launcher-only
              form a card starts over another page is the same instance that
              then shows the launch's progress and terminal as the page. */}
          {(page === 'sessions' || launchRequest) && SessionsPage && (
            <SessionsPage key={sessionsPageKey} launcherOnly={page !== 'sessions'} />
          )}
        </main>
        {preview.open && (
          <div
            className="session-preview"
            style={{ left: preview.left, top: preview.top }}
            onPointerEnter={() => clearTimeout(previewHide.current)}
            onPointerLeave={hidePreviewSoon}
          >
            <div className="session-preview__label">最近会话</div>
            {preview.sessions.map((s) => (
              <button
                key={s.sessionId}
                type="button"
                className="session-preview__item"
                onClick={() => {
                  navigate('sessions');
                  setLaunchRequest({ agentId: '', key: ++launchKey.current, session: s });
                }}
              >
                <span className={`dot${s.status === 'running' ? ' dot--running' : ''}`} />
                <span>{s.sessionName || s.sessionId}</span>
              </button>
            ))}
          </div>
        )}
        {shellOverlays.map((Overlay, i) => (
          <Overlay key={i} />
        ))}
        {signInOpen && SignIn && <SignIn onSignedIn={() => void signedIn()} onClose={closeSignIn} />}
      </div>
      </AdHost>
      </EmailBindingGate>
    </ShellContext.Provider>
  );
}

