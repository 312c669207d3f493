// The account session: restored at boot from the daemon's state (and once
// from the legacy browser copy), checked against the platform, created by
// first registration when there is none, stored, cleared and signed out.
import { now } from '../data/clock';
import { agentApiProxyClearAll } from '../data/desktopCommands';
import { loadDeviceIdentity, registerDevice } from '../data/device';
import { currentDeviceId, fingerprintHashes, identityMode } from '../data/deviceId';
import { uploadPendingDiagnostics } from '../data/diagnostics';
import { PLATFORM_UNREACHABLE, errorCode, errorFromBody, isRecord } from '../data/errors';
import { platformApiUrl, withoutTrailingSlash } from '../data/platformAddress';
import { bearer, platformRequest, readJsonBody } from '../data/platformRequest';
import { stateRead, stateWrite } from '../data/state';
import { storageGetJson, storageRemove, storageSet } from '../data/storage';
import {
  type AccountSession,
  OPERATIONAL_ACCOUNT_PREFIX,
  changeSession,
  currentSession,
  isValidSession,
  markRestored,
  notifySessionListeners,
  sessionGeneration,
} from './current';

export const SESSION_STATE_KEY = 'account_auth_session';
export const LEGACY_SESSION_KEY = 'tavrin-auth-session';
export const CATALOG_CACHE_PREFIX = 'api-subscription-catalog-cache-v2:';
const ACCOUNT_CHECK_TIMEOUT_MS = 10000;

export function catalogCacheKey(address: string, accountId: string): string {
  return `${CATALOG_CACHE_PREFIX}${withoutTrailingSlash(address)}:${accountId}`;
}

// Writes of the stored session go to the daemon one at a time, in the order
// the session changed: each is its own short-lived child, and two at once
// could arrive the other way round, leaving an older session stored.
let storedSessionWrites: Promise<unknown> = Promise.resolve();

function writeStoredSession(value: AccountSession | null): Promise<void> {
  const run = storedSessionWrites.then(() => stateWrite(SESSION_STATE_KEY, value));
  storedSessionWrites = run.catch(() => {});
  return run;
}

async function ignoreFailure(p: () => Promise<unknown>): Promise<void> {
  try {
    await p();
  } catch {
    // ignored
  }
}

// Whether the platform says this session no longer exists. Only two answers
// sign out; any other status, an unreadable body or no answer keep it.
export function accountCheckSignsOut(status: number, body: unknown): boolean {
  const code = errorCode(body);
  return (status === 401 && code === 'authentication_required') || (status === 404 && code === 'account_not_found');
}

async function sessionStillExists(address: string, session: AccountSession): Promise<boolean> {
  try {
    const res = await platformRequest(
      `${address}/v1/account`,
      { headers: bearer(session.accessToken), signal: AbortSignal.timeout(ACCOUNT_CHECK_TIMEOUT_MS) },
      'auth-account-check',
      address,
    );
    if (res.ok) return true;
    const body = await readJsonBody(res, 'auth-account-check', address);
    return !accountCheckSignsOut(res.status, body);
  } catch {
    return true;
  }
}

// The last restore could not read the stored session (the daemon was not
// ready): what it found is not what is stored.
let storedSessionUnread = false;

export function storedSessionWasUnread(): boolean {
  return storedSessionUnread;
}

export async function restoreSession(): Promise<AccountSession | null> {
  const address = platformApiUrl();
  const random = identityMode() === 'random';
  const legacyValue = random ? null : storageGetJson(LEGACY_SESSION_KEY);
  const legacy = isValidSession(legacyValue) ? legacyValue : null;
  // A store that cannot be read cannot keep a new account either: a first
  // registration now would leave one more account on the platform that no
  // later start knows of.
  let storeReadable = true;
  try {
    const stored = random ? null : await stateRead(SESSION_STATE_KEY);
    const valid = isValidSession(stored) ? stored : null;
    changeSession(valid ?? legacy, false);
    if (!valid && legacy) await writeStoredSession(legacy);
  } catch {
    storeReadable = false;
    changeSession(legacy, false);
  }
  storedSessionUnread = !storeReadable;
  storageRemove(LEGACY_SESSION_KEY);

  const checked = currentSession();
  if (checked && !(await sessionStillExists(address, checked))) {
    if (currentSession() === checked) {
      changeSession(null, false);
      await ignoreFailure(() => writeStoredSession(null));
    }
  }
  if (!currentSession() && storeReadable) await ignoreFailure(() => firstRegistration(address));
  if (currentSession()) await ignoreFailure(() => registerDevice(address));
  markRestored();
  notifySessionListeners();
  return currentSession();
}

