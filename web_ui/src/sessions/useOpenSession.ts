// Opening a session from the sessions page: restart when stopped, then the
// in-app terminal view or the terminal application; the recovery choice
// when a session that resumes has no native session to resume; the
// terminal view's own requests (back to the list, over to the terminal
// application).
import { useState } from 'react';
import { reportUiFailure } from '../data/diagnostics';
import { agentAction, sessionBindNativeId, sessionOpenSystemTerminal, sessionRecoveryIndex, sessionRestart } from '../data/desktopCommands';
import { platformApiUrl } from '../data/platformAddress';
import {
  type Candidate,
  type FreshOffer,
  type OpenMode,
  type RecoveryChoice,
  type RowError,
  inApp,
  offersRecovery,
  openFailureText,
  readCandidates,
  startedRecord,
} from './sessionFlow';
import { recordAttach, refreshCatalogQuietly } from './sessionReports';
import { type SessionRecord, asSessionRecord, isNotResumableFailure, sessionErrorText } from './sessionText';
import type { SessionsView } from './useSessionsView';

export interface OpenSession {
  rowError: RowError | null;
  dismissRowError(): void;
  recovery: RecoveryChoice | null;
  setRecovery(choice: RecoveryChoice | null): void;
  fresh: FreshOffer | null;
  setFresh(offer: FreshOffer | null): void;
  open(session: SessionRecord, mode: OpenMode, forceFresh?: boolean): Promise<void>;
  leaveTerminal(): void;
  openFromTerminal(session: SessionRecord): Promise<void>;
  // A native session chosen in the recovery dialog; `drop` takes it off
  // the dialog's list once used.
  choose(c: Candidate, choice: RecoveryChoice, setDialogError: (text: string) => void, drop: () => void): Promise<void>;
  confirmFresh(offer: FreshOffer): Promise<void>;
}

