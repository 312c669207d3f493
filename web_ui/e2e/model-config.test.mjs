// Model configuration against the real daemon and the fake platform: a
// routed plan is applied in its strict order (prepare, script, commit,
// script finish, finish), the Agent's configuration file then leads a model
// request through the shared router on 127.0.0.1:60011 to the upstream; a
// commit that fails undoes the script and the plan, and the file is back as
// it was.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { App, FakePlatform, eventually } from './rig.mjs';

let platform;
let app;
let configFile;

function catalog(models) {
  return {
    platformId: 'p1',
    url: `${platform.url}/upstream/v1`,
    groups: [{ id: 'g1', name: '渠道一', groupType: 'openai', key: 'sk-channel-secret', sortOrder: 0 }],
    models: models.map((id) => ({ id, modelType: 'openai', groupIds: ['g1'] })),
    modelTypes: [
      {
        key: 'openai',
        displayName: 'OpenAI',
        enabled: true,
        sortOrder: 1,
        description: '通用对话模型',
        models: models.map((id) => ({ id, displayName: id, enabled: true })),
      },
    ],
  };
}

async function serveCatalog(models) {
  const c = catalog(models);
  await platform.reply('GET', '/v1/api-subscription/catalog', 200, c);
  await platform.reply('GET', '/v1/model-types', 200, { items: c.modelTypes });
}

// The configuration script the platform hands out; `hold` makes it wait for
// a file before it ends, so the test can change the catalog in between.
async function serveScript(hold) {
  const write = 'cat "$TAVRIN_CONFIG_PARAMETERS" | tavrin_write_config "$HOME/aider-config.json"\n';
  const wait = 'i=0\nwhile [ ! -e "$HOME/go" ] && [ "$i" -lt 250 ]; do sleep 0.1; i=$((i+1)); done\n';
  await platform.reply('POST', '/v1/agents/aider/api-config', 200, { script: write + (hold ? wait : '') });
}

const TRANSACTION = new Set(['routing_prepare', 'routing_commit', 'routing_finish', 'routing_rollback', 'execute_api_config_script', 'finish_api_config_script']);

// The transaction's commands in the bridge's log, from `from` on.
async function transactionCalls(from) {
  return (await app.calls())
    .slice(from)
    .map((c) => (c.command === 'routing_command' ? c.action : c.commit === undefined ? c.command : `${c.command}:${c.commit}`))
    .filter((name) => TRANSACTION.has(name.split(':')[0]));
}

async function dialogText() {
  return app.page.locator('[role="dialog"]').innerText();
}

before(async () => {
  platform = await FakePlatform.start();
  await serveCatalog(['m1']);
  await platform.reply('GET', '/v1/api-subscription/summary', 200, { deviceReady: true });
  await platform.reply('POST', '/upstream/v1/chat/completions', 200, {
    id: 'c1',
    object: 'chat.completion',
    choices: [{ index: 0, message: { role: 'assistant', content: 'hi' }, finish_reason: 'stop' }],
  });
  app = await App.start(platform);
  configFile = join(app.root, 'home', 'aider-config.json');
  // The first boot registers the account and stores it with the daemon.
  await eventually(async () => (await app.command('daemon_state_get', { key: 'account_auth_session' }))?.accountId, { timeout: 90000 });
});
after(async () => {
  await app?.stop();
  await platform?.stop();
});

