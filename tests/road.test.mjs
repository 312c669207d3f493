// The main road as a user walks it, end to end over the real programs: the
// fake platform on loopback publishes a demo Agent whose verified install
// script installs a small interactive program and whose start script runs
// it. The interface signs in with an e-mail code, installs the Agent from the
// Agents page, starts a session and types into it; the desktop process is
// stopped and the real window (tavrin-desktop on a private Xvfb server) is
// started on the same home, finds the session running, shows its screen and
// takes keys; the window is closed; the interface comes back, the session
// still runs; the daemon is killed with SIGKILL and the watchdog's new daemon
// adopts the same session host, while the open terminal view reconnects by
// itself; a routed model configuration is applied and
// the Agent's own request reaches the fake upstream through the router on
// 127.0.0.1:60011. Last, no secret of the run may be on disk in the clear.
//
// The page is driven by Chromium over the loopback bridge (the desktop's
// App and command table, without GTK), the window by XTest through
// tavrin-x11-probe. Screenshots go to TAVRIN_E2E_SHOTS.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, test } from 'node:test';
import { App, FakePlatform, daemonPids, endDaemon, eventually, homeEnv, publishedOperations, removeTree, runningProcess, startRealDesktop } from '../web_ui/e2e/rig.mjs';

const AGENT = 'demo';
const NAME = 'Demo CLI';
const TITLE = 'Tavrin Agent 工具箱';
// The window's size on a 1920 x 1080 screen without a window manager; the
// browser runs at the same size so that its layout places the controls
// where the window's does.
const VIEWPORT = { width: 1320, height: 860 };
const ACCOUNT_TOKEN = 'road-account-token-5d1e7c';
const CHANNEL_KEY = 'sk-road-channel-key-93b2f0';

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run through ctest)`);
  return v;
}

// ---- the demo Agent ----

// The program the install puts in place: a prompt that answers each line,
// and on "ask" sends one chat request as its configuration file says.
const PROGRAM = `#!/bin/sh
echo "Demo CLI 2.4.1 ready"
while printf 'demo> ' && IFS= read -r line; do
  case "$line" in
    ask) python3 "$HOME/demo/ask.py" ;;
    *) echo "you said: $line" ;;
  esac
