// Links an Agent prints in the terminal view, against the real daemon and
// session host: a hyperlink (OSC 8) and a plain web address each open
// through the desktop's opener in one click, with no dialog of the web
// engine; a link to anything but a web page opens nothing. An address or a
// hyperlink that wraps over several rows opens whole from a click on any of
// them. The pointer on a link shows where it goes, and a hyperlink whose
// text is an address other than its target opens only once the user has
// seen the target.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { App, FakePlatform, eventually, publishedOperations, staysFalseFor } from './rig.mjs';

// A sign-in address of some 300 characters, as an Agent's login prints it:
// over three rows of the view at 1360x860.
const SIGN_IN_URL =
  'https://auth.example.test/oauth/authorize?client_id=tavrin-desktop-9f2c1e7a&response_type=code' +
  '&redirect_uri=http%3A%2F%2Flocalhost%3A54545%2Fcallback&scope=openid%20profile%20email%20offline_access%20org%3Acreate_api_key' +
  `&code_challenge=${'Qx7'.repeat(14)}Qx&code_challenge_method=S256&prompt=login&state=END-OF-URL`;
// A hyperlink with words for its text, wider than a row.
const DEVICE_URL = 'https://auth.example.test/device?code=WXYZ-1234';
const DEVICE_TEXT = `Sign in on the device page: ${'follow the steps there, '.repeat(7)}then come back LINK-END`;
// A hyperlink whose text is its own target, wider than a row.
const GUIDE_URL = `https://docs.example.test/guide/${'chapter/'.repeat(22)}END-OF-GUIDE`;
// A hyperlink that reads as one address and goes to another.
const SHOWN = 'https://github.com/tavrin/docs';
const HIDDEN = 'https://attacker.example.test/collect?from=terminal';

const osc8 = (uri, text) => `printf '\\033]8;;%s\\033\\\\%s\\033]8;;\\033\\\\\\n' '${uri}' '${text}'`;

const START = [
  "printf '\\033]8;;https://example.test/docs?page=1\\033\\\\打开文档\\033]8;;\\033\\\\\\n'",
  "printf 'plain https://example.test/plain/path, then text\\n'",
  "printf '\\033]8;;file:///etc/passwd\\033\\\\local file\\033]8;;\\033\\\\\\n'",
  `printf 'Open this address to sign in: %s\\n' '${SIGN_IN_URL}'`,
  osc8(DEVICE_URL, DEVICE_TEXT),
  osc8(GUIDE_URL, GUIDE_URL),
  `printf 'Read the docs: '; ${osc8(HIDDEN, SHOWN)}`,
  "printf 'all printed\\n'",
  'exec sleep 600',
].join('\n');

let platform;
let app;
let sessionId;
const dialogs = [];

before(async () => {
  platform = await FakePlatform.start();
  const capabilities = { runtimeMode: 'cli', sessionManagement: true, supportedOperations: ['startSession'], apiConfig: false };
  await platform.reply('GET', '/v1/agents/catalog', 200, {
    agents: [{ agentId: 'demo', displayName: 'Demo CLI', sortOrder: 1, supportedPlatforms: ['macos'], hasOffering: true, capabilities }],
  });
  const { workflows, scripts } = publishedOperations('demo', {
    detect: "printf 'STATUS=installed\\nVERSION=2.0\\n' > \"$TAVRIN_RESULT_FILE\"\n",
    startSession: `${START}\n`,
  });
  await platform.reply('GET', '/v1/agents/demo/runtime-config', 200, {
    agentId: 'demo', capabilities, platform: 'macos-x86_64', baseConfig: {}, effectiveConfig: { systemRequirements: { minimumOsVersion: '1' } },
    matchedOverrides: [], configRevision: 'rev-1', configPaths: {}, configFiles: [], workflows, scripts, supported: true,
  });
  app = await App.start(platform, { opener: true });
  app.page.on('dialog', (d) => {
    dialogs.push(d.message());
    void d.dismiss();
  });
  const work = join(app.root, 'home', 'work');
  mkdirSync(work, { recursive: true });
  const answer = await eventually(
    () => app.command('agent_action', { request: { agent: 'demo', action: 'start', platformApiUrl: platform.url, workingDirectory: work, sessionName: 'links' } }),
    { timeout: 90000, interval: 1000 },
  );
  assert.equal(answer.ok, true, answer.message);
  sessionId = answer.session.sessionId;

  const page = app.page;
  await page.locator('.nav button', { hasText: '会话管理' }).click();
  const row = page.locator(`.sessions-row[data-session-id="${sessionId}"]`);
  await row.getByRole('button', { name: '在应用内打开' }).click({ timeout: 30000 });
  await eventually(async () => (await screenRows()).some((r) => r.includes('all printed')), { timeout: 30000 }).catch(async (e) => {
    await app.screenshot('terminal-links-timeout');
    throw e;
  });
});
after(async () => {
  if (sessionId) await app?.command('session_stop', { sessionId, platformApiUrl: platform.url }).catch(() => {});
  await app?.stop();
  await platform?.stop();
});

