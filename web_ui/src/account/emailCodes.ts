// Sign-in with an e-mail code, and binding an e-mail address to the signed-in
// account: the platform requests and the rules of their forms.
import { now } from '../data/clock';
import { DAEMON_NOT_READY, daemonNotReady } from '../data/daemonReadiness';
import { currentDeviceId } from '../data/deviceId';
import { errorFromBody, isRecord, textOf } from '../data/errors';
import { bearer, platformRequest, readJsonBody } from '../data/platformRequest';
import { type AccountSession, currentSession } from './current';
import { cachedOperationalSettings, requestSettingsRefresh, SETTINGS_CHANGED_EVENT, settingsCacheKey } from './operationalSettings';
import { storeSession } from './session';
import { storageGet, storageSetJson } from '../data/storage';

export const DEFAULT_RESEND_SECONDS = 600;
export const DEFAULT_SESSION_SECONDS = 3600;

// A run without white space, "@", a run without white space, ".", a run
// without white space.
export function validEmail(text: string): boolean {
  return /^\S+@\S+\.\S+$/.test(text.trim());
}

// What the code field keeps of a typed text: digits, at most six.
export function codeInput(text: string): string {
  return text.replace(/\D/g, '').slice(0, 6);
}

export const isSixDigits = (code: string) => /^\d{6}$/.test(code);

function positiveNumber(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : null;
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '';
}

// A platform that cannot be reached gives no text of its own: the failure
// (recorded by the request) reads as the form's fallback, not as the web
// view's own words ("Load failed", "Failed to fetch").
async function post(address: string, path: string, body: unknown, operation: string, fallback: string, token?: string): Promise<Record<string, unknown>> {
  let res: Response;
  try {
    res = await platformRequest(
      `${address}${path}`,
      {
        method: 'POST',
        cache: 'no-store',
        headers: { 'Content-Type': 'application/json', ...(token ? bearer(token) : {}) },
        body: JSON.stringify(body),
      },
      operation,
      address,
    );
  } catch {
    throw new Error(fallback);
  }
  const answer = await readJsonBody(res, operation, address);
  if (!res.ok) throw errorFromBody(answer, fallback);
  return isRecord(answer) ? answer : {};
}

export interface CodeSent {
  requestId: string;
  resendSeconds: number;
  previewCode: string;
}

// Why no sign-in can start while the task daemon is not ready: the session
// it ends with could not be stored. Says what the window's strip says.
export function signInBlockedText(cause: string): string {
  return cause ? `${DAEMON_NOT_READY}，登录状态无法保存：${cause}` : `${DAEMON_NOT_READY}，登录状态无法保存，请先按窗口顶部的提示重试`;
}

export async function requestSignInCode(address: string, email: string): Promise<CodeSent> {
  // No code is sent that could not end in a kept sign-in. The mark goes by
  // itself once the daemon answers; asking it again here would wait on a
  // daemon start behind the page's own.
  const notReady = daemonNotReady();
  if (notReady) throw new Error(signInBlockedText(notReady.cause));
  const answer = await post(
    address,
    '/v1/auth/email-codes',
    { email: email.trim(), deviceId: currentDeviceId() },
    'auth-email-code',
    '验证码发送失败，请稍后重试',
  );
  return {
    requestId: text(answer.requestId),
    resendSeconds: positiveNumber(answer.expiresIn) ?? DEFAULT_RESEND_SECONDS,
    previewCode: text(answer.debugCode),
  };
}

// The session of a verify answer; the e-mail is the address signed in with.
export function sessionFromVerify(answer: Record<string, unknown>, email: string, at: number = now()): AccountSession {
  const seconds = positiveNumber(answer.expiresIn) ?? DEFAULT_SESSION_SECONDS;
  return { accountId: text(answer.accountId), email: email.trim(), accessToken: text(answer.accessToken), expiresAt: at + seconds * 1000 };
}

export async function verifySignInCode(address: string, requestId: string, email: string, code: string): Promise<AccountSession> {
  const answer = await post(
    address,
    '/v1/auth/email-codes/verify',
    { requestId, email: email.trim(), code, deviceId: currentDeviceId() },
    'auth-email-verify',
    '验证码无效或已过期',
  );
  const session = sessionFromVerify(answer, email);
  if (!session.accountId || !session.accessToken) throw new Error('验证码无效或已过期');
  // The code was right: a session that cannot be kept says why (the store
  // fails with the desktop's plain text), never that the code was wrong.
  try {
    await storeSession(session);
  } catch (e) {
    throw new Error(textOf(e) || '登录状态保存失败，请重试');
  }
  return session;
}

function signedInToken(): string {
  const session = currentSession();
  if (!session) throw new Error('请先完成注册');
  return session.accessToken;
}

export async function requestBindingCode(address: string, email: string): Promise<{ requestId: string; hint: string }> {
  const token = signedInToken();
  const answer = await post(
    address,
    '/v1/account/email-codes',
    { email: email.trim(), deviceId: currentDeviceId() },
    'account-email-code',
    '验证码发送失败',
    token,
  );
  const debug = text(answer.debugCode);
  return { requestId: text(answer.requestId), hint: debug ? `验证码已发送（测试码 ${debug}）` : '验证码已发送' };
}

// Binds the address; the signed-in account's cached operational settings then
// say it is bound, and a fresh copy is asked for.
export async function verifyBindingCode(address: string, requestId: string, email: string, code: string): Promise<string> {
  const token = signedInToken();
  const accountId = currentSession()?.accountId ?? '';
  await post(
    address,
    '/v1/account/emails/verify',
    { requestId, email: email.trim(), code, deviceId: currentDeviceId() },
    'account-email-verify',
    '邮箱验证失败',
    token,
  );
  const key = settingsCacheKey(address, accountId);
  const next = { ...cachedOperationalSettings(), emailBound: true };
  const before = storageGet(key);
  storageSetJson(key, next);
  if (before !== JSON.stringify(next)) window.dispatchEvent(new CustomEvent(SETTINGS_CHANGED_EVENT, { detail: next }));
  requestSettingsRefresh();
  return email.trim();
}
