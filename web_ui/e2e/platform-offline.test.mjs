// The Agents page when the platform cannot be reached: a first start with
// no platform at all (the first registration fails), then the same window
// signed in but without a cached catalog, once with the platform gone and
// once with the catalog refused. Each time the page says the service is out
// of reach, that it tries again by itself, and offers a retry; no card
// claims to be detecting or coming soon, and no text of the web engine
// reaches the page. The page comes back by itself once the platform answers
// (a laptop that starts before its network), and at once when the window
// regains focus or the network says it is up.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { App, FakePlatform, eventually } from './rig.mjs';

const UNREACHABLE = '无法连接服务，请检查网络后重试';
// The longest wait between two tries by itself, and some room for the try.
const LONGEST_WAIT_MS = 30000 + 15000;

let platform;
let app;
let catalog;
before(async () => {
  // The fake's CA file is all the run needs of it; the platform is down.
  platform = await FakePlatform.start();
  catalog = await (await fetch(`${platform.url}/v1/agents/catalog`)).json();
  await platform.stop();
  app = await App.start(platform);
});
after(async () => {
  await app?.stop();
  await platform?.stop();
});

// What the Agents page shows that it must not while the platform is out
// of reach.
async function falseClaims() {
  const text = await app.page.locator('.agents-page').innerText();
  return ['正在检测', '即将支持', '检测中', 'Failed to fetch', 'Load failed', 'NetworkError', 'TypeError'].filter((w) => text.includes(w));
}

async function notice() {
  const box = app.page.locator('.platform-unreachable');
  await box.getByText(UNREACHABLE).waitFor({ timeout: 60000 });
  return box;
}

// Seconds until the notice's next try by itself, from the time of day it
// names (null while a try runs).
async function secondsToRetry(box) {
  const text = await box.locator('.platform-unreachable__retry').innerText();
  const m = /将于 (\d\d):(\d\d):(\d\d) 自动重试/.exec(text);
  if (!m) return null;
  const now = new Date();
  const at = new Date(now);
  at.setHours(Number(m[1]), Number(m[2]), Number(m[3]), 0);
  const seconds = (at.getTime() - now.getTime()) / 1000;
  // Past midnight the time named is tomorrow's.
  return Math.round(seconds < -43200 ? seconds + 86400 : seconds);
}

// How many changes the Agents page makes in `ms` while no try runs: the
// count stops at a try (the notice then says it reconnects).
function changesBetweenTries(ms) {
  return app.page.evaluate(
    (span) =>
      new Promise((resolve) => {
        const page = document.querySelector('.agents-page');
        const retry = page.querySelector('.platform-unreachable__retry');
        let changes = 0;
        const observer = new MutationObserver((records) => {
          if (retry.textContent.includes('正在重新连接')) return done();
          changes += records.length;
        });
        const done = () => {
          observer.disconnect();
          resolve(changes);
        };
        observer.observe(page, { subtree: true, childList: true, characterData: true, attributes: true });
        setTimeout(done, span);
      }),
    ms,
  );
}

const dropCachedCatalog = () =>
  app.page.evaluate(() => {
    for (const k of Object.keys(localStorage)) if (k.startsWith('tavrin-agent-catalog:')) localStorage.removeItem(k);
  });

test('a first start without the platform says so, and comes back by itself once the platform answers', async () => {
  const page = app.page;
  const box = await notice();
  assert.deepEqual(await falseClaims(), []);
  // It says that it tries again by itself, and when (checked once the page
  // is back: first whether it comes back at all).
  const said = await eventually(async () => (await secondsToRetry(box)) !== null, { timeout: 15000 }).catch(() => false);
  // Between two tries the page stays as it is: a window left open offline
  // draws nothing new every second.
  await eventually(async () => (await secondsToRetry(box)) >= 5, { timeout: 60000 });
  assert.equal(await changesBetweenTries(3000), 0, 'the offline page changed between two tries');
  await app.settled();
  assert.deepEqual(await app.layoutProblems(), []);
  await app.screenshot('agents-platform-unreachable');

  // The network comes up; nobody touches the window.
  platform = await FakePlatform.start();
  const upAt = Date.now();
  await page.locator('.agent-card').first().waitFor({ timeout: LONGEST_WAIT_MS });
  console.log(`# back ${((Date.now() - upAt) / 1000).toFixed(1)} s after the platform`);
  assert.ok((await platform.requestsTo('POST', '/v1/auth/first-register')).length > 0);
  assert.equal(await page.locator('.platform-unreachable').count(), 0);
  await app.settled();
  await app.screenshot('agents-platform-back');
  assert.ok(said, 'the notice said nothing of trying again by itself');
  assert.deepEqual(app.pageErrors, []);
});

test('signed in without a cached catalog: the platform gone, then the catalog refused', async () => {
  const page = app.page;
  await platform.stop();
  await dropCachedCatalog();
  await page.reload();
  // The stored session is kept when the platform does not answer.
  await page.getByText('u-1@users.tavrin.test').waitFor({ timeout: 60000 });
  await notice();
  assert.deepEqual(await falseClaims(), []);
  assert.equal(await page.locator('.error-strip').count(), 0);

  platform = await FakePlatform.start();
  await platform.reply('GET', '/v1/agents/catalog', 503, { error: { code: 'unavailable', message: '工具目录维护中' } });
  await page.locator('.platform-unreachable').getByRole('button', { name: '重试' }).click();
  await eventually(() => platform.requestsTo('GET', '/v1/agents/catalog').then((l) => l.length > 0));
  // The platform's own words stand beside the notice.
  const box = await notice();
  await box.getByText('工具目录维护中').waitFor();
  assert.deepEqual(await falseClaims(), []);
  assert.deepEqual(app.pageErrors, []);
});

test('the page tries at once when the network is up again or the window regains focus', async () => {
  const page = app.page;
  for (const [what, event] of [
    ['the network is up', 'online'],
    ['the window regains focus', 'focus'],
  ]) {
    // Out of reach, with the next try by itself a while off.
    await platform.reply('GET', '/v1/agents/catalog', 503, { error: { code: 'unavailable', message: '工具目录维护中' } });
    await dropCachedCatalog();
    await page.reload();
    const box = await notice();
    const wait = await eventually(async () => {
      const s = await secondsToRetry(box);
      return s !== null && s >= 8 && s;
    }, { timeout: 60000 });
    await platform.reply('GET', '/v1/agents/catalog', 200, catalog);
    const at = Date.now();
    await page.evaluate((name) => window.dispatchEvent(new Event(name)), event);
    await page.locator('.agent-card').first().waitFor({ timeout: 5000 }).catch(() => {
      throw new Error(`${what}: still out of reach, the next try ${wait} s off`);
    });
    assert.ok(Date.now() - at < wait * 1000, `${what}: waited for the try by itself`);
    assert.equal(await page.locator('.platform-unreachable').count(), 0);
  }
  assert.deepEqual(app.pageErrors, []);
});