done
`;
const ASK = `import json, os, urllib.request
c = json.load(open(os.path.join(os.environ['HOME'], 'demo', 'config.json')))
req = urllib.request.Request(c['baseUrl'] + '/v1/chat/completions', method='POST',
    data=json.dumps({'model': c['models'][0], 'messages': [{'role': 'user', 'content': 'road'}]}).encode(),
    headers={'Content-Type': 'application/json', 'Authorization': 'Bearer ' + c['apiKey']})
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
answer = json.load(opener.open(req, timeout=30))
print('answer:', answer['choices'][0]['message']['content'])
`;

// The install prints a download row of curl, waits for the test's go file
// (so the running task can be seen), then writes the program.
const INSTALL = [
  "printf ' 45  100M   45 45.2M    0     0  10.1M      0  0:00:09  0:00:04  0:00:05 10.2M\\n' >&2",
  'while [ ! -e "$HOME/go" ]; do sleep 0.05; done',
  'mkdir -p "$HOME/demo"',
  `cat > "$HOME/demo/demo-cli" <<'PROGRAM'\n${PROGRAM}PROGRAM`,
  `cat > "$HOME/demo/ask.py" <<'ASK'\n${ASK}ASK`,
  'chmod 755 "$HOME/demo/demo-cli"',
  `printf 'STATUS=installed\\nVERSION=2.4.1\\nCOMMAND_PATH=%s\\n' "$HOME/demo/demo-cli" > "$TAVRIN_RESULT_FILE"`,
].join('\n');
const DETECT = [
  'if [ -x "$HOME/demo/demo-cli" ]; then',
  `  printf 'STATUS=installed\\nVERSION=2.4.1\\nCOMMAND_PATH=%s\\n' "$HOME/demo/demo-cli" > "$TAVRIN_RESULT_FILE"`,
  'else',
  `  printf 'STATUS=not_installed\\n' > "$TAVRIN_RESULT_FILE"`,
  'fi',
].join('\n');
const START = 'exec "$HOME/demo/demo-cli"\n';
const CONFIG = 'cat "$TAVRIN_CONFIG_PARAMETERS" | tavrin_write_config "$HOME/demo/config.json"\n';

const CAPABILITIES = { runtimeMode: 'cli', supportedOperations: ['install', 'detect', 'startSession'], sessionManagement: true, apiConfig: true };

function runtimeConfig() {
  const published = publishedOperations(AGENT, { install: INSTALL, detect: DETECT, startSession: START });
  return { agentId: AGENT, platform: 'macos-x86_64', capabilities: CAPABILITIES, baseConfig: {}, effectiveConfig: {}, configRevision: 'rev-1', ...published, supported: true };
}

async function publish(platform) {
  await platform.reply('GET', '/v1/agents/catalog', 200, {
    agents: [{ agentId: AGENT, displayName: NAME, description: '端到端测试用的示例 Agent：安装一个小的交互程序，会话中运行它。', publisher: 'Tests', sortOrder: 1, hasOffering: true, capabilities: CAPABILITIES }],
  });
  await platform.reply('GET', `/v1/agents/${AGENT}/offerings`, 200, {
    offerings: [{ offeringId: `${AGENT}-install`, agentId: AGENT, operation: 'install', platform: 'macos-x86_64', channel: 'stable', descriptorId: 'descriptor-1', retryWindowSeconds: 600, revision: 1 }],
  });
  await platform.reply('GET', `/v1/agents/${AGENT}/runtime-config`, 200, runtimeConfig());
  const modelTypes = [{ key: 'openai', displayName: 'OpenAI', enabled: true, sortOrder: 1, description: '通用对话模型', models: [{ id: 'm1', displayName: 'm1', enabled: true }] }];
  await platform.reply('GET', '/v1/api-subscription/catalog', 200, {
    platformId: 'p1',
    url: `${platform.url}/upstream/v1`,
    groups: [{ id: 'g1', name: '渠道一', groupType: 'openai', key: CHANNEL_KEY, sortOrder: 0 }],
    models: [{ id: 'm1', modelType: 'openai', groupIds: ['g1'] }],
    modelTypes,
  });
  await platform.reply('GET', '/v1/model-types', 200, { items: modelTypes });
  await platform.reply('GET', '/v1/api-subscription/summary', 200, {
    accountReady: true,
    deviceReady: true,
    quota: { subscriptions: [{ id: 'd', plan_name: '月卡 Pro', quota_mode: 'daily_reset', is_current: true, today_remaining: 2.5, daily_quota: 5, today_used: 2.5 }] },
  });
  await platform.reply('POST', `/v1/agents/${AGENT}/api-config`, 200, { script: CONFIG });
  await platform.reply('POST', '/upstream/v1/chat/completions', 200, {
    id: 'c1',
    object: 'chat.completion',
    choices: [{ index: 0, message: { role: 'assistant', content: 'hello from upstream' }, finish_reason: 'stop' }],
  });
  await platform.reply('POST', '/v1/auth/email-codes', 200, { requestId: 'req-1', expiresIn: 60, debugCode: '246810' });
  await platform.reply('POST', '/v1/auth/email-codes/verify', 200, { accountId: 'account-road', accessToken: ACCOUNT_TOKEN, expiresIn: 3600 });
}

// ---- helpers ----

let platform;
let app;
let root;
let xvfb;
const secrets = new Map();
const processes = [];

function shotsDir() {
  return need('TAVRIN_E2E_SHOTS');
}

async function shoot(name) {
  await app.settled();
  await app.screenshot(name);
}

const stateDir = () => join(root, 'data', 'com.maldrix.tavrin', 'task-daemon');

async function sessions() {
  return app.command('session_list');
}

const screenRows = () => app.page.evaluate(() => [...document.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent.replace(/\s+$/, '')));

async function waitRows(pred, what, timeout = 30000) {
  return eventually(async () => {
    const rows = await screenRows();
    return pred(rows) && rows;
  }, { timeout }).catch(async (e) => {
    throw new Error(`${what}: ${JSON.stringify(await screenRows().catch(() => []))}\n${e.message}`);
  });
}

async function openInApp(sessionId) {
  const row = app.page.locator(`.sessions-row[data-session-id="${sessionId}"]`);
  await row.waitFor({ timeout: 60000 });
  await row.getByRole('button', { name: /在应用内打开|回到应用内会话/ }).click();
  await app.page.locator('.xterm-rows').waitFor({ timeout: 30000 });
  return row;
}

async function typeInTerminal(text) {
  await app.page.locator('.xterm-helper-textarea').focus();
  await app.page.keyboard.type(text);
}

async function toSessions() {
  await app.page.locator('.nav button', { hasText: '会话管理' }).click();
  await app.page.locator('.sessions-table, .sessions-empty, .empty-state').first().waitFor({ timeout: 30000 });
}

before(async () => {
  root = mkdtempSync(join(tmpdir(), 'tavrin-road-'));
  rmSync(shotsDir(), { recursive: true, force: true });
  platform = await FakePlatform.start({ token: ACCOUNT_TOKEN });
  await publish(platform);
  secrets.set('account token', ACCOUNT_TOKEN);
  secrets.set('route key', CHANNEL_KEY);
  app = await App.start(platform, { root, viewport: VIEWPORT, stderrFile: join(root, 'state', 'bridge.stderr') });
});

after(async () => {
  // What the programs wrote, for the failure's reader (the tree goes away).
  if (broken && root) {
    for (const name of ['bridge.stderr', 'desktop.stderr']) {
      const path = join(root, 'state', name);
      if (existsSync(path)) process.stderr.write(`--- ${name} (tail)\n${readFileSync(path, 'utf8').slice(-8000)}\n`);
    }
  }
  for (const p of processes) if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
  if (app) {
    for (const s of await sessions().catch(() => [])) await app.command('session_stop', { sessionId: s.sessionId }).catch(() => {});
    await app.stop({ keep: true });
  }
  await endDaemon(join(root, 'data'));
  await platform?.stop();
  xvfb?.stop();
  if (root && !process.env.TAVRIN_ROAD_KEEP) await removeTree(root);
});

// Each step needs the ones before it: after a failure the rest are skipped.
let broken = false;
function step(name, fn) {
  test(name, async (t) => {
    if (broken) return t.skip('an earlier step failed');
    try {
      await fn();
    } catch (e) {
      broken = true;
      throw e;
    }
  });
}

let session;
// Where the browser lays out the controls the window test clicks.
const layout = {};

step('sign in with an e-mail code', async () => {
  const page = app.page;
  // The first boot registers a device account and stores it with the daemon.
  await eventually(async () => (await app.command('daemon_state_get', { key: 'account_auth_session' }))?.accountId, { timeout: 120000 });
  await page.getByRole('button', { name: /系统设置/ }).first().click();
  await page.getByRole('button', { name: '退出登录' }).click();
  await eventually(async () => (await app.command('daemon_state_get', { key: 'account_auth_session' })) === null, { timeout: 60000 });
  await page.locator('.nav').getByRole('button', { name: '订阅中心' }).click();
  await page.getByRole('button', { name: '登录并继续' }).click({ timeout: 30000 });
  const dialog = page.getByRole('dialog');
  await dialog.getByLabel('邮箱地址').fill('road@example.test');
  await dialog.getByRole('button', { name: '发送验证码' }).click();
  await dialog.getByText('预览验证码：246810').waitFor({ timeout: 30000 });
  await dialog.getByLabel('验证码').fill('246810');
  await shoot('01-sign-in-code');
  await dialog.getByRole('button', { name: '完成登录' }).click();
  await dialog.waitFor({ state: 'detached', timeout: 30000 });
  const stored = await eventually(async () => {
    const s = await app.command('daemon_state_get', { key: 'account_auth_session' });
    return s?.accountId === 'account-road' && s;
  }, { timeout: 60000 });
  assert.equal(stored.email, 'road@example.test');
  await page.getByText('road@example.test').first().waitFor({ timeout: 30000 });
  await shoot('02-signed-in');
});

step('install the demo Agent from the Agents page', async () => {
  const page = app.page;
  await page.locator('.nav button', { hasText: 'AI工作台' }).click();
  const card = page.locator(`.agent-card[data-agent-id="${AGENT}"]`);
  const install = card.getByRole('button', { name: '一键安装' });
  await install.waitFor({ timeout: 120000 });
  await eventually(() => install.isEnabled(), { timeout: 60000 });
  await install.click();
  const dialog = page.getByRole('dialog', { name: `准备安装 ${NAME}` });
  const go = dialog.getByRole('button', { name: '继续安装' });
  await eventually(() => go.isEnabled(), { timeout: 90000 });
  await go.click();
  await dialog.waitFor({ state: 'detached', timeout: 30000 });

  const strip = page.locator(`.task-strip[data-agent-id="${AGENT}"]`);
  await strip.waitFor({ timeout: 30000 });
  assert.match(await strip.textContent(), new RegExp(`${NAME} 安装正在`));
  await page.getByRole('button', { name: /查看后台任务，1 个正在运行/ }).click();
  const drawer = page.getByRole('dialog', { name: '后台任务' });
  await drawer.locator('.task-row__head').first().click();
  const log = drawer.getByTestId('task-log');
  await eventually(async () => (await log.textContent()).includes('下载中 45%（45.2M / 100M）'), { timeout: 60000 });
  await shoot('03-install-running');

  writeFileSync(join(root, 'home', 'go'), 'x');
  await drawer.getByText('完整任务日志').waitFor({ timeout: 120000 });
  await page.keyboard.press('Escape');
  await drawer.waitFor({ state: 'detached' });
  const installed = page.locator('.agents-section[data-section="installed"]');
  await installed.locator(`.agent-card[data-agent-id="${AGENT}"]`).waitFor({ timeout: 120000 });
  assert.equal(await page.locator('.agents-section__title').first().textContent(), '已安装');
  assert.ok(existsSync(join(root, 'home', 'demo', 'demo-cli')));
  await shoot('04-installed');
});

step('start a session and see the echo', async () => {
  const page = app.page;
  const work = join(root, 'home', 'work');
  mkdirSync(work, { recursive: true });
  await toSessions();
  await page.getByRole('button', { name: '新建会话' }).first().click();
  const pick = page.getByRole('dialog', { name: '选择 Agent' });
  if (await pick.isVisible().catch(() => false)) await pick.getByRole('button', { name: new RegExp(NAME) }).click();
  const form = page.getByRole('dialog', { name: '启动 Agent' });
  await form.waitFor({ timeout: 30000 });
  await form.locator('input.input').first().fill(work);
  await form.getByPlaceholder('例如：项目开发').fill('road');
  await form.getByRole('button', { name: '在应用内打开' }).click();
  await page.locator('.xterm-rows').waitFor({ timeout: 60000 });
  await waitRows((rows) => rows.some((r) => r.startsWith('demo>')), 'the prompt', 60000);
  await typeInTerminal('hello\n');
  await waitRows((rows) => rows.includes('you said: hello'), 'the echo');
  await shoot('05-session-echo');
  layout.terminal = await page.locator('.xterm-screen').boundingBox();

  const list = await sessions();
  assert.equal(list.length, 1);
  session = list[0];
  assert.equal(session.status, 'running');
  // The record names the session's host process.
  assert.ok(session.processId > 1 && runningProcess(session.processId), JSON.stringify(session));
  assert.match(readFileSync(`/proc/${session.processId}/cmdline`, 'utf8'), /tavrin-session-host/);

  // Where the window will be clicked: the nav entry and the row's button.
  await page.getByRole('button', { name: '返回会话列表' }).click();
  await page.locator('.sessions-table').waitFor({ timeout: 30000 });
  const box = async (locator) => {
    const b = await locator.boundingBox();
    return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  };
  await shoot('06-sessions-listed');
  // The nav entry shows the recent sessions while the pointer is on it.
  const nav = page.locator('.nav button', { hasText: '会话管理' });
  layout.nav = await box(nav);
  await nav.hover();
  const recent = page.locator('.session-preview__item', { hasText: 'road' });
  await recent.waitFor({ timeout: 30000 });
  layout.recent = await box(recent);
  await page.mouse.move(700, 700);
});

step('the desktop stops; the real window finds the session running and takes keys', async () => {
  // The interface's process goes away as a closed window's does.
  await app.stop({ keep: true });
  app = null;
  assert.ok(runningProcess(session.processId), 'the session host outlives the desktop');

  const started = await startRealDesktop(need('TAVRIN_DESKTOP'), root, platform, TITLE);
  ({ xvfb } = started);
  const { desktop, exited, window } = started;
  processes.push(desktop);
  const desktopLog = () => readFileSync(join(root, 'state', 'desktop.stderr'), 'utf8');
  assert.deepEqual([window.width, window.height], [VIEWPORT.width, VIEWPORT.height]);
  // The sidebar is painted (the Agent cards' spinners may still turn).
  const sidebar = { x: 0, y: 0, width: 240, height: VIEWPORT.height };
  await window.settled('07-window-entry', sidebar, (p) => p.pixel(120, 500) === 0x161a21, 120000);
  window.shot('07-window-entry');

  // The pointer stays on the nav entry: its recent sessions show beside it,
  // where the browser laid them out.
  const recent = { x: layout.recent.x - 20, y: layout.recent.y - 8, width: 40, height: 16 };
  const before = window.picture(recent);
  window.click(layout.nav.x, layout.nav.y);
  await window.settled('08-window-sessions', recent, (p) => !p.data.equals(before.data));
  window.shot('08-window-sessions');
  // The terminal view replaces the list: its first rows come from the host.
  const rows = { x: layout.terminal.x, y: layout.terminal.y, width: 400, height: 54 };
  const list = window.picture(rows);
  window.click(layout.recent.x, layout.recent.y);
  await window.settled('09-window-terminal', rows, (p) => !p.data.equals(list.data));
  const typed = { x: layout.terminal.x, y: layout.terminal.y + 54, width: 400, height: 54 };
  const shown = window.picture(typed);
  window.click(layout.terminal.x + layout.terminal.width / 2, layout.terminal.y + layout.terminal.height / 2);
  window.type('from the window\n');
  await window.settled('09-window-terminal', typed, (p) => !p.data.equals(shown.data));
  window.shot('09-window-terminal');
  window.close();
  assert.equal(await Promise.race([exited, sleep(60000).then(() => 'still running')]), 0, desktopLog());
  assert.ok(runningProcess(session.processId), 'the session host outlives the window');
});

step('the interface again: the session still runs, the screen is repainted and takes keys', async () => {
  app = await App.start(platform, { root, viewport: VIEWPORT, stderrFile: join(root, 'state', 'bridge.stderr') });
  await toSessions();
  const row = app.page.locator(`.sessions-row[data-session-id="${session.sessionId}"]`);
  await row.getByText('运行中').waitFor({ timeout: 60000 });
  await shoot('10-listed-running');
  await openInApp(session.sessionId);
  await waitRows((rows) => rows.includes('you said: hello') && rows.includes('you said: from the window'), 'the repainted screen');
  await typeInTerminal('again\n');
  await waitRows((rows) => rows.includes('you said: again'), 'the echo after the restart');
  await shoot('11-repainted');
});

step('kill -9 of the daemon: the watchdog brings a new one, which adopts the session host', async () => {
  const [old] = daemonPids(stateDir());
  assert.ok(old, 'a daemon runs');
  process.kill(old, 'SIGKILL');
  const fresh = await eventually(() => daemonPids(stateDir()).find((p) => p !== old), { timeout: 120000, interval: 250 });
  assert.ok(fresh);
  const adopted = await eventually(async () => {
    const [s] = await sessions();
    return s?.status === 'running' && s;
  }, { timeout: 60000 });
  assert.equal(adopted.processId, session.processId);
  assert.ok(runningProcess(session.processId));
  await shoot('12-daemon-replaced');
  // The open view's stream went through the killed daemon: the view
  // reconnects through the new one by itself and repaints.
  await eventually(async () => (await app.page.locator('.terminal-view__status').innerText()).includes('运行中'), { timeout: 90000 });
  await waitRows((rows) => rows.includes('you said: again'), 'the screen through the new daemon');
  await typeInTerminal('after the kill\n');
  await waitRows((rows) => rows.includes('you said: after the kill'), 'the echo after the daemon restart', 60000);
  await shoot('13-after-daemon-kill');
});

step('a routed model configuration leads the Agent request through the router to the upstream', async () => {
  const page = app.page;
  await page.getByRole('button', { name: '返回会话列表' }).click();
  await app.openHarness('model-config', { agent: AGENT, name: NAME, types: 'openai' });
  await page.getByText(`${NAME} · 模型配置`).waitFor({ timeout: 30000 });
  await page.locator('.channel').first().waitFor({ timeout: 60000 });
  await shoot('14-model-config');
  await app.applyModelConfig();
  const config = JSON.parse(readFileSync(join(root, 'home', 'demo', 'config.json'), 'utf8'));
  assert.equal(config.baseUrl, `http://127.0.0.1:60011/agents/${AGENT}`);
  if (config.apiKey) secrets.set('route key of the Agent', config.apiKey);

  // The Agent sends its request from the session.
  await page.goto(app.ready.url);
  await toSessions();
  await openInApp(session.sessionId);
  await typeInTerminal('ask\n');
  await waitRows((rows) => rows.includes('answer: hello from upstream'), 'the answer through the router', 60000);
  await shoot('15-agent-request');
  const upstream = await platform.requestsTo('POST', '/upstream/v1/chat/completions');
  assert.equal(upstream.length, 1);
  assert.equal(upstream[0].headers.authorization, `Bearer ${CHANNEL_KEY}`);
  assert.equal(JSON.parse(upstream[0].body).model, 'm1');
  assert.deepEqual(app.pageErrors, []);
});

step('no secret of the run is on disk in the clear', async () => {
  // The session host's token, as the daemon hands it to an attaching client.
  const agent = join(dirname(need('TAVRIN_DESKTOP')), 'tavrin-agent');
  const info = spawnSync(agent, ['task', '--endpoint', join(stateDir(), 'tasks.sock'), '--action', 'session_attach_info', '--session-id', session.sessionId], { input: '' });
  const token = JSON.parse(info.stdout.toString() || '{}').attach?.token;
  assert.ok(token && token.length >= 16, `the session host token: ${info.stdout}${info.stderr}`);
  secrets.set('session host token', token);

  const found = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      const st = statSync(path, { throwIfNoEntry: false });
      if (!st) continue;
      if (st.isDirectory()) walk(path);
      else if (st.isFile()) {
        const text = readFileSync(path);
        for (const [what, value] of secrets) if (text.includes(value)) found.push(`${what} in ${path}`);
      }
    }
  };
  walk(root);
  // The Agent's own configuration must hold its key to the router.
  const expected = join(root, 'home', 'demo', 'config.json');
  assert.deepEqual(found.filter((f) => !(f.startsWith('route key of the Agent in') && f.endsWith(expected))), []);
});
