// The Agents workbench. Card states on the harness page (fixed catalog,
// detection results and tasks): installed, installing and failed cards and
// the task drawer, each screenshotted and checked for layout problems; the
// page's dialogs keep the keyboard inside them.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { App, FakePlatform, dialogFocusProblems } from './rig.mjs';

let platform;
let app;
before(async () => {
  platform = await FakePlatform.start();
  app = await App.start(platform);
});
after(async () => {
  await app?.stop();
  await platform?.stop();
});

test('workbench cards: installed, installing and failed', async () => {
  await app.openHarness('agents');
  const page = app.page;
  await page.getByRole('heading', { name: '我的 AI 工作台' }).waitFor({ timeout: 15000 });
  const titles = await page.locator('.agents-section__title').allTextContents();
  assert.deepEqual(titles, ['任务处理中', '已安装', '可安装']);

  const strip = page.locator('.task-strip[data-agent-id="claude-code"]');
  assert.match(await strip.textContent(), /Claude Code CLI 安装正在下载 · 0[12]:\d\d/);

  const codex = page.locator('.agent-card[data-agent-id="codex"]');
  assert.equal(await codex.locator('.badge').first().textContent(), 'v0.41.0');
  await codex.getByText('选择模型，开始使用').waitFor();
  assert.equal(await codex.locator('.agent-card__action > button').first().textContent(), '选择模型');
  const hermes = page.locator('.agent-card[data-agent-id="hermes"]');
  await hermes.getByRole('button', { name: '更多操作' }).click();
  await hermes.getByRole('menu').waitFor();
  await hermes.getByRole('button', { name: '更多操作' }).click();

  // The failed install leaves grok installable again; the unsupported and
  // not-offered Agents cannot be installed.
  const action = (id) => page.locator(`.agent-card[data-agent-id="${id}"] .agent-card__action > button`).first();
  assert.equal(await action('grok').textContent(), '一键安装');
  assert.equal(await action('grok').isEnabled(), true);
  assert.equal(await action('gemini').textContent(), '当前环境暂不支持');
  assert.equal(await action('gemini').isDisabled(), true);
  assert.equal(await action('deepseek-harness').textContent(), '即将支持');

  assert.deepEqual(await app.layoutProblems(), []);
  await app.screenshot('agents-workbench');
  assert.deepEqual(app.pageErrors, []);
});

test('task drawer lists running, failed and completed tasks', async () => {
  await app.openHarness('agents', { drawer: '1' });
  const drawer = app.page.getByRole('dialog', { name: '后台任务' });
  await drawer.waitFor({ timeout: 15000 });
  const rows = await drawer.locator('.task-row__title').allTextContents();
  assert.deepEqual(rows, ['Claude Code CLI · 安装 · 处理中', 'Grok Build · 安装 · 失败', 'Codex CLI · 安装 · 已完成']);
  // A failure message from a script reads as the generic advice.
  await drawer.getByText('操作未完成，请检查安装环境后重试。').waitFor();
  assert.deepEqual(await app.layoutProblems(), []);
  await app.screenshot('agents-task-drawer');
  assert.deepEqual(app.pageErrors, []);
});

test('the install, model configuration and confirmation dialogs keep focus inside', async () => {
  await app.openHarness('agents');
  const page = app.page;
  await page.getByRole('heading', { name: '我的 AI 工作台' }).waitFor({ timeout: 15000 });
  const card = (id) => page.locator(`.agent-card[data-agent-id="${id}"]`);

  const install = card('grok').getByRole('button', { name: '一键安装' });
  assert.deepEqual(await dialogFocusProblems(app, install, page.getByRole('dialog', { name: '准备安装 Grok Build' })), []);

  // The page behind holds "配置 API" buttons that Tab must not reach.
  const configure = card('codex').getByRole('button', { name: '配置 API' });
  const config = page.getByRole('dialog', { name: 'Codex CLI · 模型配置' });
  assert.deepEqual(await dialogFocusProblems(app, configure, config, { shot: 'dialog-focus-model-config' }), []);

  await card('codex').getByRole('button', { name: '更多操作' }).click();
  const uninstall = card('codex').getByRole('menuitem', { name: '卸载' });
  assert.deepEqual(await dialogFocusProblems(app, uninstall, page.getByRole('dialog', { name: '确认卸载' }), { back: false }), []);
  assert.deepEqual(app.pageErrors, []);
});

test('every Agent mark is readable on both themes', async () => {
  await app.openHarness('agents');
  const page = app.page;
  await page.getByRole('heading', { name: '我的 AI 工作台' }).waitFor({ timeout: 15000 });
  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    // Contrast of each mark's letter against its tile on the card.
    const ratios = await page.evaluate(() => {
      const rgba = (text) => (text.match(/[\d.]+/g) ?? []).map(Number);
      const lum = ([r, g, b]) => {
        const c = [r, g, b].map((v) => {
          const s = v / 255;
          return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
      };
      const out = {};
      for (const mark of document.querySelectorAll('.agent-card .agent-icon')) {
        const card = getComputedStyle(mark.closest('.agent-card')).backgroundColor;
        const [cr, cg, cb] = rgba(card);
        const [tr, tg, tb, ta = 1] = rgba(getComputedStyle(mark).backgroundColor);
        const tile = [tr * ta + cr * (1 - ta), tg * ta + cg * (1 - ta), tb * ta + cb * (1 - ta)];
        const fg = rgba(getComputedStyle(mark).color);
        const [a, b] = [lum(fg), lum(tile)].sort((x, y) => y - x);
        out[mark.getAttribute('data-agent-mark')] = Math.round(((a + 0.05) / (b + 0.05)) * 10) / 10;
      }
      return out;
    });
    const faint = Object.entries(ratios).filter(([, r]) => r < 3);
    assert.deepEqual(faint, [], `${theme}: ${JSON.stringify(ratios)}`);
  }
  await app.screenshot('agents-marks-light');
  assert.deepEqual(app.pageErrors, []);
});
