// Settings: the desktop's and the daemon's versions, with the daemon's
// forced restart.
import { RefreshCw } from 'lucide-react';
import type { LocalRuntime } from './useLocalRuntime';

export interface RuntimeVersionsSectionProps {
  runtime: LocalRuntime;
}

export function RuntimeVersionsSection({ runtime }: RuntimeVersionsSectionProps) {
  const { versions, loading } = runtime;
  return (
    <section className="card">
      <div className="card__head">
        <h2 className="card__title">本机运行版本</h2>
        <button type="button" className="button button--small" title="刷新版本信息" onClick={() => void runtime.read()}>
          <RefreshCw size={14} aria-hidden="true" />
          刷新
        </button>
      </div>
      <div className="row">
        <div>
          <div className="row__label">Desktop</div>
          <div className="muted small">当前桌面客户端</div>
        </div>
        <span className="mono">{versions?.desktopVersion || (loading ? '读取中…' : '未知')}</span>
      </div>
      <div className="row">
        <div>
          <div className="row__label">daemon</div>
          <div className="muted small">当前连接的本机后台服务</div>
        </div>
        <div className="row__end">
          <span className="mono">{versions?.daemonVersion || (loading ? '读取中…' : '未连接')}</span>
          <button type="button" className="button" disabled={runtime.restarting} onClick={() => void runtime.restartDaemon()}>
            {runtime.restarting ? '正在重启…' : '强制重启'}
          </button>
        </div>
      </div>
      {runtime.status && <div className="muted small">{runtime.status}</div>}
    </section>
  );
}
