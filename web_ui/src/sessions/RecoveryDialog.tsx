// The recovery dialog: import a native session as a new Tavrin session,
// or choose the one to bind to the session being opened.
import { type Candidate, type RecoveryChoice } from './sessionFlow';
import { type SessionAgent, directoryLabel, lastUpdateText } from './sessionText';
import { SessionDialog } from './SessionDialog';
import { useRecoveryCandidates } from './useRecoveryCandidates';

export interface RecoveryDialogProps {
  choice: RecoveryChoice;
  importable: SessionAgent[];
  busyKey: string;
  onAgent(agentId: string): void;
  onClose(): void;
  onChoose(c: Candidate, choice: RecoveryChoice, setError: (t: string) => void, drop: () => void): Promise<void>;
}

export function RecoveryDialog(props: RecoveryDialogProps) {
  const { choice } = props;
  const binding = choice.form === 'bind';
  const workingDirectory = binding ? choice.session?.workingDirectory ?? null : null;
  const { candidates, error, setError, drop } = useRecoveryCandidates(choice.agentId, choice.session?.sessionId, workingDirectory);
  return (
    <SessionDialog eyebrow="会话管理" title={binding ? '选择原生会话' : '导入会话'} onClose={props.onClose} wide>
      <p className="muted">{binding ? '选择后会绑定到当前 Tavrin 会话并继续打开。' : '选择一个原生会话，导入为新的 Tavrin 会话。'}</p>
      <select className="select" aria-label="Agent" value={choice.agentId} disabled={binding} onChange={(e) => props.onAgent(e.target.value)}>
        {props.importable.map((a) => (
          <option key={a.id} value={a.id}>
            {a.name}
          </option>
        ))}
        {!props.importable.some((a) => a.id === choice.agentId) && <option value={choice.agentId}>{choice.agentId}</option>}
      </select>
      {error && <div className="warning">{error}</div>}
      {candidates === null ? (
        <p className="muted">正在读取会话索引</p>
      ) : candidates.length === 0 ? (
        <p className="muted">索引中暂无可导入的原生会话</p>
      ) : (
        <div className="sessions-candidates">
          {candidates.map((c) => (
            <div key={c.nativeSessionId} className="row">
              <div>
                <strong>{c.name || c.nativeSessionId}</strong>
                <div className="muted small">
                  {directoryLabel(c.workingDirectory)} · {c.nativeSessionId}
                </div>
                <div className="muted small" title="原生会话记录或文件的最后更新时间，按本机时区显示；不是索引扫描时间">
                  {lastUpdateText(c.modifiedAt)}
                </div>
              </div>
              <button
                type="button"
                className="button button--small"
                disabled={props.busyKey !== ''}
                onClick={() => void props.onChoose(c, choice, setError, () => drop(c.nativeSessionId))}
              >
                {binding ? '选择并打开' : '导入'}
              </button>
            </div>
          ))}
        </div>
      )}
    </SessionDialog>
  );
}
