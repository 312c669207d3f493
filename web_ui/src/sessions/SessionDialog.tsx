// The sessions page's dialogs: an eyebrow line over the title.
import type { ReactNode } from 'react';
import { Dialog } from '../ui/Dialog';

export interface SessionDialogProps {
  eyebrow: string;
  title: string;
  onClose(): void;
  wide?: boolean;
  children: ReactNode;
}

export function SessionDialog({ eyebrow, title, onClose, wide, children }: SessionDialogProps) {
  return (
    <Dialog label={title} onClose={onClose} className={`dialog${wide ? ' dialog--wide' : ''}`}>
      <div className="eyebrow">{eyebrow}</div>
      <h2>{title}</h2>
      {children}
    </Dialog>
  );
}
