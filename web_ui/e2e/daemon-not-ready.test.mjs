// A task daemon that cannot start: the window names it in one strip with
// the cause, on whichever page is shown; a sign-in says why it cannot be
// kept instead of sending a code; the retry leaves the strip with the cause
// while the cause stands. Once a daemon answers, the strip goes by itself
// and the window carries on with it: it signs in, its cards and lists come
// back, and the daemon that answered is the one that stays. The same when
// the daemon fails once while the window runs and the desktop's next start
// works. A list the daemon is too slow to hand over is named in the
// window's words.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { createConnection, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { App, FakePlatform, daemonPids, eventually, runningProcess, staysFalseFor } from './rig.mjs';

let platform;
before(async () => {
  platform = await FakePlatform.start();
  // A code could be sent: only the window keeps one from going out.
  await platform.reply('POST', '/v1/auth/email-codes', 200, { requestId: 'code-1', expiresIn: 600 });
});
after(async () => {
  await platform?.stop();
});

const dataDir = (root) => join(root, 'data', 'com.maldrix.tavrin');
const stateDir = (root) => join(dataDir(root), 'task-daemon');
// The longest wait between two checks the window makes by itself, and room
// for the check (a daemon start).
const LONGEST_CHECK_MS = 30000 + 20000;

// A session the desktop recorded itself, from an earlier run.
const ownRecord = {
  sessionId: 'own-1',
  sessionName: 'earlier-work',
  agentId: 'codex',
  workingDirectory: '/tmp',
  permissionProfile: 'default',
  startedAt: '2026-01-01T00:00:00Z',
  status: 'exited',
};

// The sign-in dialog's answer to "发送验证码" for `email`; the dialog is
// closed again.
async function signInAnswer(page) {
  await page.locator('.account-row').click();
  const dialog = page.getByRole('dialog', { name: '登录或注册' });
  await dialog.getByRole('textbox').fill('me@example.test');
  await dialog.getByRole('button', { name: '发送验证码' }).click();
  const alert = dialog.locator('[role="alert"]');
  const answer = await eventually(async () => {
    if ((await alert.count()) > 0) return `alert: ${await alert.innerText()}`;
    if ((await dialog.getByText('验证码已发送至').count()) > 0) return 'code sent';
    return false;
  }, { timeout: 60000 });
  await dialog.getByRole('button', { name: '取消' }).click();
  await dialog.waitFor({ state: 'detached' });
  return answer;
}

// Each case breaks the state directory before the first start.
const cases = [
  {
    name: 'its database cannot be opened',
    // The daemon starts, says why in its log and exits.
    breakIt: (dir) => mkdirSync(join(dir, 'state.db'), { recursive: true }),
    cause: /unable to open database file/,
    mend: (dir) => rmSync(join(dir, 'state.db'), { recursive: true }),
    shot: 'daemon-not-ready',
    // The desktop's own records are listed as ever.
    records: [ownRecord],
  },
  {
    name: 'a file stands where its directory belongs',
    breakIt: (dir) => {
      mkdirSync(join(dir, '..'), { recursive: true });
      writeFileSync(dir, 'not a directory');
    },
    cause: /^无法创建后台任务目录：/,
    sessionsShot: 'daemon-not-ready-sessions',
  },
];

for (const c of cases) {
  test(`a daemon that cannot start is named: ${c.name}`, async () => {
    const root = mkdtempSync(join(tmpdir(), 'tavrin-e2e-'));
    c.breakIt(stateDir(root));
    if (c.records) writeFileSync(join(dataDir(root), 'sessions.json'), JSON.stringify(c.records));
    const registrations = async () => (await platform.requestsTo('POST', '/v1/auth/first-register')).length;
    const registered = await registrations();
    const app = await App.start(platform, { root });
    try {
      const page = app.page;
      const strip = page.locator('.daemon-strip');
      await strip.waitFor({ timeout: 90000 });
      assert.equal(await strip.locator('.daemon-strip__title').innerText(), '后台任务服务未能就绪');
      assert.match(await strip.locator('.daemon-strip__cause').innerText(), c.cause);
      // No card guesses at a state that nothing can detect.
      await page.getByRole('heading', { name: '我的 AI 工作台' }).waitFor();
      assert.equal(await page.locator('.agent-card').count(), 0);
      // No account is registered that no store could keep.
      await staysFalseFor(1000, 'an account was registered', async () => (await registrations()) > registered);
      // Nor is a sign-in begun that could not be kept: the dialog says why
      // in the strip's words, and no code goes out.
      const codes = (await platform.requestsTo('POST', '/v1/auth/email-codes')).length;
      const answer = await signInAnswer(page);
      assert.match(answer, /^alert: 后台任务服务未能就绪，登录状态无法保存/);
      assert.match(answer.replace(/^alert: 后台任务服务未能就绪，登录状态无法保存：/, ''), c.cause);
      assert.equal((await platform.requestsTo('POST', '/v1/auth/email-codes')).length, codes);
      // One strip however many commands failed, on every page.
      await page.getByRole('button', { name: '会话管理' }).click();
      await page.getByRole('heading', { name: '会话管理' }).waitFor();
      assert.equal(await page.locator('.daemon-strip').count(), 1);
      // The Agents are not known, not gone: no claim that none is installed.
      const body = await eventually(async () => {
        const text = await page.locator('.sessions-page').innerText();
        return !text.includes('正在加载会话') && (await page.locator('.sessions-empty, .sessions-table').count()) > 0 && text;
      });
      assert.doesNotMatch(body, /还没有可用的 Agent|前往 AI Agents|完成安装/);
      for (const r of c.records ?? []) {
        await page.locator(`.sessions-row[data-session-id="${r.sessionId}"]`).waitFor();
      }
      if (!c.records) assert.match(body, /后台任务服务就绪后/);
      if (c.sessionsShot) {
        await app.settled();
        assert.deepEqual(await app.layoutProblems(), []);
        await app.screenshot(c.sessionsShot);
      }
      await page.getByRole('button', { name: 'AI工作台' }).click();
      assert.equal(await page.locator('.daemon-strip').count(), 1);
      if (c.shot) {
        await app.settled();
        assert.deepEqual(await app.layoutProblems(), []);
        await app.screenshot(c.shot);
      }
      if (c.mend) {
        c.mend(stateDir(root));
        // Nobody presses anything: a daemon answers, the strip goes and the
        // window signs in and detects with it.
        await strip.waitFor({ state: 'detached', timeout: LONGEST_CHECK_MS });
        await page.getByText('u-1@users.tavrin.test').waitFor({ timeout: 60000 });
        await page.locator('.agent-card').first().waitFor({ timeout: 60000 });
        await app.settled();
        await app.screenshot('daemon-not-ready-gone');
        assert.ok(!(await app.calls()).some((x) => x.command === 'force_restart_task_daemon'));
      } else {
        // The retry while the cause stands: the strip stays and says it.
        await strip.getByRole('button', { name: '重试' }).click();
        await eventually(async () => (await strip.getByRole('button', { name: '重试' }).isEnabled()), { timeout: 90000 });
        assert.match(await strip.locator('.daemon-strip__cause').innerText(), c.cause);
      }
      assert.deepEqual(app.pageErrors, []);
    } finally {
      await app.stop();
    }
  });
}

