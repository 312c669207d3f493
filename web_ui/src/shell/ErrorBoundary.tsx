import { Component, type ErrorInfo, type ReactNode } from 'react';
import { reportRendererError } from './rendererErrors';

interface State {
  failed: boolean;
}

// After a render failure the interface gives way to a short notice.
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    reportRendererError('react-render', error, info.componentStack ?? undefined);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="render-failure" role="alert">
        <h1>页面暂时无法显示</h1>
        <p>请刷新后重试；如果问题持续存在，可提交诊断日志。</p>
      </div>
    );
  }
}
