// The sessions table: the sessions that match the search, then a marker
// that loads the next page as it comes near.
import { useRef } from 'react';
import type { OpenMode, RowError } from './sessionFlow';
import type { ListState, SessionPager } from './sessionList';
import type { SessionRecord } from './sessionText';
import { SessionRow } from './SessionRow';
import { useLoadMore } from './useSessionList';

export interface SessionsTableProps {
  shown: SessionRecord[];
  list: ListState;
  pager: SessionPager;
  busyKey: string;
  canStart: boolean;
  rowError: RowError | null;
  agentName(agentId: string | undefined): string;
  onOpen(s: SessionRecord, mode: OpenMode): void;
  onStop(s: SessionRecord): void;
  onRename(s: SessionRecord): void;
  onDirectory(s: SessionRecord): void;
  onNewHere(s: SessionRecord): void;
  onDismissError(): void;
}

export function SessionsTable(props: SessionsTableProps) {
  const { shown, list, rowError } = props;
  const marker = useRef<HTMLDivElement>(null);
  useLoadMore(marker, props.pager, list);
  return (
    <div className="sessions-table" role="table">
      <div className="sessions-row sessions-row--head" role="row">
        <span>会话</span>
        <span>Agent</span>
        <span>状态</span>
        <span>最近启动</span>
        <span>操作</span>
      </div>
      {shown.length === 0 && <p className="muted sessions-none">{list.message || '没有匹配的会话'}</p>}
      {shown.map((s) => (
        <SessionRow
          key={s.sessionId}
          s={s}
          agentName={props.agentName(s.agentId)}
          busyKey={props.busyKey}
          canStart={props.canStart}
          rowError={rowError?.sessionId === s.sessionId ? rowError : null}
          onOpen={(mode) => props.onOpen(s, mode)}
          onStop={() => props.onStop(s)}
          onRename={() => props.onRename(s)}
          onDirectory={() => props.onDirectory(s)}
          onNewHere={() => props.onNewHere(s)}
          onDismissError={props.onDismissError}
        />
      ))}
      {list.hasMore && (
        <div ref={marker} className="sessions-more">
          {list.loadingMore && (
            <>
              <span className="spinner" aria-hidden /> 正在加载
            </>
          )}
        </div>
      )}
    </div>
  );
}
