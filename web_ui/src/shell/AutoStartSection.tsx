// Settings: starting at log-in, where supported.
import { Switch } from '../ui/Switch';
import type { AutoStart } from './useAutoStart';

export interface AutoStartSectionProps {
  autoStart: AutoStart;
}

export function AutoStartSection({ autoStart }: AutoStartSectionProps) {
  const { state, error } = autoStart;
  if (state?.supported !== true) return null;
  return (
    <section className="card">
      <div className="row">
        <div>
          <div className="row__label">登录时启动</div>
          <div className="muted small">登录电脑后自动打开 Tavrin。</div>
        </div>
        <Switch label="登录时启动" on={state.enabled} onChange={(on) => void autoStart.change(on)} />
      </div>
      {error && <div className="error-strip">{error}</div>}
    </section>
  );
}