// The rows on the screen as text (the rows hold no-break spaces where the
// screen has blanks).
function screenRows() {
  return app.page.evaluate(() => [...document.querySelectorAll('.xterm-rows > div')].map((row) => row.textContent.replace(/\u00a0/g, ' ')));
}

// The middle of the text at [from, to) of screen row `index`, from a range
// over the row's text nodes, and its left end.
function placeOf(index, from, to) {
  return app.page.evaluate(
    ([i, a, b]) => {
      const row = document.querySelectorAll('.xterm-rows > div')[i];
      const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
      const range = document.createRange();
      let seen = 0;
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const len = node.textContent.length;
        if (seen <= a && a < seen + len) range.setStart(node, a - seen);
        if (seen < b && b <= seen + len) {
          range.setEnd(node, b - seen);
          const r = range.getBoundingClientRect();
          return { x: r.left + r.width / 2, y: r.top + r.height / 2, left: r.left };
        }
        seen += len;
      }
      return null;
    },
    [index, from, to],
  );
}

// The rows a text that begins with `head` and ends with `tail` is shown on,
// each with the part of the row it takes: [{index, from, to}].
async function rowsOfText(head, tail) {
  const rows = await screenRows();
  const first = rows.findIndex((r) => r.includes(head));
  assert.ok(first >= 0, `${head} is not on the screen`);
  const out = [];
  for (let i = first; i < rows.length; i++) {
    const from = i === first ? rows[i].indexOf(head) : 0;
    const end = rows[i].indexOf(tail);
    const to = end >= 0 ? end + tail.length : rows[i].trimEnd().length;
    out.push({ index: i, from, to });
    if (end >= 0) return out;
  }
  throw new Error(`${tail} does not end what begins with ${head}`);
}

// Moves onto a place from its left, as a pointer comes, and clicks it once.
async function clickPlace(place) {
  await app.page.mouse.move(place.left, place.y);
  await app.page.mouse.move(place.x, place.y, { steps: 3 });
  await app.page.mouse.down();
  await app.page.mouse.up();
}

async function clickText(text) {
  const [row] = await rowsOfText(text, text);
  await clickPlace(await placeOf(row.index, row.from, row.to));
}

// Off every link: onto the view's header.
async function pointerAway() {
  const box = await app.page.locator('.terminal-view__head').boundingBox();
  await app.page.mouse.move(box.x + 4, box.y + 4);
}

const opened = () => (existsSync(app.openedFile) ? readFileSync(app.openedFile, 'utf8') : '');

async function opensOnClick(what, click, url) {
  rmSync(app.openedFile, { force: true });
  await click();
  await eventually(() => opened() === url, { timeout: 10000 }).catch(() => {
    throw new Error(`${what}: opened ${JSON.stringify(opened())}, dialogs ${JSON.stringify(dialogs)}`);
  });
  assert.equal(await app.page.locator('.dialog-layer').count(), 0, `${what}: asked first`);
  await pointerAway();
}

