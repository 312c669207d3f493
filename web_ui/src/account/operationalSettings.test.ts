import { afterEach, describe, expect, it } from 'vitest';
import { PLATFORM, installPlatform, resetAll } from '../test/fakes';
import { OPERATIONAL_ACCOUNT_PREFIX, changeSession } from './current';
import { SETTINGS_CHANGED_EVENT, acceptSettings, fetchOperationalSettings, settingsCacheKey } from './operationalSettings';

afterEach(() => resetAll());

const session = { accountId: 'a/1', email: 'e@x', accessToken: 'tok', expiresAt: Date.now() + 60_000 };

describe('operational settings', () => {
  it('accepts what the platform answers only in its documented shape', () => {
    const cases: [unknown, unknown][] = [
      [{}, { resolved: true, requireEmailBinding: false, emailBound: false }],
      [{ requireEmailBinding: true, extra: 1 }, { resolved: true, requireEmailBinding: true, emailBound: false }],
      [{ resolved: false }, null],
      [{ emailBound: 'yes' }, null],
      [[], null],
      [null, null],
    ];
    for (const [body, want] of cases) expect(acceptSettings(body), JSON.stringify(body)).toEqual(want);
    expect(settingsCacheKey('https://a.test/', 'a/1')).toBe('tavrin-operational-settings:v1:https%3A%2F%2Fa.test:a%2F1');
    expect(settingsCacheKey('https://a.test', null)).toBe('tavrin-operational-settings:v1:https%3A%2F%2Fa.test:anonymous');
  });

  it('fetches for the account, caches it and announces a change', async () => {
    const p = installPlatform();
    p.on('GET', '/v1/account/operational-settings', () => ({ body: { requireEmailBinding: true } }));
    changeSession(session, false);
    const events: unknown[] = [];
    window.addEventListener(SETTINGS_CHANGED_EVENT, (e) => events.push((e as CustomEvent).detail));
    const record = await fetchOperationalSettings(PLATFORM);
    expect(record.requireEmailBinding).toBe(true);
    expect(p.log[0].headers.authorization).toBe('Bearer tok');
    expect(JSON.parse(localStorage.getItem(settingsCacheKey(PLATFORM, 'a/1')) ?? '')).toEqual(record);
    expect(localStorage.getItem(OPERATIONAL_ACCOUNT_PREFIX + PLATFORM)).toBe('a/1');
    await fetchOperationalSettings(PLATFORM);
    expect(events).toHaveLength(1);
  });

  it('signed out with a known account answers its cache without asking', async () => {
    const p = installPlatform();
    localStorage.setItem(OPERATIONAL_ACCOUNT_PREFIX + PLATFORM, 'a/1');
    localStorage.setItem(settingsCacheKey(PLATFORM, 'a/1'), JSON.stringify({ resolved: true, requireEmailBinding: true, emailBound: true }));
    expect(await fetchOperationalSettings(PLATFORM)).toEqual({ resolved: true, requireEmailBinding: true, emailBound: true });
    expect(p.log).toHaveLength(0);
  });

  it('drops an answer that arrives after the account changed', async () => {
    const p = installPlatform();
    p.on('GET', '/v1/account/operational-settings', () => {
      changeSession({ ...session, accountId: 'b', accessToken: 'tok-b' }, false);
      return { body: {} };
    });
    changeSession(session, false);
    await fetchOperationalSettings(PLATFORM);
    expect(localStorage.getItem(settingsCacheKey(PLATFORM, 'a/1'))).toBeNull();
    p.on('GET', '/v1/account/operational-settings', () => ({ status: 500, body: {} }));
    await expect(fetchOperationalSettings(PLATFORM)).rejects.toThrow('运营配置暂时不可用');
  });
});
