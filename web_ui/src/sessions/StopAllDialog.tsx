// Stopping every running session of the chosen command-line Agents.
import { AgentIcon } from '../agents/AgentIcon';
import type { SessionAgent } from './sessionText';
import { SessionDialog } from './SessionDialog';
import { useStopAllChoice } from './useStopAllChoice';

export interface StopAllDialogProps {
  agents: SessionAgent[];
  nameOf(id: string): string;
  onClose(): void;
  onConfirm(agentIds: string[]): void;
}

export function StopAllDialog({ agents: known, nameOf, onClose, onConfirm }: StopAllDialogProps) {
  const { agents, selected, setSelected, sessions, reading, error, read, runningOf, runningChosen } = useStopAllChoice(known, nameOf);
  const all = selected.size === agents.length;
  return (
    <SessionDialog eyebrow="会话管理" title="停止所有会话" onClose={onClose}>
      <p className="muted">停止所选 CLI Agent 由 Tavrin 管理的全部运行中会话，包括独立终端中打开的会话。会话记录会保留。</p>
      <div className="sessions-stopall-head">
        <span>选择 Agent</span>
        <button type="button" className="link-button" onClick={() => setSelected(all ? new Set() : new Set(agents.map((a) => a.id)))}>
          {all ? '取消全选' : '全选'}
        </button>
      </div>
      {agents.length === 0 && <p className="muted">暂无可管理会话的 CLI Agent</p>}
      {agents.map((a) => (
        <label key={a.id} className="sessions-radio">
          <input
            type="checkbox"
            checked={selected.has(a.id)}
            onChange={(e) => {
              const next = new Set(selected);
              if (e.target.checked) next.add(a.id);
              else next.delete(a.id);
              setSelected(next);
            }}
          />
          <AgentIcon agent={a} size="small" />
          {a.name}
          <span className="muted small">
            {reading ? '正在读取会话…' : sessions === null ? '会话数量暂不可用' : `${runningOf(a.id)} 个运行中会话`}
          </span>
        </label>
      ))}
      {reading && <p className="muted">正在读取全部会话…</p>}
      {error && (
        <div className="warning">
          {error}
          <button type="button" className="button button--small" onClick={read}>
            重新读取
          </button>
        </div>
      )}
      <footer className="dialog__footer">
        <span className="muted small">
          已选 {selected.size} 个 Agent{sessions !== null ? ` · ${runningChosen} 个运行中会话` : ''}
        </span>
        <button type="button" className="button" onClick={onClose}>
          取消
        </button>
        <button
          type="button"
          className="button button--primary"
          disabled={reading || sessions === null || selected.size === 0 || runningChosen === 0}
          onClick={() => onConfirm([...selected])}
        >
          停止所选会话
        </button>
      </footer>
    </SessionDialog>
  );
}