test('a routed configuration is applied in order and its file leads requests through the router', async () => {
  await serveScript(false);
  await app.openHarness('model-config', { agent: 'aider', name: 'Aider', types: 'openai' });
  const page = app.page;
  await page.getByText('Aider · 模型配置').waitFor({ timeout: 30000 });
  await page.locator('.channel').first().waitFor({ timeout: 60000 });
  assert.match(await dialogText(), /已选择渠道/);
  await app.settled();
  assert.deepEqual(await app.layoutProblems(), []);
  await app.screenshot('model-config-routed');

  const from = (await app.calls()).length;
  const platformFrom = (await platform.requests()).length;
  await app.applyModelConfig();
  assert.deepEqual(await page.evaluate(() => window.__harness.saved), ['aider']);

  assert.deepEqual(await transactionCalls(from), [
    'routing_prepare',
    'execute_api_config_script',
    'routing_commit',
    'finish_api_config_script:true',
    'routing_finish',
  ]);
  // The platform: the subscription summary before the configuration script.
  const sent = (await platform.requests()).slice(platformFrom).map((r) => `${r.method} ${r.path}`);
  const summary = sent.indexOf('GET /v1/api-subscription/summary');
  const script = sent.indexOf('POST /v1/agents/aider/api-config');
  assert.ok(summary >= 0 && script > summary, sent.join('\n'));
  const [configRequest] = (await platform.requestsTo('POST', '/v1/agents/aider/api-config')).slice(-1);
  assert.deepEqual(JSON.parse(configRequest.body), { platform: 'macos', subPlatform: 'x64', agentVersion: '1.0.0', modelType: 'openai' });
  assert.equal(configRequest.headers.authorization, 'Bearer e2e-access-token');

  // The Agent's configuration points at the shared router.
  const config = JSON.parse(readFileSync(configFile, 'utf8'));
  assert.equal(config.connectionMode, 'routed');
  assert.equal(config.baseUrl, 'http://127.0.0.1:60011/agents/aider');
  assert.deepEqual(config.models, ['m1']);
  const answer = await fetch(`${config.baseUrl}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${config.apiKey}` },
    body: JSON.stringify({ model: 'm1', messages: [{ role: 'user', content: 'hello' }] }),
  });
  assert.equal(answer.status, 200, await answer.clone().text());
  const upstream = await platform.requestsTo('POST', '/upstream/v1/chat/completions');
  assert.equal(upstream.length, 1);
  assert.equal(upstream[0].headers.authorization, 'Bearer sk-channel-secret');
  assert.equal(JSON.parse(upstream[0].body).model, 'm1');

  const snapshot = await app.command('routing_command', { action: 'routing_snapshot', value: { apiUrl: platform.url } });
  assert.equal(snapshot.active.aider, 'openai');
  assert.deepEqual(app.pageErrors, []);
});

test('a failing commit finishes the script without committing and rolls the plan back', async () => {
  const before = readFileSync(configFile, 'utf8');
  await serveScript(true);
  await app.openHarness('model-config', { agent: 'aider', name: 'Aider', types: 'openai' });
  const page = app.page;
  await page.locator('.channel').first().waitFor({ timeout: 60000 });
  const from = (await app.calls()).length;
  await page.getByRole('button', { name: '应用配置' }).click();

  // While the script runs, the catalog changes under the transaction.
  await eventually(async () => (await transactionCalls(from)).includes('execute_api_config_script'), { timeout: 60000 });
  await serveCatalog(['m2']);
  await app.command('api_catalog_refresh', { apiUrl: platform.url });
  writeFileSync(join(app.root, 'home', 'go'), '');

  const alert = page.locator('[role="alert"]');
  await alert.waitFor({ timeout: 60000 });
  // The daemon's refusal, as the desktop passes it on (summary, child line).
  assert.match(await alert.innerText(), /task daemon request: 配置期间模型目录发生变化，请重新应用$/);
  const steps = await transactionCalls(from);
  assert.deepEqual(steps.slice(0, 3), ['routing_prepare', 'execute_api_config_script', 'routing_commit']);
  assert.deepEqual(steps.slice(3).sort(), ['finish_api_config_script:false', 'routing_rollback']);
  assert.equal(readFileSync(configFile, 'utf8'), before);
  assert.ok(existsSync(configFile));
  // The dialog stays open with the failure; nothing was saved.
  assert.equal(await page.evaluate(() => window.__harness.closed), 0);
  assert.deepEqual(await page.evaluate(() => window.__harness.saved), []);
  await app.screenshot('model-config-commit-failed');
});
