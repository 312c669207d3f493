// A task daemon that cannot start: the window names it in one strip with
// the cause, on whichever page is shown, and its retry replaces the daemon
// once the cause is gone; then the window starts over with a daemon.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { App, FakePlatform, staysFalseFor } from './rig.mjs';

let platform;
before(async () => {
  platform = await FakePlatform.start();
});
after(async () => {
  await platform?.stop();
});

const stateDir = (root) => join(root, 'data', 'com.maldrix.tavrin', 'task-daemon');

// Each case breaks the state directory before the first start.
const cases = [
  {
    name: 'its database cannot be opened',
    // The daemon starts, says why in its log and exits.
    breakIt: (dir) => mkdirSync(join(dir, 'state.db'), { recursive: true }),
    cause: /unable to open database file/,
    mend: (dir) => rmSync(join(dir, 'state.db'), { recursive: true }),
    shot: 'daemon-not-ready',
  },
  {
    name: 'a file stands where its directory belongs',
    breakIt: (dir) => {
      mkdirSync(join(dir, '..'), { recursive: true });
      writeFileSync(dir, 'not a directory');
    },
    cause: /^无法创建后台任务目录：/,
  },
];

for (const c of cases) {
  test(`a daemon that cannot start is named: ${c.name}`, async () => {
    const root = mkdtempSync(join(tmpdir(), 'tavrin-e2e-'));
    c.breakIt(stateDir(root));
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
      // One strip however many commands failed, on every page.
      await page.getByRole('button', { name: '会话管理' }).click();
      await page.getByRole('heading', { name: '会话管理' }).waitFor();
      assert.equal(await page.locator('.daemon-strip').count(), 1);
      await page.getByRole('button', { name: 'AI工作台' }).click();
      assert.equal(await page.locator('.daemon-strip').count(), 1);
      if (c.shot) {
        await app.settled();
        assert.deepEqual(await app.layoutProblems(), []);
        await app.screenshot(c.shot);
      }
      if (c.mend) {
        c.mend(stateDir(root));
        await strip.getByRole('button', { name: '重试' }).click();
        // A daemon answers: the window starts over and signs in.
        await page.getByText('u-1@users.tavrin.test').waitFor({ timeout: 90000 });
        assert.equal(await page.locator('.daemon-strip').count(), 0);
        assert.ok((await app.calls()).some((x) => x.command === 'force_restart_task_daemon'));
      }
      assert.deepEqual(app.pageErrors, []);
    } finally {
      await app.stop();
    }
  });
}
