// One row of the sessions table: name (with rename), directory (with
// "new here" and "open"), the routing warning, the last open failure with
// its retry, Agent, status, time and the open and stop actions.
import { FolderOpen, Pencil, Plus, X } from 'lucide-react';
import type { KeyboardEvent as ReactKeyboardEvent } from 'react';
import { RoutingWarningBadge } from './RoutingWarningBadge';
import { type OpenMode, localTime, pendingText } from './sessionFlow';
import { type SessionRecord, attachText, directoryLabel, statusDotClass, statusText } from './sessionText';

// The two ways to open a session; the title says so when it is open there.
const OPEN_BUTTONS: { mode: OpenMode; label: string; again: string }[] = [
  { mode: 'app', label: '在应用内打开', again: '回到应用内会话' },
  { mode: 'terminal', label: '在独立终端打开', again: '显示已打开的终端' },
];

export interface SessionRowProps {
  s: SessionRecord;
  agentName: string;
  busyKey: string;
  canStart: boolean;
  rowError: { mode: OpenMode; message: string } | null;
  onOpen(mode: OpenMode): void;
  onStop(): void;
  onRename(): void;
  onDirectory(): void;
  onNewHere(): void;
  onDismissError(): void;
}

export function SessionRow(props: SessionRowProps) {
  const { s, busyKey } = props;
  const busy = busyKey !== '';
  const mine = busyKey.startsWith(`${s.sessionId}:`) ? busyKey.slice(s.sessionId.length + 1) : '';
  const stopping = s.status === 'stopping';
  const dir = s.workingDirectory ?? '';
  const onKey = (e: ReactKeyboardEvent) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      props.onOpen('app');
    }
  };
  const pending = pendingText(mine);
  return (
    <div className="sessions-row" role="row" tabIndex={0} data-session-id={s.sessionId} onClick={() => !busy && props.onOpen('app')} onKeyDown={onKey}>
      <span className="sessions-cell" onClick={(e) => e.stopPropagation()}>
        <span className="sessions-name">
          <span className={`dot session-dot session-dot--${statusDotClass(s.status)}`} />
          <strong>{s.sessionName || s.sessionId}</strong>
          <button type="button" className="icon-button" aria-label="修改会话名称" title="修改会话名称" disabled={busy} onClick={props.onRename}>
            <Pencil size={12} />
          </button>
        </span>
        <span className="muted small sessions-dir" title={dir || '本地会话'}>
          {directoryLabel(dir)}
          <button type="button" className="icon-button" aria-label="在同一目录新建会话" title="在同一目录新建会话" disabled={busy || !dir || !props.canStart} onClick={props.onNewHere}>
            <Plus size={12} />
          </button>
          <button type="button" className="icon-button" aria-label="打开工作目录" title="打开工作目录" disabled={busy || !dir} onClick={props.onDirectory}>
            <FolderOpen size={12} />
          </button>
        </span>
        <RoutingWarningBadge session={s} />
        {props.rowError && (
          <span className="warning small sessions-row-error">
            {props.rowError.message}
            <button type="button" className="button button--small" disabled={busy} onClick={() => props.onOpen(props.rowError!.mode)}>
              重试
            </button>
            <button type="button" className="icon-button" aria-label="关闭会话错误提示" onClick={props.onDismissError}>
              <X size={12} />
            </button>
          </span>
        )}
      </span>
      <span>{props.agentName || s.agentId}</span>
      <span>
        <span className="badge">{statusText(s.status, s.exitStatus)}</span>
        <span className="muted small"> {pending || attachText(s)}</span>
      </span>
      <span className="small sessions-time">{localTime(s)}</span>
      <span className="sessions-actions" onClick={(e) => e.stopPropagation()}>
        {s.status === 'running' ? (
          <button type="button" className="button button--small" disabled={busy} onClick={props.onStop}>
            停止
          </button>
        ) : (
          <button type="button" className="button button--small" disabled={busy || stopping} onClick={() => props.onOpen('app')}>
            启动
          </button>
        )}
        {OPEN_BUTTONS.map((b) => (
          <button
            key={b.mode}
            type="button"
            className="button button--small"
            disabled={busy || stopping}
            title={s.attached && s.attachmentKind === b.mode ? b.again : b.label}
            onClick={() => props.onOpen(b.mode)}
          >
            {b.label}
          </button>
        ))}
      </span>
    </div>
  );
}
