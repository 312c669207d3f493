import { afterEach, describe, expect, test } from 'vitest';
import { PLATFORM, installDesktop, installPlatform, resetAll } from '../test/fakes';
import { changeSession, currentSession } from './current';
import { codeInput, requestBindingCode, requestSignInCode, validEmail, verifyBindingCode, verifySignInCode } from './emailCodes';
import { SETTINGS_CHANGED_EVENT, SETTINGS_REFRESH_EVENT, cachedOperationalSettings } from './operationalSettings';
import { SESSION_STATE_KEY } from './session';

afterEach(resetAll);

test.each([
  ['a@b.c', true],
  ['  user@mail.example.com ', true],
  ['a@b', false],
  ['a b@c.d', false],
  ['@b.c', false],
  ['', false],
])('e-mail %j valid: %s', (text, ok) => expect(validEmail(text)).toBe(ok));

test('the code field keeps six digits', () => {
  expect(codeInput('12a34 5678')).toBe('123456');
});

describe('sign-in', () => {
  test('a code answer without expiresIn allows a resend after 600 s', async () => {
    const p = installPlatform();
    p.on('POST', '/v1/auth/email-codes', () => ({ body: { requestId: 'r1', debugCode: '424242' } }));
    expect(await requestSignInCode(PLATFORM, ' me@x.test ')).toEqual({ requestId: 'r1', resendSeconds: 600, previewCode: '424242' });
    const sent = JSON.parse(p.to('POST', '/v1/auth/email-codes')[0].body);
    expect(sent.email).toBe('me@x.test');
    expect(p.to('POST', '/v1/auth/email-codes')[0].headers.authorization).toBeUndefined();
  });

  test('a verified code stores a session that expires an hour later', async () => {
    const d = installDesktop({ host_system_info: () => ({}) });
    const p = installPlatform();
    p.on('POST', '/v1/auth/email-codes/verify', () => ({ body: { accountId: 'acc-9', accessToken: 'tok-9' } }));
    p.on('POST', '/v1/devices/register', () => ({ body: { deviceId: 'machine-id-1' } }));
    const before = Date.now();
    const s = await verifySignInCode(PLATFORM, 'r1', ' me@x.test', '123456');
    expect(s).toMatchObject({ accountId: 'acc-9', email: 'me@x.test', accessToken: 'tok-9' });
    expect(s.expiresAt - before).toBeGreaterThanOrEqual(3600_000);
    expect(s.expiresAt - Date.now()).toBeLessThanOrEqual(3600_000);
    expect(d.state.get(SESSION_STATE_KEY)).toEqual(s);
    expect(currentSession()?.accountId).toBe('acc-9');
  });

  test('a refused code keeps the platform text', async () => {
    installDesktop();
    const p = installPlatform();
    p.on('POST', '/v1/auth/email-codes/verify', () => ({ status: 400, body: { error: { code: 'bad', message: '验证码已过期' } } }));
    await expect(verifySignInCode(PLATFORM, 'r1', 'me@x.test', '123456')).rejects.toThrow('验证码已过期');
    p.on('POST', '/v1/auth/email-codes/verify', () => ({ status: 500, body: {} }));
    await expect(verifySignInCode(PLATFORM, 'r1', 'me@x.test', '123456')).rejects.toThrow('验证码无效或已过期');
    expect(currentSession()).toBeNull();
  });
});

test('an unreachable platform shows the dialogs\' own failure texts, not the web view\'s', async () => {
  installDesktop();
  const p = installPlatform();
  for (const path of ['/v1/auth/email-codes', '/v1/auth/email-codes/verify', '/v1/account/email-codes', '/v1/account/emails/verify']) {
    p.on('POST', path, () => 'network-failure');
  }
  await expect(requestSignInCode(PLATFORM, 'me@x.test')).rejects.toThrow(/^验证码发送失败，请稍后重试$/);
  await expect(verifySignInCode(PLATFORM, 'r1', 'me@x.test', '123456')).rejects.toThrow(/^验证码无效或已过期$/);
  changeSession({ accountId: 'a1', email: 'a@x', accessToken: 'tok', expiresAt: Date.now() + 3_600_000 }, false);
  await expect(requestBindingCode(PLATFORM, 'keep@x.test')).rejects.toThrow(/^验证码发送失败$/);
  await expect(verifyBindingCode(PLATFORM, 'b1', 'keep@x.test', '123456')).rejects.toThrow(/^邮箱验证失败$/);
});

describe('binding', () => {
  test('needs an account', async () => {
    installPlatform();
    await expect(requestBindingCode(PLATFORM, 'me@x.test')).rejects.toThrow('请先完成注册');
  });

  test('a bound address marks the cached settings and asks for fresh ones', async () => {
    installDesktop();
    const p = installPlatform();
    changeSession({ accountId: 'a1', email: 'g@x.test', accessToken: 't1', expiresAt: Date.now() + 60000 }, false);
    p.on('POST', '/v1/account/email-codes', () => ({ body: { requestId: 'r2', debugCode: '111111' } }));
    p.on('POST', '/v1/account/emails/verify', () => ({ body: {} }));
    expect(await requestBindingCode(PLATFORM, 'me@x.test')).toEqual({ requestId: 'r2', hint: '验证码已发送（测试码 111111）' });
    expect(p.to('POST', '/v1/account/email-codes')[0].headers.authorization).toBe('Bearer t1');
    const events: string[] = [];
    const on = (e: Event) => events.push(e.type);
    window.addEventListener(SETTINGS_CHANGED_EVENT, on);
    window.addEventListener(SETTINGS_REFRESH_EVENT, on);
    expect(await verifyBindingCode(PLATFORM, 'r2', ' me@x.test ', '111111')).toBe('me@x.test');
    window.removeEventListener(SETTINGS_CHANGED_EVENT, on);
    window.removeEventListener(SETTINGS_REFRESH_EVENT, on);
    expect(cachedOperationalSettings().emailBound).toBe(true);
    expect(events).toEqual([SETTINGS_CHANGED_EVENT, SETTINGS_REFRESH_EVENT]);
  });
});
