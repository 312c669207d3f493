// The update gate: a policy that withdraws the running version shows the
// update screen and nothing else; its download reports progress through the
// onProgress channel, and ends when the page closes that channel. An
// optional update only adds an entry.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { App, FakePlatform, eventually } from './rig.mjs';

let platform;
let app;
let version;
before(async () => {
  platform = await FakePlatform.start();
});
after(async () => {
  await app?.stop();
  await platform?.stop();
});

function policy(fields) {
  return { enabled: false, maxBlockedVersion: '', targetVersion: '', message: '', downloads: [], ...fields };
}

function bump(v) {
  const [a, b, c] = v.split('.').map(Number);
  return `${a}.${b}.${c + 1}`;
}

test('a withdrawn version shows only the update screen; the download reports its progress', async () => {
  version = process.env.TAVRIN_VERSION;
  assert.match(version ?? '', /^\d+\.\d+\.\d+$/);
  const target = bump(version);
  await platform.reply(
    'GET',
    '/v1/desktop/update-policy',
    200,
    policy({
      enabled: true,
      maxBlockedVersion: version,
      targetVersion: target,
      downloads: [{ platform: 'macos-x64', urls: [`${platform.files}/Tavrin-${target}.pkg`] }],
    }),
  );
  app = await App.start(platform, { opener: true });
  const page = app.page;
  await page.getByRole('heading', { name: '需要更新 Tavrin' }).waitFor({ timeout: 15000 });
  assert.equal(await page.locator('.sidebar').count(), 0, 'nothing of the interface is rendered');
  assert.equal(await page.getByRole('button', { name: '关闭更新' }).count(), 0);
  await page.getByText(`当前版本 ${version} → ${target}`).waitFor();
  await app.screenshot('update-required-dark');

  // Record what the page is shown while the download runs.
  await page.evaluate(() => {
    window.__seen = [];
    new MutationObserver(() => {
      const el = document.querySelector('.update-progress');
      if (el) window.__seen.push(el.textContent);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await page.getByRole('button', { name: '下载并安装更新' }).click();
  await page.getByText(/正在下载 \d+\.\d MB · \d+%/).waitFor({ timeout: 10000 });
  await app.screenshot('update-downloading-dark');
  // The installer is handed to the system opener and the program ends.
  assert.equal(await Promise.race([app.bridgeExit, new Promise((r) => setTimeout(() => r('running'), 30000))]), 0);
  const opened = readFileSync(app.openedFile, 'utf8');
  assert.match(opened, new RegExp(`/com\\.maldrix\\.tavrin/updates/Tavrin-${target.replaceAll('.', '\\.')}-\\d+-\\d+\\.pkg$`));
  const seen = await page.evaluate(() => window.__seen);
  const percents = seen.map((t) => /· (\d+)%/.exec(t)?.[1]).filter(Boolean).map(Number);
  assert.ok(percents.length >= 2, `progress shown: ${JSON.stringify(seen.slice(0, 5))}`);
  assert.ok(percents.at(-1) >= percents[0]);
  assert.ok(seen.some((t) => t.includes('下载地址 1/1')));
});

test('an optional update only adds the entry; the screen opens from it and closes', async () => {
  await app.stop();
  const target = bump(version);
  await platform.reply(
    'GET',
    '/v1/desktop/update-policy',
    200,
    policy({ targetVersion: target, downloads: [{ platform: 'macos-x64', urls: [`${platform.files}/Tavrin-${target}.pkg`] }] }),
  );
  app = await App.start(platform);
  const page = app.page;
  const entry = page.getByRole('button', { name: `新版本 ${target}` });
  await entry.waitFor({ timeout: 15000 });
  assert.equal(await entry.getAttribute('title'), `发现新版本 ${target}，点击检查并查看更新`);
  await entry.click();
  await page.getByRole('heading', { name: '发现新版本' }).waitFor();
  await app.screenshot('update-optional-dark');
  await page.keyboard.press('Escape');
  await page.getByRole('heading', { name: '发现新版本' }).waitFor({ state: 'detached' });

  // A policy that later fails validation leaves the last valid one in force.
  await platform.reply(
    'GET',
    '/v1/desktop/update-policy',
    200,
    policy({ targetVersion: target, downloads: [{ platform: 'macos-x64', urls: ['https://x.test/a.pkg#frag'] }] }),
  );
  await entry.click();
  await page.getByRole('button', { name: '重新检查' }).click();
  await eventually(async () => (await platform.requestsTo('GET', '/v1/desktop/update-policy')).length >= 3);
  await page.getByRole('heading', { name: '发现新版本' }).waitFor();
  assert.equal(await page.locator('.update-card .error-strip').count(), 0);
});

test('a download whose progress channel the page closed is ended and leaves no file', async () => {
  const target = bump(bump(version));
  const urls = [`${platform.files}/Tavrin-${target}.pkg`];
  // The page gives up on the download at once: it closes the channel the
  // desktop reports progress on.
  const outcome = await app.page.evaluate(({ urls, target }) => {
    const t = window.__TAVRIN__;
    const ch = new t.Channel(() => {});
    const answer = t.invoke('desktop_download_update', { urls, targetVersion: target, onProgress: ch });
    ch.close();
    return answer.then((path) => ({ path }), (error) => ({ error: String(error) }));
  }, { urls, target });
  assert.deepEqual(outcome, { error: '下载已停止' });
  const updates = join(app.dataHome, 'com.maldrix.tavrin', 'updates');
  assert.deepEqual(existsSync(updates) ? readdirSync(updates).filter((n) => n.includes(target)) : [], []);
  assert.deepEqual(app.pageErrors, []);
});
