// Installing an Agent from the Agents page against the real daemon and its
// job driver, with the fake platform publishing the Agent's workflows: the
// task strip follows the running task, the drawer shows its log formatted,
// once the job ends the card is detected as installed, and a new session
// can be asked for it. An install that fails while the drawer is closed is
// told on its card and in the task button, in words of its own failure,
// until its log is opened.
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { App, FakePlatform, eventually, publishedOperations } from './rig.mjs';

const AGENT = 'demo';
let platform;
let app;

// The install prints a download progress row of curl on stderr, then waits
// for the test's go file before it reports the Agent installed; detection
// follows the marker file the install leaves.
const INSTALL = [
  "printf '  %% Total    %% Received %% Xferd  Average Speed   Time    Time     Time  Current\\n' >&2",
  "printf ' 45  100M   45 45.2M    0     0  10.1M      0  0:00:09  0:00:04  0:00:05 10.2M\\n' >&2",
  'while [ ! -e "$HOME/go" ]; do sleep 0.05; done',
  'touch "$HOME/demo-installed"',
  `printf 'STATUS=installed\\nVERSION=2.4.1\\nCOMMAND_PATH=/opt/demo\\n' > "$TAVRIN_RESULT_FILE"`,
].join('\n');
const DETECT = [
  'if [ -e "$HOME/demo-installed" ]; then',
  `  printf 'STATUS=installed\\nVERSION=2.4.1\\nCOMMAND_PATH=/opt/demo\\n' > "$TAVRIN_RESULT_FILE"`,
  'else',
  `  printf 'STATUS=not_installed\\n' > "$TAVRIN_RESULT_FILE"`,
  'fi',
].join('\n');

// A download in the script that the server answers 404: curl says so and
// the script exits 7, once the test's go file is there.
const BROKEN = 'broken';
const BROKEN_INSTALL = [
  'while [ ! -e "$HOME/go-broken" ]; do sleep 0.05; done',
  "printf 'curl: (22) The requested URL returned error: 404\\n' >&2",
  'exit 7',
].join('\n');
const NOT_INSTALLED = `printf 'STATUS=not_installed\\n' > "$TAVRIN_RESULT_FILE"`;

function runtimeConfig(scripts, agent = AGENT) {
  return { agentId: agent, platform: 'macos-x86_64', capabilities: {}, effectiveConfig: {}, ...publishedOperations(agent, scripts), supported: true };
}

before(async () => {
  platform = await FakePlatform.start();
  await platform.reply('GET', '/v1/agents/catalog', 200, {
    agents: [
      {
        agentId: AGENT,
        displayName: 'Demo Agent',
        description: '用于浏览器测试的示例 Agent，它的安装流程会打印下载进度并等待测试放行，之后由检测流程确认安装结果。',
        publisher: 'Tests',
        sortOrder: 1,
        hasOffering: true,
        capabilities: { supportedOperations: ['install', 'detect', 'startSession'], sessionManagement: true, apiConfig: false },
      },
      {
        agentId: BROKEN,
        displayName: 'Broken Agent',
        description: '安装脚本的下载会得到 404。',
        publisher: 'Tests',
        sortOrder: 2,
        hasOffering: true,
        capabilities: { supportedOperations: ['install', 'detect'], sessionManagement: true, apiConfig: false },
      },
    ],
  });
  await platform.reply('GET', `/v1/agents/${BROKEN}/offerings`, 200, {
    offerings: [{ offeringId: `${BROKEN}-install`, agentId: BROKEN, operation: 'install', platform: 'macos-x86_64', channel: 'stable', descriptorId: 'descriptor-1', retryWindowSeconds: 600, revision: 1 }],
  });
  await platform.reply('GET', `/v1/agents/${BROKEN}/runtime-config`, 200, runtimeConfig({ install: BROKEN_INSTALL, detect: NOT_INSTALLED }, BROKEN));
  await platform.reply('GET', `/v1/agents/${AGENT}/offerings`, 200, {
    offerings: [{ offeringId: `${AGENT}-install`, agentId: AGENT, operation: 'install', platform: 'macos-x86_64', channel: 'stable', descriptorId: 'descriptor-1', retryWindowSeconds: 600, revision: 1 }],
  });
  await platform.reply('GET', `/v1/agents/${AGENT}/runtime-config`, 200, runtimeConfig({ install: INSTALL, detect: DETECT }));
  app = await App.start(platform);
});
after(async () => {
  await app?.stop();
  await platform?.stop();
});

