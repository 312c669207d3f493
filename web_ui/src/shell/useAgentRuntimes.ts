// The Agents' runtimes as the shell keeps them for the pages: the
// runtime list by Agent, which Agents have an action under way, and the
// Agents page's start, stop and restart. A command-line Agent's start is
// a launch request for the sessions page; a desktop one starts here.
import { useCallback, useEffect, useState } from 'react';
import { reportOperationDone } from '../account/agentState';
import { reportUiFailure } from '../data/diagnostics';
import { agentAction, agentRuntimeList } from '../data/desktopCommands';
import { messageOr, textOf } from '../data/errors';
import { platformApiUrl } from '../data/platformAddress';
import type { AgentEntryLike, SnapshotLike } from './context';

export interface AgentRuntimes {
  runtimes: Record<string, unknown>;
  runtimeBusy: ReadonlySet<string>;
  reloadRuntimes(): Promise<void>;
  startAgent(agentId: string, entry: AgentEntryLike | undefined, snapshot?: SnapshotLike): Promise<void>;
  stopOrRestartAgent(agentId: string, action: 'stop' | 'restart', snapshot?: SnapshotLike): Promise<void>;
}

export function useAgentRuntimes(say: (text: string) => void, requestLaunch: (agentId: string) => void): AgentRuntimes {
  const [runtimes, setRuntimes] = useState<Record<string, unknown>>({});
  const [runtimeBusy, setRuntimeBusy] = useState<ReadonlySet<string>>(new Set());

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

  useEffect(() => {
    void reloadRuntimes();
  }, [reloadRuntimes]);

  const markBusy = (agentId: string, busy: boolean) =>
    setRuntimeBusy((prev) => {
      const next = new Set(prev);
      if (busy) next.add(agentId);
      else next.delete(agentId);
      return next;
    });

  const startAgent = useCallback(
    async (agentId: string, entry: AgentEntryLike | undefined, snapshot?: SnapshotLike) => {
      say('');
      const caps = entry?.capabilities;
      if (!caps) {
        say('当前 Agent 的运行配置尚未加载，请稍后重试');
        return;
      }
      const ops = caps.supportedOperations ?? [];
      if (caps.runtimeMode === 'desktop' || caps.sessionManagement === false) {
        if (!ops.includes('launchApp')) {
          say('当前平台尚未发布启动配置');
          return;
        }
        markBusy(agentId, true);
        try {
          const answer = await agentAction(agentId, 'start', platformApiUrl());
          if (!answer?.ok) throw new Error(answer?.message || 'Agent 打开失败');
          await reportOperationDone(agentId, 'launch', snapshot);
          await reloadRuntimes();
        } catch (e) {
          reportUiFailure('agent-runtime-start', e, { stage: 'runtime', agentId });
          say(messageOr(e, 'Agent 打开失败'));
        } finally {
          markBusy(agentId, false);
        }
        return;
      }
      if (!ops.includes('startSession')) {
        say('当前平台尚未发布会话启动配置');
        return;
      }
      requestLaunch(agentId);
    },
    [reloadRuntimes, say, requestLaunch],
  );

  const stopOrRestartAgent = useCallback(
    async (agentId: string, action: 'stop' | 'restart', snapshot?: SnapshotLike) => {
      say('');
      markBusy(agentId, true);
      try {
        const answer = await agentAction(agentId, action, platformApiUrl());
        if (!answer?.ok) throw new Error(answer?.message || '');
        await reportOperationDone(agentId, action, snapshot);
        await reloadRuntimes();
      } catch (e) {
        reportUiFailure(`agent-runtime-${action}`, e, { stage: 'runtime', agentId });
        const text = textOf(e);
        say(text || `Agent ${action === 'stop' ? '停止' : '重启'}失败`);
      } finally {
        markBusy(agentId, false);
      }
    },
    [reloadRuntimes, say],
  );

  return { runtimes, runtimeBusy, reloadRuntimes, startAgent, stopOrRestartAgent };
}
