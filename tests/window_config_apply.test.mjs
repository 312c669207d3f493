// A configuration apply in the real window (the desktop program on a
// private Xvfb server, carrying the tests' copy of the interface, whose
// platform is the fake) when the desktop is logged out of: the terminate
// signal and right behind it the hang-up signal. The desktop ends by the
// first once the running script is ended and what it wrote is undone;
// nothing writes to the Agent's files once the desktop is gone, and no
// transaction is left for the next start. The browser, at the window's
// size, tells where the window's controls lie (see the road test).
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { App, FakePlatform, endDaemon, eventually, homeEnv, publishedOperations, removeTree, runningProcess, startRealDesktop } from '../web_ui/e2e/rig.mjs';

const AGENT = 'aider';
const NAME = 'Aider';
const TITLE = 'Tavrin Agent 工具箱';
const VIEWPORT = { width: 1320, height: 860 };
const SIDEBAR = 0x161a21;

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run through ctest)`);
  return v;
}

const CAPABILITIES = { runtimeMode: 'cli', supportedOperations: ['detect'], sessionManagement: false, apiConfig: true };
const DETECT = "printf 'STATUS=installed\\nVERSION=1.0.0\\nCOMMAND_PATH=/bin/sh\\n' > \"$TAVRIN_RESULT_FILE\"\n";
// Writes the config, says its pid, then waits for the test's go file
// before it writes a second file.
const SCRIPT = [
  'printf new | tavrin_write_config "$HOME/aider-config.json"',
  'echo $$ > "$HOME/script-pid"',
  'i=0',
  'while [ ! -e "$HOME/go" ] && [ "$i" -lt 600 ]; do sleep 0.1; i=$((i+1)); done',
  'printf made | tavrin_write_config "$HOME/aider-made.json"',
].join('\n');

let platform;
let app;
let root;
let xvfb;
let desktop;

async function publish() {
  await platform.reply('GET', '/v1/agents/catalog', 200, {
    agents: [{ agentId: AGENT, displayName: NAME, publisher: 'Tests', sortOrder: 1, hasOffering: true, capabilities: CAPABILITIES, supportedModelTypes: ['openai'] }],
  });
  await platform.reply('GET', `/v1/agents/${AGENT}/runtime-config`, 200, {
    agentId: AGENT,
    platform: 'macos-x86_64',
    capabilities: CAPABILITIES,
    baseConfig: {},
    effectiveConfig: {},
    configRevision: 'rev-1',
    ...publishedOperations(AGENT, { detect: DETECT }),
    supported: true,
  });
  const modelTypes = [{ key: 'openai', displayName: 'OpenAI', enabled: true, sortOrder: 1, description: '通用对话模型', models: [{ id: 'm1', displayName: 'm1', enabled: true }] }];
  await platform.reply('GET', '/v1/api-subscription/catalog', 200, {
    platformId: 'p1',
    url: `${platform.url}/upstream/v1`,
    groups: [{ id: 'g1', name: '渠道一', groupType: 'openai', key: 'sk-channel-secret', sortOrder: 0 }],
    models: [{ id: 'm1', modelType: 'openai', groupIds: ['g1'] }],
    modelTypes,
  });
  await platform.reply('GET', '/v1/model-types', 200, { items: modelTypes });
  await platform.reply('GET', '/v1/api-subscription/summary', 200, { accountReady: true, deviceReady: true });
  await platform.reply('POST', `/v1/agents/${AGENT}/api-config`, 200, { script: SCRIPT });
}

const home = (name) => join(root, 'home', name);
const desktopLog = () => readFileSync(join(root, 'state', 'desktop.stderr'), 'utf8');
const transactions = () => {
  const dir = join(root, 'data', 'com.maldrix.tavrin', 'tavrin-config-transactions');
  return existsSync(dir) ? readdirSync(dir) : [];
};

before(async () => {
  root = mkdtempSync(join(tmpdir(), 'tavrin-apply-'));
  platform = await FakePlatform.start();
  await publish();
  app = await App.start(platform, { root, viewport: VIEWPORT });
  await eventually(async () => (await app.command('daemon_state_get', { key: 'account_auth_session' }))?.accountId, { timeout: 90000 });
});

after(async () => {
  if (desktop && desktop.exitCode === null && desktop.signalCode === null) desktop.kill('SIGKILL');
  await app?.stop({ keep: true });
  await endDaemon(join(root, 'data'));
  await platform?.stop();
  xvfb?.stop();
  if (root) await removeTree(root);
});

test("a logout's terminate and hang-up signals to the real desktop end a running configuration script and undo it", async () => {
  writeFileSync(home('aider-config.json'), 'old');

  // Where the controls lie, from the browser at the same size.
  const page = app.page;
  const centre = async (locator) => {
    const b = await locator.boundingBox();
    return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  };
  const choose = page.locator(`.agent-card[data-agent-id="${AGENT}"]`).getByRole('button', { name: '选择模型' });
  await choose.waitFor({ timeout: 90000 });
  const layout = { choose: await centre(choose) };
  await choose.click();
  const dialog = page.getByRole('dialog', { name: `${NAME} · 模型配置` });
  await dialog.waitFor({ timeout: 30000 });
  await dialog.locator('.channel').first().waitFor({ timeout: 60000 });
  layout.dialog = await dialog.boundingBox();
  layout.apply = await centre(dialog.getByRole('button', { name: '应用配置' }));
  await app.stop({ keep: true });
  app = null;

  let exited, window;
  ({ xvfb, desktop, exited, window } = await startRealDesktop(need('TAVRIN_DESKTOP_E2E'), root, platform, TITLE));
  await window.settled('apply-entry', { x: 0, y: 0, width: 240, height: VIEWPORT.height }, (p) => p.pixel(120, 500) === SIDEBAR, 120000);

  // The card shows its button once the Agent is detected; the dialog is
  // open once the part of the window it covers has changed and settled.
  const box = { x: layout.dialog.x + 8, y: layout.dialog.y + 8, width: 64, height: 64 };
  const closed = window.picture(box);
  await eventually(
    async () => {
      window.click(layout.choose.x, layout.choose.y);
      await sleep(1000);
      return !window.picture(box).data.equals(closed.data);
    },
    { timeout: 90000, interval: 0 },
  ).catch((e) => {
    window.shot('apply-no-dialog');
    throw e;
  });
  await window.settled('apply-dialog', box, (p) => !p.data.equals(closed.data));
  // "应用配置" takes effect once the channels are in; the script says so.
  // Until they are, the dialog is shorter and a click where its button
  // will be lands beside it and closes it: open it again then, and give
  // the channels longer each time, since a dialog closed early drops them
  // and a loaded machine brings them slowly.
  let opening = 1000;
  await eventually(
    async () => {
      if (window.picture(box).data.equals(closed.data)) {
        window.click(layout.choose.x, layout.choose.y);
        await sleep(opening);
        opening = Math.min(opening * 2, 16000);
        return false;
      }
      window.click(layout.apply.x, layout.apply.y);
      return eventually(() => existsSync(home('script-pid')), { timeout: 2000 }).then(
        () => true,
        () => false,
      );
    },
    { timeout: 90000, interval: 0 },
  ).catch((e) => {
    window.shot('apply-not-started');
    throw new Error(`${e.message}\n${desktopLog().slice(-4000)}`);
  });
  await eventually(() => readFileSync(home('script-pid'), 'utf8').trim());
  const script = Number(readFileSync(home('script-pid'), 'utf8'));
  assert.equal(readFileSync(home('aider-config.json'), 'utf8'), 'new');
  assert.ok(runningProcess(script), 'the script runs');

  // As a logout sends them, the second right behind the first.
  desktop.kill('SIGTERM');
  desktop.kill('SIGHUP');
  const ended = await Promise.race([exited, sleep(30000).then(() => 'still running')]);
  // By the first, whichever of the two the system delivered first.
  assert.ok(['SIGTERM', 'SIGHUP'].includes(ended), `${ended}\n${desktopLog()}`);
  assert.equal(runningProcess(script), false, 'the script outlived the desktop');
  assert.equal(readFileSync(home('aider-config.json'), 'utf8'), 'old');
  assert.deepEqual(transactions(), []);
  // A script still running would write its second file now.
  writeFileSync(home('go'), '');
  await sleep(1000);
  assert.equal(existsSync(home('aider-made.json')), false);
  assert.equal(readFileSync(home('aider-config.json'), 'utf8'), 'old');
});
