// The sessions page: the desktop's Agent terminal sessions, page by page,
// with starting, opening (in the window or the terminal application),
// renaming, stopping, importing native sessions and stopping all at once.
// Its flows are hooks (use*.ts), their rules sessionFlow.ts; this file
// puts the screens together.
import { Plus } from 'lucide-react';
import { useEffect, useSyncExternalStore } from 'react';
import { daemonNotReady, subscribeDaemonReadiness } from '../data/daemonReadiness';
import type { PageProps } from '../shell/context';
import { focusShown } from '../ui/focusShown';
import { FreshSessionDialog } from './FreshSessionDialog';
import { LaunchCard } from './LaunchCard';
import { NewSessionDialog } from './NewSessionDialog';
import { RecoveryDialog } from './RecoveryDialog';
import { RenameDialog } from './RenameDialog';
import { listScreen } from './sessionList';
import { SessionsEmpty } from './SessionsEmpty';
import { SessionsTable } from './SessionsTable';
import { matchesSearch } from './sessionText';
import { StopAllDialog } from './StopAllDialog';
import { TerminalView } from './TerminalView';
import { useLaunchRequests } from './useLaunchRequests';
import { useNewSession } from './useNewSession';
import { useOpenSession } from './useOpenSession';
import { useSessionEdits } from './useSessionEdits';
import { useSessionsView } from './useSessionsView';
import './sessions.css';

export function SessionsPage({ launcherOnly = false }: PageProps) {
  const view = useSessionsView(launcherOnly);
  const opening = useOpenSession(view);
  const creating = useNewSession(view);
  const edits = useSessionEdits(view);
  useLaunchRequests(view, opening, creating);
  const { agents, busy, sessions, terminal, launch, pageError, returnFocus, setReturnFocus } = view;
  const { list, search } = sessions;
  const daemonReady = useSyncExternalStore(subscribeDaemonReadiness, daemonNotReady) === null;

  // Back from the terminal view: focus on the row of the session that was
  // open (the search box when the row is not listed), not on the page.
  useEffect(() => {
    if (terminal || launch || returnFocus === null) return;
    setReturnFocus(null);
    const rows = document.querySelectorAll<HTMLElement>('.sessions-row[data-session-id]');
    const row = [...rows].find((r) => r.dataset.sessionId === returnFocus);
    focusShown(row ?? document.querySelector<HTMLElement>('.sessions-head input[type="search"]'));
  }, [terminal, launch, returnFocus, setReturnFocus]);

  const dialogs = (
    <>
      {creating.form && (
        <NewSessionDialog
          form={creating.form}
          startable={agents.startable}
          runtimes={agents.runtimes}
          launching={creating.launching()}
          directoryPending={creating.directoryPending}
          onChange={creating.setForm}
          onClose={creating.closeForm}
          onLaunch={creating.launch}
        />
      )}
      {opening.recovery && (
        <RecoveryDialog
          choice={opening.recovery}
          importable={agents.importable}
          busyKey={busy.key}
          onAgent={(agentId) => opening.setRecovery({ ...opening.recovery!, agentId })}
          onClose={() => opening.setRecovery(null)}
          onChoose={opening.choose}
        />
      )}
      {opening.fresh && (
        <FreshSessionDialog
          offer={opening.fresh}
          agentName={agents.nameOf(opening.fresh.agentId)}
          busy={busy.busy}
          onClose={() => opening.setFresh(null)}
          onConfirm={() => void opening.confirmFresh(opening.fresh!)}
        />
      )}
      {edits.rename && (
        <RenameDialog
          form={edits.rename}
          busy={busy.busy}
          saving={busy.key.endsWith(':rename')}
          onChange={edits.setRename}
          onClose={() => edits.setRename(null)}
          onSave={() => void edits.saveRename()}
        />
      )}
      {edits.stopAllOpen && (
        <StopAllDialog
          agents={agents.commandLine}
          nameOf={agents.nameOf}
          onClose={() => edits.setStopAllOpen(false)}
          onConfirm={(ids) => void edits.stopAll(ids)}
        />
      )}
    </>
  );

  if (launcherOnly) return dialogs;

  if (terminal) {
    return (
      <TerminalView
        session={terminal}
        onBack={opening.leaveTerminal}
        onOpenSystemTerminal={(s) => void opening.openFromTerminal(s)}
        onStatus={view.replaceRecord}
      />
    );
  }

  if (launch) {
    return (
      <LaunchCard
        launch={launch}
        onBack={() => {
          view.setLaunch(null);
          view.setPageError('');
        }}
      />
    );
  }

  const errorStripHidden = creating.form !== null || edits.rename !== null;
  const screen = listScreen(list, search, agents.startable.length, daemonReady);

  return (
    <div className="page sessions-page">
      <header className="sessions-head">
        <div>
          <h1 className="page-title">会话管理</h1>
          <p className="muted small">仅支持 CLI 命令行 Agent 的会话；不支持 Desktop 桌面应用的会话。</p>
        </div>
        <div className="sessions-head__tools">
          <input className="input" type="search" placeholder="名称、Agent 或目录" aria-label="搜索会话" value={search} onChange={(e) => sessions.setSearch(e.target.value)} />
          <button type="button" className="button button--primary" disabled={agents.startable.length === 0} onClick={() => creating.openForm()}>
            <Plus size={14} /> 新建会话
          </button>
          <button
            type="button"
            className="button"
            disabled={agents.importable.length === 0}
            onClick={() => opening.setRecovery({ form: 'import', agentId: agents.importable[0]?.id ?? 'codex', mode: 'app' })}
          >
            导入会话
          </button>
          <button
            type="button"
            className="button"
            disabled={busy.busy || creating.launching() || (agents.commandLine.length === 0 && !list.sessions.some((s) => s.status === 'running'))}
            onClick={() => edits.setStopAllOpen(true)}
          >
            停止所有
          </button>
        </div>
      </header>
      {edits.bulkStatus && (
        <div className="sessions-strip" role="status">
          {busy.key === 'bulk:stop' && <span className="spinner" aria-hidden />} {edits.bulkStatus}
        </div>
      )}
      {pageError && !errorStripHidden && (
        <div className="error-strip sessions-strip">
          {pageError}
          {edits.retryAgents && (
            <button type="button" className="button button--small" disabled={busy.busy} onClick={() => void edits.stopAll(edits.retryAgents!)}>
              重试停止
            </button>
          )}
        </div>
      )}
      {screen === 'list' && list.failed && list.sessions.length > 0 && (
        <div className="error-strip sessions-strip" role="alert">
          {list.message}
          <button type="button" className="button button--small" onClick={sessions.reload}>
            重试
          </button>
        </div>
      )}
      {screen === 'list' ? (
        <SessionsTable
          shown={list.sessions.filter((s) => matchesSearch(s, search))}
          list={list}
          pager={sessions.pager}
          busyKey={busy.key}
          canStart={agents.startable.length > 0}
          rowError={opening.rowError}
          agentName={agents.nameOf}
          onOpen={(s, mode) => void opening.open(s, mode)}
          onStop={(s) => void edits.stop(s)}
          onRename={(s) => edits.setRename({ session: s, name: s.sessionName ?? '', error: '' })}
          onDirectory={(s) => void edits.openDirectory(s)}
          onNewHere={(s) => creating.openForm({ agentId: s.agentId, directory: s.workingDirectory })}
          onDismissError={opening.dismissRowError}
        />
      ) : (
        <SessionsEmpty screen={screen} message={list.message} onNew={() => creating.openForm()} onRetry={sessions.reload} />
      )}
      {dialogs}
    </div>
  );
}
