import { afterEach, describe, expect, it } from 'vitest';
import { PLATFORM, installDesktop, installPlatform, resetAll, settle } from '../test/fakes';
import { UPDATE_POLICY_PREFIX, decideUpdate, fetchUpdatePolicy, validatePolicy } from './policy';
import { compareVersions } from './version';

afterEach(() => resetAll());

const base = { enabled: false, maxBlockedVersion: '', targetVersion: '', message: '', downloads: [] as unknown[] };
const mac = (urls: unknown[] = ['https://dl.test/T.pkg']) => ({ platform: 'macos-x64', urls });

describe('versions', () => {
  it('compares three plain numbers and refuses anything else', () => {
    expect(compareVersions('1.2.3', '1.2.3')).toBe(0);
    expect(compareVersions('1.10.0', '1.9.9')).toBe(1);
    expect(compareVersions('0.0.1', '0.1.0')).toBe(-1);
    expect(compareVersions('2147483647.0.0', '1.0.0')).toBe(1);
    for (const bad of ['01.2.3', '1.2', '1.2.3.4', '1.2.x', '', ' 1.2.3', '2147483648.0.0', '1.-2.3']) {
      expect(() => compareVersions(bad, '1.0.0'), bad).toThrow('桌面版本格式无效');
    }
  });
});

describe('update policy', () => {
  it('validates the published policy', () => {
    const cases: [string, unknown, string | null][] = [
      ['nothing to do', base, null],
      ['blocking with a higher target', { ...base, enabled: true, maxBlockedVersion: '1.2.3', targetVersion: '1.2.4', downloads: [mac()] }, null],
      ['target not above the blocked version', { ...base, enabled: true, maxBlockedVersion: '1.2.3', targetVersion: '1.2.3', downloads: [mac()] }, '更新目标版本无效'],
      ['enabled without a blocked version', { ...base, enabled: true, targetVersion: '1.2.4', downloads: [mac()] }, '更新目标版本无效'],
      ['blocked version without a target', { ...base, maxBlockedVersion: '1.0.0' }, '更新目标版本无效'],
      ['bad target', { ...base, targetVersion: '01.2.3' }, '桌面版本格式无效'],
      ['a field of the wrong type', { ...base, enabled: 'yes' }, '更新策略响应格式无效'],
      ['not an object', [], '更新策略响应格式无效'],
      ['unknown platform', { ...base, targetVersion: '2.0.0', downloads: [{ platform: 'beos', urls: ['https://a.test/x'] }] }, '更新安装包配置无效'],
      ['platform twice', { ...base, targetVersion: '2.0.0', downloads: [mac(), mac()] }, '更新安装包配置无效'],
      ['no addresses', { ...base, targetVersion: '2.0.0', downloads: [mac([])] }, '更新安装包配置无效'],
      ['eleven addresses', { ...base, targetVersion: '2.0.0', downloads: [mac(Array(11).fill('https://a.test/x'))] }, '更新安装包配置无效'],
      ['a fragment', { ...base, targetVersion: '2.0.0', downloads: [mac(['https://a.test/x.pkg#f'])] }, '更新下载地址无效'],
      ['credentials', { ...base, targetVersion: '2.0.0', downloads: [mac(['https://u:p@a.test/x.pkg'])] }, '更新下载地址无效'],
      ['plain http', { ...base, targetVersion: '2.0.0', downloads: [mac(['http://a.test/x.pkg'])] }, '更新下载地址无效'],
      ['not a text', { ...base, targetVersion: '2.0.0', downloads: [mac([7])] }, '更新下载地址无效'],
      ['target without packages', { ...base, targetVersion: '2.0.0' }, '更新安装包尚未配置'],
    ];
    for (const [name, body, want] of cases) {
      if (want === null) expect(() => validatePolicy(body), name).not.toThrow();
      else expect(() => validatePolicy(body), name).toThrow(want);
    }
  });

  it('decides required and available for the running version and platform', () => {
    const p = validatePolicy({ ...base, enabled: true, maxBlockedVersion: '1.2.3', targetVersion: '1.3.0', downloads: [mac()] });
    const cases: [string, string, boolean, boolean][] = [
      ['1.2.3', 'macos-x64', true, true],
      ['1.0.0', 'macos-x64', true, true],
      ['1.2.4', 'macos-x64', false, true],
      ['1.3.0', 'macos-x64', false, false],
      ['1.2.4', 'linux-x64', false, false],
    ];
    for (const [version, platform, required, available] of cases) {
      expect(decideUpdate({ version, platform }, p), `${version} ${platform}`).toMatchObject({ required, available });
    }
  });

  it('falls back to the last valid policy when the platform answers a bad one', async () => {
    const p = installPlatform();
    const good = { ...base, targetVersion: '9.0.0', downloads: [mac()] };
    p.on('GET', '/v1/desktop/update-policy', () => ({ body: good }));
    await fetchUpdatePolicy(PLATFORM);
    expect(JSON.parse(localStorage.getItem(UPDATE_POLICY_PREFIX + PLATFORM) ?? '{}').targetVersion).toBe('9.0.0');
    p.on('GET', '/v1/desktop/update-policy', () => ({ body: { ...good, downloads: [mac(['https://x.test/a#b'])] } }));
    expect((await fetchUpdatePolicy(PLATFORM)).targetVersion).toBe('9.0.0');
    localStorage.clear();
    await expect(fetchUpdatePolicy(PLATFORM)).rejects.toThrow('更新下载地址无效');
    p.on('GET', '/v1/desktop/update-policy', () => ({ status: 503 }));
    await expect(fetchUpdatePolicy(PLATFORM)).rejects.toThrow('更新策略暂时无法获取');
  });

  it('goes through the platform request: a failed fetch is recorded with its request', async () => {
    const d = installDesktop();
    const p = installPlatform();
    p.on('GET', '/v1/desktop/update-policy', () => 'network-failure');
    await expect(fetchUpdatePolicy(PLATFORM)).rejects.toThrow();
    await settle();
    const recorded = d.recorded as { operation: string; errorClass: string; detail?: string }[];
    expect(recorded.find((e) => e.errorClass === 'network_request_failed')).toMatchObject({
      operation: 'desktop-update-policy-fetch',
      detail: `${PLATFORM}/v1/desktop/update-policy`,
    });
    expect(p.to('GET', '/v1/desktop/update-policy')[0].headers.authorization).toBeUndefined();
  });
});
