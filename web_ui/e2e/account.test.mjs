// The account screens against the fake platform: the subscription centre
// with a quota, signing in again with an e-mail code (the new session is
// stored through the daemon), and the gate that holds the interface until
// an e-mail address is bound; a sign-in whose session cannot be stored.
import assert from 'node:assert/strict';
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { App, FakePlatform, eventually, runningProcess } from './rig.mjs';

let platform;
let app;

before(async () => {
  platform = await FakePlatform.start();
  await platform.reply('GET', '/v1/api-subscription/summary', 200, {
    accountReady: true,
    deviceReady: true,
    quota: {
      subscriptions: [
        { id: 'd', plan_name: '月卡 Pro', quota_mode: 'daily_reset', is_current: true, today_remaining: 2.5, daily_quota: 5, today_used: 2.5 },
        { id: 'f', plan_name: '余额包', is_current: true, current_remaining: 10, total_quota: 20, expires_at: '2030-02-01T00:00:00Z' },
      ],
    },
  });
  await platform.reply('GET', '/v1/api-subscription/usage', 200, {
    page: 1,
    items: [{ model: 'm1', time: '2030-01-01T08:00:00Z', groupName: '渠道一', inputTokens: 1200, outputTokens: 30, totalTokens: 1230, cost: 0.0012, status: '成功' }],
  });
  app = await App.start(platform);
  await eventually(async () => (await app.command('daemon_state_get', { key: 'account_auth_session' }))?.accountId, { timeout: 90000 });
});
after(async () => {
  await app?.stop();
  await platform?.stop();
});

async function shoot(name) {
  await app.settled();
  assert.deepEqual(await app.layoutProblems(), [], name);
  await app.screenshot(name);
}

test('the subscription centre shows the quota and the call record', async () => {
  const page = app.page;
  await page.locator('.nav').getByRole('button', { name: '订阅中心' }).click();
  await page.getByText('今日还可用 · USD').waitFor({ timeout: 30000 });
  await page.getByText('12.5', { exact: true }).waitFor();
  await page.getByText('2 个', { exact: true }).waitFor();
  await page.getByText(/上次完整更新：/).waitFor();
  await shoot('subscription-overview');
  await page.getByRole('tab', { name: '调用记录' }).click();
  await page.getByText('渠道一').waitFor({ timeout: 30000 });
  assert.match(await page.locator('.usage-row').innerText(), /输入 1,200 · 输出 30 · 合计 1,230/);
  await shoot('subscription-usage');
  const [usage] = await platform.requestsTo('GET', '/v1/api-subscription/usage');
  assert.match(usage.query, /page=1/);
  assert.equal(usage.headers.authorization, 'Bearer e2e-access-token');
});

test('signing in with an e-mail code stores the session for about an hour', async () => {
  const page = app.page;
  await platform.reply('POST', '/v1/auth/email-codes', 200, { requestId: 'req-1', expiresIn: 60, debugCode: '246810' });
  await platform.reply('POST', '/v1/auth/email-codes/verify', 200, { accountId: 'account-2', accessToken: 'e2e-access-token', expiresIn: 3600 });
  await page.getByRole('button', { name: /系统设置/ }).first().click();
  await page.getByRole('button', { name: '退出登录' }).click();
  // Sign-out has cleared the stored session before a new one is made.
  await eventually(async () => (await app.command('daemon_state_get', { key: 'account_auth_session' })) === null, { timeout: 60000 });
  await page.locator('.nav').getByRole('button', { name: '订阅中心' }).click();
  await page.getByText('登录后管理订阅').waitFor({ timeout: 30000 });
  await page.getByRole('button', { name: '登录并继续' }).click();

  const dialog = page.getByRole('dialog');
  await dialog.getByText('登录或注册').waitFor();
  await dialog.getByRole('button', { name: '发送验证码' }).click();
  await dialog.getByText('请输入有效的邮箱地址').waitFor();
  await dialog.getByLabel('邮箱地址').fill('me@example.test');
  await dialog.getByLabel('邮箱地址').press('Enter');
  await dialog.getByText('预览验证码：246810').waitFor({ timeout: 30000 });
  await dialog.getByText(/秒后可重新发送/).waitFor();
  await shoot('sign-in-code');
  await dialog.getByLabel('验证码').fill('24a6810');
  assert.equal(await dialog.getByLabel('验证码').inputValue(), '246810');
  const before = Date.now();
  await dialog.getByRole('button', { name: '完成登录' }).click();
  await dialog.waitFor({ state: 'detached', timeout: 30000 });

  const stored = await eventually(async () => {
    const s = await app.command('daemon_state_get', { key: 'account_auth_session' });
    if (s?.accountId !== 'account-2') throw new Error(`stored: ${JSON.stringify(s)}`);
    return s;
  }, { timeout: 60000 });
  assert.equal(stored.email, 'me@example.test');
  assert.ok(stored.expiresAt >= before + 3600_000 - 1000 && stored.expiresAt <= Date.now() + 3600_000, String(stored.expiresAt - before));
  const [verify] = await platform.requestsTo('POST', '/v1/auth/email-codes/verify');
  assert.deepEqual(Object.keys(JSON.parse(verify.body)).sort(), ['code', 'deviceId', 'email', 'requestId']);
  assert.equal(JSON.parse(verify.body).code, '246810');
  // The centre shows the new account's quota.
  await page.getByText('今日还可用 · USD').waitFor({ timeout: 30000 });
  await page.getByText('me@example.test').first().waitFor();
  assert.deepEqual(app.pageErrors, []);
});

