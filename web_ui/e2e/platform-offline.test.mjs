// The Agents page when the platform cannot be reached: a first start with
// no platform at all (the first registration fails), then the same window
// signed in but without a cached catalog, once with the platform gone and
// once with the catalog refused. Each time the page says the service is out
// of reach with a retry; no card claims to be detecting or coming soon, and
// no text of the web engine reaches the page. The retry brings the page
// back once the platform answers.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { App, FakePlatform, eventually } from './rig.mjs';

const UNREACHABLE = '无法连接服务，请检查网络后重试';

let platform;
let app;
before(async () => {
  // The fake's CA file is all the run needs of it; the platform is down.
  platform = await FakePlatform.start();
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

test('a first start without the platform says so, and the retry recovers', async () => {
  const page = app.page;
  const box = await notice();
  assert.deepEqual(await falseClaims(), []);
  await app.settled();
  assert.deepEqual(await app.layoutProblems(), []);
  await app.screenshot('agents-platform-unreachable');

  platform = await FakePlatform.start();
  await box.getByRole('button', { name: '重试' }).click();
  await eventually(() => platform.requestsTo('POST', '/v1/auth/first-register').then((l) => l.length > 0), { timeout: 60000 });
  await page.locator('.agent-card').first().waitFor({ timeout: 60000 });
  assert.equal(await page.locator('.platform-unreachable').count(), 0);
  assert.deepEqual(app.pageErrors, []);
});

test('signed in without a cached catalog: the platform gone, then the catalog refused', async () => {
  const page = app.page;
  const dropCachedCatalog = () =>
    page.evaluate(() => {
      for (const k of Object.keys(localStorage)) if (k.startsWith('tavrin-agent-catalog:')) localStorage.removeItem(k);
    });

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
