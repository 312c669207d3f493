// The command wrapper: every desktop command the interface calls goes
// through `command`, which records a failed call as a client diagnostic
// (throttled) and rethrows the command's own error text.
import { invoke } from '../bridge';
import { now } from './clock';
import { noteCommandFailure, noteCommandSent, noteCommandSuccess } from './daemonReadiness';
import { reportDiagnostic } from './diagnostics';
import { errorText } from './errors';
import { platformApiUrl } from './platformAddress';

export const COMMAND_OPERATION_PREFIX = 'bridge:';
export const COMMAND_ERROR_CLASS = 'command_invoke_failed';
export const COMMAND_ERROR_STAGE = 'invoke';

const THROTTLE_MS = 2000;
const THROTTLE_KEEP_MS = 60000;
const THROTTLE_MAX_KEYS = 256;
const recorded = new Map<string, number>();

// Whether a failure with this key may be recorded now; marks it when so.
export function throttleAllows(key: string, at: number = now()): boolean {
  const last = recorded.get(key);
  if (last !== undefined && at - last < THROTTLE_MS) return false;
  recorded.set(key, at);
  if (recorded.size > THROTTLE_MAX_KEYS) {
    for (const [k, t] of recorded) if (at - t > THROTTLE_KEEP_MS) recorded.delete(k);
  }
  return true;
}

export function throttleSizeForTests(): number {
  return recorded.size;
}

export function resetThrottleForTests(): void {
  recorded.clear();
}

type Args = Record<string, unknown>;

function textField(v: unknown): string | undefined {
  return typeof v === 'string' ? v : typeof v === 'number' ? String(v) : undefined;
}

// The failure detail: the ids among the arguments and their `request`.
export function failureDetail(args: unknown): { detail: string; agentId?: string; sessionId?: string } {
  const top = typeof args === 'object' && args !== null ? (args as Args) : {};
  const request = typeof top.request === 'object' && top.request !== null ? (top.request as Args) : {};
  const merged: Args = { ...top, ...request };
  const parts: string[] = [];
  const agent = textField(merged.agent);
  const agentId = textField(merged.agentId);
  const sessionId = textField(merged.sessionId);
  const taskId = textField(merged.taskId);
  if (agent !== undefined) parts.push(`agent=${agent}`);
  if (agentId !== undefined) parts.push(`agentId=${agentId}`);
  if (sessionId !== undefined) parts.push(`sessionId=${sessionId}`);
  if (taskId !== undefined) parts.push(`taskId=${taskId}`);
  if (typeof args === 'string') parts.push(args);
  return { detail: parts.join('; '), agentId: agent ?? agentId, sessionId };
}

function recordFailure(name: string, args: unknown, error: unknown): void {
  const operation = COMMAND_OPERATION_PREFIX + name;
  const message = errorText(error);
  if (!throttleAllows(`${operation}\n${message}`)) return;
  const { detail, agentId, sessionId } = failureDetail(args);
  void reportDiagnostic(platformApiUrl(), {
    operation,
    errorClass: COMMAND_ERROR_CLASS,
    errorStage: COMMAND_ERROR_STAGE,
    errorMessage: message,
    agentId,
    sessionId,
    detail,
  });
}

export async function command<T = unknown>(name: string, args?: Args): Promise<T> {
  const settled = noteCommandSent();
  let answer: T;
  try {
    answer = await invoke<T>(name, args);
  } catch (e) {
    settled();
    if (name !== 'record_client_diagnostic') recordFailure(name, args, e);
    noteCommandFailure(e);
    throw e;
  }
  settled();
  noteCommandSuccess(name);
  return answer;
}
