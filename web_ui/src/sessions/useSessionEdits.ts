// What the sessions page changes besides opening: stopping one session,
// opening its working directory, renaming it, and stopping every running
// session of the chosen Agents (with a retry of the same choice).
import { useRef, useState } from 'react';
import { command } from '../data/commands';
import { reportUiFailure } from '../data/diagnostics';
import { sessionOpenDirectory, sessionRename, sessionStop } from '../data/desktopCommands';
import { readAllSessions, stopAllSummary, stopSessions } from './sessionList';
import { type SessionRecord, asSessionRecord, sessionErrorText } from './sessionText';
import type { SessionsView } from './useSessionsView';

export interface RenameForm {
  session: SessionRecord;
  name: string;
  error: string;
}

export interface SessionEdits {
  stop(s: SessionRecord): Promise<void>;
  openDirectory(s: SessionRecord): Promise<void>;
  rename: RenameForm | null;
  setRename(form: RenameForm | null): void;
  saveRename(): Promise<void>;
  stopAllOpen: boolean;
  setStopAllOpen(open: boolean): void;
  stopAll(agentIds: string[]): Promise<void>;
  bulkStatus: string;
  // The Agents of a stop-all that did not complete, for its retry.
  retryAgents: string[] | null;
}

export function useSessionEdits(view: SessionsView): SessionEdits {
  const { busy, setPageError } = view;
  const [rename, setRename] = useState<RenameForm | null>(null);
  const [stopAllOpen, setStopAllOpen] = useState(false);
  const [bulkStatus, setBulkStatus] = useState('');
  const [retryAgents, setRetryAgents] = useState<string[] | null>(null);
  const bulkRunning = useRef(false);

  const stop = async (s: SessionRecord) => {
    if (busy.running()) return;
    busy.begin(`${s.sessionId}:stop`);
    setPageError('');
    try {
      const record = asSessionRecord(await sessionStop(s.sessionId));
      if (record) view.replaceRecord(record);
      view.reportDone(s.agentId, 'stop');
    } catch (e) {
      reportUiFailure('session-stop', e, { stage: 'stop', sessionId: s.sessionId, agentId: s.agentId });
      setPageError(sessionErrorText(e, '停止会话失败，请稍后重试'));
    } finally {
      busy.end();
    }
  };

  const openDirectory = async (s: SessionRecord) => {
    if (busy.running()) return;
    busy.begin(`${s.sessionId}:directory`);
    try {
      await sessionOpenDirectory(s.sessionId);
    } catch (e) {
      reportUiFailure('session-open-directory', e, { stage: 'open-directory', sessionId: s.sessionId, agentId: s.agentId });
      setPageError(sessionErrorText(e, '无法打开工作目录，请稍后重试'));
    } finally {
      busy.end();
    }
  };

  const saveRename = async () => {
    if (!rename || busy.running()) return;
    const name = rename.name.trim();
    if (!name) {
      setRename({ ...rename, error: '请输入会话名称' });
      return;
    }
    const s = rename.session;
    busy.begin(`${s.sessionId}:rename`);
    try {
      const record = asSessionRecord(await sessionRename(s.sessionId, name));
      if (record) view.replaceRecord(record);
      setRename(null);
    } catch (e) {
      reportUiFailure('session-rename', e, { stage: 'rename', sessionId: s.sessionId, agentId: s.agentId });
      setRename((r) => (r ? { ...r, error: sessionErrorText(e, '会话重命名失败') } : r));
    } finally {
      busy.end();
    }
  };

  const stopAll = async (agentIds: string[]) => {
    if (bulkRunning.current) return;
    bulkRunning.current = true;
    setStopAllOpen(false);
    busy.begin('bulk:stop');
    setPageError('');
    setRetryAgents(null);
    setBulkStatus('正在检查运行中的会话…');
    try {
      let all: SessionRecord[];
      try {
        all = await readAllSessions(() => command<unknown>('session_list'));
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
            view.replaceRecord(record);
            view.reportDone(record.agentId, 'stop');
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
      view.sessions.reload();
    } finally {
      bulkRunning.current = false;
      busy.end();
    }
  };

  return { stop, openDirectory, rename, setRename, saveRename, stopAllOpen, setStopAllOpen, stopAll, bulkStatus, retryAgents };
}
