// The sessions page and the terminal view against the real task daemon:
// the fake platform publishes an Agent whose start workflow runs a shell on
// the session's terminal; the page opens it in the window, keys reach it,
// and a reopened view shows the screen repainted. A session started from
// the Agent's card goes through its progress to its terminal view. The view
// rides out a restart of the daemon, says when an Agent has stopped, and is
// left from the keyboard.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { App, DESKTOP_VIEWPORT, FakePlatform, PORTRAIT_VIEWPORT, daemonPids, dialogFocusProblems, eventually, runningProcess, staysFalseFor } from './rig.mjs';

let platform;
let app;

function script(id, content) {
  return {
    scriptId: id,
    platforms: ['macos'],
    interpreter: 'shell',
    content,
    sha256: createHash('sha256').update(content).digest('hex'),
    signature: '',
  };
}

function workflow(operation, scriptId) {
  return {
    workflowId: `wf-${operation}`,
    operation,
    platform: 'macos',
    enabled: true,
    actions: [
      {
        actionId: 'a1',
        actionKey: `demo.${operation}`,
        enabled: true,
        methods: [{ methodId: 'm1', methodIndex: 0, scriptId, enabled: true }],
      },
    ],
    steps: [{ stepId: 'st1', actionId: 'a1', enabled: true }],
  };
}

// The shell starts a moment late so that keys typed at once come before any
// output of the program.
const START = "sleep 1\nPS1='$ ' exec /bin/sh -i\n";

before(async () => {
  platform = await FakePlatform.start();
  await platform.reply('GET', '/v1/agents/catalog', 200, {
    agents: [
      {
        agentId: 'demo',
        displayName: 'Demo CLI',
        description: 'an Agent for tests',
        iconKey: 'demo',
        sortOrder: 1,
        supportedPlatforms: ['macos'],
        official: true,
        openSource: false,
        publisher: 'Tests',
        hasOffering: true,
        // No model configuration: the card's action is "新建会话".
        capabilities: { runtimeMode: 'cli', sessionManagement: true, supportedOperations: ['startSession'], apiConfig: false },
      },
      // One whose native sessions can be imported (its index is empty here).
      {
        agentId: 'codex',
        displayName: 'Codex CLI',
        sortOrder: 2,
        supportedPlatforms: ['macos'],
        hasOffering: true,
        capabilities: { runtimeMode: 'cli', sessionManagement: true, supportedOperations: ['startSession'], apiConfig: false },
      },
      // Agents whose programs end at once: one cleanly, one with an error.
      ...Object.entries(ENDING).map(([agentId, { name }], i) => ({
        agentId,
        displayName: name,
        sortOrder: 3 + i,
        supportedPlatforms: ['macos'],
        hasOffering: true,
        capabilities: { runtimeMode: 'cli', sessionManagement: true, supportedOperations: ['startSession'], apiConfig: false },
      })),
    ],
  });
  await serveRuntimeConfig();
  await serveRuntimeConfig(0, 'codex');
  for (const [agentId, { start }] of Object.entries(ENDING)) await serveRuntimeConfig(0, agentId, start);
  app = await App.start(platform);
});

// Start scripts that end at once, and the badge each session ends with: an
// Agent that ran and ended with an error status ended abnormally, with its
// own code (not its launcher's) or, for one a signal ended, that signal in
// words (the script's shell gives it as 128 and the signal's number).
const ENDING = {
  quick: { name: 'Quick CLI', start: 'exit 0\n', badge: /^已退出$/ },
  broken: { name: 'Broken CLI', start: "sleep 1\necho 'loading broken'\nexit 3\n", badge: /^异常退出（退出码 3）$/ },
  killed: { name: 'Killed CLI', start: "echo 'loading killed'\nsh -c 'kill -KILL $$'\n", badge: /^异常退出（被强制结束）$/ },
};

