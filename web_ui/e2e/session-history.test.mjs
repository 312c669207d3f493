// The sessions page of a long-time user: 20,000 ended sessions in the
// daemon's state.db before the page starts it. The first page shows the
// newest sessions in list order, scrolling brings the next pages without a
// gap or a repeat, and a search finds one session out of them all or pages
// through its many matches; nothing on the way reports a failure. Prints
// what each page request took as the page saw it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { App, FakePlatform, eventually, publishedOperations } from './rig.mjs';

const COUNT = 20000;

let platform;
let app;
// Every session_list_page request the page sent: {ms, ok, query, pageSize}.
const pageCalls = [];
// Every whole-list request (session_list): {ms, ok}.
const listCalls = [];

// The seeded sessions as the seeding program writes them (see
// testing/ended_sessions.h): ids, names and times.
function hex(n, width) {
  return (n >>> 0).toString(16).padStart(width, '0');
}
function uuid(i, salt) {
  return `${hex(Math.imul(i, 2654435761), 8)}-${hex(salt & 0xffff, 4)}-4${hex(i & 0xfff, 3)}-8${hex((i >> 12) & 0xfff, 3)}-${hex(i * 40503 + salt, 12)}`;
}
function seeded(i) {
  const day = `2026-0${1 + (i % 9)}-1${i % 10}`;
  return {
    sessionId: `session-${uuid(i, 1)}`,
    name: `Fix the build of project ${i % 97} and its tests`,
    nativeSessionId: uuid(i, 2),
    recency: Date.parse(`${day}T11:0${i % 10}:00.5Z`),
  };
}
// Newest first, equal times by id.
const listOrder = Array.from({ length: COUNT }, (_, i) => seeded(i)).sort(
  (a, b) => b.recency - a.recency || (a.sessionId < b.sessionId ? -1 : a.sessionId > b.sessionId ? 1 : 0),
);

before(async () => {
  platform = await FakePlatform.start();
  await platform.reply('GET', '/v1/agents/catalog', 200, {
    agents: [
      {
        agentId: 'codex',
        displayName: 'Codex CLI',
        sortOrder: 1,
        supportedPlatforms: ['macos'],
        hasOffering: true,
        capabilities: { runtimeMode: 'cli', sessionManagement: true, supportedOperations: ['startSession'], apiConfig: false },
      },
    ],
  });
  await platform.reply('GET', '/v1/agents/codex/runtime-config', 200, {
    agentId: 'codex',
    capabilities: { runtimeMode: 'cli', sessionManagement: true, supportedOperations: ['startSession'] },
    platform: 'macos-x86_64',
    baseConfig: {},
    effectiveConfig: { systemRequirements: { minimumOsVersion: '1' } },
    matchedOverrides: [],
    configRevision: 'rev-1',
    configPaths: {},
    configFiles: [],
    ...publishedOperations('codex', { detect: "printf 'STATUS=installed\\nVERSION=2.0\\n' > \"$TAVRIN_RESULT_FILE\"\n", startSession: 'exit 0\n' }),
    supported: true,
  });
  const root = mkdtempSync(join(tmpdir(), 'tavrin-e2e-'));
  const seed = spawnSync(process.env.TAVRIN_SESSION_SEED, ['--state-dir', join(root, 'data', 'com.maldrix.tavrin', 'task-daemon'), '--count', String(COUNT)], {
    encoding: 'utf8',
  });
  assert.equal(seed.status, 0, seed.stderr);
  app = await App.start(platform, { root });
  app.page.on('requestfinished', async (req) => {
    if (req.url().endsWith('/ipc/session_list')) {
      const body = await (await req.response())?.json().catch(() => null);
      listCalls.push({ ms: req.timing().responseEnd, ok: body?.ok === true });
      return;
    }
    if (!req.url().endsWith('/ipc/session_list_page')) return;
    const t = req.timing();
    const args = JSON.parse(req.postData() ?? '{}');
    const res = await req.response();
    const body = await res?.json().catch(() => null);
    pageCalls.push({ ms: t.responseEnd, ok: body?.ok === true, error: body?.error, query: args.query, pageSize: args.pageSize, cursorKey: args.cursorKey });
  });
});

after(async () => {
  await app?.stop();
  await platform?.stop();
});

const rows = () => app.page.locator('.sessions-row[data-session-id]');
const listedIds = () => rows().evaluateAll((els) => els.map((e) => e.getAttribute('data-session-id')));

// What the page shows as failing: its error strip, a list message, an alert.
async function failuresShown() {
  const page = app.page;
  const out = [];
  for (const sel of ['.error-strip', '.sessions-row-error', '[role="alert"]', '.sessions-none']) {
    for (const t of await page.locator(sel).allInnerTexts()) if (t.trim() && t.trim() !== '没有匹配的会话') out.push(`${sel}: ${t.trim()}`);
  }
  return out;
}

function figures(label, list) {
  const ms = list.map((c) => c.ms).sort((a, b) => a - b);
  if (ms.length === 0) return;
  const med = ms[Math.floor(ms.length / 2)];
  console.log(`# ${label}: ${ms.length} requests, median ${med.toFixed(0)} ms, max ${ms[ms.length - 1].toFixed(0)} ms`);
}