test('install from the Agents page', async () => {
  const page = app.page;
  const card = page.locator(`.agent-card[data-agent-id="${AGENT}"]`);
  // First boot registers the account and starts the daemon; detection then
  // puts the Agent under "可安装".
  await card.getByRole('button', { name: '一键安装' }).waitFor({ timeout: 120000 });
  await eventually(() => card.getByRole('button', { name: '一键安装' }).isEnabled(), { timeout: 60000 });
  await card.getByRole('button', { name: '一键安装' }).click();

  const dialog = page.getByRole('dialog', { name: '准备安装 Demo Agent' });
  const go = dialog.getByRole('button', { name: '继续安装' });
  await eventually(() => go.isEnabled(), { timeout: 90000 });
  assert.match(await dialog.textContent(), /尚未安装/);
  await go.click();
  await dialog.waitFor({ state: 'detached', timeout: 30000 });

  // The task strip follows the running task.
  const strip = page.locator(`.task-strip[data-agent-id="${AGENT}"]`);
  await strip.waitFor({ timeout: 30000 });
  assert.match(await strip.textContent(), /Demo Agent 安装正在/);
  await eventually(async () => /\d\d:\d\d/.test(await strip.textContent()));

  // The drawer shows the log formatted: the progress row translated, the
  // header of the meter left out.
  await page.getByRole('button', { name: /查看后台任务，1 个正在运行/ }).click();
  const drawer = page.getByRole('dialog', { name: '后台任务' });
  await drawer.locator('.task-row__head').first().click();
  const log = drawer.getByTestId('task-log');
  await eventually(async () => (await log.textContent()).includes('下载中 45%（45.2M / 100M）'), { timeout: 60000 });
  const text = await log.textContent();
  assert.doesNotMatch(text, /% Total/);
  assert.match(text, /实时日志|下载中/);
  await app.screenshot('agents-install-running');

  writeFileSync(join(app.root, 'home', 'go'), 'x');
  await drawer.getByText('完整任务日志').waitFor({ timeout: 120000 });
  await page.keyboard.press('Escape');
  await drawer.waitFor({ state: 'detached' });

  // The finished task refreshes the catalog; detection finds it installed.
  await page.locator('.agents-section[data-section="installed"]').locator(`.agent-card[data-agent-id="${AGENT}"]`).waitFor({ timeout: 120000 });
  assert.equal(await page.locator('.agents-section__title').first().textContent(), '已安装');
  assert.equal(await card.locator('.badge').first().textContent(), 'v2.4.1');
  assert.ok(existsSync(join(app.root, 'home', 'demo-installed')));
  const listed = await app.command('agent_task_list');
  assert.equal(listed[0].status, 'completed');
  await app.screenshot('agents-install-done');

  // The sessions page offers the installed Agent from the same catalog:
  // "新建会话" opens its new-session form for it.
  await card.getByRole('button', { name: '新建会话' }).click();
  const form = page.getByRole('dialog', { name: '启动 Agent' });
  await form.waitFor({ timeout: 30000 });
  assert.match(await form.textContent(), /Demo Agent/);
  await form.getByRole('radio', { name: '标准权限' }).waitFor();
  await form.getByRole('button', { name: '取消' }).click();
  await form.waitFor({ state: 'detached' });
  assert.deepEqual(app.pageErrors, []);
});

test('a failed install stays told on its card and in the task button until its log is opened', async () => {
  const page = app.page;
  const card = page.locator(`.agent-card[data-agent-id="${BROKEN}"]`);
  const install = card.getByRole('button', { name: '一键安装' });
  await eventually(() => install.isEnabled(), { timeout: 120000 });
  await install.click();
  const dialog = page.getByRole('dialog', { name: '准备安装 Broken Agent' });
  const go = dialog.getByRole('button', { name: '继续安装' });
  await eventually(() => go.isEnabled(), { timeout: 90000 });
  await go.click();
  await dialog.waitFor({ state: 'detached', timeout: 30000 });
  await page.getByRole('button', { name: /查看后台任务，1 个正在运行/ }).waitFor({ timeout: 30000 });

  // It fails with no drawer open.
  writeFileSync(join(app.root, 'home', 'go-broken'), 'x');
  const failure = card.getByTestId('task-failure');
  await failure.waitFor({ timeout: 120000 });
  assert.equal(await failure.locator('.issue-row__text').textContent(), '安装任务失败：安装程序返回错误');
  const fab = page.getByRole('button', { name: '查看后台任务，0 个正在运行，1 个失败待查看' });
  await fab.waitFor({ timeout: 30000 });
  assert.equal(await fab.locator('.task-fab__count').textContent(), '1');
  await app.settled();
  await app.screenshot('agents-install-failed');

  // A restart of the window does not make it news of the past, nor lose
  // its summary (the task is now read from the daemon's list).
  await page.reload();
  await failure.waitFor({ timeout: 120000 });
  await fab.waitFor({ timeout: 30000 });
  assert.equal(await failure.locator('.issue-row__text').textContent(), '安装任务失败：安装程序返回错误');

  // The card's way to the log: the drawer opens on the failed task, its
  // bar drawn as failed, not in the colour of progress.
  await failure.getByRole('button', { name: '查看日志' }).click();
  const drawer = page.getByRole('dialog', { name: '后台任务' });
  const row = drawer.locator('.task-row', { hasText: 'Broken Agent' });
  assert.equal(await row.locator('.task-row__message').textContent(), '安装任务失败：安装程序返回错误');
  const colours = await row.locator('.progress-bar__fill').evaluate((fill) => {
    const probe = document.createElement('div');
    document.body.append(probe);
    const of = (v) => {
      probe.style.color = `var(${v})`;
      return getComputedStyle(probe).color;
    };
    const out = { fill: getComputedStyle(fill).backgroundColor, accent: of('--accent'), danger: of('--danger') };
    probe.remove();
    return out;
  });
  assert.equal(colours.fill, colours.danger, JSON.stringify(colours));
  const log = drawer.getByTestId('task-log');
  await eventually(async () => (await log.textContent()).includes('curl: (22) The requested URL returned error: 404'), { timeout: 60000 });
  await app.screenshot('agents-install-failed-log');
  await page.keyboard.press('Escape');
  await drawer.waitFor({ state: 'detached' });

  // Seen: the card and the button are as before the install.
  await failure.waitFor({ state: 'detached', timeout: 30000 });
  await page.getByRole('button', { name: '查看后台任务，0 个正在运行' }).waitFor();
  await page.reload();
  await card.getByRole('button', { name: '一键安装' }).waitFor({ timeout: 120000 });
  await page.getByRole('button', { name: '查看后台任务，0 个正在运行' }).waitFor({ timeout: 60000 });
  assert.equal(await card.getByTestId('task-failure').count(), 0);
  assert.deepEqual(app.pageErrors, []);
});