test('a required e-mail binding holds the interface until an address is bound', async () => {
  const page = app.page;
  await platform.reply('GET', '/v1/account/operational-settings', 200, { resolved: true, requireEmailBinding: true, emailBound: false });
  await platform.reply('POST', '/v1/account/email-codes', 200, { requestId: 'bind-1', debugCode: '135790' });
  await platform.reply('POST', '/v1/account/emails/verify', 200, {});
  await page.reload();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('请完成邮箱绑定后继续使用。').waitFor({ timeout: 60000 });
  assert.equal(await dialog.getByRole('button', { name: '关闭' }).count(), 0);
  // Everything behind the dialog is inert.
  assert.equal(await page.locator('.gate-content').getAttribute('inert'), '');
  await shoot('email-binding-required');
  await page.keyboard.press('Escape');
  await dialog.getByLabel('常用邮箱').fill('keep@example.test');
  await dialog.getByRole('button', { name: '发送验证码' }).click();
  await dialog.getByText('验证码已发送（测试码 135790）').waitFor({ timeout: 30000 });
  assert.ok(await dialog.getByLabel('常用邮箱').isDisabled());
  assert.ok(await dialog.getByRole('button', { name: '确认绑定' }).isDisabled());
  await dialog.getByLabel('验证码').fill('135790');
  await platform.reply('GET', '/v1/account/operational-settings', 200, { resolved: true, requireEmailBinding: true, emailBound: true });
  await dialog.getByRole('button', { name: '确认绑定' }).click();
  await dialog.waitFor({ state: 'detached', timeout: 30000 });
  assert.equal(await page.locator('.gate-content').getAttribute('inert'), null);
  const [verify] = await platform.requestsTo('POST', '/v1/account/emails/verify');
  assert.deepEqual(JSON.parse(verify.body), { requestId: 'bind-1', email: 'keep@example.test', code: '135790', deviceId: JSON.parse(verify.body).deviceId });
  assert.equal(verify.headers.authorization, 'Bearer e2e-access-token');

  // With an address bound, the settings page's dialog only shows it.
  await platform.reply('GET', '/v1/account', 200, { accountId: 'account-2', email: 'me@example.test', boundEmail: 'keep@example.test' });
  await page.getByRole('button', { name: /系统设置/ }).first().click();
  await page.getByRole('button', { name: '邮箱信息' }).click({ timeout: 30000 });
  const info = page.getByRole('dialog');
  await info.getByText('已绑定邮箱').waitFor();
  assert.match(await info.innerText(), /keep@example\.test/);
  assert.equal(await info.getByRole('button', { name: '发送验证码' }).count(), 0);
  await page.keyboard.press('Escape');
  await info.waitFor({ state: 'detached' });
  assert.deepEqual(app.pageErrors, []);
});

// Last: it leaves the daemon's state directory unusable.
test('a refused code says so; a right code whose session cannot be stored shows the store failure', async () => {
  const page = app.page;
  await platform.reply('POST', '/v1/auth/email-codes', 200, { requestId: 'req-3', expiresIn: 60, debugCode: '112233' });
  await platform.reply('POST', '/v1/auth/email-codes/verify', 400, {});
  await page.getByRole('button', { name: /系统设置/ }).first().click();
  await page.getByRole('button', { name: '退出登录' }).click();
  await eventually(async () => (await app.command('daemon_state_get', { key: 'account_auth_session' })) === null, { timeout: 60000 });
  await page.locator('.nav').getByRole('button', { name: '订阅中心' }).click();
  await page.getByRole('button', { name: '登录并继续' }).click({ timeout: 30000 });
  const dialog = page.getByRole('dialog');
  await dialog.getByLabel('邮箱地址').fill('me@example.test');
  await dialog.getByRole('button', { name: '发送验证码' }).click();
  await dialog.getByText('预览验证码：112233').waitFor({ timeout: 30000 });
  await dialog.getByLabel('验证码').fill('112233');
  const alert = dialog.getByRole('alert');
  await dialog.getByRole('button', { name: '完成登录' }).click();
  await alert.getByText('验证码无效或已过期').waitFor({ timeout: 30000 });

  // The daemon goes and its state directory becomes a file: the code is
  // right, the session cannot be kept.
  await platform.reply('POST', '/v1/auth/email-codes/verify', 200, { accountId: 'account-3', accessToken: 'e2e-access-token', expiresIn: 3600 });
  const dir = join(app.dataHome, 'com.maldrix.tavrin', 'task-daemon');
  const { pid } = JSON.parse(readFileSync(join(dir, 'endpoint.json'), 'utf8'));
  process.kill(pid, 'SIGKILL');
  await eventually(() => !runningProcess(pid));
  renameSync(dir, `${dir}.gone`);
  writeFileSync(dir, 'not a directory');
  await dialog.getByRole('button', { name: '完成登录' }).click();
  await eventually(async () => (await alert.count()) > 0 && !(await alert.innerText()).includes('验证码'), { timeout: 60000 });
  assert.match(await alert.innerText(), /无法创建后台任务目录/);
  // Still signed out: nothing was stored, nothing is told otherwise.
  assert.ok(await dialog.isVisible());
  assert.deepEqual(app.pageErrors, []);
});
