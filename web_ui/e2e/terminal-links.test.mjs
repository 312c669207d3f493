// Links an Agent prints in the terminal view, against the real daemon and
// session host: a hyperlink (OSC 8) and a plain web address each open
// through the desktop's opener in one click, with no dialog of the web
// engine; a link to anything but a web page opens nothing. An address or a
// hyperlink that wraps over several rows opens whole from a click on any of
// them. The pointer on a link shows where it goes, and a hyperlink whose
// text is an address other than its target opens only once the user has
// seen the target.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { eventually, staysFalseFor } from './rig.mjs';
import { osc8, sessionPrinting } from './terminal-screen.mjs';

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

const START = [
  "printf '\\033]8;;https://example.test/docs?page=1\\033\\\\打开文档\\033]8;;\\033\\\\\\n'",
  "printf 'plain https://example.test/plain/path, then text\\n'",
  "printf '\\033]8;;file:///etc/passwd\\033\\\\local file\\033]8;;\\033\\\\\\n'",
  `printf 'Open this address to sign in: %s\\n' '${SIGN_IN_URL}'`,
  osc8(DEVICE_URL, DEVICE_TEXT),
  osc8(GUIDE_URL, GUIDE_URL),
  `printf 'Read the docs: '; ${osc8(HIDDEN, SHOWN)}`,
].join('\n');

let run;
let app;
let dialogs;
let screen;

before(async () => {
  run = await sessionPrinting(START);
  ({ app, dialogs, screen } = run);
});
after(async () => {
  await run?.stop();
});


async function opensOnClick(what, click, url) {
  screen.forgetOpened();
  await click();
  await eventually(() => screen.opened() === url, { timeout: 10000 }).catch(() => {
    throw new Error(`${what}: opened ${JSON.stringify(screen.opened())}, dialogs ${JSON.stringify(dialogs)}`);
  });
  assert.equal(await app.page.locator('.dialog-layer').count(), 0, `${what}: asked first`);
  await screen.pointerAway();
}

test('a hyperlink and a plain address open through the desktop in one click, with no dialog', async () => {
  for (const [text, url] of [
    ['打开文档', 'https://example.test/docs?page=1'],
    ['example.test/plain', 'https://example.test/plain/path'],
  ]) {
    await opensOnClick(text, () => screen.clickText(text), url);
  }
  assert.deepEqual(dialogs, []);

  screen.forgetOpened();
  await screen.clickText('local file');
  await staysFalseFor(1000, 'a local file was opened', () => screen.opened() !== '');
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
    const rows = await screen.rowsOfText(head, tail);
    assert.ok(rows.length >= atLeast, `${what} is on ${rows.length} rows`);
    for (const [n, row] of rows.entries()) {
      await opensOnClick(`${what}, row ${n + 1} of ${rows.length}`, async () => screen.clickPlace(await screen.placeOf(row.index, row.from, row.to)), url);
    }
  }
  assert.deepEqual(dialogs, []);
  assert.deepEqual(app.pageErrors, []);
});

test("the pointer on a link shows its target, on every row of it", async () => {
  const page = app.page;
  const tip = page.locator('.terminal-link-tip');
  const rows = await screen.rowsOfText('Sign in on the device page', 'LINK-END');
  for (const [n, row] of rows.entries()) {
    const place = await screen.placeOf(row.index, row.from, row.to);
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
    await screen.pointerAway();
    await tip.waitFor({ state: 'detached', timeout: 5000 });
  }
  // A plain address shows itself.
  const [plain] = await screen.rowsOfText('example.test/plain', 'example.test/plain');
  const place = await screen.placeOf(plain.index, plain.from, plain.to);
  await page.mouse.move(place.x, place.y, { steps: 3 });
  await eventually(async () => (await tip.count()) > 0 && (await tip.innerText()).includes('https://example.test/plain/path'), { timeout: 5000 });
  await screen.pointerAway();
});

test('a hyperlink that reads as one address and goes to another opens only after its target was shown', async () => {
  const page = app.page;
  screen.forgetOpened();
  await screen.clickText(SHOWN);
  const check = page.getByRole('dialog', { name: '确认打开链接' });
  await check.waitFor({ timeout: 5000 }).catch(async (e) => {
    await app.screenshot('terminal-link-check-timeout');
    throw new Error(`no dialog; opened ${JSON.stringify(screen.opened())}`);
  });
  assert.match(await check.innerText(), new RegExp(HIDDEN.replace(/[.?]/g, '\\$&')));
  assert.match(await check.innerText(), /github\.com\/tavrin\/docs/);
  await staysFalseFor(1000, 'the hidden target opened before it was confirmed', () => screen.opened() !== '');
  await app.settled();
  await app.screenshot('terminal-link-check');

  // Cancelled: nothing opens, and the keys go back to the terminal.
  await check.getByRole('button', { name: '取消' }).click();
  await check.waitFor({ state: 'detached' });
  await staysFalseFor(500, 'a cancelled link opened', () => screen.opened() !== '');
  assert.ok(await page.evaluate(() => document.activeElement?.classList.contains('xterm-helper-textarea')));

  await screen.pointerAway();
  await screen.clickText(SHOWN);
  await check.getByRole('button', { name: '打开实际地址' }).click();
  await eventually(() => screen.opened() === HIDDEN, { timeout: 10000 });
  assert.deepEqual(dialogs, []);
  assert.deepEqual(app.pageErrors, []);
});
