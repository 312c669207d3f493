// Starting a new session: the new-session dialog (its Agent step, its form
// with the default working directory filled in while the field is empty),
// then the launch with its progress, into the terminal view or the
// terminal application.
import { type Dispatch, type SetStateAction, useEffect, useRef, useState } from 'react';
import { reportUiFailure } from '../data/diagnostics';
import { agentAction, defaultWorkingDirectory, sessionOpenSystemTerminal } from '../data/desktopCommands';
import { platformApiUrl } from '../data/platformAddress';
import { type LaunchMode, type NewSessionForm, inApp, newSessionForm } from './sessionFlow';
import { recordAttach, refreshCatalogQuietly } from './sessionReports';
import { asSessionRecord, sessionErrorText } from './sessionText';
import type { SessionsView } from './useSessionsView';

export interface NewSession {
  form: NewSessionForm | null;
  setForm: Dispatch<SetStateAction<NewSessionForm | null>>;
  // The default directory is being read for an empty field.
  directoryPending: boolean;
  launching(): boolean;
  openForm(opts?: { agentId?: string; directory?: string; requested?: boolean }): void;
  closeForm(): void;
  launch(mode: LaunchMode): void;
}

export function useNewSession(view: SessionsView): NewSession {
  const { shell, launcherOnly, agents, sessions, setPageError, setLaunch } = view;
  const [form, setForm] = useState<NewSessionForm | null>(null);
  const [directoryPending, setDirectoryPending] = useState(false);
  const launching = useRef(false);

  const run = async (agentId: string, mode: LaunchMode, fields: { sessionName: string; workingDirectory: string; permissionProfile: string }) => {
    if (launching.current) return;
    launching.current = true;
    const name = agents.nameOf(agentId) || agentId;
    setPageError('');
    setForm(null);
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
      view.reportDone(agentId, 'launch');
      setLaunch({ agentName: name, mode, phase: 'connecting', message: mode === 'window' ? '正在打开系统终端' : '正在连接终端' });
      if (mode === 'window') {
        await sessionOpenSystemTerminal(record.sessionId);
        setLaunch(null);
      } else {
        setLaunch(null);
        view.setTerminal(inApp(record));
      }
      sessions.reload();
    } catch (e) {
      recordAttach('session_start_failed', mode === 'window' ? 'session-start-window' : 'session-start-app', 'start', e, '会话启动失败', { agentId });
      const text = sessionErrorText(e, '会话启动失败，请稍后重试');
      setPageError(text);
      setLaunch({ agentName: name, mode, phase: 'failed', message: text });
    } finally {
      launching.current = false;
    }
  };

  // The default directory fills an empty directory field when it opens.
  const open = form !== null;
  useEffect(() => {
    if (!open || form?.directory) return;
    let live = true;
    setDirectoryPending(true);
    defaultWorkingDirectory()
      .then((dir) => {
        if (live && typeof dir === 'string') setForm((d) => (d && !d.directory ? { ...d, directory: dir } : d));
      })
      .catch((e) => reportUiFailure('session-default-directory-read', e, { stage: 'session-form' }))
      .finally(() => {
        if (live) setDirectoryPending(false);
      });
    return () => {
      live = false;
      setDirectoryPending(false);
    };
    // Only on opening: a field the user empties later stays empty.
  }, [open]);

  return {
    form,
    setForm,
    directoryPending,
    launching: () => launching.current,
    openForm: (opts = {}) => setForm(newSessionForm(agents.runtimes, agents.startable[0]?.id ?? '', opts)),
    closeForm: () => {
      setForm(null);
      if (launcherOnly) shell.setLaunchRequest(null);
    },
    launch: (mode) => {
      if (!form) return;
      void run(form.agentId, mode, {
        sessionName: form.name.trim(),
        workingDirectory: form.directory.trim(),
        permissionProfile: form.profile,
      });
    },
  };
}
