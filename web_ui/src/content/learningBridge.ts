// The learning bridge: the message protocol (version 1) between the
// interface and the learning page in its frame, and the learning tickets
// that sign the user in there.
import type { AccountSession } from '../account/current';
import { errorCode, isRecord } from '../data/errors';
import { bearer, platformRequest, readJsonBody } from '../data/platformRequest';

export const LEARNING_SOURCE = 'tavrin-learning';
export const PROTOCOL = 1;
export const CAPABILITIES = ['login', 'bindEmail', 'openExternal'];

export type PageMessage =
  | { type: 'hello'; protocol: number }
  | { type: 'getTicket'; requestId: string }
  | { type: 'requestLogin' }
  | { type: 'requestBindEmail' }
  | { type: 'openExternal'; url: string };

// A valid message of the learning page, else null (ignored).
export function readPageMessage(data: unknown): PageMessage | null {
  if (!isRecord(data) || data.source !== LEARNING_SOURCE) return null;
  switch (data.type) {
    case 'hello':
      return typeof data.protocol === 'number' && Number.isFinite(data.protocol) ? { type: 'hello', protocol: data.protocol } : null;
    case 'getTicket':
      return typeof data.requestId === 'string' && /^[A-Za-z0-9_-]{1,64}$/.test(data.requestId)
        ? { type: 'getTicket', requestId: data.requestId }
        : null;
    case 'requestLogin':
      return { type: 'requestLogin' };
    case 'requestBindEmail':
      return { type: 'requestBindEmail' };
    case 'openExternal':
      return typeof data.url === 'string' && data.url.length <= 2048 && /^https:\/\/./i.test(data.url)
        ? { type: 'openExternal', url: data.url }
        : null;
    default:
      return null;
  }
}

export type TicketAnswer = { ticket: string } | { error: 'signed_out' | 'email_required' | 'unavailable' };

// Never fails: every problem becomes one of the three error words.
export async function learningTicket(address: string, session: AccountSession | null): Promise<TicketAnswer> {
  if (!session) return { error: 'signed_out' };
  if (address.trim() === '') return { error: 'unavailable' };
  try {
    const res = await platformRequest(
      `${address}/v1/learning/tickets`,
      { method: 'POST', cache: 'no-store', headers: { 'Content-Type': 'application/json', ...bearer(session.accessToken) }, body: '{}' },
      'learning-ticket',
      address,
    );
    const body = await readJsonBody(res, 'learning-ticket', address);
    if (res.ok && isRecord(body) && typeof body.ticket === 'string') return { ticket: body.ticket };
    if (res.status === 401) return { error: 'signed_out' };
    if (errorCode(body) === 'email_required') return { error: 'email_required' };
    return { error: 'unavailable' };
  } catch {
    return { error: 'unavailable' };
  }
}

export function learningAccountKey(session: AccountSession | null, counter: number): string {
  return `${session?.accountId ?? ''}:${session ? session.accessToken.slice(0, 8) : ''}:${session ? counter : ''}`;
}

// The frame address of a page: https only, with `embed` (and for the
// learning centre `theme`) set.
export function frameAddress(url: string, extra: Record<string, string> = {}): string | null {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return null;
  }
  if (u.protocol !== 'https:' || u.username || u.password || !u.hostname) return null;
  u.searchParams.set('embed', '1');
  for (const [k, v] of Object.entries(extra)) u.searchParams.set(k, v);
  return u.toString();
}
