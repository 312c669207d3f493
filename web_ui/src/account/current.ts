// The current account session in memory: its validity rule, the generation
// counter that guards long operations against account changes, the restored
// flag and the listeners. No bridge or network calls here; restoring and
// storing the session are in session.ts.
import { now } from '../data/clock';
import { platformApiUrl } from '../data/platformAddress';
import { storageSet } from '../data/storage';

export interface AccountSession {
  accountId: string;
  email: string;
  accessToken: string;
  expiresAt: number;
  generatedEmail?: string;
}

export type SessionListener = (session: AccountSession | null) => void;

export const OPERATIONAL_ACCOUNT_PREFIX = 'tavrin-operational-account:';

function blank(v: unknown): boolean {
  return typeof v !== 'string' || v.trim() === '';
}

// Valid: non-blank account id, e-mail and token, and an expiry in the future.
export function isValidSession(value: unknown, at: number = now()): value is AccountSession {
  if (typeof value !== 'object' || value === null) return false;
  const s = value as Record<string, unknown>;
  return (
    !blank(s.accountId) &&
    !blank(s.email) &&
    !blank(s.accessToken) &&
    typeof s.expiresAt === 'number' &&
    s.expiresAt > at
  );
}

// Shared through a page-global slot so that separately loaded interface code
// sees the same session.
const MIRROR = Symbol.for('Tavrin.account-session');
type Mirror = { [MIRROR]?: AccountSession | null };

let current: AccountSession | null = null;
let identity = '';
let generation = 0;
let restored = false;
const listeners = new Set<SessionListener>();

function setValue(value: AccountSession | null): void {
  const next = value ? `${value.accountId}:${value.accessToken}` : '';
  if (next !== identity) {
    identity = next;
    generation++;
  }
  current = value;
  (globalThis as Mirror)[MIRROR] = value;
}

export function notifySessionListeners(): void {
  if (current && !isValidSession(current)) setValue(null);
  const value = current;
  for (const l of [...listeners]) {
    try {
      l(value);
    } catch {
      // one listener's fault does not stop the others
    }
  }
}

// Sets the current session (once restored, a new session's account is also
// recorded for the platform address); with `notify`, tells the listeners.
export function changeSession(value: AccountSession | null, notify: boolean): void {
  setValue(value);
  if (restored && value) storageSet(OPERATIONAL_ACCOUNT_PREFIX + platformApiUrl(), value.accountId);
  if (notify) notifySessionListeners();
}

// The current session when valid. One that has expired is dropped here and
// the listeners are told; the stored copy is left alone.
export function currentSession(): AccountSession | null {
  if (current && !isValidSession(current)) {
    setValue(null);
    notifySessionListeners();
    return null;
  }
  return current;
}

export function sessionGeneration(): number {
  return generation;
}

export function sessionRestored(): boolean {
  return restored;
}

export function markRestored(): void {
  restored = true;
}

export function subscribeSession(listener: SessionListener): () => void {
  listeners.add(listener);
  try {
    listener(currentSession());
  } catch {
    // ignored, as for later calls
  }
  return () => listeners.delete(listener);
}

// Tests only: back to a fresh page.
export function resetSessionForTests(): void {
  current = null;
  identity = '';
  generation = 0;
  restored = false;
  listeners.clear();
  (globalThis as Mirror)[MIRROR] = null;
}