// An Agent's runtime configuration; `delayMs` holds each answer back (a
// launch then shows its progress long enough to be seen).
async function serveRuntimeConfig(delayMs = 0, agent = 'demo', start = START) {
  await platform.reply('GET', `/v1/agents/${agent}/runtime-config`, 200, {
    agentId: agent,
    capabilities: { runtimeMode: 'cli', sessionManagement: true, supportedOperations: ['startSession'] },
    platform: 'macos-x86_64',
    baseConfig: {},
    effectiveConfig: { systemRequirements: { minimumOsVersion: '1' } },
    matchedOverrides: [],
    configRevision: 'rev-1',
    configPaths: {},
    configFiles: [],
    workflows: [workflow('detect', 's-detect'), workflow('startSession', 's-start')],
    scripts: [script('s-detect', "printf 'STATUS=installed\\nVERSION=2.0\\n' > \"$TAVRIN_RESULT_FILE\"\n"), script('s-start', start)],
    supported: true,
  }, delayMs);
}

after(async () => {
  if (app) {
    for (const id of started) await app.command('session_stop', { sessionId: id, platformApiUrl: platform.url }).catch(() => {});
  }
  await app?.stop();
  await platform?.stop();
});

const started = [];

async function startSession(name) {
  const work = join(app.root, 'home', 'work');
  mkdirSync(work, { recursive: true });
  writeFileSync(join(work, 'notes.txt'), 'first line\nsecond line\nthird line\n');
  const answer = await app.command('agent_action', {
    request: { agent: 'demo', action: 'start', platformApiUrl: platform.url, workingDirectory: work, sessionName: name },
  });
  assert.equal(answer.ok, true, answer.message);
  started.push(answer.session.sessionId);
  return answer.session;
}

const screenText = () => app.page.locator('.xterm-rows').innerText();
const screenRows = () =>
  app.page.evaluate(() => [...document.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent.replace(/\s+$/, '')));

// The rows once `ready` holds for them and two polls in a row saw the same
// rows: a full-screen program's drawing (and the widget's) has settled.
async function settledRows(ready, timeout = 30000) {
  let last = null;
  return eventually(
    async () => {
      const rows = await screenRows();
      const same = last !== null && JSON.stringify(rows) === JSON.stringify(last);
      last = rows;
      return same && ready(rows) && rows;
    },
    { timeout, interval: 250 },
  );
}

async function openInApp(sessionId) {
  const row = app.page.locator(`.sessions-row[data-session-id="${sessionId}"]`);
  await row.waitFor({ timeout: 30000 });
  await row.getByRole('button', { name: '在应用内打开' }).click();
  await app.page.locator('.xterm-rows').waitFor({ timeout: 30000 });
}

// A new shell session opened in the window, its prompt on the screen.
async function openedShell(name) {
  const session = await startSession(name);
  await app.page.locator('.nav button', { hasText: '会话管理' }).click();
  await openInApp(session.sessionId);
  await eventually(async () => (await screenText()).includes('$'));
  return session;
}

async function back() {
  await app.page.getByRole('button', { name: '返回会话列表' }).click();
  await app.page.locator('.sessions-table').waitFor({ timeout: 30000 });
}

test('a shell session in the window: early keys in order, echo, repaint after reopening', async () => {
  const session = await startSession('shell');
  const page = app.page;
  await page.locator('.nav button', { hasText: '会话管理' }).click();
  await openInApp(session.sessionId);

  // Typed at once, while the shell is still asleep.
  await page.locator('.xterm-helper-textarea').focus();
  await page.keyboard.type('echo one; echo two\n');
  // The line discipline echoes the keys while the shell sleeps, so its prompt
  // may come before the output or after the echoed line.
  await eventually(async () => {
    const rows = await screenRows();
    return rows.some((r, i) => /^(\$ )?one$/.test(r) && rows[i + 1] === 'two');
  });
  await page.getByText('运行中').first().waitFor();

  await page.keyboard.type('echo hi\n');
  await eventually(async () => (await screenRows()).includes('hi'));
  const before = await screenRows();

  await back();
  await openInApp(session.sessionId);
  const again = await eventually(async () => {
    const rows = await screenRows();
    return rows.includes('hi') && rows.some((r) => r.includes('echo hi')) && rows;
  });
  assert.deepEqual(again.filter((r) => r.includes('hi')), before.filter((r) => r.includes('hi')));
  assert.deepEqual(app.pageErrors, []);
  await back();
});

