// The shell on an empty installation: boot registers an account with the
// platform, stores it through the daemon, and the frame renders in both
// themes and in the portrait layout. Also the loopback bridge's peer checks
// as a browser sees them: the page's own origin with the token may call,
// nobody else.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { App, FakePlatform, PORTRAIT_VIEWPORT, eventually } from './rig.mjs';

let platform;
let app;
before(async () => {
  platform = await FakePlatform.start();
  // A failing update check gives a diagnostic before any account exists.
  await platform.reply('GET', '/v1/desktop/update-policy', 503, { error: { code: 'unavailable', message: 'down' } });
  app = await App.start(platform);
});
after(async () => {
  await app?.stop();
  await platform?.stop();
});

test('entry page', async () => {
  assert.equal(await app.page.title(), '一站式 Agent 工具箱');
  assert.equal(await app.page.locator('html').getAttribute('lang'), 'zh-CN');
  await app.page.getByRole('button', { name: 'AI工作台' }).waitFor({ timeout: 10000 });
  assert.equal(await app.page.locator('html').getAttribute('data-theme'), 'dark');
});

test('first boot registers the device and stores the account session through the daemon', async () => {
  // The first boot starts the task daemon, which can take a while on a
  // loaded machine with a sanitizer build.
  const [registration] = await eventually(() => platform.requestsTo('POST', '/v1/auth/first-register').then((l) => l.length && l), {
    timeout: 90000,
  });
  const sent = JSON.parse(registration.body);
  assert.match(sent.deviceId, /\S/);
  assert.equal(sent.appVersion, 'desktop');
  assert.equal(sent.installationId, sent.deviceId);

  // The sidebar shows the new account.
  await app.page.getByText('u-1@users.tavrin.test').waitFor({ timeout: 10000 });
  const stored = await app.command('daemon_state_get', { key: 'account_auth_session' });
  assert.equal(stored.accountId, 'account-1');
  assert.equal(stored.accessToken, 'e2e-access-token');
  assert.ok(stored.expiresAt > Date.now());

  // The device is registered with the account's token, and its identity kept.
  const [device] = await eventually(() => platform.requestsTo('POST', '/v1/devices/register').then((l) => l.length && l));
  assert.equal(device.headers.authorization, 'Bearer e2e-access-token');
  assert.equal(JSON.parse(device.body).deviceId, sent.deviceId);
  const identity = await app.command('daemon_state_get', { key: 'device_identity' });
  assert.equal(identity.deviceId, sent.deviceId);
  assert.ok(['machine', 'random'].includes(identity.mode));
  // Operational settings are read for the signed-in account.
  await eventually(() => platform.requestsTo('GET', '/v1/account/operational-settings').then((l) => l.length > 0));
  assert.deepEqual(app.pageErrors, []);
});

test('a failure before sign-in is queued by the desktop and uploaded once an account exists', async () => {
  const events = await eventually(async () => {
    const sent = (await platform.requestsTo('POST', '/v1/diagnostics/events')).map((r) => ({ auth: r.headers.authorization, body: JSON.parse(r.body) }));
    return sent.some((e) => e.body.operation === 'desktop-update-policy-fetch' && e.body.errorClass === 'ui_operation_failed') && sent;
  });
  // The platform request records the answer, the update check its failure.
  const request = events.find((x) => x.body.operation === 'desktop-update-policy-fetch' && x.body.errorClass === 'http_request_failed');
  assert.match(request?.body.errorMessage ?? '', /^HTTP 503/);
  const e = events.find((x) => x.body.operation === 'desktop-update-policy-fetch' && x.body.errorClass === 'ui_operation_failed');
  assert.equal(e.auth, 'Bearer e2e-access-token');
  assert.equal(e.body.errorClass, 'ui_operation_failed');
  assert.equal(e.body.errorMessage, '更新策略暂时无法获取');
  assert.match(e.body.deviceId, /\S/);
  // The desktop's queue is empty again.
  await eventually(async () => (await app.command('diagnostics_pending')).length === 0);
});

async function shoot(name) {
  await app.settled();
  assert.deepEqual(await app.layoutProblems(), [], name);
  await app.screenshot(name);
}

