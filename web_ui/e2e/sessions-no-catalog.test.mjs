// The sessions page while the platform's catalog names no Agent at all, or
// not the Agents whose sessions run: those are still sessions of known
// Agents. A built-in Agent is shown by its name rather than its id, and
// "停止所有" offers and stops every Agent's running sessions, listed or not.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { App, FakePlatform, eventually, publishedOperations, staysFalseFor } from './rig.mjs';

const AGENTS = { demo: 'Demo CLI', 'claude-code': 'Claude Code CLI' };

let platform;
let app;
const started = {};

before(async () => {
  platform = await FakePlatform.start();
  const capabilities = { runtimeMode: 'cli', sessionManagement: true, supportedOperations: ['startSession'], apiConfig: false };
  await platform.reply('GET', '/v1/agents/catalog', 200, {
    agents: Object.entries(AGENTS).map(([agentId, displayName], i) => ({
      agentId, displayName, sortOrder: i + 1, supportedPlatforms: ['macos'], hasOffering: true, capabilities,
    })),
  });
  for (const agentId of Object.keys(AGENTS)) {
    const { workflows, scripts } = publishedOperations(agentId, {
      detect: "printf 'STATUS=installed\\nVERSION=2.0\\n' > \"$TAVRIN_RESULT_FILE\"\n",
      startSession: 'exec sleep 600\n',
    });
    await platform.reply('GET', `/v1/agents/${agentId}/runtime-config`, 200, {
      agentId, capabilities, platform: 'macos-x86_64', baseConfig: {}, effectiveConfig: { systemRequirements: { minimumOsVersion: '1' } },
      matchedOverrides: [], configRevision: 'rev-1', configPaths: {}, configFiles: [], workflows, scripts, supported: true,
    });
  }
  app = await App.start(platform);
  const work = join(app.root, 'home', 'work');
  mkdirSync(work, { recursive: true });
  for (const agent of Object.keys(AGENTS)) {
    const answer = await eventually(
      () => app.command('agent_action', { request: { agent, action: 'start', platformApiUrl: platform.url, workingDirectory: work, sessionName: `${agent}-work` } }),
      { timeout: 90000, interval: 1000 },
    );
    assert.equal(answer.ok, true, answer.message);
    started[agent] = answer.session.sessionId;
  }
});
after(async () => {
  for (const sessionId of Object.values(started)) await app?.command('session_stop', { sessionId, platformApiUrl: platform.url }).catch(() => {});
  await app?.stop();
  await platform?.stop();
});

// A new catalog for the window: the platform answers `body`, and the
// window's copy is gone.
async function catalogNow(body) {
  const page = app.page;
  await platform.reply('GET', '/v1/agents/catalog', 200, body);
  await page.evaluate(() => {
    for (const k of Object.keys(localStorage)) if (k.startsWith('tavrin-agent-catalog:')) localStorage.removeItem(k);
  });
  const asked = (await platform.requestsTo('GET', '/v1/agents/catalog')).length;
  await page.reload();
  await page.getByText('u-1@users.tavrin.test').waitFor({ timeout: 60000 });
  await eventually(() => platform.requestsTo('GET', '/v1/agents/catalog').then((l) => l.length > asked));
  await page.getByRole('button', { name: '会话管理' }).click();
  await page.locator(`.sessions-row[data-session-id="${started.demo}"]`).waitFor({ timeout: 30000 });
}

const row = (agent) => app.page.locator(`.sessions-row[data-session-id="${started[agent]}"]`);

// The stop-all dialog, opened; `agents`: how many Agents it ticks at first
// (the listed ones too, running or not).
async function openStopAll(agents) {
  const page = app.page;
  const stopAll = page.locator('.sessions-head').getByRole('button', { name: '停止所有' });
  assert.ok(await stopAll.isEnabled(), '停止所有 is disabled while sessions run');
  await stopAll.click();
  const dialog = page.getByRole('dialog', { name: '停止所有会话' });
  await dialog.getByText('Claude Code CLI').waitFor({ timeout: 30000 });
  await eventually(async () => new RegExp(`已选 ${agents} 个 Agent · 2 个运行中会话`).test(await dialog.innerText()), { timeout: 30000 }).catch(async () => {
    throw new Error(await dialog.innerText());
  });
  return dialog;
}

test('with no catalog at all, stop-all offers the Agents whose sessions run', async () => {
  // The platform names no Agent: the window has only its built-in list.
  await catalogNow({ agents: [] });
  assert.match(await row('claude-code').innerText(), /Claude Code CLI/);
  assert.match(await row('demo').innerText(), /\bdemo\b/);
  const dialog = await openStopAll(2);
  await dialog.getByRole('button', { name: '取消', exact: true }).click();
  assert.deepEqual(app.pageErrors, []);
});

test('an Agent the catalog does not list shows its built-in name, and stop-all stops its sessions', async () => {
  const page = app.page;
  const capabilities = { runtimeMode: 'cli', sessionManagement: true, supportedOperations: ['startSession'], apiConfig: false };
  await catalogNow({ agents: [{ agentId: 'other', displayName: 'Other CLI', sortOrder: 1, supportedPlatforms: ['macos'], hasOffering: true, capabilities }] });
  // From the first look on, and after the catalog has come: the built-in
  // name; an Agent that is no built-in one has nothing but its id.
  await staysFalseFor(3000, 'the claude-code row shows no name', async () => !(await row('claude-code').innerText()).includes('Claude Code CLI'));
  assert.match(await row('demo').innerText(), /\bdemo\b/);

  const dialog = await openStopAll(3);
  await dialog.getByRole('button', { name: '停止所选会话' }).click();
  await page.locator('.sessions-strip', { hasText: '已停止 2 个会话' }).waitFor({ timeout: 60000 });
  const list = await app.command('session_list');
  for (const [agent, id] of Object.entries(started)) {
    assert.notEqual(list.find((s) => s.sessionId === id)?.status, 'running', agent);
  }
  assert.deepEqual(app.pageErrors, []);
});