// vim drawn for the view's present size: three file lines, a "~" on every
// other row but the last, its message there. A drawing for an older size
// (before the view's resize reached the program) does not count.
const vimFillsTheScreen = (rows) =>
  rows.length > 8 &&
  rows[0] === 'first line' &&
  rows.slice(3, -1).every((r) => r === '~') &&
  rows[rows.length - 1].includes('"notes.txt"');

test('a full-screen program looks the same after a re-attach', async () => {
  const session = await openedShell('editor');
  const page = app.page;
  await page.locator('.xterm-helper-textarea').focus();
  await page.keyboard.type('vim -u NONE -N notes.txt\n');
  const before = await settledRows(vimFillsTheScreen);
  await app.screenshot('session-vim-before');

  await back();
  await openInApp(session.sessionId);
  const after = await settledRows(vimFillsTheScreen);
  await app.screenshot('session-vim-after');
  assert.deepEqual(after, before);
  await page.keyboard.type(':q!\n');
  await eventually(async () => !(await screenRows()).some((r) => r.includes('"notes.txt"')));
  await back();
});

// While output scrolls, the screen is drawn once per change: a row drawn
// again with the text it already shows is a frame drawn twice. A selection
// is still drawn, and goes when output comes or a click clears it.
test('scrolling output draws each screen once, and a selection is still drawn', async () => {
  await openedShell('scroller');
  const page = app.page;
  // Into the view as a user gets there: a click, which selects nothing.
  const box = await page.locator('.xterm-screen').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await page.evaluate(() => {
    const rows = document.querySelector('.xterm-rows');
    const probe = { draws: 0, again: 0, last: null };
    window.__drawProbe = probe;
    window.__drawObserver = new MutationObserver((records) => {
      for (const r of records) {
        if (r.target !== rows.firstElementChild) continue;
        probe.draws++;
        const text = r.target.textContent;
        if (text === probe.last) probe.again++;
        probe.last = text;
      }
    });
    window.__drawObserver.observe(rows, { childList: true, subtree: true });
  });
  // In 40 bursts 50 ms apart, so that even a loaded machine draws many
  // frames (one burst may well be one frame).
  await page.keyboard.type('for i in $(seq 1 40); do seq $((i*500-499)) $((i*500)); sleep 0.05; done\n');
  // And the prompt after it: keys typed before it come back ahead of it
  // ("w$ hile ...").
  await eventually(async () => {
    const rows = await screenRows();
    const last = rows.lastIndexOf('20000');
    return last >= 0 && rows[last + 1]?.startsWith('$');
  }, { timeout: 60000 });
  const probe = await page.evaluate(() => {
    window.__drawObserver.disconnect();
    return window.__drawProbe;
  });
  assert.ok(probe.draws > 10, JSON.stringify(probe));
  assert.equal(probe.again, 0, `${probe.again} of ${probe.draws} draws of the top row repeated it`);

  // A selection is drawn; output that comes without a key (held until the
  // test lets it go) takes it away, as does a click. The selection is made
  // once the line's echo is in, and the output scrolls more rows than the
  // selection's lowest (row 3), so that what takes it away is the output
  // alone, however the echo and the mouse interleave on a loaded machine.
  const go = join(app.root, 'home', 'work', 'go');
  const line = 'while [ ! -e go ]; do sleep 0.1; done; seq 7001 7020';
  await page.keyboard.type(`${line}\n`);
  await eventually(async () => {
    const rows = await screenRows();
    const at = rows.findIndex((r) => r.endsWith(line));
    return at >= 0 && at < rows.length - 1;
  }).catch(async (e) => {
    throw new Error(`${e.message}\n${(await screenRows()).map((r) => JSON.stringify(r)).join('\n')}`);
  });
  const select = async () => {
    await page.mouse.move(box.x + 10, box.y + 10);
    await page.mouse.down();
    await page.mouse.move(box.x + 200, box.y + 60, { steps: 5 });
    await page.mouse.up();
  };
  const selected = () => page.locator('.xterm-selection > div').count();
  await select();
  await eventually(async () => (await selected()) > 0);
  writeFileSync(go, '');
  await eventually(async () => (await screenRows()).includes('7020'));
  await eventually(async () => (await selected()) === 0);
  await select();
  await eventually(async () => (await selected()) > 0);
  await page.mouse.click(box.x + 100, box.y + box.height - 20);
  await eventually(async () => (await selected()) === 0);
  assert.deepEqual(app.pageErrors, []);
  await back();
});

