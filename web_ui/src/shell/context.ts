// What the shell offers the pages: navigation, the sign-in request, the
// signed-in action guard and the state several pages share. Pages never
// call each other; they ask the shell through this context.
import { createContext, useContext } from 'react';
import type { AccountSession } from '../account/current';
import type { OperationalSettings } from '../account/operationalSettings';
import type { ReachabilityHook } from '../agents/reachability';

export type LocalPageId = 'agents' | 'api-subscription' | 'sessions' | 'account';
// A local page, `learning`, or `remote.<id>` for another remote item.
export type PageId = LocalPageId | 'learning' | `remote.${string}`;

// What every page component is given. `launcherOnly`: the sessions page
// mounted over another page while a launch request is pending (it shows only
// its new-session flow).
export interface PageProps {
  launcherOnly?: boolean;
}

export interface LaunchRequest {
  agentId: string;
  key: number;
  session?: unknown;
}

export interface ShellApi {
  page: PageId;
  session: AccountSession | null;
  settings: OperationalSettings;
  layout: 'desktop' | 'portrait';
  navigate(page: PageId): void;
  requestSignIn(): void;
  // Runs `action` when signed in; otherwise after a successful sign-in.
  guardSignedIn<T>(action: () => Promise<T>): Promise<T | undefined>;
  setShellMessage(text: string): void;
  launchRequest: LaunchRequest | null;
  setLaunchRequest(r: LaunchRequest | null): void;
  // The sessions page's launch callbacks: drop the request and show the
  // sessions page (without opening it afresh).
  launchFinished(): void;
  sessionsPageKey: number;
  runtimes: Record<string, unknown>;
  runtimeBusy: ReadonlySet<string>;
  reloadRuntimes(): Promise<void>;
  // The Agents page's runtime handlers.
  startAgent(agentId: string, entry: AgentEntryLike | undefined, snapshot?: SnapshotLike): Promise<void>;
  stopOrRestartAgent(agentId: string, action: 'stop' | 'restart', snapshot?: SnapshotLike): Promise<void>;
  openApiTest(apiCheck?: { requestTestUrl?: string; supportUrl?: string }): Promise<void>;
  // API reachability of the installed Agents, checked while the Agents or
  // sessions page is shown.
  reachability: ReachabilityHook;
  emailBindingRequest: number;
  requestEmailBinding(): void;
  emailBindingHandled(): void;
  learningAccountCounter: number;
  emailBound(): void;
}

export interface AgentEntryLike {
  capabilities?: {
    runtimeMode?: string;
    sessionManagement?: boolean;
    supportedOperations?: string[];
  } | null;
}

export interface SnapshotLike {
  status?: string;
  version?: string;
  path?: string;
  installPath?: string;
}

export const ShellContext = createContext<ShellApi | null>(null);

export function useShell(): ShellApi {
  const api = useContext(ShellContext);
  if (!api) throw new Error('useShell outside the shell');
  return api;
}