export function useOpenSession(view: SessionsView): OpenSession {
  const { busy, sessions, setTerminal, setPageError } = view;
  const { pager, reload, reloadLater } = sessions;
  const [rowError, setRowError] = useState<RowError | null>(null);
  const [recovery, setRecovery] = useState<RecoveryChoice | null>(null);
  const [fresh, setFresh] = useState<FreshOffer | null>(null);

  const offerRecovery = async (session: SessionRecord, mode: OpenMode) => {
    const candidates = readCandidates(await sessionRecoveryIndex(session.agentId ?? '', session.workingDirectory ?? null));
    if (candidates.length > 0) setRecovery({ form: 'bind', agentId: session.agentId ?? '', session, mode });
    else setFresh({ kind: 'existing', agentId: session.agentId ?? '', session, mode });
  };

  // The index read for the offer failed: the row says so.
  const offerRecoveryOrSay = async (session: SessionRecord, mode: OpenMode) => {
    try {
      await offerRecovery(session, mode);
    } catch (e) {
      reportUiFailure('session-recovery-index', e, { stage: 'index', sessionId: session.sessionId, agentId: session.agentId });
      setRowError({ sessionId: session.sessionId, mode, message: sessionErrorText(e, '读取会话索引失败，请重试') });
    }
  };

  const showOpened = async (record: SessionRecord, mode: OpenMode) => {
    if (mode === 'app') {
      pager.update(record.sessionId, inApp(record));
      setTerminal(inApp(record));
    } else {
      await sessionOpenSystemTerminal(record.sessionId);
      pager.update(record.sessionId, { ...record, attached: true, attachmentKind: 'terminal' });
      reloadLater(500);
    }
  };

  const open = async (session: SessionRecord, mode: OpenMode, forceFresh = false) => {
    if (busy.running() || session.status === 'stopping') return;
    busy.begin(`${session.sessionId}:${mode}`);
    setPageError('');
    setRowError(null);
    try {
      if (offersRecovery(session, forceFresh)) {
        await offerRecoveryOrSay(session, mode);
        return;
      }
      let record = session;
      if (session.status !== 'running') {
        refreshCatalogQuietly();
        record = asSessionRecord(await sessionRestart(session.sessionId, { forceFresh })) ?? session;
      }
      await showOpened(record, mode);
    } catch (e) {
      recordAttach('session_attach_failed', mode === 'terminal' ? 'session-attach-window' : 'session-attach-app', 'attach', e, '打开会话失败', session);
      if (isNotResumableFailure(e) && !forceFresh) await offerRecoveryOrSay(session, mode);
      else setRowError({ sessionId: session.sessionId, mode, message: openFailureText(e, '打开会话失败，请稍后重试') });
    } finally {
      busy.end();
    }
  };

  const leaveTerminal = () => {
    if (view.terminal) {
      pager.update(view.terminal.sessionId, { attached: false, attachmentKind: null });
      view.setReturnFocus(view.terminal.sessionId);
    }
    setTerminal(null);
    reloadLater(250);
  };

  const openFromTerminal = async (session: SessionRecord) => {
    view.setReturnFocus(session.sessionId);
    setTerminal(null);
    try {
      await sessionOpenSystemTerminal(session.sessionId);
      pager.update(session.sessionId, { attached: true, attachmentKind: 'terminal' });
      reloadLater(500);
    } catch (e) {
      recordAttach('session_attach_failed', 'session-attach-window', 'system-terminal', e, '无法打开系统终端', session);
      setRowError({ sessionId: session.sessionId, mode: 'terminal', message: openFailureText(e, '无法打开系统终端，请稍后重试') });
    }
  };

  const importCandidate = async (c: Candidate, choice: RecoveryChoice, setDialogError: (t: string) => void, drop: () => void) => {
    busy.begin(`${c.nativeSessionId}:recover`);
    try {
      const record = startedRecord(
        await agentAction(choice.agentId, 'start', platformApiUrl(), {
          nativeSessionId: c.nativeSessionId,
          workingDirectory: c.workingDirectory,
          providers: [],
        }),
        '会话恢复失败',
      );
      drop();
      setRecovery(null);
      setTerminal(inApp(record));
      reload();
    } catch (e) {
      if (isNotResumableFailure(e)) {
        setRecovery(null);
        setFresh({ kind: 'import', agentId: choice.agentId, candidate: c, mode: 'app' });
      } else setDialogError(sessionErrorText(e, '会话恢复失败，请检查该 Agent 的原生会话记录后重试'));
    } finally {
      busy.end();
    }
  };

  const bindCandidate = async (c: Candidate, choice: RecoveryChoice, setDialogError: (t: string) => void, drop: () => void) => {
    const bound = choice.session!;
    busy.begin(`${bound.sessionId}:bind`);
    try {
      await sessionBindNativeId(bound.sessionId, c.nativeSessionId);
      drop();
      setRecovery(null);
      refreshCatalogQuietly();
      const record = asSessionRecord(await sessionRestart(bound.sessionId, { forceFresh: false })) ?? bound;
      await showOpened(record, choice.mode);
    } catch (e) {
      if (isNotResumableFailure(e)) {
        setRecovery(null);
        setFresh({ kind: 'existing', agentId: choice.agentId, session: bound, mode: choice.mode });
      } else setDialogError(sessionErrorText(e, '绑定原生会话失败，请稍后重试'));
    } finally {
      busy.end();
    }
  };

  const choose = async (c: Candidate, choice: RecoveryChoice, setDialogError: (t: string) => void, drop: () => void) => {
    if (busy.running()) return;
    if (choice.form === 'import') await importCandidate(c, choice, setDialogError, drop);
    else await bindCandidate(c, choice, setDialogError, drop);
  };

  const confirmFresh = async (offer: FreshOffer) => {
    setFresh(null);
    if (offer.kind === 'existing' && offer.session) {
      await open(offer.session, offer.mode, true);
      return;
    }
    const c = offer.candidate!;
    if (busy.running()) return;
    busy.begin(`${c.nativeSessionId}:fresh`);
    try {
      refreshCatalogQuietly();
      const record = startedRecord(
        await agentAction(offer.agentId, 'start', platformApiUrl(), { workingDirectory: c.workingDirectory, providers: [] }),
        '无法在原目录新建会话',
      );
      setTerminal(inApp(record));
      reload();
    } catch (e) {
      setPageError(sessionErrorText(e, '无法在原目录新建会话，请稍后重试'));
    } finally {
      busy.end();
    }
  };

  return {
    rowError,
    dismissRowError: () => setRowError(null),
    recovery,
    setRecovery,
    fresh,
    setFresh,
    open,
    leaveTerminal,
    openFromTerminal,
    choose,
    confirmFresh,
  };
}