test('20,000 ended sessions: the first page, more pages by scrolling, a search', async () => {
  const page = app.page;
  // The user opens the page once the shell has booted (its daemon is up).
  await eventually(() => platform.requestsTo('POST', '/v1/auth/first-register').then((l) => l.length > 0), { timeout: 120000 });
  const opened = Date.now();
  await page.locator('.nav button', { hasText: '会话管理' }).click();
  // Off the navigation entry, so its recent-sessions preview closes.
  await page.mouse.move(700, 90);
  // 23 s alone on two cores, past 180 s beside the rest of `make test`
  // there: the wait is bounded by the test's own time limit instead.
  await eventually(async () => (await rows().count()) === 20, { timeout: 420000 });
  console.log(`# first page shown ${Date.now() - opened} ms after opening the page`);
  assert.deepEqual(await listedIds(), listOrder.slice(0, 20).map((s) => s.sessionId));
  assert.match(await rows().first().locator('.sessions-name').innerText(), new RegExp(listOrder[0].name));
  await app.screenshot('session-history-first-page');

  // Scrolling to the end of the list brings the next pages in order.
  const pane = page.locator('.main-pane');
  for (let shown = 40; shown <= 60; shown += 20) {
    const asked = Date.now();
    await eventually(
      async () => {
        await pane.evaluate((el) => el.scrollTo(0, el.scrollHeight));
        return (await rows().count()) >= shown;
      },
      { timeout: 180000 },
    );
    console.log(`# rows up to ${shown} ${Date.now() - asked} ms after scrolling down`);
  }
  const more = await listedIds();
  assert.ok(more.length >= 60 && more.length % 20 === 0, `${more.length} rows`);
  assert.deepEqual(more, listOrder.slice(0, more.length).map((s) => s.sessionId));
  await app.screenshot('session-history-scrolled');

  // One session out of them all by its native id.
  const wanted = seeded(12345);
  const typed = Date.now();
  await page.getByPlaceholder('名称、Agent 或目录').fill(wanted.nativeSessionId);
  await eventually(async () => (await listedIds()).join() === wanted.sessionId, { timeout: 180000 });
  console.log(`# search answered ${Date.now() - typed} ms after typing`);
  await app.screenshot('session-history-search');

  // A search with many matches pages on by scrolling as well.
  await page.getByPlaceholder('名称、Agent 或目录').fill('project 42 ');
  const matching = listOrder.filter((s) => s.name.includes('project 42 '));
  await eventually(async () => (await listedIds()).join() === matching.slice(0, 20).map((s) => s.sessionId).join(), { timeout: 180000 });
  await eventually(
    async () => {
      await pane.evaluate((el) => el.scrollTo(0, el.scrollHeight));
      return (await rows().count()) >= 40;
    },
    { timeout: 180000 },
  );
  assert.deepEqual(await listedIds(), matching.slice(0, (await rows().count())).map((s) => s.sessionId));

  assert.deepEqual(await failuresShown(), []);
  assert.deepEqual(app.pageErrors, []);
  assert.deepEqual(pageCalls.filter((c) => !c.ok), []);
  figures('first pages', pageCalls.filter((c) => c.cursorKey === '' && c.query === ''));
  figures('further pages', pageCalls.filter((c) => c.cursorKey !== ''));
  figures('searches', pageCalls.filter((c) => c.cursorKey === '' && c.query !== ''));
});

// The stop-all dialog reads every session to count the running ones: one
// whole list, not the list again for every page of it.
test('20,000 ended sessions: the stop-all dialog reads them all at once and finds none running', async () => {
  const page = app.page;
  const pagesBefore = pageCalls.length;
  const listsBefore = listCalls.length;
  const dialog = page.getByRole('dialog', { name: '停止所有会话' });
  const opened = Date.now();
  await page.locator('.sessions-head').getByRole('button', { name: '停止所有' }).click();
  await dialog.waitFor();
  // Done reading, or a second request of it on the way.
  await eventually(
    async () =>
      (await dialog.getByText('正在读取全部会话…').count()) === 0 ||
      pageCalls.slice(pagesBefore).filter((c) => c.pageSize === 100).length > 1,
    { timeout: 180000 },
  );
  const fullPages = pageCalls.slice(pagesBefore).filter((c) => c.pageSize === 100);
  assert.deepEqual(fullPages, [], 'pages of the full read');
  await eventually(() => listCalls.length > listsBefore, { timeout: 30000 });
  console.log(`# stop-all dialog read ${Date.now() - opened} ms after opening it (session_list ${listCalls.at(-1).ms.toFixed(0)} ms)`);
  assert.deepEqual(listCalls.slice(listsBefore).map((c) => c.ok), [true]);
  await dialog.getByText('0 个运行中会话').first().waitFor();
  assert.ok(await dialog.getByRole('button', { name: '停止所选会话' }).isDisabled());
  await dialog.getByRole('button', { name: '取消', exact: true }).click();
  assert.deepEqual(app.pageErrors, []);
});