// A flood of output, more than the view takes in at once, so that it is
// drawn at a slower pace and its scrollbar kept at the frame: the last
// screen shows its end, and PageUp and PageDown page through it from there.
test('a flood ends on its last screen, and the page keys scroll back from there', async () => {
  await openedShell('flood');
  const page = app.page;
  await page.locator('.xterm-helper-textarea').focus();
  await page.keyboard.type('seq 1 400000; echo flood-done\n');
  const last = await settledRows((rows) => rows.includes('flood-done'), 120000);
  const at = last.indexOf('flood-done');
  assert.equal(last[at - 1], '400000', last.join('|'));
  // The numbers above the end fill the rows above it, in order.
  const numbers = last.slice(0, at).filter((r) => /^\d+$/.test(r)).map(Number);
  assert.ok(numbers.length > 10, last.join('|'));
  assert.deepEqual(numbers, numbers.map((_, i) => 400000 - numbers.length + 1 + i));
  await page.keyboard.press('PageUp');
  const up = await settledRows((rows) => !rows.includes('flood-done'));
  // A page is a screen less one row: the old top row is now the last.
  const shown = up.filter((r) => /^\d+$/.test(r)).map(Number);
  assert.equal(shown.length, up.length, up.join('|'));
  assert.equal(shown[shown.length - 1], numbers[0], up.join('|'));
  assert.deepEqual(shown, shown.map((_, i) => numbers[0] - shown.length + 1 + i));
  await page.keyboard.press('PageDown');
  assert.deepEqual(await settledRows((rows) => rows.includes('flood-done')), last);
  assert.deepEqual(app.pageErrors, []);
  await back();
});

// The session the page started last (not through the test's own command).
async function newestSession() {
  const list = await app.command('session_list');
  const mine = list.filter((s) => !started.includes(s.sessionId));
  return mine.length > 0 ? mine[0] : null;
}

