// One channel of a routed plan: name, multiplier, fault and models, with
// the actions given (a click on the card itself when it can be added).
import type { ReactNode } from 'react';
import { type Candidate, channelFault, multiplierBadge } from './routing';

export interface ChannelCardProps {
  channel: Candidate;
  actions: ReactNode;
  onCard?: () => void;
}

export function ChannelCard({ channel: c, actions, onCard }: ChannelCardProps) {
  const fault = channelFault(c);
  return (
    <div className={`channel${fault ? ' channel--faulty' : ''}${onCard ? ' channel--addable' : ''}`} onClick={onCard} data-channel={c.id}>
      <div className="channel__head">
        <span className="channel__name" title={c.name ?? c.id}>
          {c.name ?? c.id}
        </span>
        {multiplierBadge(c.multiplier) && <span className="badge">{multiplierBadge(c.multiplier)}</span>}
        <span className="badge badge--muted">渠道</span>
      </div>
      {fault && <div className="channel__fault warning small">{fault}</div>}
      <div className="channel__models mono">{(c.models ?? []).join(', ')}</div>
      {actions && (
        <div className="channel__actions" onClick={(ev) => ev.stopPropagation()}>
          {actions}
        </div>
      )}
    </div>
  );
}
