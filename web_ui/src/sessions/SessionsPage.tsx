// The sessions page: the desktop's Agent terminal sessions, page by page,
// with starting, opening (in the window or the terminal application),
// renaming, stopping, importing native sessions and stopping all at once.
import { FolderOpen, Pencil, Plus, X } from 'lucide-react';
import { type KeyboardEvent as ReactKeyboardEvent, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { reportAgentState } from '../account/agentState';
import { currentSession } from '../account/current';
import { refreshSubscriptionCatalog } from '../account/subscription';
import { AgentIcon } from '../agents/AgentIcon';
import { profilesSource, useAgentCatalog } from '../agents/catalog';
import { reportDiagnostic, reportUiFailure } from '../data/diagnostics';
import {
  agentAction,
  defaultWorkingDirectory,
  pickWorkingDirectory,
  sessionBindNativeId,
  sessionListPage,
  sessionOpenDirectory,
  sessionOpenSystemTerminal,
  sessionRecoveryIndex,
  sessionRename,
  sessionRestart,
  sessionStop,
} from '../data/desktopCommands';
import { isRecord } from '../data/errors';
import { platformApiUrl } from '../data/platformAddress';
import { type PageProps, useShell } from '../shell/context';
import { Dialog as ModalDialog } from '../ui/Dialog';
import { INITIAL_LIST, type ListState, SessionPager, listScreen, readAllSessions, stopAllSummary, stopSessions } from './sessionList';
import {
  type AgentSnapshotLike,
  type SessionAgent,
  type SessionRecord,
  asSessionRecord,
  attachText,
  commandLineAgents,
  defaultProfileKey,
  directoryLabel,
  failureText,
  importableAgents,
  isNotResumableFailure,
  isTransientFailure,
  lastUpdateText,
  matchesSearch,
  permissionProfiles,
  sessionErrorText,
  startableAgents,
  statusDotClass,
  statusText,
} from './sessionText';
import { TerminalView } from './TerminalView';
import './sessions.css';

type Mode = 'app' | 'terminal';
type LaunchMode = 'app' | 'window';

interface Candidate {
  agentId: string;
  nativeSessionId: string;
  name?: string;
  workingDirectory?: string;
  modifiedAt?: unknown;
  managed?: boolean;
}

interface LaunchProgress {
  agentName: string;
  mode: LaunchMode;
  phase: 'preparing' | 'starting' | 'connecting' | 'failed';
  message: string;
}

interface NewSessionDialog {
  step: 'agent' | 'form';
  agentId: string;
  name: string;
  directory: string;
  profile: string;
  error: string;
}

type RecoveryDialog = { form: 'import' | 'bind'; agentId: string; session?: SessionRecord; mode: Mode };
type FreshDialog = { kind: 'existing' | 'import'; agentId: string; session?: SessionRecord; candidate?: Candidate; mode: Mode };

function readCandidates(value: unknown): Candidate[] {
  return (Array.isArray(value) ? value : []).filter(
    (c): c is Candidate => isRecord(c) && typeof c.nativeSessionId === 'string' && c.nativeSessionId !== '',
  );
}

const startRecord = (answer: { ok?: boolean; message?: string; session?: unknown } | null | undefined, fallback: string): SessionRecord => {
  if (!answer?.ok) throw new Error(answer?.message || fallback);
  const record = asSessionRecord(answer.session);
  if (!record) throw new Error(answer?.message || fallback);
  return record;
};

function refreshCatalogQuietly(): void {
  if (!currentSession()) return;
  refreshSubscriptionCatalog(platformApiUrl()).catch((e) =>
    reportUiFailure('session-api-subscription-refresh', e, { stage: 'subscription' }),
  );
}

function recordAttach(errorClass: string, operation: string, stage: string, error: unknown, fallback: string, s?: { sessionId?: string; agentId?: string }) {
  void reportDiagnostic(platformApiUrl(), {
    operation,
    errorClass,
    errorStage: stage,
    errorMessage: failureText(error) || fallback,
    sessionId: s?.sessionId,
    agentId: s?.agentId,
  });
}

function localTime(s: SessionRecord): string {
  const t = Math.max(Number(s.startedAt) || Date.parse(String(s.startedAt ?? '')) || 0, Number(s.stoppedAt) || Date.parse(String(s.stoppedAt ?? '')) || 0);
  return t > 0 ? new Date(t).toLocaleString('zh-CN') : '—';
}

export function SessionsPage({ launcherOnly }: PageProps) {
  const shell = useShell();
  const catalog = useAgentCatalog();
  const { catalog: agents, loading: catalogLoading } = catalog;
  const snapshots: Record<string, AgentSnapshotLike> = catalog.snapshots;
  // Each Agent's view carries its runtime record (permission profiles).
  const runtimes = useMemo(() => Object.fromEntries(agents.map((a) => [a.id, a])) as Record<string, unknown>, [agents]);
  const [list, setList] = useState<ListState>(INITIAL_LIST);
  const pager = useMemo(
    () =>
      new SessionPager(
        (o) => sessionListPage(o),
        (s) => setList(s),
        (e) => reportUiFailure('session-page-load-more', e, { stage: 'session-list' }),
      ),
    [],
  );
  const [search, setSearch] = useState('');
  const [busyKey, setBusyKey] = useState('');
  const busyRef = useRef('');
  const [pageError, setPageError] = useState('');
  const [retryAgents, setRetryAgents] = useState<string[] | null>(null);
  const [bulkStatus, setBulkStatus] = useState('');
  const [rowError, setRowError] = useState<{ sessionId: string; mode: Mode; message: string } | null>(null);
  const [launch, setLaunch] = useState<LaunchProgress | null>(null);
  const launching = useRef(false);
  const [terminal, setTerminal] = useState<SessionRecord | null>(null);
  const [newDialog, setNewDialog] = useState<NewSessionDialog | null>(null);
  const [recovery, setRecovery] = useState<RecoveryDialog | null>(null);
  const [fresh, setFresh] = useState<FreshDialog | null>(null);
  const [rename, setRename] = useState<{ session: SessionRecord; name: string; error: string } | null>(null);
  const [stopAllOpen, setStopAllOpen] = useState(false);
  const bulkRunning = useRef(false);
  const handledRequest = useRef<number | null>(null);
  const alive = useRef(true);
  const marker = useRef<HTMLDivElement>(null);

  const startable = useMemo(() => startableAgents(agents, snapshots), [agents, snapshots]);
  const importable = useMemo(() => importableAgents(startable), [startable]);
  const cliAgents = useMemo(() => commandLineAgents(agents), [agents]);
  const agentName = useCallback((id: string | undefined) => agents.find((a) => a.id === id)?.name ?? id ?? '', [agents]);

  const reload = useCallback(() => void pager.loadFirst(), [pager]);
  const reloadLater = useCallback(
    (ms: number) =>
      setTimeout(() => {
        if (alive.current) reload();
      }, ms),
    [reload],
  );

  // ---- first pages ----
  useEffect(() => {
    alive.current = true;
    reload();
    const later = reloadLater(900);
    const onFocus = () => reload();
    const onVisible = () => document.visibilityState === 'visible' && reload();
    window.addEventListener('focus', onFocus);
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      alive.current = false;
      clearTimeout(later);
      window.removeEventListener('focus', onFocus);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [reload, reloadLater]);

  useEffect(() => {
    pager.setSearch(search);
    if (pager.state.firstLoaded) reload();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [search]);

  // Retry mode polls every 5 s until a load succeeds or fails for good.
  useEffect(() => {
    if (!list.retry) return;
    const timer = setInterval(reload, 5000);
    return () => clearInterval(timer);
  }, [list.retry, reload]);

  // Load more within 240 px of the visible part of the main pane.
  useEffect(() => {
    const el = marker.current;
    if (!el || !list.hasMore) return;
    const root = el.closest('.main-pane');
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) void pager.loadMore();
      },
      { root, rootMargin: '240px 0px' },
    );
    observer.observe(el);
    return () => observer.disconnect();
  }, [list.hasMore, list.sessions.length, pager, terminal, launch]);

  // ---- busy key ----
  const begin = (key: string) => {
    busyRef.current = key;
    setBusyKey(key);
  };
  const end = () => {
    busyRef.current = '';
    setBusyKey('');
  };
  const busy = busyKey !== '';

  const replaceRecord = (record: SessionRecord) => {
    pager.replace(record);
    setTerminal((t) => (t && t.sessionId === record.sessionId ? record : t));
  };

  const reportInstalled = (agentId: string | undefined, operation: string) => {
    if (!agentId) return;
    const snap = snapshots[agentId];
    reportAgentState({
      agentId,
      status: 'installed',
      version: snap?.version,
      installPath: snap?.installPath ?? snap?.path,
      event: { operation, status: 'completed' },
    }).catch(() => {});
  };

  // ---- opening a session ----
  const offerRecovery = async (session: SessionRecord, mode: Mode) => {
    const candidates = readCandidates(await sessionRecoveryIndex(session.agentId ?? '', session.workingDirectory ?? null));
    if (candidates.length > 0) setRecovery({ form: 'bind', agentId: session.agentId ?? '', session, mode });
    else setFresh({ kind: 'existing', agentId: session.agentId ?? '', session, mode });
  };

  const showOpened = async (record: SessionRecord, mode: Mode) => {
    if (mode === 'app') {
      pager.update(record.sessionId, { ...record, attached: true, attachmentKind: 'app' });
      setTerminal({ ...record, attached: true, attachmentKind: 'app' });
    } else {
      await sessionOpenSystemTerminal(record.sessionId);
      pager.update(record.sessionId, { ...record, attached: true, attachmentKind: 'terminal' });
      reloadLater(500);
    }
  };

  const openSession = async (session: SessionRecord, mode: Mode, forceFresh = false) => {
    if (busyRef.current || session.status === 'stopping') return;
    begin(`${session.sessionId}:${mode}`);
    setPageError('');
    setRowError(null);
    try {
      const running = session.status === 'running';
      if (
        !running &&
        session.resumeSupported === true &&
        (!session.nativeSessionId || session.resumabilityState === 'not-resumable') &&
        !forceFresh
      ) {
        try {
          await offerRecovery(session, mode);
        } catch (e) {
          reportUiFailure('session-recovery-index', e, { stage: 'index', sessionId: session.sessionId, agentId: session.agentId });
          setRowError({ sessionId: session.sessionId, mode, message: sessionErrorText(e, '读取会话索引失败，请重试') });
        }
        return;
      }
      let record = session;
      if (!running) {
        refreshCatalogQuietly();
        record = asSessionRecord(await sessionRestart(session.sessionId, { forceFresh })) ?? session;
      }
      await showOpened(record, mode);
    } catch (e) {
      recordAttach('session_attach_failed', mode === 'terminal' ? 'session-attach-window' : 'session-attach-app', 'attach', e, '打开会话失败', session);
      if (isNotResumableFailure(e) && !forceFresh) {
        try {
          await offerRecovery(session, mode);
        } catch (e2) {
          reportUiFailure('session-recovery-index', e2, { stage: 'index', sessionId: session.sessionId, agentId: session.agentId });
          setRowError({ sessionId: session.sessionId, mode, message: sessionErrorText(e2, '读取会话索引失败，请重试') });
        }
      } else {
        setRowError({
          sessionId: session.sessionId,
          mode,
          message: isTransientFailure(e) ? '暂时无法打开此会话，请重试' : sessionErrorText(e, '打开会话失败，请稍后重试'),
        });
      }
    } finally {
      end();
    }
  };

  // ---- terminal view requests ----
  const leaveTerminal = () => {
    if (terminal) pager.update(terminal.sessionId, { attached: false, attachmentKind: null });
    setTerminal(null);
    reloadLater(250);
  };

  const openFromTerminal = async (session: SessionRecord) => {
    setTerminal(null);
    try {
      await sessionOpenSystemTerminal(session.sessionId);
      pager.update(session.sessionId, { attached: true, attachmentKind: 'terminal' });
      reloadLater(500);
    } catch (e) {
      recordAttach('session_attach_failed', 'session-attach-window', 'system-terminal', e, '无法打开系统终端', session);
      setRowError({
        sessionId: session.sessionId,
        mode: 'terminal',
        message: isTransientFailure(e) ? '暂时无法打开此会话，请重试' : sessionErrorText(e, '无法打开系统终端，请稍后重试'),
      });
    }
  };

  // ---- launching a new session ----
  const runLaunch = async (agentId: string, mode: LaunchMode, fields: { sessionName: string; workingDirectory: string; permissionProfile: string }) => {
    if (launching.current) return;
    launching.current = true;
    const name = agentName(agentId) || agentId;
    setPageError('');
    setNewDialog(null);
    setLaunch({ agentName: name, mode, phase: 'preparing', message: '正在准备运行环境' });
    if (launcherOnly) shell.launchFinished();
    try {
      refreshCatalogQuietly();
      setLaunch({ agentName: name, mode, phase: 'starting', message: `正在启动 ${name}` });
      const extra: Record<string, unknown> = { permissionProfile: fields.permissionProfile };
      if (fields.sessionName) extra.sessionName = fields.sessionName;
      if (fields.workingDirectory) extra.workingDirectory = fields.workingDirectory;
      const answer = await agentAction(agentId, 'start', platformApiUrl(), extra);
      if (!answer?.ok) throw new Error(answer?.message || '会话启动失败');
      const record = asSessionRecord(answer.session);
      if (!record) throw new Error('会话服务未返回可连接的会话');
      reportInstalled(agentId, 'launch');
      setLaunch({ agentName: name, mode, phase: 'connecting', message: mode === 'window' ? '正在打开系统终端' : '正在连接终端' });
      if (mode === 'window') {
        await sessionOpenSystemTerminal(record.sessionId);
        setLaunch(null);
      } else {
        setLaunch(null);
        setTerminal({ ...record, attached: true, attachmentKind: 'app' });
      }
      reload();
    } catch (e) {
      recordAttach('session_start_failed', mode === 'window' ? 'session-start-window' : 'session-start-app', 'start', e, '会话启动失败', { agentId });
      const text = sessionErrorText(e, '会话启动失败，请稍后重试');
      setPageError(text);
      setLaunch({ agentName: name, mode, phase: 'failed', message: text });
    } finally {
      launching.current = false;
    }
  };

  // ---- recovery dialog choices ----
  const chooseCandidate = async (c: Candidate, dialog: RecoveryDialog, setDialogError: (t: string) => void, drop: () => void) => {
    if (busyRef.current) return;
    if (dialog.form === 'import') {
      begin(`${c.nativeSessionId}:recover`);
      try {
        const record = startRecord(
          await agentAction(dialog.agentId, 'start', platformApiUrl(), {
            nativeSessionId: c.nativeSessionId,
            workingDirectory: c.workingDirectory,
            providers: [],
          }),
          '会话恢复失败',
        );
        drop();
        setRecovery(null);
        setTerminal({ ...record, attached: true, attachmentKind: 'app' });
        reload();
      } catch (e) {
        if (isNotResumableFailure(e)) {
          setRecovery(null);
          setFresh({ kind: 'import', agentId: dialog.agentId, candidate: c, mode: 'app' });
        } else setDialogError(sessionErrorText(e, '会话恢复失败，请检查该 Agent 的原生会话记录后重试'));
      } finally {
        end();
      }
      return;
    }
    const bound = dialog.session!;
    begin(`${bound.sessionId}:bind`);
    try {
      await sessionBindNativeId(bound.sessionId, c.nativeSessionId);
      drop();
      setRecovery(null);
      refreshCatalogQuietly();
      const record = asSessionRecord(await sessionRestart(bound.sessionId, { forceFresh: false })) ?? bound;
      await showOpened(record, dialog.mode);
    } catch (e) {
      if (isNotResumableFailure(e)) {
        setRecovery(null);
        setFresh({ kind: 'existing', agentId: dialog.agentId, session: bound, mode: dialog.mode });
      } else setDialogError(sessionErrorText(e, '绑定原生会话失败，请稍后重试'));
    } finally {
      end();
    }
  };

  const confirmFresh = async (f: FreshDialog) => {
    setFresh(null);
    if (f.kind === 'existing' && f.session) {
      await openSession(f.session, f.mode, true);
      return;
    }
    const c = f.candidate!;
    if (busyRef.current) return;
    begin(`${c.nativeSessionId}:fresh`);
    try {
      refreshCatalogQuietly();
      const record = startRecord(
        await agentAction(f.agentId, 'start', platformApiUrl(), { workingDirectory: c.workingDirectory, providers: [] }),
        '无法在原目录新建会话',
      );
      setTerminal({ ...record, attached: true, attachmentKind: 'app' });
      reload();
    } catch (e) {
      setPageError(sessionErrorText(e, '无法在原目录新建会话，请稍后重试'));
    } finally {
      end();
    }
  };

  // ---- row actions ----
  const stopOne = async (s: SessionRecord) => {
    if (busyRef.current) return;
    begin(`${s.sessionId}:stop`);
    setPageError('');
    try {
      const record = asSessionRecord(await sessionStop(s.sessionId));
      if (record) replaceRecord(record);
      reportInstalled(s.agentId, 'stop');
    } catch (e) {
      reportUiFailure('session-stop', e, { stage: 'stop', sessionId: s.sessionId, agentId: s.agentId });
      setPageError(sessionErrorText(e, '停止会话失败，请稍后重试'));
    } finally {
      end();
    }
  };

  const openDirectory = async (s: SessionRecord) => {
    if (busyRef.current) return;
    begin(`${s.sessionId}:directory`);
    try {
      await sessionOpenDirectory(s.sessionId);
    } catch (e) {
      reportUiFailure('session-open-directory', e, { stage: 'open-directory', sessionId: s.sessionId, agentId: s.agentId });
      setPageError(sessionErrorText(e, '无法打开工作目录，请稍后重试'));
    } finally {
      end();
    }
  };

  const saveRename = async () => {
    if (!rename || busyRef.current) return;
    const name = rename.name.trim();
    if (!name) {
      setRename({ ...rename, error: '请输入会话名称' });
      return;
    }
    const s = rename.session;
    begin(`${s.sessionId}:rename`);
    try {
      const record = asSessionRecord(await sessionRename(s.sessionId, name));
      if (record) replaceRecord(record);
      setRename(null);
    } catch (e) {
      reportUiFailure('session-rename', e, { stage: 'rename', sessionId: s.sessionId, agentId: s.agentId });
      setRename((r) => (r ? { ...r, error: sessionErrorText(e, '会话重命名失败') } : r));
    } finally {
      end();
    }
  };

  // ---- stop all ----
  const stopAll = async (agentIds: string[]) => {
    if (bulkRunning.current) return;
    bulkRunning.current = true;
    setStopAllOpen(false);
    begin('bulk:stop');
    setPageError('');
    setRetryAgents(null);
    setBulkStatus('正在检查运行中的会话…');
    try {
      let all: SessionRecord[];
      try {
        all = await readAllSessions((o) => sessionListPage(o));
      } catch (e) {
        setBulkStatus('');
        setPageError(sessionErrorText(e, '读取会话失败，尚未执行停止，请重试'));
        setRetryAgents(agentIds);
        return;
      }
      const outcome = await stopSessions(
        all,
        new Set(agentIds),
        (s) => sessionStop(s.sessionId),
        (handled, total, record) => {
          if (record) {
            replaceRecord(record);
            reportInstalled(record.agentId, 'stop');
          }
          setBulkStatus(`正在停止会话 ${handled} / ${total}`);
        },
      );
      for (const f of outcome.failed) {
        reportUiFailure('session-stop-all', f.error, { stage: 'stop', sessionId: f.session.sessionId, agentId: f.session.agentId });
      }
      const summary = stopAllSummary(outcome);
      setBulkStatus(summary.status);
      if (summary.error) {
        setPageError(summary.error);
        setRetryAgents(agentIds);
      }
      reload();
    } finally {
      bulkRunning.current = false;
      end();
    }
  };

  // ---- new-session dialog ----
  const openNewDialog = (opts: { agentId?: string; directory?: string; requested?: boolean } = {}) => {
    const agentId = opts.agentId ?? startable[0]?.id ?? '';
    const profiles = permissionProfiles(profilesSource(runtimes[agentId] as Record<string, unknown> | undefined));
    setNewDialog({
      step: opts.requested ? 'form' : 'agent',
      agentId,
      name: '',
      directory: opts.directory ?? '',
      profile: opts.requested ? defaultProfileKey(profiles) : 'default',
      error: '',
    });
  };

  const closeNewDialog = () => {
    setNewDialog(null);
    if (launcherOnly) shell.setLaunchRequest(null);
  };

  // The default directory fills an empty directory field when it opens.
  const newOpen = newDialog !== null;
  const [directoryPending, setDirectoryPending] = useState(false);
  useEffect(() => {
    if (!newOpen || newDialog?.directory) return;
    let live = true;
    setDirectoryPending(true);
    defaultWorkingDirectory()
      .then((dir) => {
        if (live && typeof dir === 'string') setNewDialog((d) => (d && !d.directory ? { ...d, directory: dir } : d));
      })
      .catch((e) => reportUiFailure('session-default-directory-read', e, { stage: 'session-form' }))
      .finally(() => {
        if (live) setDirectoryPending(false);
      });
    return () => {
      live = false;
      setDirectoryPending(false);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [newOpen]);

  // ---- requests from the shell ----
  const request = shell.launchRequest;
  useEffect(() => {
    if (!request || handledRequest.current === request.key) return;
    if (request.session) {
      if (busyRef.current || launching.current) return;
      const s = asSessionRecord(request.session);
      handledRequest.current = request.key;
      if (!s) {
        shell.setLaunchRequest(null);
        return;
      }
      setNewDialog(null);
      setRecovery(null);
      setFresh(null);
      setPageError('');
      if (terminal && terminal.sessionId === s.sessionId && terminal.status === 'running') {
        shell.setLaunchRequest(null);
        return;
      }
      setTerminal(null);
      setSearch('');
      pager.putFirst(s);
      const running = s.status === 'running';
      setLaunch({
        agentName: s.sessionName || s.sessionId,
        mode: 'app',
        phase: running ? 'connecting' : 'starting',
        message: running ? '正在进入会话' : '正在启动并进入会话',
      });
      void openSession(s, 'app').finally(() => {
        setLaunch(null);
        shell.setLaunchRequest(null);
      });
      return;
    }
    if (catalogLoading) return; // wait for the catalog
    handledRequest.current = request.key;
    if (startable.some((a) => a.id === request.agentId)) openNewDialog({ agentId: request.agentId, requested: true });
    else if (launcherOnly) shell.setLaunchRequest(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [request, agents, startable, catalogLoading]);

  // ---- screens ----
  const dialogsOut = (
    <>
      {newDialog && (
        <NewSession
          dialog={newDialog}
          startable={startable}
          runtimes={runtimes}
          launching={launching.current}
          directoryPending={directoryPending}
          onChange={setNewDialog}
          onClose={closeNewDialog}
          onLaunch={(mode) =>
            void runLaunch(newDialog.agentId, mode, {
              sessionName: newDialog.name.trim(),
              workingDirectory: newDialog.directory.trim(),
              permissionProfile: newDialog.profile,
            })
          }
        />
      )}
      {recovery && (
        <Recovery
          dialog={recovery}
          importable={importable}
          busyKey={busyKey}
          onAgent={(agentId) => setRecovery({ ...recovery, agentId })}
          onClose={() => setRecovery(null)}
          onChoose={chooseCandidate}
        />
      )}
      {fresh && (
        <Dialog eyebrow={agentName(fresh.agentId) || fresh.agentId} title="没有找到可恢复的会话" onClose={() => setFresh(null)}>
          <p className="muted">
            {fresh.kind === 'existing'
              ? '将在原目录新建 Agent 会话，并继续使用当前这条 Tavrin 会话记录。若之前没有实际与 Agent 对话，Agent 可能没有生成可恢复的原生会话记录。'
              : '该原生会话无法恢复。确认后会在原目录新建 Agent 会话，并新增一条 Tavrin 会话记录。'}
          </p>
          <footer className="dialog__footer">
            <button type="button" className="button" onClick={() => setFresh(null)}>
              取消
            </button>
            <button type="button" className="button button--primary" disabled={busy} onClick={() => void confirmFresh(fresh)}>
              在原目录新建会话
            </button>
          </footer>
        </Dialog>
      )}
      {rename && (
        <Dialog eyebrow="会话管理" title="修改会话名称" onClose={() => setRename(null)}>
          <p className="muted">只修改显示名称，不影响 Agent 原生会话和工作目录。</p>
          <label className="field">
            <span>会话名称</span>
            <input
              className="input"
              placeholder="输入会话名称"
              maxLength={120}
              value={rename.name}
              autoFocus
              onChange={(e) => setRename({ ...rename, name: e.target.value })}
              onKeyDown={(e) => e.key === 'Enter' && void saveRename()}
            />
          </label>
          {rename.error && <div className="warning">{rename.error}</div>}
          <footer className="dialog__footer">
            <button type="button" className="button" onClick={() => setRename(null)}>
              取消
            </button>
            <button type="button" className="button button--primary" disabled={busy} onClick={() => void saveRename()}>
              {busyKey.endsWith(':rename') ? '正在保存…' : '保存'}
            </button>
          </footer>
        </Dialog>
      )}
      {stopAllOpen && <StopAll agents={cliAgents} onClose={() => setStopAllOpen(false)} onConfirm={(ids) => void stopAll(ids)} />}
    </>
  );

  if (launcherOnly) return dialogsOut;

  if (terminal) {
    return (
      <TerminalView
        session={terminal}
        onBack={leaveTerminal}
        onOpenSystemTerminal={(s) => void openFromTerminal(s)}
        onStatus={replaceRecord}
      />
    );
  }

  if (launch) return <LaunchCard launch={launch} onBack={() => {
    setLaunch(null);
    setPageError('');
  }} />;

  const shown = list.sessions.filter((s) => matchesSearch(s, search));
  const errorStripHidden = newDialog !== null || rename !== null;
  const screen = listScreen(list, search, startable.length);

  return (
    <div className="page sessions-page">
      <header className="sessions-head">
        <div>
          <h1 className="page-title">会话管理</h1>
          <p className="muted small">仅支持 CLI 命令行 Agent 的会话；不支持 Desktop 桌面应用的会话。</p>
        </div>
        <div className="sessions-head__tools">
          <input className="input" type="search" placeholder="名称、Agent 或目录" aria-label="搜索会话" value={search} onChange={(e) => setSearch(e.target.value)} />
          <button type="button" className="button button--primary" disabled={startable.length === 0} onClick={() => openNewDialog()}>
            <Plus size={14} /> 新建会话
          </button>
          <button
            type="button"
            className="button"
            disabled={importable.length === 0}
            onClick={() => setRecovery({ form: 'import', agentId: importable[0]?.id ?? 'codex', mode: 'app' })}
          >
            导入会话
          </button>
          <button type="button" className="button" disabled={busy || launching.current || cliAgents.length === 0} onClick={() => setStopAllOpen(true)}>
            停止所有
          </button>
        </div>
      </header>
      {bulkStatus && (
        <div className="sessions-strip" role="status">
          {busyKey === 'bulk:stop' && <span className="spinner" aria-hidden />} {bulkStatus}
        </div>
      )}
      {pageError && !errorStripHidden && (
        <div className="error-strip sessions-strip">
          {pageError}
          {retryAgents && (
            <button type="button" className="button button--small" disabled={busy} onClick={() => void stopAll(retryAgents)}>
              重试停止
            </button>
          )}
        </div>
      )}
      {screen === 'loading' ? (
        <div className="sessions-empty">
          <strong>正在加载会话</strong>
          <p className="muted">连接完成后会自动显示已有会话</p>
        </div>
      ) : screen === 'no-agent' ? (
        <div className="sessions-empty">
          <strong>还没有可用的 Agent</strong>
          <p className="muted">安装一个 Agent 后，就可以在这里创建和管理终端会话。</p>
          <ol className="sessions-steps">
            <li>前往 AI Agents</li>
            <li>完成安装</li>
            <li>新建会话</li>
          </ol>
        </div>
      ) : screen === 'no-session' ? (
        <div className="sessions-empty">
          <strong>开始第一个会话</strong>
          <p className="muted">选择已安装的 Agent 和工作目录，即可打开完整终端。</p>
          <button type="button" className="button button--primary" onClick={() => openNewDialog()}>
            新建会话
          </button>
        </div>
      ) : (
        <div className="sessions-table" role="table">
          <div className="sessions-row sessions-row--head" role="row">
            <span>会话</span>
            <span>Agent</span>
            <span>状态</span>
            <span>最近启动</span>
            <span>操作</span>
          </div>
          {shown.length === 0 && <p className="muted sessions-none">{list.message || '没有匹配的会话'}</p>}
          {shown.map((s) => (
            <SessionRow
              key={s.sessionId}
              s={s}
              agentName={agentName(s.agentId)}
              busyKey={busyKey}
              canStart={startable.length > 0}
              rowError={rowError?.sessionId === s.sessionId ? rowError : null}
              onOpen={(mode) => void openSession(s, mode)}
              onStop={() => void stopOne(s)}
              onRename={() => setRename({ session: s, name: s.sessionName ?? '', error: '' })}
              onDirectory={() => void openDirectory(s)}
              onNewHere={() => openNewDialog({ agentId: s.agentId, directory: s.workingDirectory })}
              onDismissError={() => setRowError(null)}
            />
          ))}
          {list.hasMore && (
            <div ref={marker} className="sessions-more">
              {list.loadingMore && (
                <>
                  <span className="spinner" aria-hidden /> 正在加载
                </>
              )}
            </div>
          )}
        </div>
      )}
      {dialogsOut}
    </div>
  );
}

function SessionRow(props: {
  s: SessionRecord;
  agentName: string;
  busyKey: string;
  canStart: boolean;
  rowError: { mode: Mode; message: string } | null;
  onOpen(mode: Mode): void;
  onStop(): void;
  onRename(): void;
  onDirectory(): void;
  onNewHere(): void;
  onDismissError(): void;
}) {
  const { s, busyKey } = props;
  const busy = busyKey !== '';
  const mine = busyKey.startsWith(`${s.sessionId}:`) ? busyKey.slice(s.sessionId.length + 1) : '';
  const stopping = s.status === 'stopping';
  const dir = s.workingDirectory ?? '';
  const onKey = (e: ReactKeyboardEvent) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      props.onOpen('app');
    }
  };
  const pending = mine === 'app' || mine === 'terminal' ? '正在打开会话…' : mine === 'stop' ? '正在停止会话…' : mine === 'bind' ? '正在连接所选会话…' : '';
  return (
    <div className="sessions-row" role="row" tabIndex={0} data-session-id={s.sessionId} onClick={() => !busy && props.onOpen('app')} onKeyDown={onKey}>
      <span className="sessions-cell" onClick={(e) => e.stopPropagation()}>
        <span className="sessions-name">
          <span className={`dot session-dot session-dot--${statusDotClass(s.status)}`} />
          <strong>{s.sessionName || s.sessionId}</strong>
          <button type="button" className="icon-button" aria-label="修改会话名称" title="修改会话名称" disabled={busy} onClick={props.onRename}>
            <Pencil size={12} />
          </button>
        </span>
        <span className="muted small sessions-dir" title={dir || '本地会话'}>
          {directoryLabel(dir)}
          <button type="button" className="icon-button" aria-label="在同一目录新建会话" title="在同一目录新建会话" disabled={busy || !dir || !props.canStart} onClick={props.onNewHere}>
            <Plus size={12} />
          </button>
          <button type="button" className="icon-button" aria-label="打开工作目录" title="打开工作目录" disabled={busy || !dir} onClick={props.onDirectory}>
            <FolderOpen size={12} />
          </button>
        </span>
        {props.rowError && (
          <span className="warning small sessions-row-error">
            {props.rowError.message}
            <button type="button" className="button button--small" disabled={busy} onClick={() => props.onOpen(props.rowError!.mode)}>
              重试
            </button>
            <button type="button" className="icon-button" aria-label="关闭会话错误提示" onClick={props.onDismissError}>
              <X size={12} />
            </button>
          </span>
        )}
      </span>
      <span>{props.agentName || s.agentId}</span>
      <span>
        <span className="badge">{statusText(s.status)}</span>
        <span className="muted small"> {pending || attachText(s)}</span>
      </span>
      <span className="small sessions-time">{localTime(s)}</span>
      <span className="sessions-actions" onClick={(e) => e.stopPropagation()}>
        {s.status === 'running' ? (
          <button type="button" className="button button--small" disabled={busy} onClick={props.onStop}>
            停止
          </button>
        ) : (
          <button type="button" className="button button--small" disabled={busy || stopping} onClick={() => props.onOpen('app')}>
            启动
          </button>
        )}
        <button
          type="button"
          className="button button--small"
          disabled={busy || stopping}
          title={s.attached && s.attachmentKind === 'app' ? '回到应用内会话' : '在应用内打开'}
          onClick={() => props.onOpen('app')}
        >
          在应用内打开
        </button>
        <button
          type="button"
          className="button button--small"
          disabled={busy || stopping}
          title={s.attached && s.attachmentKind === 'terminal' ? '显示已打开的终端' : '在独立终端打开'}
          onClick={() => props.onOpen('terminal')}
        >
          在独立终端打开
        </button>
      </span>
    </div>
  );
}

function Dialog(props: { eyebrow: string; title: string; onClose(): void; children: React.ReactNode; wide?: boolean }) {
  return (
    <ModalDialog label={props.title} onClose={props.onClose} className={`dialog${props.wide ? ' dialog--wide' : ''}`}>
      <div className="eyebrow">{props.eyebrow}</div>
      <h2>{props.title}</h2>
      {props.children}
    </ModalDialog>
  );
}

function LaunchCard({ launch, onBack }: { launch: LaunchProgress; onBack(): void }) {
  const steps = ['准备运行环境', '启动 Agent', '连接终端'];
  const current = launch.phase === 'preparing' ? 0 : launch.phase === 'starting' ? 1 : 2;
  if (launch.phase === 'failed') {
    return (
      <div className="page sessions-launch card">
        <h2>会话启动失败</h2>
        <p className="warning">{launch.message}</p>
        <button type="button" className="button" onClick={onBack}>
          返回会话列表
        </button>
      </div>
    );
  }
  return (
    <div className="page sessions-launch card">
      <h2>正在启动 {launch.agentName}</h2>
      <p className="muted">{launch.message}</p>
      <ol className="sessions-launch__steps">
        {steps.map((label, i) => (
          <li key={label} className={i < current ? 'done' : i === current ? 'active' : ''}>
            <span>{i < current ? '✓' : i + 1}</span> {label}
          </li>
        ))}
      </ol>
    </div>
  );
}

function NewSession(props: {
  dialog: NewSessionDialog;
  startable: SessionAgent[];
  runtimes: Record<string, unknown>;
  launching: boolean;
  directoryPending: boolean;
  onChange(d: NewSessionDialog): void;
  onClose(): void;
  onLaunch(mode: LaunchMode): void;
}) {
  const { dialog, startable } = props;
  const agent = startable.find((a) => a.id === dialog.agentId);
  const profiles = permissionProfiles(profilesSource(props.runtimes[dialog.agentId] as Record<string, unknown> | undefined));
  const selected = profiles.some((p) => p.key === dialog.profile) ? dialog.profile : defaultProfileKey(profiles);
  const off = props.launching || startable.length === 0;
  if (dialog.step === 'agent') {
    return (
      <Dialog eyebrow="新建会话" title="选择 Agent" onClose={props.onClose}>
        <p className="muted">选择要启动的已安装 Agent</p>
        <div className="sessions-choices">
          {startable.map((a) => (
            <button
              key={a.id}
              type="button"
              className="button sessions-choice"
              onClick={() => {
                const p = permissionProfiles(profilesSource(props.runtimes[a.id] as Record<string, unknown> | undefined));
                props.onChange({ ...dialog, step: 'form', agentId: a.id, profile: dialog.agentId === a.id ? dialog.profile : defaultProfileKey(p) });
              }}
            >
              <AgentIcon agent={a} size="small" />
              <strong>{a.name}</strong>
              <span className="muted small">{a.publisher || 'Agent'}</span>
            </button>
          ))}
        </div>
        <footer className="dialog__footer">
          <button type="button" className="button" onClick={props.onClose}>
            取消
          </button>
        </footer>
      </Dialog>
    );
  }
  return (
    <Dialog eyebrow="新建会话" title="启动 Agent" onClose={props.onClose}>
      <p className="muted">{agent?.name || '已安装的 Agent'}</p>
      <label className="field">
        <span>工作目录</span>
        <span className="sessions-dir-pick">
          <input
            className="input"
            placeholder={props.directoryPending && !dialog.directory ? '正在准备默认工作目录…' : '选择项目文件夹'}
            value={dialog.directory}
            onChange={(e) => props.onChange({ ...dialog, directory: e.target.value })}
          />
          <button
            type="button"
            className="button"
            onClick={() =>
              void pickWorkingDirectory(dialog.directory || null)
                .then((p) => p && props.onChange({ ...dialog, directory: p }))
                .catch(() => {})
            }
          >
            选择
          </button>
        </span>
      </label>
      <label className="field">
        <span>
          会话名称 <span className="muted small">可不填写</span>
        </span>
        <input className="input" placeholder="例如：项目开发" maxLength={120} value={dialog.name} onChange={(e) => props.onChange({ ...dialog, name: e.target.value })} />
      </label>
      <fieldset className="field" role="radiogroup" aria-label="Agent 权限范围">
        <legend>权限范围</legend>
        {profiles.map((p) => (
          <label key={p.key} className="sessions-radio">
            <input type="radio" name="permission" checked={selected === p.key} onChange={() => props.onChange({ ...dialog, profile: p.key })} /> {p.label}
          </label>
        ))}
      </fieldset>
      {dialog.error && <div className="warning">{dialog.error}</div>}
      <footer className="dialog__footer">
        <button type="button" className="button" onClick={props.onClose}>
          取消
        </button>
        <button type="button" className="button button--primary" disabled={off} onClick={() => props.onLaunch('app')}>
          {props.launching ? '正在启动…' : '在应用内打开'}
        </button>
        <button type="button" className="button" disabled={off} onClick={() => props.onLaunch('window')}>
          单独窗口打开
        </button>
      </footer>
    </Dialog>
  );
}

function Recovery(props: {
  dialog: RecoveryDialog;
  importable: SessionAgent[];
  busyKey: string;
  onAgent(agentId: string): void;
  onClose(): void;
  onChoose(c: Candidate, d: RecoveryDialog, setError: (t: string) => void, drop: () => void): Promise<void>;
}) {
  const { dialog } = props;
  const [candidates, setCandidates] = useState<Candidate[] | null>(null);
  const [error, setError] = useState('');
  const binding = dialog.form === 'bind';
  const workingDirectory = binding ? dialog.session?.workingDirectory ?? null : null;
  useEffect(() => {
    let live = true;
    setCandidates(null);
    setError('');
    sessionRecoveryIndex(dialog.agentId, workingDirectory)
      .then((v) => live && setCandidates(readCandidates(v).filter((c) => c.managed !== true)))
      .catch((e) => {
        if (!live) return;
        setCandidates([]);
        setError(sessionErrorText(e, '读取可恢复会话失败'));
      });
    return () => {
      live = false;
    };
  }, [dialog.agentId, dialog.session?.sessionId, workingDirectory]);
  return (
    <Dialog eyebrow="会话管理" title={binding ? '选择原生会话' : '导入会话'} onClose={props.onClose} wide>
      <p className="muted">{binding ? '选择后会绑定到当前 Tavrin 会话并继续打开。' : '选择一个原生会话，导入为新的 Tavrin 会话。'}</p>
      <select className="select" aria-label="Agent" value={dialog.agentId} disabled={binding} onChange={(e) => props.onAgent(e.target.value)}>
        {props.importable.map((a) => (
          <option key={a.id} value={a.id}>
            {a.name}
          </option>
        ))}
        {!props.importable.some((a) => a.id === dialog.agentId) && <option value={dialog.agentId}>{dialog.agentId}</option>}
      </select>
      {error && <div className="warning">{error}</div>}
      {candidates === null ? (
        <p className="muted">正在读取会话索引</p>
      ) : candidates.length === 0 ? (
        <p className="muted">索引中暂无可导入的原生会话</p>
      ) : (
        <div className="sessions-candidates">
          {candidates.map((c) => (
            <div key={c.nativeSessionId} className="row">
              <div>
                <strong>{c.name || c.nativeSessionId}</strong>
                <div className="muted small">
                  {directoryLabel(c.workingDirectory)} · {c.nativeSessionId}
                </div>
                <div className="muted small" title="原生会话记录或文件的最后更新时间，按本机时区显示；不是索引扫描时间">
                  {lastUpdateText(c.modifiedAt)}
                </div>
              </div>
              <button
                type="button"
                className="button button--small"
                disabled={props.busyKey !== ''}
                onClick={() =>
                  void props.onChoose(c, dialog, setError, () =>
                    setCandidates((list) => (list ? list.filter((x) => x.nativeSessionId !== c.nativeSessionId) : list)),
                  )
                }
              >
                {binding ? '选择并打开' : '导入'}
              </button>
            </div>
          ))}
        </div>
      )}
    </Dialog>
  );
}

function StopAll(props: { agents: SessionAgent[]; onClose(): void; onConfirm(ids: string[]): void }) {
  const [selected, setSelected] = useState<Set<string>>(() => new Set(props.agents.map((a) => a.id)));
  const [sessions, setSessions] = useState<SessionRecord[] | null>(null);
  const [error, setError] = useState('');
  const [reading, setReading] = useState(false);
  const read = useCallback(() => {
    setReading(true);
    setError('');
    readAllSessions((o) => sessionListPage(o))
      .then((all) => setSessions(all))
      .catch((e) => {
        setSessions(null);
        setError(sessionErrorText(e, '读取会话失败，请重试'));
      })
      .finally(() => setReading(false));
  }, []);
  useEffect(() => read(), [read]);
  const runningOf = (id: string) => (sessions ?? []).filter((s) => s.agentId === id && s.status === 'running').length;
  const runningChosen = [...selected].reduce((n, id) => n + runningOf(id), 0);
  const all = selected.size === props.agents.length;
  return (
    <Dialog eyebrow="会话管理" title="停止所有会话" onClose={props.onClose}>
      <p className="muted">停止所选 CLI Agent 由 Tavrin 管理的全部运行中会话，包括独立终端中打开的会话。会话记录会保留。</p>
      <div className="sessions-stopall-head">
        <span>选择 Agent</span>
        <button type="button" className="link-button" onClick={() => setSelected(all ? new Set() : new Set(props.agents.map((a) => a.id)))}>
          {all ? '取消全选' : '全选'}
        </button>
      </div>
      {props.agents.length === 0 && <p className="muted">暂无可管理会话的 CLI Agent</p>}
      {props.agents.map((a) => (
        <label key={a.id} className="sessions-radio">
          <input
            type="checkbox"
            checked={selected.has(a.id)}
            onChange={(e) => {
              const next = new Set(selected);
              if (e.target.checked) next.add(a.id);
              else next.delete(a.id);
              setSelected(next);
            }}
          />
          <AgentIcon agent={a} size="small" />
          {a.name}
          <span className="muted small">
            {reading ? '正在读取会话…' : sessions === null ? '会话数量暂不可用' : `${runningOf(a.id)} 个运行中会话`}
          </span>
        </label>
      ))}
      {reading && <p className="muted">正在读取全部会话…</p>}
      {error && (
        <div className="warning">
          {error}
          <button type="button" className="button button--small" onClick={read}>
            重新读取
          </button>
        </div>
      )}
      <footer className="dialog__footer">
        <span className="muted small">
          已选 {selected.size} 个 Agent{sessions !== null ? ` · ${runningChosen} 个运行中会话` : ''}
        </span>
        <button type="button" className="button" onClick={props.onClose}>
          取消
        </button>
        <button
          type="button"
          className="button button--primary"
          disabled={reading || sessions === null || selected.size === 0 || runningChosen === 0}
          onClick={() => props.onConfirm([...selected])}
        >
          停止所选会话
        </button>
      </footer>
    </Dialog>
  );
}
