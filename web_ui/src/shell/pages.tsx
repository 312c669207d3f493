// Where the pages and dialogs of the interface plug into the shell. A page
// without its own screen yet shows its title only.
import type { ComponentType } from 'react';
import type { LocalPageId } from './context';

export interface SignInDialogProps {
  onSignedIn(): void;
  onClose(): void;
}

export interface EmailBindingDialogProps {
  accountEmail: string;
  onBound(email: string): void;
  onClose(): void;
}

// `launcherOnly`: the sessions page mounted over another page while a launch
// request is pending (it shows only its new-session flow).
export interface PageProps {
  launcherOnly?: boolean;
}

export const pageComponents: Partial<Record<LocalPageId, ComponentType<PageProps>>> = {};

export const dialogs: {
  signIn?: ComponentType<SignInDialogProps>;
  emailBinding?: ComponentType<EmailBindingDialogProps>;
} = {};

export const NAV: { id: LocalPageId; label: string }[] = [
  { id: 'agents', label: 'AI工作台' },
  { id: 'api-subscription', label: '订阅中心' },
  { id: 'sessions', label: '会话管理' },
];

export function pageLabel(page: string): string {
  if (page === 'account') return '系统设置';
  return NAV.find((n) => n.id === page)?.label ?? 'AI工作台';
}
