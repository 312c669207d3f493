// The versions of the desktop and of the task daemon it is connected to,
// and the daemon's forced restart (after a confirmation, since it cuts
// running installs and session connections). Inside the desktop only.
import { useCallback, useEffect, useState } from 'react';
import { reportUiFailure } from '../data/diagnostics';
import { type LocalRuntimeVersions, forceRestartTaskDaemon, localRuntimeVersions } from '../data/desktopCommands';
import { textOf } from '../data/errors';

export interface LocalRuntime {
  versions: LocalRuntimeVersions | null;
  loading: boolean;
  read(): Promise<void>;
  restarting: boolean;
  status: string;
  restartDaemon(): Promise<void>;
}

export function useLocalRuntime(desktop: boolean): LocalRuntime {
  const [versions, setVersions] = useState<LocalRuntimeVersions | null>(null);
  const [loading, setLoading] = useState(false);
  const [restarting, setRestarting] = useState(false);
  const [status, setStatus] = useState('');

  const read = useCallback(async () => {
    if (!desktop) return;
    setLoading(true);
    try {
      setVersions(await localRuntimeVersions());
    } catch (e) {
      reportUiFailure('account-runtime-versions', e, { stage: 'account' });
      setVersions(null);
    } finally {
      setLoading(false);
    }
  }, [desktop]);

  useEffect(() => {
    void read();
  }, [read]);

  const restartDaemon = async () => {
    if (!window.confirm('强制重启本机服务会中断正在执行的安装和会话连接，确定继续？')) return;
    setRestarting(true);
    setStatus('');
    try {
      setVersions(await forceRestartTaskDaemon());
      setStatus('本机服务已重启');
    } catch (e) {
      reportUiFailure('daemon-force-restart', e, { stage: 'account' });
      setStatus(textOf(e));
    } finally {
      setRestarting(false);
    }
  };

  return { versions, loading, read, restarting, status, restartDaemon };
}
