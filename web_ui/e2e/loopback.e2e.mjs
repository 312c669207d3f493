// Browser test: Debian's Chromium, driven by playwright-core, against the
// test-only loopback bridge. The entry page renders, the bridge answers a
// command for the page's own origin with the token, and refuses a call
// without the token or from another origin.
//   node e2e/loopback.e2e.mjs <path to tavrin-bridge-loopback>
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const bridgePath = process.argv[2];
const root = mkdtempSync(join(tmpdir(), 'tavrin-e2e-'));
const env = {
  ...process.env,
  HOME: join(root, 'home'),
  XDG_DATA_HOME: join(root, 'data'),
  XDG_CACHE_HOME: join(root, 'cache'),
  XDG_CONFIG_HOME: join(root, 'config'),
};
const bridge = spawn(bridgePath, [], { env, stdio: ['ignore', 'pipe', 'inherit'] });
let context;
let failed = 0;
let passed = 0;

async function check(name, fn) {
  try {
    await fn();
    passed++;
    console.log(`ok - ${name}`);
  } catch (e) {
    failed++;
    console.log(`not ok - ${name}\n  ${String(e?.stack ?? e).replaceAll('\n', '\n  ')}`);
  }
}

try {
  const ready = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: bridge.stdout });
    lines.once('line', (line) => resolve(JSON.parse(line)));
    bridge.once('exit', (code) => reject(new Error(`bridge exited with ${code}`)));
  });
  context = await chromium.launchPersistentContext(join(root, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
  const page = await context.newPage();
  await page.goto(ready.url);

  await check('entry page renders', async () => {
    assert.equal(await page.title(), '一站式 Agent 工具箱');
    assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN');
    await page.getByRole('button', { name: 'AI工作台' }).waitFor({ timeout: 10000 });
    assert.equal(await page.locator('html').getAttribute('data-theme'), 'dark');
  });

  const call = (token) =>
    page.evaluate(async (t) => {
      const headers = { 'Content-Type': 'application/json' };
      if (t) headers['X-Tavrin-Token'] = t;
      const res = await fetch('/ipc/auto_start_settings', { method: 'POST', headers, body: '{}' });
      return { status: res.status, body: await res.json() };
    }, token);

  await check('auto_start_settings with the token', async () => {
    const got = await call(ready.token);
    assert.equal(got.status, 200);
    assert.deepEqual(got.body, { ok: true, value: { supported: false, enabled: false } });
  });

  await check('403 without the token', async () => {
    assert.equal((await call(null)).status, 403);
  });

  await check('another origin cannot call', async () => {
    const other = await context.newPage();
    await other.goto('about:blank');
    const result = await other.evaluate(
      async ({ url, token }) => {
        try {
          const res = await fetch(url, { method: 'POST', headers: { 'X-Tavrin-Token': token }, body: '{}' });
          return `answered ${res.status}`;
        } catch {
          return 'refused';
        }
      },
      { url: `http://127.0.0.1:${ready.port}/ipc/auto_start_settings`, token: ready.token },
    );
    assert.equal(result, 'refused');
  });
} catch (e) {
  failed++;
  console.log(`not ok - setup\n  ${e?.stack ?? e}`);
} finally {
  await context?.close().catch(() => {});
  bridge.kill('SIGTERM');
  rmSync(root, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