test('screens in both themes', async () => {
  const page = app.page;
  await shoot('agents-dark');
  await page.getByRole('button', { name: /系统设置/ }).first().click();
  await page.getByRole('button', { name: '浅色模式' }).waitFor();
  await shoot('settings-dark');
  await page.getByRole('button', { name: '浅色模式' }).click();
  assert.equal(await page.locator('html').getAttribute('data-theme'), 'light');
  assert.equal(await page.evaluate(() => localStorage.getItem('tavrin.appearance')), 'light');
  await shoot('settings-light');
  await page.getByRole('button', { name: '会话管理' }).click();
  await shoot('sessions-light');
  await page.getByRole('button', { name: '收起导航栏' }).click();
  await shoot('collapsed-light');
  await page.getByRole('button', { name: '展开导航栏' }).click();
});

test('portrait layout: revealed by three clicks, drawer navigation, back to desktop', async () => {
  const page = app.page;
  await page.getByRole('button', { name: /系统设置/ }).first().click();
  assert.equal(await page.getByRole('switch', { name: '竖屏展示' }).count(), 0);
  const title = page.getByRole('button', { name: '系统设置', exact: true }).last();
  for (let i = 0; i < 3; i++) await title.click();
  await page.setViewportSize(PORTRAIT_VIEWPORT);
  await page.getByRole('switch', { name: '竖屏展示' }).click();
  assert.equal(await page.locator('html').getAttribute('data-layout'), 'portrait');
  assert.equal(await page.evaluate(() => localStorage.getItem('tavrin.displayLayout')), 'portrait');
  await page.getByRole('button', { name: '大号' }).click();
  assert.equal(await page.locator('html').getAttribute('data-presentation-text'), 'extra');
  await shoot('portrait-settings-light');
  await page.getByRole('button', { name: '紧凑' }).click();

  await page.getByRole('button', { name: '打开导航菜单' }).click();
  const drawer = page.getByRole('dialog', { name: '导航菜单' });
  await drawer.waitFor();
  await shoot('portrait-drawer-light');
  await page.keyboard.press('Escape');
  await drawer.waitFor({ state: 'detached' });
  await page.getByRole('button', { name: '打开导航菜单' }).click();
  await drawer.getByRole('button', { name: 'AI工作台' }).click();
  await drawer.waitFor({ state: 'detached' });
  await page.locator('.portrait-bar__page', { hasText: 'AI工作台' }).waitFor();
  await page.getByRole('button', { name: '打开导航菜单' }).click();
  await drawer.getByRole('button', { name: '会话管理' }).click();
  await page.getByRole('heading', { name: '会话管理' }).waitFor();
  await shoot('portrait-sessions-light');

  await page.locator('html').evaluate(() => localStorage.setItem('tavrin.appearance', 'dark'));
  await page.reload();
  // The layout is restored at boot.
  await page.getByRole('button', { name: '打开导航菜单' }).waitFor();
  await shoot('portrait-agents-dark');
  await page.getByRole('button', { name: '退出竖屏展示' }).click();
  assert.equal(await page.locator('html').getAttribute('data-layout'), 'desktop');
  await page.setViewportSize({ width: 1360, height: 860 });
});

const call = (token) =>
  app.page.evaluate(async (t) => {
    const headers = { 'Content-Type': 'application/json' };
    if (t) headers['X-Tavrin-Token'] = t;
    const res = await fetch('/ipc/auto_start_settings', { method: 'POST', headers, body: '{}' });
    return { status: res.status, body: await res.json() };
  }, token);

test('a command answers the page with the token', async () => {
  const got = await call(app.ready.token);
  assert.equal(got.status, 200);
  assert.deepEqual(got.body, { ok: true, value: { supported: false, enabled: false } });
});

test('a call without the token is refused', async () => {
  assert.equal((await call(null)).status, 403);
});

test('another origin cannot call', async () => {
  const other = await app.context.newPage();
  await other.goto('about:blank');
  const result = await other.evaluate(
    async ({ url, token }) => {
      try {
        const res = await fetch(url, { method: 'POST', headers: { 'X-Tavrin-Token': token }, body: '{}' });
        return `answered ${res.status}`;
      } catch {
        return 'refused';
      }
    },
    { url: `http://127.0.0.1:${app.ready.port}/ipc/auto_start_settings`, token: app.ready.token },
  );
  assert.equal(result, 'refused');
  await other.close();
});
