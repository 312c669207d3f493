// Content the platform publishes: navigation entries, the learning centre
// and its bridge (protocol 1) with a page in a frame, a plain remote page
// asking for an external link, and an HTML ad in the sidebar slot.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { App, FakePlatform, eventually, staysFalseFor } from './rig.mjs';

let platform;
let app;

const T = Date.parse('2030-01-01T00:00:00Z');

before(async () => {
  platform = await FakePlatform.start();
  await platform.reply('GET', '/v1/content/navigation', 200, {
    items: [
      { id: 'learning', label: '学习中心', iconKey: 'learning', sortOrder: 1, url: `${platform.files}/page.html?site=learn` },
      { id: 'docs', label: '资料库', iconKey: 'library', sortOrder: 2, url: `${platform.files}/page.html?site=docs` },
      { id: 'agents', label: '重名', iconKey: 'link', sortOrder: 3, url: `${platform.files}/page.html` },
    ],
  });
  await platform.reply('POST', '/v1/learning/tickets', 200, { ticket: 'ticket-1' });
  await platform.reply('GET', '/v1/account/ad-delivery', 200, {
    enabled: true,
    policy: { resolved: true, requireEmailBinding: false, emailBound: false },
    placements: [{ key: 'sidebar.bottom', enabled: true, intervalSeconds: 5, heightPx: 96, portraitHeightPx: 64 }],
    ads: [
      {
        id: 'ad-1',
        action: { type: 'navigate', pageId: 'learning' },
        assets: [{ format: 'sidebar', type: 'html', html: '<div style="height:100%;background:#335;color:#fff">推荐内容</div>', alt: '学习推荐' }],
      },
    ],
    assignments: [{ adId: 'ad-1', placementKey: 'sidebar.bottom', enabled: true, agentIds: [], sortOrder: 0 }],
    serverTime: new Date(T).toISOString(),
    validUntil: new Date(T + 90000).toISOString(),
    nextRefreshAt: new Date(T + 30000).toISOString(),
  });
  app = await App.start(platform, { opener: true });
  await eventually(async () => (await app.command('daemon_state_get', { key: 'account_auth_session' }))?.accountId, { timeout: 90000 });
});
after(async () => {
  await app?.stop();
  await platform?.stop();
});

function frameOf(site) {
  return eventually(() => app.page.frames().find((f) => f.url().includes(`site=${site}`)));
}

// The messages the page in the frame received, one per line.
async function received(frame) {
  const text = await frame.locator('#log').textContent();
  return text.split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

test('the learning centre answers its page over the bridge', async () => {
  const page = app.page;
  await page.getByRole('button', { name: '学习中心' }).click({ timeout: 60000 });
  assert.equal(await page.getByRole('button', { name: '重名' }).count(), 0);
  const frame = await frameOf('learn');
  const url = new URL(frame.url());
  assert.equal(url.searchParams.get('embed'), '1');
  assert.equal(url.searchParams.get('theme'), 'dark');
  await page.getByText('正在加载').waitFor();
  const iframe = page.locator('iframe[title="学习中心"]');
  assert.equal(await iframe.getAttribute('sandbox'), 'allow-forms allow-popups allow-scripts allow-same-origin');
  assert.equal(await iframe.getAttribute('referrerpolicy'), 'no-referrer');

  const send = (m) => frame.evaluate((msg) => window.sendToParent({ source: 'tavrin-learning', ...msg }), m);
  await send({ type: 'hello', protocol: 1 });
  const [ready] = await eventually(async () => {
    const got = await received(frame);
    return got.length > 0 && got;
  });
  assert.deepEqual(ready, { source: 'tavrin-learning', type: 'ready', protocol: 1, capabilities: ['login', 'bindEmail', 'openExternal'], theme: 'dark', signedIn: true });
  await page.getByText('正在加载').waitFor({ state: 'detached' });

  // Request ids outside 1-64 letters, digits, "_" and "-" are ignored.
  await send({ type: 'getTicket', requestId: 'x'.repeat(65) });
  await send({ type: 'getTicket', requestId: 'a/b' });
  await send({ type: 'getTicket', requestId: 'req_1-A' });
  const ticket = await eventually(async () => (await received(frame)).find((m) => m.type === 'ticket'));
  assert.deepEqual(ticket, { source: 'tavrin-learning', type: 'ticket', requestId: 'req_1-A', ticket: 'ticket-1' });
  const [sent] = await platform.requestsTo('POST', '/v1/learning/tickets');
  assert.equal(sent.headers.authorization, 'Bearer e2e-access-token');
  // The two refused requests get no answer of their own.
  await staysFalseFor(300, 'a second ticket', async () => (await received(frame)).filter((m) => m.type === 'ticket').length > 1);
  assert.equal((await platform.requestsTo('POST', '/v1/learning/tickets')).length, 1);

  // The page may ask for the sign-in dialog.
  await send({ type: 'requestLogin' });
  await page.getByRole('dialog').getByText('登录或注册').waitFor();
  await page.getByRole('dialog').getByRole('button', { name: '取消' }).click();
  assert.deepEqual(app.pageErrors, []);
});

test('a remote page may ask for an external link; other addresses are refused', async () => {
  const page = app.page;
  await page.getByRole('button', { name: '资料库' }).click();
  const frame = await frameOf('docs');
  assert.equal(new URL(frame.url()).searchParams.get('embed'), '1');
  await page.getByText('正在加载').waitFor({ state: 'detached', timeout: 30000 });
  await frame.evaluate(() => window.sendToParent({ type: 'tavrin-open-external-url', url: 'javascript:alert(1)' }));
  await frame.evaluate(() => window.sendToParent({ type: 'tavrin-open-external-url', url: 'https://example.test/guide' }));
  const opened = await eventually(() => {
    try {
      return readFileSync(app.openedFile, 'utf8');
    } catch {
      return '';
    }
  });
  assert.equal(opened, 'https://example.test/guide');
});

test('an HTML ad shows in the sidebar slot in a locked frame and navigates', async () => {
  const page = app.page;
  const slot = page.locator('.tavrin-ad-mount[data-ad-placement="sidebar.bottom"]');
  const adFrame = slot.locator('iframe');
  await adFrame.waitFor({ timeout: 60000 });
  assert.equal(await adFrame.getAttribute('sandbox'), '');
  assert.equal(await adFrame.getAttribute('tabindex'), '-1');
  const doc = await adFrame.getAttribute('srcdoc');
  assert.match(doc, /default-src 'none'; img-src https:; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'/);
  assert.match(doc, /推荐内容<\/div>$/);
  const [request] = await platform.requestsTo('GET', '/v1/account/ad-delivery');
  assert.equal(request.headers.authorization, 'Bearer e2e-access-token');
  await page.locator('.nav').getByRole('button', { name: '订阅中心' }).click();
  await app.settled();
  await app.screenshot('sidebar-ad');
  await slot.getByRole('button', { name: '学习推荐' }).click();
  await eventually(async () => (await page.locator('iframe[title="学习中心"]').count()) === 1);
});
