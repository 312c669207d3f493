// Client diagnostics: recorded by the desktop, uploaded to the platform when
// an account is signed in, queued by the desktop otherwise. Nothing here
// throws or holds up the caller's work.
//
// The command wrapper and the platform request report here, so this module
// never calls them back: its desktop calls go to the bridge as they are (a
// failing diagnostic path never records itself), its uploads use fetch, and
// the device registration that precedes an upload is handed in by device.ts.
import { currentSession } from '../account/current';
import { invoke, isDesktop } from '../bridge';
import { currentDeviceId } from './deviceId';
import { UNKNOWN_ERROR, errorText } from './errors';
import { platformApiUrl } from './platformAddress';

let registerDevice: (address: string) => Promise<unknown> = () => Promise.resolve();

// The device registration run before each upload (failure ignored).
export function setUploadRegistration(register: (address: string) => Promise<unknown>): void {
  registerDevice = register;
}

export interface DiagnosticEvent {
  agentId?: string;
  sessionId?: string;
  operation?: string;
  errorClass: string;
  errorStage: string;
  errorMessage?: string;
  detail?: string;
  traceId?: string;
}

export interface CompleteEvent extends DiagnosticEvent {
  operation: string;
  errorMessage: string;
  deviceId: string;
}

// Cut to a number of characters (code points, never inside a pair).
export function cut(text: string, limit: number): string {
  if (text.length <= limit) return text;
  return Array.from(text).slice(0, limit).join('');
}

export function completeEvent(event: DiagnosticEvent): CompleteEvent {
  return {
    ...event,
    operation: cut(event.operation || 'unknown', 64),
    errorMessage: cut(event.errorMessage || UNKNOWN_ERROR, 4000),
    deviceId: currentDeviceId(),
  };
}

const UPLOAD_LIMITS: [keyof CompleteEvent, number][] = [
  ['deviceId', 128],
  ['agentId', 128],
  ['sessionId', 128],
  ['operation', 64],
  ['errorClass', 128],
  ['errorStage', 128],
  ['errorMessage', 4000],
  ['detail', 12000],
  ['traceId', 128],
];

// The body of one upload: every field a text within its limit.
export function uploadBody(event: Partial<CompleteEvent>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [key, limit] of UPLOAD_LIMITS) {
    const v = event[key];
    out[key] = cut(typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v), limit);
  }
  if (!out.operation) out.operation = 'unknown';
  if (!out.errorMessage) out.errorMessage = UNKNOWN_ERROR;
  return out;
}

async function quietly(p: () => Promise<unknown>): Promise<void> {
  try {
    await p();
  } catch {
    // ignored: the diagnostic path never reports itself
  }
}

type UploadOutcome = { ok: true } | { ok: false; status?: number; statusText?: string; body?: string; error?: unknown };

async function postEvent(address: string, token: string, event: Partial<CompleteEvent>): Promise<UploadOutcome> {
  let res: Response;
  try {
    res = await fetch(`${address}/v1/diagnostics/events`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: JSON.stringify(uploadBody(event)),
    });
  } catch (error) {
    return { ok: false, error };
  }
  if (res.ok) return { ok: true };
  const body = await res.text().catch(() => '');
  return { ok: false, status: res.status, statusText: res.statusText, body };
}

function addressWithoutQuery(address: string): string {
  return address.split('?')[0];
}

async function recordUploadFailure(address: string, outcome: Exclude<UploadOutcome, { ok: true }>): Promise<void> {
  if (!isDesktop()) return;
  const message =
    outcome.status !== undefined
      ? `诊断信息上传失败（HTTP ${outcome.status}${outcome.statusText ? ` ${outcome.statusText}` : ''}）`
      : `诊断信息上传失败：${errorText(outcome.error)}`;
  let detail = addressWithoutQuery(address);
  if (outcome.body) detail += `\n${outcome.body.slice(0, 2000)}`;
  await quietly(() =>
    invoke('record_client_diagnostic', {
      event: completeEvent({
        operation: 'diagnostic-upload',
        errorClass: 'diagnostic_upload_failed',
        errorStage: 'platform-api',
        errorMessage: message,
        detail,
      }),
    }),
  );
}

export async function reportDiagnostic(address: string, event: DiagnosticEvent): Promise<void> {
  try {
    const complete = completeEvent(event);
    const desktop = isDesktop();
    if (desktop) await quietly(() => invoke('record_client_diagnostic', { event: complete }));
    const session = currentSession();
    if (!session || address.trim() === '') {
      if (desktop) await quietly(() => invoke('queue_client_diagnostic', { event: complete }));
      return;
    }
    await quietly(() => registerDevice(address));
    const outcome = await postEvent(address, session.accessToken, complete);
    if (!outcome.ok) {
      if (desktop) await quietly(() => invoke('queue_client_diagnostic', { event: complete }));
      await recordUploadFailure(address, outcome);
      return;
    }
    await uploadPendingDiagnostics(address);
  } catch {
    // never fails
  }
}

let pendingRun: Promise<void> | null = null;

// Sends the desktop's queued diagnostics in order until one is refused,
// then acknowledges the accepted ones. One run at a time.
export function uploadPendingDiagnostics(address: string): Promise<void> {
  if (pendingRun) return pendingRun;
  pendingRun = (async () => {
    try {
      const session = currentSession();
      if (!isDesktop() || !session || address.trim() === '') return;
      const pending = await invoke<unknown[]>('diagnostics_pending');
      if (!Array.isArray(pending) || pending.length === 0) return;
      let accepted = 0;
      for (const record of pending) {
        await quietly(() => registerDevice(address));
        // The desktop's queue does not keep the device id; these records
        // were all made on this device.
        const queued = (record ?? {}) as Partial<CompleteEvent>;
        const outcome = await postEvent(address, session.accessToken, { ...queued, deviceId: queued.deviceId || currentDeviceId() });
        if (!outcome.ok) {
          await recordUploadFailure(address, outcome);
          break;
        }
        accepted++;
      }
      if (accepted > 0) await quietly(() => invoke('diagnostics_ack', { count: accepted }));
    } catch {
      // never fails
    } finally {
      pendingRun = null;
    }
  })();
  return pendingRun;
}

export interface UiFailureExtra {
  stage?: string;
  agentId?: string;
  sessionId?: string;
  detail?: string;
}

// A failure of the interface's own work.
export function reportUiFailure(operation: string, error: unknown, extra: UiFailureExtra = {}, address?: string): void {
  const message = errorText(error) || UNKNOWN_ERROR;
  void reportDiagnostic(address ?? platformApiUrl(), {
    operation,
    errorClass: 'ui_operation_failed',
    errorStage: extra.stage ?? 'ui',
    errorMessage: message,
    agentId: extra.agentId,
    sessionId: extra.sessionId,
    detail: extra.detail ?? message,
  });
}
