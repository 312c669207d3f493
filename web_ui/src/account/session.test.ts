import { afterEach, describe, expect, it } from 'vitest';
import { PLATFORM, installDesktop, installPlatform, resetAll, settle } from '../test/fakes';
import { type AccountSession, changeSession, currentSession, sessionGeneration, sessionRestored, subscribeSession } from './current';
import { LEGACY_SESSION_KEY, SESSION_STATE_KEY, accountCheckSignsOut, restoreSession, sessionFromRegistration, signOut, storeSession } from './session';

afterEach(() => resetAll());

const valid = (id = 'a1', token = 'tok'): AccountSession => ({
  accountId: id,
  email: `${id}@x.test`,
  accessToken: token,
  expiresAt: Date.now() + 3_600_000,
});

function platformWithRegistration() {
  const p = installPlatform();
  p.on('POST', '/v1/auth/first-register', () => ({
    body: { accountId: 'new-1', generatedEmail: 'g@x.test', accessToken: 'fresh', expiresIn: 60 },
  }));
  p.on('POST', '/v1/devices/register', () => ({ body: {} }));
  return p;
}

describe('restore', () => {
  it('signs out only on 401 authentication_required and 404 account_not_found', () => {
    const cases: [number, unknown, boolean][] = [
      [401, { error: { code: 'authentication_required' } }, true],
      [404, { error: { code: 'account_not_found' } }, true],
      [401, { error: { code: 'other' } }, false],
      [401, {}, false],
      [404, { error: { code: 'authentication_required' } }, false],
      [500, { error: { code: 'authentication_required' } }, false],
      [403, { error: { code: 'account_not_found' } }, false],
    ];
    for (const [status, body, want] of cases) expect(accountCheckSignsOut(status, body), `${status} ${JSON.stringify(body)}`).toBe(want);
  });

  it('keeps a stored session the platform answers 500 for; clears one it does not know', async () => {
    for (const [status, code, kept] of [
      [500, 'whatever', true],
      [401, 'authentication_required', false],
    ] as const) {
      resetAll();
      const d = installDesktop();
      d.state.set(SESSION_STATE_KEY, valid());
      const p = platformWithRegistration();
      p.on('GET', '/v1/account', () => ({ status, body: { error: { code } } }));
      const restored = await restoreSession();
      if (kept) {
        expect(restored?.accountId).toBe('a1');
        expect(p.to('POST', '/v1/auth/first-register')).toHaveLength(0);
      } else {
        // Cleared, then a first registration made a new account.
        expect(restored?.accountId).toBe('new-1');
        expect(d.callsOf('daemon_state_put').filter((c) => c.key === SESSION_STATE_KEY).map((c) => c.value)[0]).toBeNull();
      }
      expect(sessionRestored()).toBe(true);
    }
  });

  it('registers no account while the stored session cannot be read', async () => {
    installDesktop({
      daemon_state_get: () => {
        throw '后台任务服务未能就绪：unable to open database file';
      },
    });
    const p = platformWithRegistration();
    expect(await restoreSession()).toBeNull();
    expect(p.to('POST', '/v1/auth/first-register')).toHaveLength(0);
    expect(sessionRestored()).toBe(true);
  });

  it('restores an expired session as signed out and registers afresh', async () => {
    const d = installDesktop();
    d.state.set(SESSION_STATE_KEY, { ...valid(), expiresAt: Date.now() - 1 });
    const p = platformWithRegistration();
    const seen: (string | null)[] = [];
    subscribeSession((s) => seen.push(s?.accountId ?? null));
    const restored = await restoreSession();
    expect(restored).toMatchObject({ accountId: 'new-1', email: 'g@x.test', generatedEmail: 'g@x.test', accessToken: 'fresh' });
    expect(p.to('GET', '/v1/account')).toHaveLength(0);
    expect(d.state.get(SESSION_STATE_KEY)).toMatchObject({ accountId: 'new-1' });
    // Listeners never hear the expired session, only the new one.
    expect(seen[0]).toBeNull();
    expect(seen.slice(1).length).toBeGreaterThan(0);
    expect(seen.slice(1).every((id) => id === 'new-1')).toBe(true);
  });

  it('migrates the legacy browser session into the daemon state', async () => {
    const d = installDesktop();
    localStorage.setItem(LEGACY_SESSION_KEY, JSON.stringify(valid('legacy')));
    const p = installPlatform();
    p.on('GET', '/v1/account', () => ({ body: {} }));
    p.on('POST', '/v1/devices/register', () => ({ body: {} }));
    expect((await restoreSession())?.accountId).toBe('legacy');
    expect(d.state.get(SESSION_STATE_KEY)).toMatchObject({ accountId: 'legacy' });
    expect(localStorage.getItem(LEGACY_SESSION_KEY)).toBeNull();
  });
});

