// The rules of the sessions page's flows, apart from React: opening a
// session (in the window or the terminal application), offering its
// recovery, launching a new one, and the shapes of their dialogs.
import { profilesSource } from '../agents/catalog';
import { isRecord } from '../data/errors';
import {
  type PermissionProfile,
  type SessionRecord,
  asSessionRecord,
  defaultProfileKey,
  isTransientFailure,
  permissionProfiles,
  sessionErrorText,
} from './sessionText';

// Where an existing session opens: the in-app terminal view or the
// terminal application.
export type OpenMode = 'app' | 'terminal';
// Where a new session opens: in the window or a window of its own.
export type LaunchMode = 'app' | 'window';

// A native session of the recovery index.
export interface Candidate {
  agentId: string;
  nativeSessionId: string;
  name?: string;
  workingDirectory?: string;
  modifiedAt?: unknown;
  managed?: boolean;
}

export function readCandidates(value: unknown): Candidate[] {
  return (Array.isArray(value) ? value : []).filter(
    (c): c is Candidate => isRecord(c) && typeof c.nativeSessionId === 'string' && c.nativeSessionId !== '',
  );
}

// The choice of a native session: importing one as a new session, or
// binding one to an existing session before it opens.
export interface RecoveryChoice {
  form: 'import' | 'bind';
  agentId: string;
  session?: SessionRecord;
  mode: OpenMode;
}

// The offer to start afresh in the same directory when nothing resumes.
export interface FreshOffer {
  kind: 'existing' | 'import';
  agentId: string;
  session?: SessionRecord;
  candidate?: Candidate;
  mode: OpenMode;
}

export interface RowError {
  sessionId: string;
  mode: OpenMode;
  message: string;
}

export interface LaunchProgress {
  agentName: string;
  mode: LaunchMode;
  phase: 'preparing' | 'starting' | 'connecting' | 'failed';
  message: string;
}

export const LAUNCH_STEPS = ['准备运行环境', '启动 Agent', '连接终端'];

// The step of LAUNCH_STEPS a launch is at.
export function launchStep(phase: LaunchProgress['phase']): number {
  return phase === 'preparing' ? 0 : phase === 'starting' ? 1 : 2;
}

export interface NewSessionForm {
  step: 'agent' | 'form';
  agentId: string;
  name: string;
  directory: string;
  profile: string;
  error: string;
}

// The permission profiles an Agent's runtime record offers.
export function profilesOf(runtimes: Record<string, unknown>, agentId: string): PermissionProfile[] {
  return permissionProfiles(profilesSource(runtimes[agentId] as Record<string, unknown> | undefined));
}

// The new-session form as it opens: at the Agent step, or at the form for
// an Agent asked for (a card's start, a row's "new here").
export function newSessionForm(
  runtimes: Record<string, unknown>,
  firstAgent: string,
  opts: { agentId?: string; directory?: string; requested?: boolean },
): NewSessionForm {
  const agentId = opts.agentId ?? firstAgent;
  return {
    step: opts.requested ? 'form' : 'agent',
    agentId,
    name: '',
    directory: opts.directory ?? '',
    profile: opts.requested ? defaultProfileKey(profilesOf(runtimes, agentId)) : 'default',
    error: '',
  };
}

// Opening a stopped session that resumes but has no native session to
// resume (none bound, or the bound one cannot resume) first offers a choice.
export function offersRecovery(session: SessionRecord, forceFresh: boolean): boolean {
  return (
    session.status !== 'running' &&
    session.resumeSupported === true &&
    (!session.nativeSessionId || session.resumabilityState === 'not-resumable') &&
    !forceFresh
  );
}

// The session record of a start answer; a refused start fails with its
// message, else `fallback`.
export function startedRecord(answer: { ok?: boolean; message?: string; session?: unknown } | null | undefined, fallback: string): SessionRecord {
  if (!answer?.ok) throw new Error(answer?.message || fallback);
  const record = asSessionRecord(answer.session);
  if (!record) throw new Error(answer?.message || fallback);
  return record;
}

// A record as the in-app terminal view shows it.
export function inApp(record: SessionRecord): SessionRecord {
  return { ...record, attached: true, attachmentKind: 'app' };
}

// The row's text when a session does not open.
export function openFailureText(error: unknown, fallback: string): string {
  return isTransientFailure(error) ? '暂时无法打开此会话，请重试' : sessionErrorText(error, fallback);
}

// What a row says while its own action runs (the part of the busy key
// after the session id).
export function pendingText(action: string): string {
  if (action === 'app' || action === 'terminal') return '正在打开会话…';
  if (action === 'stop') return '正在停止会话…';
  if (action === 'bind') return '正在连接所选会话…';
  return '';
}

// The later of the start and stop times, local.
export function localTime(s: SessionRecord): string {
  const t = Math.max(Number(s.startedAt) || Date.parse(String(s.startedAt ?? '')) || 0, Number(s.stoppedAt) || Date.parse(String(s.stoppedAt ?? '')) || 0);
  return t > 0 ? new Date(t).toLocaleString('zh-CN') : '—';
}
