// Where the pages and dialogs of the interface plug into the shell. A page
// without its own screen yet shows its title only.
import type { ComponentType } from 'react';
import { EmailBindingDialog, type EmailBindingDialogProps } from '../account/EmailBindingDialog';
import { AgentsPage } from '../agents/AgentsPage';
import { TaskCentre } from '../agents/TaskDrawer';
import { SignInDialog, type SignInDialogProps } from '../account/SignInDialog';
import { SessionsPage } from '../sessions/SessionsPage';
import { SubscriptionPage } from '../subscription/SubscriptionPage';
import type { LocalPageId, PageProps } from './context';

export const pageComponents: Partial<Record<LocalPageId, ComponentType<PageProps>>> = {
  agents: AgentsPage,
  'api-subscription': SubscriptionPage,
  sessions: SessionsPage,
};

// Shown over every page for the shell's lifetime (the background tasks).
export const shellOverlays: ComponentType[] = [TaskCentre];

export const dialogs: {
  signIn?: ComponentType<SignInDialogProps>;
  emailBinding?: ComponentType<EmailBindingDialogProps>;
} = {
  signIn: SignInDialog,
  emailBinding: EmailBindingDialog,
};

export const NAV: { id: LocalPageId; label: string }[] = [
  { id: 'agents', label: 'AI工作台' },
  { id: 'api-subscription', label: '订阅中心' },
  { id: 'sessions', label: '会话管理' },
];

export function pageLabel(page: string): string {
  if (page === 'account') return '系统设置';
  return NAV.find((n) => n.id === page)?.label ?? 'AI工作台';
}