// The daemon's process, as endpoint.json names it.
const daemonPid = (root) => JSON.parse(readFileSync(join(stateDir(root), 'endpoint.json'), 'utf8')).pid;

test('a daemon that fails to start once while the window runs: the strip goes once the next start works', async () => {
  const app = await App.start(platform);
  const root = app.root;
  try {
    const page = app.page;
    await page.getByText('u-1@users.tavrin.test').waitFor({ timeout: 90000 });
    await page.locator('.agent-card').first().waitFor({ timeout: 60000 });
    const cards = await page.locator('.agent-card').count();

    // The daemon dies, and its log is a directory for a while: the start
    // that follows fails.
    const first = daemonPid(root);
    const log = join(stateDir(root), 'daemon.log');
    rmSync(log, { force: true });
    mkdirSync(log);
    process.kill(first, 'SIGKILL');
    await eventually(() => !runningProcess(first));
    // The page's next daemon request (its routing poll) meets the failure.
    const strip = page.locator('.daemon-strip');
    await strip.waitFor({ timeout: 60000 });
    assert.match(await strip.locator('.daemon-strip__cause').innerText(), /^无法创建后台服务日志/);
    assert.equal(await page.locator('.agent-card').count(), 0);
    await app.settled();
    await app.screenshot('daemon-strip-shown');

    // The log is a file again: the next start works, and nobody presses
    // anything.
    rmSync(log, { recursive: true });
    await strip.waitFor({ state: 'detached', timeout: LONGEST_CHECK_MS });
    await eventually(async () => (await page.locator('.agent-card').count()) === cards, { timeout: 30000 });
    await app.settled();
    await app.screenshot('daemon-strip-gone');
    // The daemon that answered stays: nothing replaces it.
    const back = daemonPids(stateDir(root));
    assert.equal(back.length, 1);
    await page.getByRole('button', { name: '会话管理' }).click();
    await page.getByRole('heading', { name: '会话管理' }).waitFor();
    await staysFalseFor(3000, 'the daemon was replaced', () => daemonPids(stateDir(root)).join() !== back.join());
    assert.equal(await page.locator('.daemon-strip').count(), 0);
    assert.ok(!(await app.calls()).some((x) => x.command === 'force_restart_task_daemon'));
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.stop();
  }
});

// Puts a relay on the daemon's socket that holds back every list request
// longer than the desktop waits for the list of a small store (8 s) and
// passes everything else on at once.
async function slowListRelay(root) {
  const sock = join(stateDir(root), 'tasks.sock');
  const real = `${sock}.real`;
  renameSync(sock, real);
  const relay = createServer((client) => {
    let head = Buffer.alloc(0);
    const daemon = createConnection(real);
    daemon.on('error', () => client.destroy());
    client.on('error', () => daemon.destroy());
    const pass = () => {
      client.off('data', gather);
      daemon.write(head);
      client.pipe(daemon);
      daemon.pipe(client);
    };
    const gather = (chunk) => {
      head = Buffer.concat([head, chunk]);
      if (!head.includes('\n')) return;
      client.pause();
      if (/"action":"session_list"/.test(head.toString())) setTimeout(pass, 12000).unref();
      else pass();
      client.resume();
    };
    client.on('data', gather);
  });
  await new Promise((resolve) => relay.listen(sock, resolve));
  return relay;
}

test('a list the daemon does not hand over in time: the page says what timed out, in the window\'s words', async () => {
  const app = await App.start(platform);
  const page = app.page;
  let relay;
  try {
    await page.getByText('u-1@users.tavrin.test').waitFor({ timeout: 90000 });
    relay = await slowListRelay(app.root);
    await page.getByRole('button', { name: '会话管理' }).click();
    const failed = page.locator('.sessions-page').getByText(/读取会话列表失败/);
    await failed.waitFor({ timeout: 60000 });
    const text = await failed.innerText();
    assert.doesNotMatch(text, /[A-Za-z]{3,}/, text);
    assert.match(text, /后台任务服务 8 秒内没有交回完整的会话列表/);
    assert.deepEqual(app.pageErrors, []);
  } finally {
    relay?.close();
    await app.stop();
  }
});