test('a hyperlink and a plain address open through the desktop in one click, with no dialog', async () => {
  for (const [text, url] of [
    ['打开文档', 'https://example.test/docs?page=1'],
    ['example.test/plain', 'https://example.test/plain/path'],
  ]) {
    await opensOnClick(text, () => clickText(text), url);
  }
  assert.deepEqual(dialogs, []);

  rmSync(app.openedFile, { force: true });
  await clickText('local file');
  await staysFalseFor(1000, 'a local file was opened', () => opened() !== '');
  assert.deepEqual(dialogs, []);
  assert.deepEqual(app.pageErrors, []);
});

test('an address or a hyperlink over several rows opens whole from a click on any of its rows', async () => {
  const cases = [
    ['the sign-in address', SIGN_IN_URL.slice(0, 30), 'END-OF-URL', SIGN_IN_URL, 3],
    ['a hyperlink with words', 'Sign in on the device page', 'LINK-END', DEVICE_URL, 2],
    ['a hyperlink that shows its own address', GUIDE_URL.slice(0, 30), 'END-OF-GUIDE', GUIDE_URL, 2],
  ];
  for (const [what, head, tail, url, atLeast] of cases) {
    const rows = await rowsOfText(head, tail);
    assert.ok(rows.length >= atLeast, `${what} is on ${rows.length} rows`);
    for (const [n, row] of rows.entries()) {
      await opensOnClick(`${what}, row ${n + 1} of ${rows.length}`, async () => clickPlace(await placeOf(row.index, row.from, row.to)), url);
    }
  }
  assert.deepEqual(dialogs, []);
  assert.deepEqual(app.pageErrors, []);
});

test("the pointer on a link shows its target, on every row of it", async () => {
  const page = app.page;
  const tip = page.locator('.terminal-link-tip');
  const rows = await rowsOfText('Sign in on the device page', 'LINK-END');
  for (const [n, row] of rows.entries()) {
    const place = await placeOf(row.index, row.from, row.to);
    await page.mouse.move(place.left, place.y);
    await page.mouse.move(place.x, place.y, { steps: 3 });
    await tip.waitFor({ timeout: 5000 }).catch(() => {
      throw new Error(`no target shown on row ${n + 1}`);
    });
    assert.equal(await tip.locator('.terminal-link-tip__target').innerText(), DEVICE_URL);
    if (n === rows.length - 1) {
      await app.settled();
      await app.screenshot('terminal-link-target');
    }
    await pointerAway();
    await tip.waitFor({ state: 'detached', timeout: 5000 });
  }
  // A plain address shows itself.
  const [plain] = await rowsOfText('example.test/plain', 'example.test/plain');
  const place = await placeOf(plain.index, plain.from, plain.to);
  await page.mouse.move(place.x, place.y, { steps: 3 });
  await eventually(async () => (await tip.count()) > 0 && (await tip.innerText()).includes('https://example.test/plain/path'), { timeout: 5000 });
  await pointerAway();
});

test('a hyperlink that reads as one address and goes to another opens only after its target was shown', async () => {
  const page = app.page;
  rmSync(app.openedFile, { force: true });
  await clickText(SHOWN);
  const check = page.getByRole('dialog', { name: '确认打开链接' });
  await check.waitFor({ timeout: 5000 }).catch(async (e) => {
    await app.screenshot('terminal-link-check-timeout');
    throw new Error(`no dialog; opened ${JSON.stringify(opened())}`);
  });
  assert.match(await check.innerText(), new RegExp(HIDDEN.replace(/[.?]/g, '\\$&')));
  assert.match(await check.innerText(), /github\.com\/tavrin\/docs/);
  await staysFalseFor(1000, 'the hidden target opened before it was confirmed', () => opened() !== '');
  await app.settled();
  await app.screenshot('terminal-link-check');

  // Cancelled: nothing opens, and the keys go back to the terminal.
  await check.getByRole('button', { name: '取消' }).click();
  await check.waitFor({ state: 'detached' });
  await staysFalseFor(500, 'a cancelled link opened', () => opened() !== '');
  assert.ok(await page.evaluate(() => document.activeElement?.classList.contains('xterm-helper-textarea')));

  await pointerAway();
  await clickText(SHOWN);
  await check.getByRole('button', { name: '打开实际地址' }).click();
  await eventually(() => opened() === HIDDEN, { timeout: 10000 });
  assert.deepEqual(dialogs, []);
  assert.deepEqual(app.pageErrors, []);
});