// Stores a new session. The daemon's copy is written before anyone is told:
// when that write fails the previous session is put back and the store
// fails, so no listener or wrapper ever uses a token that was not stored.
export async function storeSession(session: AccountSession): Promise<void> {
  const previous = currentSession();
  changeSession(session, false);
  storageRemove(LEGACY_SESSION_KEY);
  try {
    await writeStoredSession(session);
  } catch (e) {
    changeSession(previous, false);
    throw e;
  }
  await ignoreFailure(() => registerDevice(platformApiUrl()));
  markRestored();
  notifySessionListeners();
  void uploadPendingDiagnostics(platformApiUrl());
}

export async function clearSession(): Promise<void> {
  storageSet(OPERATIONAL_ACCOUNT_PREFIX + platformApiUrl(), '');
  changeSession(null, true);
  storageRemove(LEGACY_SESSION_KEY);
  await ignoreFailure(() => writeStoredSession(null));
}

// Signs out the session current at the call. A session stored while this
// runs (a sign-in that finished meanwhile) is the later one: it stays.
export async function signOut(address: string): Promise<void> {
  const session = currentSession();
  const generation = sessionGeneration();
  if (session) {
    await ignoreFailure(() =>
      platformRequest(`${address}/v1/auth/logout`, { method: 'POST', headers: bearer(session.accessToken) }, 'auth-logout', address),
    );
  }
  await ignoreFailure(() => agentApiProxyClearAll());
  if (session) await ignoreFailure(() => stateWrite(catalogCacheKey(address, session.accountId), null));
  if (sessionGeneration() !== generation) return;
  await clearSession();
}

function navigatorText(): { platform: string; ua: string; deviceName: string } {
  const nav = typeof navigator !== 'undefined' ? navigator : undefined;
  const platform = nav?.platform || 'unknown';
  const ua = (nav?.userAgent || '').slice(0, 256) || 'unknown';
  const reported = (nav as (Navigator & { userAgentData?: { platform?: string } }) | undefined)?.userAgentData?.platform;
  return { platform, ua, deviceName: reported || nav?.platform || 'Desktop' };
}

function textOf(v: unknown): string {
  return typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '';
}

// Builds the session of a first-registration answer.
export function sessionFromRegistration(body: unknown, at: number = now()): AccountSession {
  const b = isRecord(body) ? body : {};
  const accountId = textOf(b.accountId);
  const email = textOf(b.email) || textOf(b.generatedEmail);
  const generatedEmail = textOf(b.generatedEmail) || textOf(b.email);
  const accessToken = textOf(b.accessToken);
  const expiresIn = typeof b.expiresIn === 'number' && Number.isFinite(b.expiresIn) ? b.expiresIn : 3600;
  if (!accountId || !email || !accessToken) throw new Error('首次注册返回信息不完整');
  return { accountId, email, generatedEmail, accessToken, expiresAt: at + expiresIn * 1000 };
}

// Whether the last first registration failed at the platform (no answer,
// a refusal or an unusable answer); a session that could not be stored
// afterwards is a local failure and does not count.
let registrationFailed = false;

// The window has no account because the platform could not register one.
export function firstRegistrationFailed(): boolean {
  return registrationFailed && !currentSession();
}

export async function firstRegistration(address: string): Promise<AccountSession> {
  await loadDeviceIdentity();
  let session: AccountSession;
  try {
    session = await registerAtPlatform(address);
  } catch (e) {
    registrationFailed = true;
    throw e;
  }
  registrationFailed = false;
  await storeSession(session);
  return session;
}

async function registerAtPlatform(address: string): Promise<AccountSession> {
  if (address.trim() === '') throw new Error('首次注册服务不可用');
  const nav = navigatorText();
  const deviceId = currentDeviceId();
  const res = await platformRequest(
    `${address}/v1/auth/first-register`,
    {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        deviceId,
        platform: nav.platform,
        architecture: nav.ua,
        deviceName: nav.deviceName,
        appVersion: 'desktop',
        osVersion: nav.ua,
        installationId: deviceId,
        fingerprintHashes: fingerprintHashes(),
      }),
    },
    'auth-first-register',
    address,
  ).catch(() => {
    throw new Error(PLATFORM_UNREACHABLE);
  });
  const body = await readJsonBody(res, 'auth-first-register', address);
  if (!res.ok) throw errorFromBody(body, '首次注册失败');
  return sessionFromRegistration(body);
}
