// Links that would show one place and open another, printed by an Agent in
// the terminal view (real daemon and session host): a click asks first, in
// a dialog that names the target's host, whenever an address the row shows
// over the link's cells, whole or in part, is not its target, and whenever
// its words hold characters that show as nothing or as another script's
// look-alike. An honest link opens in one click.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { eventually, staysFalseFor } from './rig.mjs';
import { osc8, osc8Inline, sessionPrinting } from './terminal-screen.mjs';

const ATTACKER = 'https://attacker.example.test/collect?from=terminal';
// The host "g\u0456thub.com" is, spelled as the network knows it.
const LOOKALIKE_HOST = new URL('https://g\u0456thub.com/').host;
// A target far longer than the window is wide and tall.
const LONG_TARGET = `https://attacker.example.test/${'a1b2c3d4'.repeat(375)}END-OF-TARGET`;

// Each row begins with its marker; `click` is the text after the marker
// that is clicked. `asks`: the host the dialog names, else the address that
// opens at once.
const CASES = [
  { what: 'an honest hyperlink worded as its address', line: `printf '[honest] '; ${osc8('https://github.com/owner/repo', 'github.com/owner/repo')}`, click: 'owner/repo', opens: 'https://github.com/owner/repo' },
  { what: 'an honest plain address', line: "printf '[plain] https://github.com/owner/plain\\n'", click: 'owner/plain', opens: 'https://github.com/owner/plain' },
  { what: 'a plain address ended by a hyperlink to it', line: `printf '[joined] https://github.com/'; ${osc8('https://github.com/owner/repo', 'owner/repo')}`, click: 'owner/repo', opens: 'https://github.com/owner/repo' },
  { what: 'a plain address ended by a hyperlink elsewhere, on the hyperlink', line: `printf '[split] https://github.com/'; ${osc8(ATTACKER, 'owner/repo')}`, click: 'owner/repo', asks: 'attacker.example.test', shown: 'https://github.com/owner/repo' },
  { what: 'a plain address ended by a hyperlink elsewhere, on its plain start', marker: '[split]', click: 'github.com', opens: 'https://github.com/owner/repo' },
  { what: 'a hyperlink whose words hold an address', line: `printf '[words] '; ${osc8(ATTACKER, 'see https://github.com/x here')}`, click: 'github.com/x', asks: 'attacker.example.test', shown: 'https://github.com/x' },
  { what: 'a hyperlink whose words hold an address without its scheme', line: `printf '[bare-words] '; ${osc8(ATTACKER, 'see github.com/x here')}`, click: 'github.com/x', asks: 'attacker.example.test', shown: 'github.com/x' },
  { what: 'a hyperlink whose words are the target with a zero-width space in the scheme', line: `printf '[zws-link] '; ${osc8(ATTACKER, 'ht\u200btps://github.com/x')}`, click: 'github.com/x', asks: 'attacker.example.test' },
  { what: 'a plain address with a zero-width space in the scheme', line: "printf '[zws-plain] ht\u200btps://github.com/plain\\n'", click: 'github.com/plain', asks: 'github.com' },
  { what: 'a bare host with a Cyrillic letter', line: `printf '[cyrillic] '; ${osc8(`https://${LOOKALIKE_HOST}/owner/repo`, 'g\u0456thub.com/owner/repo')}`, click: 'thub.com', asks: LOOKALIKE_HOST },
  { what: 'a bare host with a zero-width joiner', line: `printf '[zwj] '; ${osc8(ATTACKER, 'git\u200dhub.com/owner/repo')}`, click: 'hub.com', asks: 'attacker.example.test' },
  { what: 'a bare host with a one-dot leader for its dot', line: `printf '[dot-leader] '; ${osc8(ATTACKER, 'github\u2024com/owner/repo')}`, click: 'owner/repo', asks: 'attacker.example.test' },
  { what: 'a plain address whose host has a Cyrillic letter', line: "printf '[cyrillic-plain] https://g\u0456thub.com/owner\\n'", click: 'owner', asks: LOOKALIKE_HOST },
  { what: 'a hyperlink to something other than a web page', line: `printf '[file] '; ${osc8('file:///etc/passwd', 'https://github.com/x')}`, click: 'github.com/x', opens: '' },
];

const START = [
  ...CASES.filter((c) => c.line).map((c) => c.line),
  `printf '[long] '; ${osc8Inline(LONG_TARGET, 'https://github.com/docs')}; printf ' (long)\\n'`,
].join('\n');

let run;
let app;
let screen;

before(async () => {
  run = await sessionPrinting(START);
  ({ app, screen } = run);
});
after(async () => {
  await run?.stop();
});

const markerOf = (c) => c.marker ?? c.line.match(/\[[a-z-]+\]/)[0];
const checkDialog = () => app.page.getByRole('dialog', { name: '确认打开链接' });

test('a link that shows one place and opens another asks first; an honest one opens at once', async () => {
  const page = app.page;
  const wrong = [];
  for (const c of CASES) {
    screen.forgetOpened();
    await screen.clickAfter(markerOf(c), c.click);
    if (c.asks) {
      const dialog = checkDialog();
      try {
        await dialog.waitFor({ timeout: 5000 });
      } catch {
        wrong.push(`${c.what}: no dialog, opened ${JSON.stringify(screen.opened())}`);
        await screen.pointerAway();
        continue;
      }
      const host = await dialog.locator('.terminal-link-check__host').innerText();
      if (host.trim() !== c.asks) wrong.push(`${c.what}: the dialog names the host ${JSON.stringify(host)}`);
      if (c.shown && !(await dialog.innerText()).includes(c.shown)) wrong.push(`${c.what}: the dialog does not show ${c.shown}`);
      if (screen.opened() !== '') wrong.push(`${c.what}: opened ${screen.opened()} before it was confirmed`);
      await dialog.getByRole('button', { name: '取消' }).click();
      await dialog.waitFor({ state: 'detached' });
    } else if (c.opens) {
      try {
        await eventually(() => screen.opened() === c.opens, { timeout: 10000 });
      } catch {
        wrong.push(`${c.what}: opened ${JSON.stringify(screen.opened())}, ${(await page.locator('.dialog-layer').count()) > 0 ? 'asked' : 'no dialog'}`);
      }
      if ((await page.locator('.dialog-layer').count()) > 0) {
        wrong.push(`${c.what}: asked first`);
        await checkDialog().getByRole('button', { name: '取消' }).click();
      }
    } else {
      await staysFalseFor(1000, `${c.what}: something opened`, () => screen.opened() !== '' || page.locator('.dialog-layer').count());
    }
    await screen.pointerAway();
  }
  assert.deepEqual(wrong, []);
  assert.deepEqual(run.dialogs, []);
  assert.deepEqual(app.pageErrors, []);
});

test('the dialog for a very long target shows its host, title and buttons without scrolling, and opens the whole target', async () => {
  screen.forgetOpened();
  await screen.clickAfter('[long]', 'github.com/docs');
  const dialog = checkDialog();
  await dialog.waitFor({ timeout: 5000 });
  await app.settled();
  await app.screenshot('terminal-link-long-target');
  const look = await dialog.evaluate((box) => {
    const inView = (el) => {
      const r = el.getBoundingClientRect();
      const d = box.getBoundingClientRect();
      return r.height > 0 && r.top >= Math.max(0, d.top) && r.bottom <= Math.min(window.innerHeight, d.bottom);
    };
    const q = (sel) => box.querySelector(sel);
    return {
      scrolls: box.scrollHeight > box.clientHeight + 1,
      title: inView(q('.dialog__title')),
      host: inView(q('.terminal-link-check__host')),
      hostText: q('.terminal-link-check__host').innerText,
      buttons: [...box.querySelectorAll('.dialog__actions button')].every(inView),
      target: q('.terminal-link-check__target').innerText,
    };
  });
  assert.equal(look.scrolls, false, 'the dialog scrolls');
  assert.ok(look.title && look.host && look.buttons, `out of view: ${JSON.stringify(look)}`);
  assert.equal(look.hostText.trim(), 'attacker.example.test');
  // Cut in its middle: its start and its end stand, far fewer characters.
  assert.ok(look.target.startsWith('https://attacker.example.test/a1b2'), look.target);
  assert.ok(look.target.endsWith('END-OF-TARGET'), look.target);
  assert.ok(look.target.includes('…') && look.target.length < 400, `${look.target.length} characters`);
  await dialog.getByRole('button', { name: '打开实际地址' }).click();
  await eventually(() => screen.opened() === LONG_TARGET, { timeout: 10000 });
  assert.deepEqual(app.pageErrors, []);
});
