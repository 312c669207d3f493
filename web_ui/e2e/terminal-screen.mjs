// A session whose Agent prints a fixed screen, open in the terminal view,
// and the pointer on that screen: what the terminal tests of links share.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { App, FakePlatform, eventually, publishedOperations } from './rig.mjs';

// A shell line printing `text` as a hyperlink to `uri`, then a newline.
export const osc8 = (uri, text) => `printf '\\033]8;;%s\\033\\\\%s\\033]8;;\\033\\\\\\n' '${uri}' '${text}'`;
// The same without the newline, for a row that goes on.
export const osc8Inline = (uri, text) => `printf '\\033]8;;%s\\033\\\\%s\\033]8;;\\033\\\\' '${uri}' '${text}'`;

// The fake platform, an interface run with the recording opener, and one
// session of the Agent "demo" whose start script is `script` (it ends by
// printing "all printed" and sleeping), open in the app's terminal view.
// Dialogs of the web engine are dismissed and kept in `dialogs`.
export async function sessionPrinting(script) {
  const platform = await FakePlatform.start();
  const capabilities = { runtimeMode: 'cli', sessionManagement: true, supportedOperations: ['startSession'], apiConfig: false };
  await platform.reply('GET', '/v1/agents/catalog', 200, {
    agents: [{ agentId: 'demo', displayName: 'Demo CLI', sortOrder: 1, supportedPlatforms: ['macos'], hasOffering: true, capabilities }],
  });
  const { workflows, scripts } = publishedOperations('demo', {
    detect: "printf 'STATUS=installed\\nVERSION=2.0\\n' > \"$TAVRIN_RESULT_FILE\"\n",
    startSession: `${script}\nprintf 'all printed\\n'\nexec sleep 600\n`,
  });
  await platform.reply('GET', '/v1/agents/demo/runtime-config', 200, {
    agentId: 'demo', capabilities, platform: 'macos-x86_64', baseConfig: {}, effectiveConfig: { systemRequirements: { minimumOsVersion: '1' } },
    matchedOverrides: [], configRevision: 'rev-1', configPaths: {}, configFiles: [], workflows, scripts, supported: true,
  });
  const app = await App.start(platform, { opener: true });
  const dialogs = [];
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
  const sessionId = answer.session.sessionId;
  const screen = new TerminalScreen(app);
  const stop = async () => {
    await app.command('session_stop', { sessionId, platformApiUrl: platform.url }).catch(() => {});
    await app.stop();
    await platform.stop();
  };
  try {
    await app.page.locator('.nav button', { hasText: '会话管理' }).click();
    const row = app.page.locator(`.sessions-row[data-session-id="${sessionId}"]`);
    await row.getByRole('button', { name: '在应用内打开' }).click({ timeout: 30000 });
    await eventually(async () => (await screen.rows()).some((r) => r.includes('all printed')), { timeout: 30000 }).catch(async (e) => {
      await app.screenshot('terminal-screen-timeout');
      throw e;
    });
  } catch (e) {
    await stop();
    throw e;
  }
  return { platform, app, sessionId, dialogs, screen, stop };
}

// The terminal view's screen as the pointer meets it.
export class TerminalScreen {
  constructor(app) {
    this.app = app;
  }

  // The rows on the screen as text (the rows hold no-break spaces where the
  // screen has blanks).
  rows() {
    return this.app.page.evaluate(() => [...document.querySelectorAll('.xterm-rows > div')].map((row) => row.textContent.replace(/\u00a0/g, ' ')));
  }

  // The middle of the text at [from, to) of screen row `index`, from a range
  // over the row's text nodes, and its left end.
  placeOf(index, from, to) {
    return this.app.page.evaluate(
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

  // The rows a text that begins with `head` and ends with `tail` is shown
  // on, each with the part of the row it takes: [{index, from, to}].
  async rowsOfText(head, tail) {
    const rows = await this.rows();
    const first = rows.findIndex((r) => r.includes(head));
    assert.ok(first >= 0, `${head} is not on the screen`);
    const out = [];
    for (let i = first; i < rows.length; i++) {
      const from = i === first ? rows[i].indexOf(head) : 0;
      const end = rows[i].indexOf(tail, i === first ? from : 0);
      const to = end >= 0 ? end + tail.length : rows[i].trimEnd().length;
      out.push({ index: i, from, to });
      if (end >= 0) return out;
    }
    throw new Error(`${tail} does not end what begins with ${head}`);
  }

  // Moves onto a place from its left, as a pointer comes, and clicks it once.
  async clickPlace(place) {
    const mouse = this.app.page.mouse;
    await mouse.move(place.left, place.y);
    await mouse.move(place.x, place.y, { steps: 3 });
    await mouse.down();
    await mouse.up();
  }

  async clickText(text) {
    const [row] = await this.rowsOfText(text, text);
    await this.clickPlace(await this.placeOf(row.index, row.from, row.to));
  }

  // Clicks `text` where it stands after `marker` on the marker's row.
  async clickAfter(marker, text) {
    const rows = await this.rows();
    const index = rows.findIndex((r) => r.includes(marker));
    assert.ok(index >= 0, `${marker} is not on the screen`);
    const from = rows[index].indexOf(text, rows[index].indexOf(marker) + marker.length);
    assert.ok(from >= 0, `${text} does not follow ${marker}: ${rows[index]}`);
    await this.clickPlace(await this.placeOf(index, from, from + text.length));
  }

  // Off every link: onto the view's header.
  async pointerAway() {
    const box = await this.app.page.locator('.terminal-view__head').boundingBox();
    await this.app.page.mouse.move(box.x + 4, box.y + 4);
  }

  // What the recording opener was last given ('' for nothing).
  opened() {
    return existsSync(this.app.openedFile) ? readFileSync(this.app.openedFile, 'utf8') : '';
  }

  forgetOpened() {
    rmSync(this.app.openedFile, { force: true });
  }
}
