import { afterEach, describe, expect, it, vi } from 'vitest';
import { changeSession } from '../account/current';
import { PLATFORM, installDesktop, installPlatform, resetAll } from '../test/fakes';
import { decideIdentity, loadDeviceIdentity, registerDevice } from './device';
import { DEVICE_ID_KEY, currentDeviceId } from './deviceId';

afterEach(() => {
  vi.useRealTimers();
  resetAll();
});

const session = { accountId: 'a1', email: 'a@b.c', accessToken: 'tok', expiresAt: Date.now() + 3_600_000 };

describe('device identity', () => {
  it('decides the id from the machine and the stored value', () => {
    const cases: [string, Parameters<typeof decideIdentity>[0], unknown, string, string[]][] = [
      ['machine id when nothing is stored', { deviceId: 'm', fingerprintHash: 'h', mode: 'machine' }, null, 'm', ['h']],
      ['stored id of the same mode wins', { deviceId: 'm', fingerprintHash: 'h', mode: 'machine' }, { deviceId: 's', mode: 'machine' }, 's', ['h']],
      ['a value without mode counts as machine', { deviceId: 'm', mode: 'machine' }, { deviceId: 's', fingerprintHash: 'old' }, 's', ['old']],
      ['a random value is ignored in machine mode', { deviceId: 'm', fingerprintHash: 'h', mode: 'machine' }, { deviceId: 's', mode: 'random' }, 'm', ['h']],
      ['random mode: machine id first, no hashes', { deviceId: 'm', fingerprintHash: 'h', mode: 'random' }, { deviceId: 's', mode: 'random' }, 'm', []],
      ['random mode: stored id without a machine id', { mode: 'random' }, { deviceId: 's', mode: 'random' }, 's', []],
      ['fallback when nothing else', { mode: 'machine' }, null, 'fb', []],
      ['stored hashes: non-empty texts, at most 16', { mode: 'machine' }, { deviceId: 's', fingerprintHashes: ['', 1, ...Array.from({ length: 20 }, (_, i) => `h${i}`)] }, 's', Array.from({ length: 16 }, (_, i) => `h${i}`)],
    ];
    for (const [name, machine, stored, id, hashes] of cases) {
      expect(decideIdentity(machine, stored, 'fb'), name).toEqual({ deviceId: id, fingerprintHashes: hashes });
    }
  });

  it('still yields an id when device_identity fails, and keeps it', async () => {
    const d = installDesktop({ device_identity: () => Promise.reject('probe failed') });
    d.state.set('device_identity', { deviceId: 'stored-1', mode: 'machine' });
    expect(await loadDeviceIdentity()).toBe('stored-1');
    expect(localStorage.getItem(DEVICE_ID_KEY)).toBe('stored-1');
    expect(d.state.get('device_identity')).toMatchObject({ deviceId: 'stored-1', mode: 'machine' });

    resetAll();
    installDesktop({ device_identity: () => Promise.reject('probe failed') });
    const id = await loadDeviceIdentity();
    expect(id).toMatch(/^desktop-[0-9a-f-]{36}$/);
    expect(currentDeviceId()).toBe(id);
  });

  it('registers at most once within 5 s and adopts the id the platform assigns', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(10_000_000);
    const d = installDesktop();
    const p = installPlatform();
    p.on('POST', '/v1/devices/register', () => ({ body: { deviceId: 'assigned-9' } }));
    await loadDeviceIdentity();
    changeSession({ ...session, expiresAt: 20_000_000 }, false);
    await Promise.all([registerDevice(PLATFORM), registerDevice(PLATFORM)]);
    await registerDevice(PLATFORM);
    expect(p.to('POST', '/v1/devices/register')).toHaveLength(1);
    const [req] = p.to('POST', '/v1/devices/register');
    expect(req.headers.authorization).toBe('Bearer tok');
    expect(JSON.parse(req.body)).toMatchObject({ deviceId: 'machine-id-1', fingerprintHashes: ['hash-1'] });
    expect(currentDeviceId()).toBe('assigned-9');
    expect(d.state.get('device_identity')).toMatchObject({ deviceId: 'assigned-9' });
    vi.setSystemTime(10_005_000);
    await registerDevice(PLATFORM);
    expect(p.to('POST', '/v1/devices/register')).toHaveLength(2);
  });

  it('reports a refused registration with its status and body', async () => {
    installDesktop();
    const p = installPlatform();
    p.on('POST', '/v1/devices/register', () => ({ status: 403, text: 'no' }));
    changeSession(session, false);
    await expect(registerDevice(PLATFORM)).rejects.toThrow('设备注册失败（HTTP 403）：no');
  });
});
