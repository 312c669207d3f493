// Requests the shell hands the sessions page: a session to enter (from the
// sidebar's preview) or an Agent to start (from its card), each handled
// once. A session waits while another action runs; an Agent waits for the
// catalog.
import { useEffect, useRef } from 'react';
import { asSessionRecord } from './sessionText';
import type { NewSession } from './useNewSession';
import type { OpenSession } from './useOpenSession';
import type { SessionsView } from './useSessionsView';

export function useLaunchRequests(view: SessionsView, opening: OpenSession, creating: NewSession): void {
  const { shell, agents, sessions, terminal } = view;
  const handled = useRef<number | null>(null);
  const request = shell.launchRequest;
  useEffect(() => {
    if (!request || handled.current === request.key) return;
    if (request.session) {
      if (view.busy.running() || creating.launching()) return;
      const s = asSessionRecord(request.session);
      handled.current = request.key;
      if (!s) {
        shell.setLaunchRequest(null);
        return;
      }
      creating.setForm(null);
      opening.setRecovery(null);
      opening.setFresh(null);
      view.setPageError('');
      if (terminal && terminal.sessionId === s.sessionId && terminal.status === 'running') {
        shell.setLaunchRequest(null);
        return;
      }
      view.setTerminal(null);
      sessions.setSearch('');
      sessions.pager.putFirst(s);
      const running = s.status === 'running';
      view.setLaunch({
        agentName: s.sessionName || s.sessionId,
        mode: 'app',
        phase: running ? 'connecting' : 'starting',
        message: running ? '正在进入会话' : '正在启动并进入会话',
      });
      void opening.open(s, 'app').finally(() => {
        view.setLaunch(null);
        shell.setLaunchRequest(null);
      });
      return;
    }
    if (agents.loading) return;
    handled.current = request.key;
    if (agents.startable.some((a) => a.id === request.agentId)) creating.openForm({ agentId: request.agentId, requested: true });
    else if (view.launcherOnly) shell.setLaunchRequest(null);
    // A new request, or the catalog it waits for; the rest is read as it is now.
  }, [request, agents.agents, agents.startable, agents.loading]);
}
