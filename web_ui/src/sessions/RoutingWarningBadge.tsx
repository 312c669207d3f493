// The badge of a running session whose model requests may reach another
// user's program, which holds the router's port: the daemon's own text,
// shown in the session's row and in its view.
import type { SessionRecord } from './sessionText';

export function routingWarningText(s: SessionRecord): string {
  return s.status === 'running' && typeof s.routingWarning === 'string' ? s.routingWarning.trim() : '';
}

export function RoutingWarningBadge({ session }: { session: SessionRecord }) {
  const text = routingWarningText(session);
  if (!text) return null;
  return (
    <span className="badge badge--warning session-routing-warning" role="status">
      {text}
    </span>
  );
}
