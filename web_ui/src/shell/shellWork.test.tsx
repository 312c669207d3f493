import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { changeSession, markRestored } from '../account/current';
import { installDesktop, installPlatform, resetAll } from '../test/fakes';
import { flushAct, render, unmountAll } from '../test/render';
import { useOperationalSettings } from './shellWork';

const session = { accountId: 'a1', email: 'a@x', accessToken: 'tok', expiresAt: Date.now() + 3_600_000 };

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('visible');
  vi.spyOn(document, 'hasFocus').mockReturnValue(true);
});
afterEach(async () => {
  await unmountAll();
  vi.useRealTimers();
  vi.restoreAllMocks();
  resetAll();
});

function Settings() {
  useOperationalSettings(session, true);
  return null;
}

describe('operational settings refresh', () => {
  it('asks again at every 30 s tick, also one that comes a little early by the clock', async () => {
    installDesktop();
    const p = installPlatform();
    p.on('GET', '/v1/account/operational-settings', () => ({ body: { resolved: true } }));
    changeSession(session, false);
    markRestored();
    await render(<Settings />);
    await flushAct(300, true);
    const asked = () => p.to('GET', '/v1/account/operational-settings').length;
    expect(asked()).toBe(1);
    for (let tick = 1; tick <= 4; tick++) {
      window.dispatchEvent(new Event('pointermove'));
      vi.setSystemTime(Date.now() - 3);
      await flushAct(30_000, true);
      expect(asked(), `tick ${tick}`).toBe(tick + 1);
    }
  });
});
