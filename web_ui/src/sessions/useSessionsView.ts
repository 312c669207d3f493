// What the sessions page's flows share: the shell, the Agents, the list,
// the one running action, the page's error line, the launch in progress
// and the session shown in the terminal view.
import { type Dispatch, type SetStateAction, useState } from 'react';
import { reportOperationDone } from '../account/agentState';
import { type ShellApi, useShell } from '../shell/context';
import type { LaunchProgress } from './sessionFlow';
import type { SessionRecord } from './sessionText';
import { type BusyKey, useBusyKey } from './useBusyKey';
import { type SessionAgents, useSessionAgents } from './useSessionAgents';
import { type SessionList, useSessionList } from './useSessionList';

export interface SessionsView {
  shell: ShellApi;
  // Mounted over another page for a launch request only.
  launcherOnly: boolean;
  agents: SessionAgents;
  sessions: SessionList;
  busy: BusyKey;
  pageError: string;
  setPageError(text: string): void;
  launch: LaunchProgress | null;
  setLaunch(launch: LaunchProgress | null): void;
  terminal: SessionRecord | null;
  setTerminal: Dispatch<SetStateAction<SessionRecord | null>>;
  // The session whose row takes focus once the list shows again (after the
  // terminal view is left), so the keyboard carries on where it was.
  returnFocus: string | null;
  setReturnFocus(sessionId: string | null): void;
  // A record the daemon answered with: into the list and the terminal view.
  replaceRecord(record: SessionRecord): void;
  // The Agent's state after a launch or stop from this page.
  reportDone(agentId: string | undefined, operation: string): void;
}

export function useSessionsView(launcherOnly: boolean): SessionsView {
  const shell = useShell();
  const agents = useSessionAgents();
  const sessions = useSessionList();
  const busy = useBusyKey();
  const [pageError, setPageError] = useState('');
  const [launch, setLaunch] = useState<LaunchProgress | null>(null);
  const [terminal, setTerminal] = useState<SessionRecord | null>(null);
  const [returnFocus, setReturnFocus] = useState<string | null>(null);
  return {
    shell,
    launcherOnly,
    agents,
    sessions,
    busy,
    pageError,
    setPageError,
    launch,
    setLaunch,
    terminal,
    setTerminal,
    returnFocus,
    setReturnFocus,
    replaceRecord: (record) => {
      sessions.pager.replace(record);
      setTerminal((t) => (t && t.sessionId === record.sessionId ? record : t));
    },
    reportDone: (agentId, operation) => {
      if (agentId) void reportOperationDone(agentId, operation, agents.snapshots[agentId]);
    },
  };
}
