// Settings: the external terminal sessions open in, when there is a
// choice; a failure to read or save it.
import type { TerminalChoice } from './useTerminalSettings';

export interface TerminalSectionProps {
  choice: TerminalChoice;
}

export function TerminalSection({ choice }: TerminalSectionProps) {
  const { terminal, error } = choice;
  const options = terminal?.options ?? [];
  if (options.length === 0) return error ? <div className="error-strip">{error}</div> : null;
  return (
    <section className="card">
      <h2 className="card__title">会话终端</h2>
      <div className="row">
        <div>
          <div className="row__label">默认外部终端</div>
          <div className="muted small">{terminal?.platform === 'windows' ? '新窗口默认使用 PowerShell，也可以切换为 CMD' : '仅显示本机已安装的常用终端'}</div>
        </div>
        <select className="select" value={terminal?.selected ?? ''} onChange={(ev) => void choice.choose(ev.target.value)}>
          {options.map((o) => (
            <option key={o.id} value={o.id}>
              {o.label}
            </option>
          ))}
        </select>
      </div>
      {error && <div className="error-strip">{error}</div>}
    </section>
  );
}
