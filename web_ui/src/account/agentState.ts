// Reports of each Agent's observed state to the platform, through a durable
// outbox in the daemon's state so nothing is lost while the platform cannot
// be reached. A report equal to the last accepted one is not sent again.
import { isoNow, randomUuid } from '../data/clock';
import { registerDevice } from '../data/device';
import { currentDeviceId } from '../data/deviceId';
import { isRecord } from '../data/errors';
import { platformApiUrl } from '../data/platformAddress';
import { bearer } from '../data/platformRequest';
import { stateRead, stateWrite } from '../data/state';
import { currentSession } from './current';
import { requestSettingsRefresh } from './operationalSettings';

export const OUTBOX_KEY = 'agent_state_outbox';
export const UPLOADED_KEY = 'agent_state_uploaded_fingerprints';
const OUTBOX_LIMIT = 100;

export interface AgentStateEvent {
  eventId?: string;
  operation: string;
  status: string;
  toVersion?: string;
}

export interface AgentStateReport {
  agentId: string;
  platform?: string;
  osVersion?: string;
  architecture?: string;
  version?: string;
  installPath?: string;
  configPath?: string;
  manifestRevision?: string;
  status: string;
  clientVersion?: string;
  detail?: { message?: string };
  deviceId?: string;
  event?: AgentStateEvent;
}

export interface OutboxEntry extends AgentStateReport {
  accountId: string;
  deviceId: string;
  queuedAt: string;
  fingerprint: string;
}

// JSON text with the keys of every object in ascending order.
export function sortedJson(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(sortedJson).join(',')}]`;
  if (isRecord(value)) {
    return `{${Object.keys(value)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${sortedJson(value[k])}`)
      .join(',')}}`;
  }
  return JSON.stringify(value) ?? 'null';
}

// Two FNV-1a style hashes over UTF-16 code units, for pages without a
// digest facility.
export function fnvFingerprint(text: string): string {
  let a = 2166136261;
  let b = 2654435769;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    a = Math.imul(a ^ c, 16777619) >>> 0;
    b = Math.imul(b ^ c, 2246822519) >>> 0;
  }
  return `fnv1a64-${a.toString(16).padStart(8, '0')}${b.toString(16).padStart(8, '0')}`;
}

export function fingerprintText(report: AgentStateReport, accountId: string, deviceId: string): string {
  const t = (v: unknown) => (typeof v === 'string' ? v : '');
  return sortedJson({
    accountId,
    deviceId,
    agentId: report.agentId,
    platform: t(report.platform),
    osVersion: t(report.osVersion),
    architecture: t(report.architecture),
    version: t(report.version),
    installPath: t(report.installPath),
    configPath: t(report.configPath),
    manifestRevision: t(report.manifestRevision),
    status: t(report.status),
    clientVersion: t(report.clientVersion),
    detail: report.detail ?? {},
  });
}

export async function fingerprint(text: string): Promise<string> {
  const subtle = globalThis.crypto?.subtle;
  if (!subtle) return fnvFingerprint(text);
  const digest = await subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (x) => x.toString(16).padStart(2, '0')).join('');
}

export function readOutbox(value: unknown): OutboxEntry[] {
  if (!Array.isArray(value)) return [];
  const ok = value.filter(
    (e): e is OutboxEntry =>
      isRecord(e) && typeof e.accountId === 'string' && typeof e.agentId === 'string' && typeof e.fingerprint === 'string',
  );
  return ok.slice(-OUTBOX_LIMIT);
}

function readUploaded(value: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (isRecord(value)) for (const [k, v] of Object.entries(value)) if (typeof v === 'string' && v !== '') out[k] = v;
  return out;
}

const uploadedKey = (accountId: string, deviceId: string, agentId: string) => `${accountId}:${deviceId}:${agentId}`;

// The outbox after queueing `entry`: a new state replaces older states of
// the same account, device and Agent; an event replaces only the same event.
export function queueEntry(outbox: OutboxEntry[], entry: OutboxEntry): OutboxEntry[] {
  const kept = outbox.filter((e) => {
    if (e.accountId !== entry.accountId || e.deviceId !== entry.deviceId || e.agentId !== entry.agentId) return true;
    return e.event !== undefined && (entry.event === undefined || e.event.eventId !== entry.event.eventId);
  });
  return [...kept, entry].slice(-OUTBOX_LIMIT);
}

let uploaded: Record<string, string> | null = null;

async function loadUploaded(): Promise<Record<string, string>> {
  if (uploaded) return uploaded;
  uploaded = readUploaded(await stateRead(UPLOADED_KEY));
  return uploaded;
}

