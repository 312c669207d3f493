// What the sessions page shows in place of an empty list: while loading,
// when the list could not be read, while the task daemon is not ready (the
// shell's strip names why), before any Agent is installed, before the first
// session.
import type { ListScreen } from './sessionList';

export interface SessionsEmptyProps {
  screen: Exclude<ListScreen, 'list'>;
  // Why the list could not be read.
  message?: string;
  onNew(): void;
  onRetry(): void;
}

export function SessionsEmpty({ screen, message, onNew, onRetry }: SessionsEmptyProps) {
  if (screen === 'failed') {
    return (
      <div className="sessions-empty sessions-failed" role="alert">
        <strong>会话列表读取失败</strong>
        <p className="muted">{message || '会话暂时不可用，请稍后重试'}</p>
        <button type="button" className="button button--primary" onClick={onRetry}>
          重试
        </button>
      </div>
    );
  }
  if (screen === 'loading') {
    return (
      <div className="sessions-empty">
        <strong>正在加载会话</strong>
        <p className="muted">连接完成后会自动显示已有会话</p>
      </div>
    );
  }
  if (screen === 'no-daemon') {
    return (
      <div className="sessions-empty">
        <strong>暂无可显示的会话</strong>
        <p className="muted">后台任务服务就绪后，这里会显示已安装的 Agent 和它们的会话。</p>
      </div>
    );
  }
  if (screen === 'no-agent') {
    return (
      <div className="sessions-empty">
        <strong>还没有可用的 Agent</strong>
        <p className="muted">安装一个 Agent 后，就可以在这里创建和管理终端会话。</p>
        <ol className="sessions-steps">
          <li>前往 AI Agents</li>
          <li>完成安装</li>
          <li>新建会话</li>
        </ol>
      </div>
    );
  }
  return (
    <div className="sessions-empty">
      <strong>开始第一个会话</strong>
      <p className="muted">选择已安装的 Agent 和工作目录，即可打开完整终端。</p>
      <button type="button" className="button button--primary" onClick={onNew}>
        新建会话
      </button>
    </div>
  );
}
