// `cat` of a 20 MiB file in a session shown in the window's terminal view
// (loopback bridge, Chromium, the xterm widget), time from Enter until the
// last line is on screen, against the same through the daemon's own attach
// client (`tavrin-agent attach` on a pseudo-terminal), on one daemon in one
// run. Needs the loopback bridge and the fake platform (set by the bench
// wrapper), Chromium and web_ui/node_modules; runs in its own network
// namespace.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { App, FakePlatform, eventually } from '../web_ui/e2e/rig.mjs';

const FILE_BYTES = (Number(process.env.TAVRIN_BENCH_MIB) || 20) << 20;
const RUNS = 3;
const MARK = 'DONE42';
const COMMAND = `cat big.txt; printf '%s\\n' DONE$((6*7))`;

function script(id, content) {
  const sha256 = createHash('sha256').update(content).digest('hex');
  return { scriptId: id, platforms: ['macos'], interpreter: 'shell', content, sha256, signature: '' };
}

function workflow(operation, scriptId) {
  return {
    workflowId: `wf-${operation}`,
    operation,
    platform: 'macos',
    enabled: true,
    actions: [{ actionId: 'a1', actionKey: `demo.${operation}`, enabled: true, methods: [{ methodId: 'm1', methodIndex: 0, scriptId, enabled: true }] }],
    steps: [{ stepId: 'st1', actionId: 'a1', enabled: true }],
  };
}

function makeFile(path) {
  const lines = [];
  let seed = 1;
  for (let done = 0; done < FILE_BYTES; done += 100) {
    let line = '';
    for (let i = 0; i < 99; i++) {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      line += String.fromCharCode(33 + (seed % 90));
    }
    lines.push(line);
  }
  writeFileSync(path, `${lines.join('\n')}\n`);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function browserRun(app, sessionId) {
  const page = app.page;
  const row = page.locator(`.sessions-row[data-session-id="${sessionId}"]`);
  await row.waitFor({ timeout: 60000 });
  await row.getByRole('button', { name: '在应用内打开' }).click();
  await page.locator('.xterm-rows').waitFor({ timeout: 60000 });
  await eventually(async () => (await page.locator('.xterm-rows').innerText()).includes('$'), { timeout: 60000 });
  await page.locator('.xterm-helper-textarea').focus();
  // The screen repainted from an earlier run still shows the mark: clear it.
  await page.keyboard.type('clear\n');
  await eventually(
    async () => !(await page.locator('.xterm-rows').innerText()).split('\n').some((r) => r.trim() === MARK || r.includes('clear')),
    { timeout: 60000 },
  );
  await page.keyboard.type(COMMAND);
  const started = performance.now();
  await page.keyboard.press('Enter');
  await page.waitForFunction(
    (mark) => [...document.querySelectorAll('.xterm-rows > div')].some((r) => r.textContent.trim() === mark),
    MARK,
    { polling: 'raf', timeout: 600000 },
  );
  const ms = performance.now() - started;
  await page.getByRole('button', { name: '返回会话列表' }).click();
  await page.locator('.sessions-table').waitFor({ timeout: 60000 });
  return ms;
}

// The attach client on a pseudo-terminal made by script(1); the time from
// Enter until the mark line arrives.
async function attachRun(agent, endpoint, sessionId) {
  const child = spawn('script', ['-qfec', `stty cols 160 rows 48; exec '${agent}' attach --daemon-endpoint '${endpoint}' '${sessionId}'`, '/dev/null'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let tail = '';
  let waiter = null;
  child.stdout.on('data', (chunk) => {
    tail = (tail + chunk.toString('latin1')).slice(-4096);
    if (waiter && waiter.test(tail)) {
      const w = waiter;
      waiter = null;
      w.done();
    }
  });
  const until = (test) =>
    new Promise((done) => {
      if (test(tail)) return done();
      waiter = { test, done };
    });
  await until((t) => t.includes('$ '));
  child.stdin.write('clear\r');
  await new Promise((r) => setTimeout(r, 500));
  tail = '';
  child.stdin.write(COMMAND);
  await new Promise((r) => setTimeout(r, 200));
  tail = '';
  const started = performance.now();
  child.stdin.write('\r');
  await until((t) => new RegExp(`(^|\\n)${MARK}\\r?\\n`).test(t));
  const ms = performance.now() - started;
  child.kill('SIGTERM');
  await new Promise((r) => child.once('exit', r));
  return ms;
}

const platform = await FakePlatform.start();
let app;
const sessions = [];
try {
  await platform.reply('GET', '/v1/agents/catalog', 200, {
    agents: [{ agentId: 'demo', displayName: 'Demo CLI',
        description: 'an Agent for tests',
        iconKey: 'demo',
        sortOrder: 1,
        supportedPlatforms: ['macos'],
        official: true,
        openSource: false, hasOffering: true, capabilities: { runtimeMode: 'cli', sessionManagement: true, supportedOperations: ['startSession'] } }],
  });
  await platform.reply('GET', '/v1/agents/demo/runtime-config', 200, {
    agentId: 'demo',
    capabilities: { runtimeMode: 'cli', sessionManagement: true, supportedOperations: ['startSession'] },
    platform: 'macos-x86_64',
    baseConfig: {},
    effectiveConfig: { systemRequirements: { minimumOsVersion: '1' } },
    matchedOverrides: [],
    configRevision: 'rev-1',
    configPaths: {},
    configFiles: [],
    workflows: [workflow('detect', 's-detect'), workflow('startSession', 's-start')],
    scripts: [script('s-detect', "printf 'STATUS=installed\\n' > \"$TAVRIN_RESULT_FILE\"\n"), script('s-start', "PS1='$ ' exec /bin/sh -i\n")],
    supported: true,
  });
  app = await App.start(platform);
  const work = join(app.root, 'home', 'work');
  mkdirSync(work, { recursive: true });
  makeFile(join(work, 'big.txt'));
  const start = async (name) => {
    const answer = await app.command('agent_action', {
      request: { agent: 'demo', action: 'start', platformApiUrl: platform.url, workingDirectory: work, sessionName: name },
    });
    if (!answer.ok) throw new Error(answer.message);
    sessions.push(answer.session.sessionId);
    return answer.session.sessionId;
  };
  const inWindow = await start('window');
  const inAttach = await start('attach');
  const endpointFile = join(app.dataHome, 'com.maldrix.tavrin', 'task-daemon', 'endpoint.json');
  const endpoint = JSON.parse(readFileSync(endpointFile, 'utf8')).endpoint;
  await app.page.locator('.nav button', { hasText: '会话管理' }).click();

  const ours = [];
  const reference = [];
  for (let i = 0; i < RUNS; i++) {
    ours.push(await browserRun(app, inWindow));
    reference.push(await attachRun(process.env.TAVRIN_AGENT, endpoint, inAttach));
  }
  const o = median(ours);
  const r = median(reference);
  console.log(`cat of a ${FILE_BYTES >> 20} MiB file, time to the last line on screen (median of ${RUNS}):`);
  console.log(`  terminal view (bridge, Chromium, xterm):  ${o.toFixed(0)} ms   runs ${ours.map((x) => x.toFixed(0)).join(' ')}`);
  console.log(`  daemon attach client (pty):               ${r.toFixed(0)} ms   runs ${reference.map((x) => x.toFixed(0)).join(' ')}`);
  console.log(`  ratio ours / reference:                   ${(o / r).toFixed(2)}`);
} finally {
  if (app) {
    for (const id of sessions) await app.command('session_stop', { sessionId: id, platformApiUrl: platform.url }).catch(() => {});
    await app.stop();
  }
  await platform.stop();
}
