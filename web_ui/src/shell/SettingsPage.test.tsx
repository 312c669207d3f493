import { afterEach, describe, expect, it } from 'vitest';
import { installDesktop, resetAll } from '../test/fakes';
import { click, flushAct, render, unmountAll } from '../test/render';
import { fakeShell } from '../test/shell';
import { ShellContext } from './context';
import { SettingsPage } from './SettingsPage';

afterEach(async () => {
  await unmountAll();
  resetAll();
});

async function settings() {
  const r = await render(
    <ShellContext.Provider value={fakeShell({ page: 'account' })}>
      <SettingsPage />
    </ShellContext.Provider>,
  );
  await flushAct();
  return r.container;
}

const versions = { desktopVersion: '1.0.0', daemonVersion: '1.0.0' };

describe('settings page', () => {
  it('reads the auto-start settings at opening and shows the section only where supported', async () => {
    const d = installDesktop({ local_runtime_versions: () => versions, terminal_settings: () => ({ options: [] }), auto_start_settings: () => ({ supported: false, enabled: false }) });
    let root = await settings();
    expect(d.callsOf('auto_start_settings')).toHaveLength(1);
    expect(root.textContent).not.toContain('登录时启动');
    await unmountAll();

    const e = installDesktop({
      local_runtime_versions: () => versions,
      terminal_settings: () => ({ options: [] }),
      auto_start_settings: () => ({ supported: true, enabled: false }),
      set_auto_start_enabled: () => Promise.reject('当前系统不支持此项设置'),
    });
    root = await settings();
    expect(root.textContent).toContain('登录时启动');
    await click(root.querySelector<HTMLButtonElement>('[role="switch"][aria-label="登录时启动"]')!);
    await flushAct();
    expect(e.callsOf('set_auto_start_enabled')).toEqual([{ enabled: true }]);
    expect(root.textContent).toContain('当前系统不支持此项设置');
  });

  it('names the versions refresh button', async () => {
    installDesktop({ local_runtime_versions: () => versions, terminal_settings: () => ({ options: [] }), auto_start_settings: () => ({ supported: false, enabled: false }) });
    const root = await settings();
    const refresh = root.querySelector<HTMLButtonElement>('button[title="刷新版本信息"]')!;
    expect(refresh.textContent?.trim()).toBe('刷新');
  });
});
