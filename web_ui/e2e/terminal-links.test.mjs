// Links an Agent prints in the terminal view, against the real daemon and
// session host: a hyperlink (OSC 8) and a plain web address each open
// through the desktop's opener in one click, with no dialog of the web
// engine; a link to anything but a web page opens nothing.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { App, FakePlatform, eventually, publishedOperations, staysFalseFor } from './rig.mjs';

const START = [
  "printf '\\033]8;;https://example.test/docs?page=1\\033\\\\打开文档\\033]8;;\\033\\\\\\n'",
  "printf 'plain https://example.test/plain/path, then text\\n'",
  "printf '\\033]8;;file:///etc/passwd\\033\\\\local file\\033]8;;\\033\\\\\\n'",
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
});
after(async () => {
  if (sessionId) await app?.command('session_stop', { sessionId, platformApiUrl: platform.url }).catch(() => {});
  await app?.stop();
  await platform?.stop();
});

// Moves onto the screen text `text`, then clicks its middle once.
async function clickText(text) {
  const page = app.page;
  const box = await eventually(() =>
    page.evaluate((t) => {
      for (const row of document.querySelectorAll('.xterm-rows > div')) {
        // The rows hold no-break spaces where the screen has blanks.
        const at = row.textContent.replace(/\u00a0/g, ' ').indexOf(t);
        if (at < 0) continue;
        // The place of the text from a range over the row's text nodes.
        const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
        const range = document.createRange();
        let seen = 0;
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const len = node.textContent.length;
          if (seen <= at && at < seen + len) range.setStart(node, at - seen);
          if (seen < at + t.length && at + t.length <= seen + len) {
            range.setEnd(node, at + t.length - seen);
            const r = range.getBoundingClientRect();
            return { x: r.left + r.width / 2, y: r.top + r.height / 2, left: r.left };
          }
          seen += len;
        }
      }
      return null;
    }, text),
  );
  await page.mouse.move(box.left, box.y);
  await page.mouse.move(box.x, box.y, { steps: 3 });
  await page.mouse.down();
  await page.mouse.up();
}

const opened = () => (existsSync(app.openedFile) ? readFileSync(app.openedFile, 'utf8') : '');

test('a hyperlink and a plain address open through the desktop in one click, with no dialog', async () => {
  const page = app.page;
  await page.locator('.nav button', { hasText: '会话管理' }).click();
  const row = page.locator(`.sessions-row[data-session-id="${sessionId}"]`);
  await row.getByRole('button', { name: '在应用内打开' }).click({ timeout: 30000 });
  await eventually(async () => (await page.locator('.xterm-rows').textContent()).replace(/\u00a0/g, ' ').includes('local file'), { timeout: 30000 }).catch(async (e) => {
    await app.screenshot('terminal-links-timeout');
    throw e;
  });

  for (const [text, url] of [
    ['打开文档', 'https://example.test/docs?page=1'],
    ['example.test/plain', 'https://example.test/plain/path'],
  ]) {
    rmSync(app.openedFile, { force: true });
    await clickText(text);
    await eventually(() => opened() === url, { timeout: 10000 }).catch(() => {
      throw new Error(`${text}: opened ${JSON.stringify(opened())}, dialogs ${JSON.stringify(dialogs)}`);
    });
  }
  assert.deepEqual(dialogs, []);

  rmSync(app.openedFile, { force: true });
  await clickText('local file');
  await staysFalseFor(1000, 'a local file was opened', () => opened() !== '');
  assert.deepEqual(dialogs, []);
  assert.deepEqual(app.pageErrors, []);
});