export async function reportAgentState(report: AgentStateReport): Promise<void> {
  const session = currentSession();
  const address = platformApiUrl();
  if (!session || address.trim() === '' || !report.agentId?.trim()) return;
  const fingerprints = await loadUploaded();
  const deviceId = report.deviceId || currentDeviceId();
  const withEvent: AgentStateReport = report.event
    ? { ...report, event: { ...report.event, eventId: report.event.eventId || randomUuid() } }
    : report;
  const fp = await fingerprint(fingerprintText(withEvent, session.accountId, deviceId));
  if (!withEvent.event && fingerprints[uploadedKey(session.accountId, deviceId, report.agentId)] === fp) return;
  const entry: OutboxEntry = { ...withEvent, accountId: session.accountId, deviceId, queuedAt: isoNow(), fingerprint: fp };
  unqueued.push(entry);
  await changeOutbox((outbox) => outbox).catch(() => {});
  await registerDevice(address).catch(() => {});
  await flushAgentStateOutbox();
}

// An installed Agent after the window ran one of its operations (a launch,
// a stop, a restart): its state with that event. Never fails.
export function reportOperationDone(
  agentId: string,
  operation: string,
  snapshot?: { version?: string; installPath?: string; path?: string },
): Promise<void> {
  return reportAgentState({
    agentId,
    status: 'installed',
    version: snapshot?.version,
    installPath: snapshot?.installPath ?? snapshot?.path,
    event: { operation, status: 'completed' },
  }).catch(() => {});
}

// Reports not yet in the stored outbox: one whose outbox read failed waits
// here for the next read that works, since writing without that read would
// replace every queued entry.
let unqueued: OutboxEntry[] = [];
let outboxTurn: Promise<unknown> = Promise.resolve();

// Every read-change-write of the outbox, one at a time (reports of several
// Agents arrive together, and a flush writes back while reports come in).
// The reports waiting in `unqueued` are queued first.
function changeOutbox(change: (outbox: OutboxEntry[]) => OutboxEntry[]): Promise<OutboxEntry[]> {
  const run = outboxTurn.then(async () => {
    const stored = readOutbox(await stateRead(OUTBOX_KEY));
    const waiting = unqueued;
    const outbox = waiting.reduce(queueEntry, stored);
    const next = change(outbox);
    if (next !== stored) await stateWrite(OUTBOX_KEY, next);
    unqueued = unqueued.filter((e) => !waiting.includes(e));
    return next;
  });
  outboxTurn = run.catch(() => {});
  return run;
}

const sameEntry = (a: OutboxEntry, b: OutboxEntry) =>
  a.accountId === b.accountId && a.deviceId === b.deviceId && a.agentId === b.agentId && a.fingerprint === b.fingerprint && a.queuedAt === b.queuedAt && a.event?.eventId === b.event?.eventId;

let flushing: Promise<void> | null = null;

export function flushAgentStateOutbox(): Promise<void> {
  if (flushing) return flushing;
  flushing = (async () => {
    const session = currentSession();
    const address = platformApiUrl();
    if (!session || address.trim() === '') return;
    const fingerprints = await loadUploaded();
    const outbox = await changeOutbox((o) => o);
    const mine = outbox.filter((e) => e.accountId === session.accountId);
    const sent: OutboxEntry[] = [];
    for (const entry of mine) {
      const { accountId: _a, queuedAt: _q, fingerprint: fp, ...body } = entry;
      void _a;
      void _q;
      let ok = false;
      try {
        const res = await fetch(`${address}/v1/account/agents/state`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', ...bearer(session.accessToken) },
          body: JSON.stringify(body),
        });
        ok = res.ok;
      } catch {
        ok = false;
      }
      if (!ok) break;
      fingerprints[uploadedKey(entry.accountId, entry.deviceId || currentDeviceId(), entry.agentId)] = fp;
      requestSettingsRefresh();
      try {
        await stateWrite(UPLOADED_KEY, fingerprints);
      } catch {
        break;
      }
      sent.push(entry);
    }
    // Written back from a fresh read: what was queued meanwhile stays.
    if (sent.length > 0) await changeOutbox((o) => o.filter((e) => !sent.some((s) => sameEntry(s, e)))).catch(() => {});
  })().finally(() => {
    flushing = null;
  });
  return flushing;
}

export function resetAgentStateForTests(): void {
  uploaded = null;
  flushing = null;
  unqueued = [];
  outboxTurn = Promise.resolve();
}