describe('store', () => {
  it('puts the previous session back when the daemon write fails, telling nobody', async () => {
    const d = installDesktop();
    installPlatform();
    changeSession(valid('old', 'old-token'), false);
    const generation = sessionGeneration();
    const seen: (string | null)[] = [];
    subscribeSession((s) => seen.push(s?.accountId ?? null));
    d.handlers.daemon_state_put = () => Promise.reject('保存本地状态异常：disk full');
    await expect(storeSession(valid('new', 'new-token'))).rejects.toBe('保存本地状态异常：disk full');
    expect(currentSession()?.accessToken).toBe('old-token');
    expect(seen).toEqual(['old']);
    // Back to the old account and token: long operations started before
    // still see a changed generation and drop their answers.
    expect(sessionGeneration()).toBeGreaterThan(generation);
  });

  it('stores, registers the device and tells the listeners', async () => {
    const d = installDesktop();
    const p = installPlatform();
    p.on('POST', '/v1/devices/register', () => ({ body: {} }));
    const seen: (string | null)[] = [];
    subscribeSession((s) => seen.push(s?.accountId ?? null));
    await storeSession(valid('n1'));
    expect(d.state.get(SESSION_STATE_KEY)).toMatchObject({ accountId: 'n1' });
    expect(p.to('POST', '/v1/devices/register')).toHaveLength(1);
    expect(seen).toEqual([null, 'n1']);
  });
});

describe('first registration answer', () => {
  it('builds the session or refuses an incomplete answer', () => {
    expect(sessionFromRegistration({ accountId: 7, email: 'e@x', accessToken: 't' }, 1000)).toEqual({
      accountId: '7',
      email: 'e@x',
      generatedEmail: 'e@x',
      accessToken: 't',
      expiresAt: 1000 + 3_600_000,
    });
    for (const bad of [{ email: 'e', accessToken: 't' }, { accountId: 'a', accessToken: 't' }, { accountId: 'a', email: 'e' }, null]) {
      expect(() => sessionFromRegistration(bad), JSON.stringify(bad)).toThrow('首次注册返回信息不完整');
    }
  });
});

describe('sign out', () => {
  it('logs out, clears the router and the catalog cache, then the session', async () => {
    const d = installDesktop({ agent_api_proxy_clear_all: () => null });
    const p = installPlatform();
    p.on('POST', '/v1/auth/logout', () => 'network-failure');
    changeSession(valid('a9'), false);
    await signOut(PLATFORM);
    await settle();
    expect(p.to('POST', '/v1/auth/logout')[0].headers.authorization).toBe('Bearer tok');
    expect(d.callsOf('agent_api_proxy_clear_all')).toHaveLength(1);
    const puts = d.callsOf('daemon_state_put').map((c) => [c.key, c.value]);
    expect(puts).toEqual([
      [`api-subscription-catalog-cache-v2:${PLATFORM}:a9`, null],
      [SESSION_STATE_KEY, null],
    ]);
    expect(currentSession()).toBeNull();
  });

  it('a sign-in stored while the sign-out still runs is the later one and stays', async () => {
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    const d = installDesktop({ agent_api_proxy_clear_all: () => held.then(() => null) });
    platformWithRegistration().on('POST', '/v1/auth/logout', () => ({ body: {} }));
    changeSession(valid('old'), false);
    const out = signOut(PLATFORM);
    await settle();
    await storeSession(valid('new', 'tok-new'));
    release();
    await out;
    expect(currentSession()?.accountId).toBe('new');
    expect((d.state.get(SESSION_STATE_KEY) as AccountSession).accountId).toBe('new');
  });

  it('the stored session is the last one set, however the daemon writes arrive', async () => {
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    // The clearing write is slow to reach the daemon.
    const d = installDesktop({
      agent_api_proxy_clear_all: () => null,
      daemon_state_put: async (a) => {
        if (a.key === SESSION_STATE_KEY && a.value === null) await held;
        d.state.set(a.key as string, a.value);
        return null;
      },
    });
    platformWithRegistration().on('POST', '/v1/auth/logout', () => ({ body: {} }));
    changeSession(valid('old'), false);
    const out = signOut(PLATFORM);
    await settle();
    const stored = storeSession(valid('new', 'tok-new'));
    await settle();
    release();
    await Promise.all([out, stored]);
    expect(currentSession()?.accountId).toBe('new');
    expect((d.state.get(SESSION_STATE_KEY) as AccountSession).accountId).toBe('new');
  });
});