test('a session started from the Agent card shows its progress, then its terminal view', async () => {
  const page = app.page;
  await page.locator('.nav button', { hasText: 'AI工作台' }).click();
  const start = page.locator('.agent-card[data-agent-id="demo"]').getByRole('button', { name: '新建会话' });
  await start.click({ timeout: 60000 });
  const form = page.getByRole('dialog', { name: '启动 Agent' });
  await form.waitFor();
  // Cancelling leaves the Agents page as it was.
  await form.getByRole('button', { name: '取消' }).click();
  await form.waitFor({ state: 'detached' });
  await page.getByRole('heading', { name: '我的 AI 工作台' }).waitFor();

  await start.click();
  await form.waitFor();
  // Every text the launch progress card shows, however briefly.
  await page.evaluate(() => {
    window.__launchTexts = [];
    new MutationObserver(() => {
      const card = document.querySelector('.sessions-launch');
      if (card) window.__launchTexts.push(card.textContent);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await serveRuntimeConfig(2500);
  try {
    await form.getByRole('button', { name: '在应用内打开' }).click();
    await page.locator('.sessions-launch', { hasText: '正在启动 Demo CLI' }).waitFor({ timeout: 30000 });
    await app.screenshot('card-launch-progress');
    await page.locator('.xterm-rows').waitFor({ timeout: 60000 });
  } finally {
    await serveRuntimeConfig();
  }
  const session = await newestSession();
  if (session) started.push(session.sessionId);
  const seen = await page.evaluate(() => window.__launchTexts);
  assert.ok(seen.some((t) => t.includes('正在启动 Demo CLI') && t.includes('连接终端')), JSON.stringify(seen));

  await page.locator('.xterm-helper-textarea').focus();
  await page.keyboard.type('echo from-the-card\n');
  // The prompt may come before the output (the keys can arrive while the
  // shell still sleeps).
  await eventually(async () => (await screenRows()).some((r) => /^(\$ )?from-the-card$/.test(r)));
  await app.screenshot('card-launch-terminal');
  assert.deepEqual(app.pageErrors, []);
  await back();
});

// Texts the page showed from now on, one entry per change.
async function recordTexts(selector) {
  await app.page.evaluate((sel) => {
    window.__texts = [];
    const note = () => {
      for (const el of document.querySelectorAll(sel)) window.__texts.push(el.textContent);
    };
    window.__textObserver?.disconnect();
    window.__textObserver = new MutationObserver(note);
    window.__textObserver.observe(document.body, { subtree: true, childList: true, characterData: true });
  }, selector);
}

// One frame after the page has had `response` (React has drawn its answer).
const drawn = () => app.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));

test('a search without a match says so, and clearing it lists the sessions again', async () => {
  await startSession('searchable');
  const page = app.page;
  await page.locator('.nav button', { hasText: '会话管理' }).click();
  await page.locator('.sessions-table .sessions-row[data-session-id]').first().waitFor({ timeout: 30000 });
  const search = page.getByRole('searchbox', { name: '搜索会话' });
  await recordTexts('.sessions-empty, .sessions-none');
  const answered = page.waitForResponse((r) => r.url().includes('/ipc/session_list_page') && JSON.parse(r.request().postData() ?? '{}').query === 'zzz-no-such');
  await search.fill('zzz-no-such');
  await answered;
  await drawn();
  await page.getByText('没有匹配的会话').waitFor();
  const shown = await page.evaluate(() => window.__texts);
  assert.ok(!shown.some((t) => t.includes('开始第一个会话')), JSON.stringify(shown));
  assert.equal(await page.getByRole('button', { name: '新建会话' }).count(), 1);

  await search.fill('');
  await page.locator('.sessions-table .sessions-row[data-session-id]').first().waitFor({ timeout: 30000 });
});

test('the new-session, rename, import and stop-all dialogs keep focus inside', async () => {
  const session = await startSession('dialogs');
  const page = app.page;
  await page.locator('.nav button', { hasText: '会话管理' }).click();
  const row = page.locator(`.sessions-row[data-session-id="${session.sessionId}"]`);
  await row.waitFor({ timeout: 30000 });
  const head = page.locator('.sessions-head');
  const dialog = (name) => page.getByRole('dialog', { name });

  const problems = {
    newSession: await dialogFocusProblems(app, head.getByRole('button', { name: '新建会话' }), dialog('选择 Agent'), { shot: 'dialog-focus-new-session' }),
    rename: await dialogFocusProblems(app, row.getByRole('button', { name: '修改会话名称' }), dialog('修改会话名称')),
    import: await dialogFocusProblems(app, head.getByRole('button', { name: '导入会话' }), dialog('导入会话')),
    stopAll: await dialogFocusProblems(app, head.getByRole('button', { name: '停止所有' }), dialog('停止所有会话')),
  };
  assert.deepEqual(problems, { newSession: [], rename: [], import: [], stopAll: [] });
  assert.deepEqual(app.pageErrors, []);
});

test('the sessions page in the portrait layout: a list that fits the window', async () => {
  await startSession('portrait');
  const page = app.page;
  await page.setViewportSize(PORTRAIT_VIEWPORT);
  await page.evaluate(() => localStorage.setItem('tavrin.displayLayout', 'portrait'));
  try {
    await page.reload();
    await page.getByRole('button', { name: '打开导航菜单' }).click({ timeout: 30000 });
    await page.getByRole('dialog', { name: '导航菜单' }).getByRole('button', { name: '会话管理' }).click();
    await page.locator('.sessions-row[data-session-id]').first().waitFor({ timeout: 30000 });
    await app.settled();
    assert.deepEqual(await app.layoutProblems(), []);
    await app.screenshot('portrait-sessions');
  } finally {
    await page.evaluate(() => localStorage.setItem('tavrin.displayLayout', 'desktop'));
    await page.setViewportSize(DESKTOP_VIEWPORT);
    await page.reload();
  }
});

// The daemons of this run's state directory.
const daemons = () => daemonPids(join(app.dataHome, 'com.maldrix.tavrin', 'task-daemon'));
const statusLine = () => app.page.locator('.terminal-view__status').innerText();

// A daemon that does not hand its list over in time (stopped here, as a
// daemon busy with a long-time user's store is): the page says the list
// could not be read and offers a retry; it never shows an empty store or
// the steps for a first install. The retry lists the sessions once the
// daemon answers again.
test('a list the daemon does not hand over is a failure with a retry, never an empty store', async () => {
  const session = await startSession('listed');
  const page = app.page;
  const [daemon] = daemons();
  assert.ok(daemon, 'a daemon runs');
  await page.locator('.nav button', { hasText: '会话管理' }).click();
  await page.locator(`.sessions-row[data-session-id="${session.sessionId}"]`).waitFor({ timeout: 30000 });
  // Away and back, so that the page mounts afresh with nothing listed.
  await page.locator('.nav button', { hasText: 'AI工作台' }).click();
  await recordTexts('.sessions-page');
  process.kill(daemon, 'SIGSTOP');
  try {
    await page.locator('.nav button', { hasText: '会话管理' }).click();
    const failed = page.locator('.sessions-failed');
    await failed.waitFor({ timeout: 60000 });
    assert.match(await failed.innerText(), /会话列表读取失败/);
    await app.screenshot('session-list-failed');
    const seen = (await page.evaluate(() => window.__texts)).join('\n');
    for (const lie of ['开始第一个会话', '还没有可用的 Agent', '没有匹配的会话']) assert.ok(!seen.includes(lie), `${lie} in ${seen}`);
  } finally {
    // The watchdog may have replaced it meanwhile.
    if (runningProcess(daemon)) process.kill(daemon, 'SIGCONT');
  }
  await page.locator('.sessions-failed').getByRole('button', { name: '重试' }).click();
  await page.locator(`.sessions-row[data-session-id="${session.sessionId}"]`).waitFor({ timeout: 60000 });
  assert.equal(await page.locator('.sessions-failed').count(), 0);
  assert.deepEqual(app.pageErrors, []);
});

// kill -9 of the daemon under an open view: the watchdog's new daemon adopts
// the session host, and the view reconnects by itself, repaints from the
// host's snapshot and takes keys again.
test('an open view rides out a restart of the daemon', async () => {
  await openedShell('restart');
  const page = app.page;
  await page.locator('.xterm-helper-textarea').focus();
  await page.keyboard.type('echo before-the-restart\n');
  await eventually(async () => (await screenRows()).some((r) => r === 'before-the-restart'));
  await recordTexts('.terminal-view__status, .terminal-view__notice, .terminal-view__error');

  const [old] = daemons();
  assert.ok(old, 'a daemon runs');
  process.kill(old, 'SIGKILL');
  await page.locator('.terminal-view__notice', { hasText: '正在重新连接' }).waitFor({ timeout: 30000 });
  await app.screenshot('session-reconnecting');
  await eventually(() => daemons().some((p) => p !== old), { timeout: 120000, interval: 250 });
  await eventually(async () => (await statusLine()).includes('运行中'), { timeout: 90000 });
  // Repainted: the screen still shows what was there.
  assert.ok((await screenRows()).includes('before-the-restart'));
  await page.keyboard.type('echo after-the-restart\n');
  await eventually(async () => (await screenRows()).includes('after-the-restart'), { timeout: 30000 });
  const seen = await page.evaluate(() => window.__texts);
  assert.ok(!seen.some((t) => t.includes('连接已断开')), JSON.stringify(seen));
  assert.deepEqual(app.pageErrors, []);
  await back();
});

// Keys typed while the view reconnects act within about two seconds or not
// at all: here the daemon is kept from coming back for longer than that (a
// directory where its log goes), so the keys typed meanwhile are dropped,
// not sent in a burst when it returns; the notice says typing waits.
test('keys typed while the view reconnects for long are dropped, not sent late', async () => {
  await openedShell('held-keys');
  const page = app.page;
  await page.locator('.xterm-helper-textarea').focus();
  const log = join(app.dataHome, 'com.maldrix.tavrin', 'task-daemon', 'daemon.log');
  const [old] = daemons();
  assert.ok(old, 'a daemon runs');
  renameSync(log, `${log}.kept`);
  mkdirSync(log);
  let noticeText = '';
  try {
    process.kill(old, 'SIGKILL');
    const notice = page.locator('.terminal-view__notice', { hasText: '正在重新连接' });
    await notice.waitFor({ timeout: 30000 });
    noticeText = await notice.innerText();
    await page.keyboard.type('echo held-key\n');
    // Longer than a key may wait.
    await new Promise((r) => setTimeout(r, 3000));
  } finally {
    rmSync(log, { recursive: true, force: true });
    renameSync(`${log}.kept`, log);
  }
  await eventually(async () => (await statusLine()).includes('运行中'), { timeout: 90000 });
  await page.keyboard.type('echo after-the-wait\n');
  await eventually(async () => (await screenRows()).includes('after-the-wait'), { timeout: 30000 });
  const rows = await screenRows();
  assert.ok(!rows.some((r) => r.includes('held-key')), rows.join('|'));
  assert.match(noticeText, /连接恢复后再输入/);
  assert.deepEqual(app.pageErrors, []);
  await back();
});

// With the daemon gone for good (its store unusable, so every start fails
// after its readiness wait), the view's tries keep their schedule and it
// gives up after about half a minute: a try does not wait for the status
// read before it (which waits for a daemon start).
test('with the daemon gone the view tries on its schedule and gives up', async () => {
  await openedShell('daemon-gone');
  const page = app.page;
  const calls = [];
  const onRequest = (req) => {
    const name = req.url().split('/ipc/')[1];
    if (name === 'session_stream_start' || name === 'session_list') calls.push({ name, req, start: Date.now(), end: null });
  };
  const onDone = (req) => {
    const c = calls.find((x) => x.req === req);
    if (c) c.end = Date.now();
  };
  page.on('request', onRequest);
  page.on('requestfinished', onDone);
  page.on('requestfailed', onDone);
  const dir = join(app.dataHome, 'com.maldrix.tavrin', 'task-daemon');
  const db = ['state.db', 'state.db-wal', 'state.db-shm'].map((f) => join(dir, f)).filter((f) => existsSync(f));
  const [old] = daemons();
  assert.ok(old, 'a daemon runs');
  process.kill(old, 'SIGKILL');
  await eventually(() => !runningProcess(old), { timeout: 10000 });
  for (const f of db) renameSync(f, `${f}.kept`);
  mkdirSync(join(dir, 'state.db'));
  let lostAt = 0;
  let gaveUpAt = 0;
  try {
    await page.locator('.terminal-view__notice', { hasText: '正在重新连接' }).waitFor({ timeout: 30000 });
    lostAt = Date.now();
    await eventually(async () => (await statusLine()).includes('连接已断开'), { timeout: 150000, interval: 250 });
    gaveUpAt = Date.now();
  } finally {
    page.off('request', onRequest);
    page.off('requestfinished', onDone);
    page.off('requestfailed', onDone);
    for (const d of daemons()) process.kill(d, 'SIGKILL');
    rmSync(join(dir, 'state.db'), { recursive: true, force: true });
    for (const f of db) renameSync(`${f}.kept`, f);
  }
  const tries = calls.filter((c) => c.name === 'session_stream_start');
  const reads = calls.filter((c) => c.name === 'session_list');
  console.log(`# ${tries.length} tries over ${((gaveUpAt - lostAt) / 1000).toFixed(1)} s; status reads took ${reads.map((r) => ((r.end ?? gaveUpAt) - r.start) / 1000).join(', ')} s`);
  assert.equal(tries.length, 7);
  // A status read that waits (a daemon start that takes its time) holds no
  // try back: some try went out while such a read was still on its way. A
  // start that fails at once answers the read before the next try is due.
  const slow = reads.filter((r) => (r.end ?? gaveUpAt) - r.start > 2000);
  if (slow.length > 0) {
    assert.ok(
      tries.some((t) => slow.some((r) => r.start < t.start && (r.end === null || r.end > t.start))),
      'every try waited for the status read before it',
    );
  }
  assert.deepEqual(app.pageErrors, []);
  await back();
});

// The launch of an Agent whose program ends at once, from the page's
// new-session dialog as a user does it. Its session is the one of that
// Agent the test has not seen yet, once the daemon lists it: on a loaded
// machine the view can open before the list has it.
async function launch(agentId, agentName) {
  const page = app.page;
  await page.locator('.nav button', { hasText: '会话管理' }).click();
  await page.locator('.sessions-head').getByRole('button', { name: '新建会话' }).click({ timeout: 30000 });
  await page.getByRole('dialog', { name: '选择 Agent' }).getByRole('button', { name: new RegExp(agentName) }).click();
  const form = page.getByRole('dialog', { name: '启动 Agent' });
  await form.getByRole('button', { name: '在应用内打开' }).click();
  await page.locator('.terminal-view').waitFor({ timeout: 60000 });
  const session = await eventually(async () =>
    (await app.command('session_list')).find((s) => s.agentId === agentId && !started.includes(s.sessionId)),
  );
  started.push(session.sessionId);
}

// An Agent that has ended is shown stopped (with what it printed), never
// as a lost connection.
test('an Agent whose program ends at once is shown stopped', async () => {
  const page = app.page;
  for (const [agentId, { name, badge: shown }] of Object.entries(ENDING)) {
    await launch(agentId, name);
    await recordTexts('.terminal-view__status, .terminal-view__error');
    await eventually(async () => (await statusLine()).includes('Agent 已停止'), { timeout: 60000 });
    await staysFalseFor(1500, 'the lost connection', async () => (await page.locator('.terminal-view__error').count()) > 0);
    const seen = await page.evaluate(() => window.__texts);
    assert.ok(!seen.some((t) => t.includes('连接已断开')), `${agentId}: ${JSON.stringify(seen)}`);
    if (agentId === 'broken') {
      // Its output, and the line the failed start writes with its cause.
      const rows = await settledRows((r) => r.some((x) => x.includes('start failed')));
      assert.ok(rows.includes('loading broken'), rows.join('|'));
      assert.ok(rows.some((r) => r.startsWith('Agent broken start failed: ') && r.includes('exit status 3')), rows.join('|'));
      await app.screenshot('session-agent-stopped');
    }
    await back();
    // In the list: an Agent that ran and ended with an error status ended
    // abnormally, with its exit; it did start.
    const row = page.locator(`.sessions-row[data-session-id="${started.at(-1)}"]`);
    await row.waitFor({ timeout: 30000 });
    // The row may first show the end without its cause, until the list
    // the page reads next carries how the program ended.
    const badge = row.locator('.badge');
    await eventually(async () => shown.test(await badge.innerText()), { timeout: 30000 }).catch(async () => {
      assert.match(await badge.innerText(), shown, agentId);
    });
    assert.doesNotMatch(await row.innerText(), /启动失败/);
  }
  assert.deepEqual(app.pageErrors, []);
});

// The programs take Tab, Shift+Tab and Escape; Ctrl+Shift+ArrowUp leaves the
// view, and focus lands on the session's row, where Enter opens it again.
test('a keyboard leaves the terminal view and comes back', async () => {
  const session = await openedShell('keyboard');
  const page = app.page;
  const textarea = page.locator('.xterm-helper-textarea');
  await textarea.focus();
  for (const key of ['Tab', 'Shift+Tab', 'Escape']) {
    await page.keyboard.press(key);
    assert.ok(await textarea.evaluate((el) => el === document.activeElement), `${key} kept in the terminal`);
  }
  const leave = page.getByRole('button', { name: '返回会话列表' });
  assert.match((await leave.getAttribute('title')) ?? '', /Ctrl\+Shift\+↑/);
  // What those keys put on the shell's line goes with Ctrl+U.
  await page.keyboard.press('Control+U');
  await page.keyboard.type('echo typed-here\n');
  await eventually(async () => (await screenRows()).includes('typed-here'));

  await page.keyboard.press('Control+Shift+ArrowUp');
  await page.locator('.sessions-table').waitFor({ timeout: 30000 });
  const focused = await page.evaluate(() => document.activeElement?.getAttribute('data-session-id'));
  assert.equal(focused, session.sessionId);
  await page.keyboard.press('Enter');
  await page.locator('.xterm-rows').waitFor({ timeout: 30000 });
  await eventually(async () => (await screenRows()).includes('typed-here'));
  // The leave key was never the program's.
  await page.locator('.xterm-helper-textarea').focus();
  await page.keyboard.type('echo still-here\n');
  await eventually(async () => (await screenRows()).includes('still-here'));
  assert.ok(!(await screenRows()).some((r) => r.includes('^[[1;6A')));
  assert.deepEqual(app.pageErrors, []);
  await page.keyboard.press('Control+Shift+ArrowUp');
  await page.locator('.sessions-table').waitFor({ timeout: 30000 });
});
