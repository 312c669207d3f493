// An Agent's mark: its letter in its own colour. No maker's logo is shipped
// or fetched; an Agent without a name to take a letter from gets a neutral
// mark of three dots.
import type { CSSProperties } from 'react';

export interface IconAgent {
  id: string;
  name?: string;
  initial?: string;
  color?: string;
  background?: string;
}

const NEUTRAL_COLOR = '#A7AFBE';
const NEUTRAL_BACKGROUND = 'rgba(167,175,190,0.12)';

export function agentLetter(agent: IconAgent): string {
  return (agent.initial || agent.name?.trim().charAt(0) || '').toUpperCase();
}

export function AgentIcon({ agent, size = 'normal' }: { agent: IconAgent; size?: 'normal' | 'small' }) {
  const letter = agentLetter(agent);
  const style = { '--agent-color': agent.color || NEUTRAL_COLOR, background: agent.background || NEUTRAL_BACKGROUND } as CSSProperties;
  return (
    <span className={`agent-icon${size === 'small' ? ' agent-icon--small' : ''}`} style={style} aria-hidden="true" data-agent-mark={agent.id}>
      {letter ? (
        <span className="agent-icon__letter">{letter}</span>
      ) : (
        <svg viewBox="0 0 24 24" width="22" height="22" fill="currentColor">
          <circle cx="6" cy="12" r="2" />
          <circle cx="12" cy="12" r="2" />
          <circle cx="18" cy="12" r="2" />
        </svg>
      )}
    </span>
  );
}
