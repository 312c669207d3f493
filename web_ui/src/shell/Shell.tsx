// The frame of the interface: sidebar (or the portrait bar and its
// drawer), the current page, the sessions page's one place in the tree,
// the overlays and the sign-in dialog, with the state the pages share
// handed to them through ShellContext. The state lives in the use*.ts
// hooks beside this file.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { type AccountSession, sessionRestored, subscribeSession } from '../account/current';
import { EmailBindingGate } from '../account/EmailBindingGate';
import { AdHost } from '../ads/AdHost';
import { useAgentCatalog } from '../agents/catalog';
import { useApiReachability } from '../agents/reachability';
import { remotePageId } from '../content/navigation';
import { reportUiFailure } from '../data/diagnostics';
import { checkedWebLink, openExternalUrl } from '../data/desktopCommands';
import { messageOr } from '../data/errors';
import { SUPPORT_PAGE_URL } from '../data/settings';
import { useDialogFocus } from '../ui/Dialog';
import type { LocalPageId, PageId, ShellApi } from './context';
import { ShellContext } from './context';
import { DaemonNotReadyStrip } from './DaemonNotReadyStrip';
import { dialogs, pageComponents, pageLabel, shellOverlays } from './pages';
import { PortraitBar } from './PortraitBar';
import { RemoteContent } from './RemoteContent';
import { SessionPreview } from './SessionPreview';
import { SettingsPage } from './SettingsPage';
import { installedVersions, useOperationalSettings, useRuntimeCacheRefresh, useSubscriptionRefresh } from './shellWork';
import { Sidebar } from './Sidebar';
import { useAgentRuntimes } from './useAgentRuntimes';
import { useLaunchRequest } from './useLaunchRequest';
import { useLayout } from './useLayout';
import { useRemoteNavigation } from './useRemoteNavigation';
import { useSessionPreview } from './useSessionPreview';
import { useSignInGuard } from './useSignInGuard';

const LOCAL_PAGE_IDS = ['agents', 'sessions', 'api-subscription', 'account'];

export function Shell() {
  const [page, setPage] = useState<PageId>('agents');
  const [collapsed, setCollapsed] = useState(false);
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [session, setSession] = useState<AccountSession | null>(null);
  const [restored, setRestored] = useState(sessionRestored());
  const [shellMessage, setShellMessage] = useState('');
  const [sessionsPageKey, setSessionsPageKey] = useState(0);
  const [emailBindingRequest, setEmailBindingRequest] = useState(0);
  const [learningAccountCounter, setLearningAccountCounter] = useState(0);
  const layout = useLayout();
  const remote = useRemoteNavigation();
  const drawer = useRef<HTMLElement>(null);
  const { launchRequest, setLaunchRequest, requestLaunch } = useLaunchRequest();
  const signIn = useSignInGuard(setShellMessage);
  const { runtimes, runtimeBusy, reloadRuntimes, startAgent, stopOrRestartAgent } = useAgentRuntimes(setShellMessage, requestLaunch);
  const preview = useSessionPreview(layout);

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

  const closePreview = preview.close;
  const navigate = useCallback(
    (target: PageId) => {
      setDrawerOpen(false);
      if (target === 'sessions') {
        closePreview();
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
    [reloadRuntimes, refreshCatalog, closePreview, setLaunchRequest],
  );

  // Every layout change closes the drawer.
  useEffect(() => setDrawerOpen(false), [layout]);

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

  const { requestSignIn, guardSignedIn } = signIn;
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

  // ---- portrait drawer: modal, focus kept inside ----
  useDialogFocus(drawer, { open: drawerOpen, onEscape: () => setDrawerOpen(false) });

  const portrait = layout === 'portrait';
  const narrow = collapsed && !portrait;

  const sidebar = (
    <Sidebar
      box={drawer}
      page={page}
      portrait={portrait}
      collapsed={collapsed}
      remote={remote}
      session={session}
      navigate={navigate}
      onToggleCollapsed={() => setCollapsed((c) => !c)}
      onCloseDrawer={() => setDrawerOpen(false)}
      onAccount={() => {
        if (session || portrait) navigate('account');
        else requestSignIn();
      }}
      onPreview={preview.openAt}
      onPreviewLeave={preview.hideSoon}
    />
  );

  const Page = page === 'account' ? SettingsPage : pageComponents[page as LocalPageId];
  const remoteItem = remote.items.find((i) => remotePageId(i) === page);
  const adPageIds = [...LOCAL_PAGE_IDS, ...remote.items.map(remotePageId)];
  const remoteBody = remoteItem ? (
    <RemoteContent
      item={remoteItem}
      session={session}
      accountCounter={learningAccountCounter}
      requestSignIn={requestSignIn}
      requestEmailBinding={() => {
        navigate('account');
        setEmailBindingRequest((n) => n + 1);
      }}
    />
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
                <PortraitBar
                  pageLabel={remoteItem?.label ?? pageLabel(page)}
                  inert={drawerOpen}
                  onOpenDrawer={() => setDrawerOpen(true)}
                  onSettings={() => navigate('account')}
                />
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
              <DaemonNotReadyStrip />
              {page === 'agents' && shellMessage && (
                <div className="shell-message" role="alert">
                  {shellMessage}
                </div>
              )}
              {page !== 'sessions' && (remoteBody ?? (Page ? <Page key={page} /> : <h1 className="page-title">{pageLabel(page)}</h1>))}
              {/* One place in the tree for the sessions page: the launcher-only
                  form a card starts over another page is the same instance that
                  then shows the launch's progress and terminal as the page. */}
              {(page === 'sessions' || launchRequest) && SessionsPage && (
                <SessionsPage key={sessionsPageKey} launcherOnly={page !== 'sessions'} />
              )}
            </main>
            {preview.preview.open && (
              <SessionPreview
                preview={preview.preview}
                onKeep={preview.keep}
                onLeave={preview.hideSoon}
                onEnter={(s) => {
                  navigate('sessions');
                  requestLaunch('', s);
                }}
              />
            )}
            {shellOverlays.map((Overlay, i) => (
              <Overlay key={i} />
            ))}
            {signIn.signInOpen && SignIn && <SignIn onSignedIn={() => void signIn.signedIn()} onClose={signIn.closeSignIn} />}
          </div>
        </AdHost>
      </EmailBindingGate>
    </ShellContext.Provider>
  );
}
