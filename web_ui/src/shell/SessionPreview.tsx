// The recent sessions beside the sidebar's sessions entry; a click enters
// one.
import type { Preview, PreviewSession } from './useSessionPreview';

export interface SessionPreviewProps {
  preview: Preview;
  onKeep(): void;
  onLeave(): void;
  onEnter(session: PreviewSession): void;
}

export function SessionPreview({ preview, onKeep, onLeave, onEnter }: SessionPreviewProps) {
  return (
    <div className="session-preview" style={{ left: preview.left, top: preview.top }} onPointerEnter={onKeep} onPointerLeave={onLeave}>
      <div className="session-preview__label">最近会话</div>
      {preview.sessions.map((s) => (
        <button key={s.sessionId} type="button" className="session-preview__item" onClick={() => onEnter(s)}>
          <span className={`dot${s.status === 'running' ? ' dot--running' : ''}`} />
          <span>{s.sessionName || s.sessionId}</span>
        </button>
      ))}
    </div>
  );
}
