// What an idle window costs: the interface left alone for 30 s on each of
// three pages (Agents, where detection cannot finish; sessions; settings),
// signed out with the platform unreachable, against the same window showing
// a blank page. Twice, in one run:
//   - the real window: tavrin-desktop under Xvfb (1600x1000, WebKit's
//     default compositing), CPU of tavrin-desktop and its WebKit processes;
//     the reference is the same toolkit window showing a blank page;
//   - Chromium over the loopback bridge, CPU of the browser's processes;
//     the reference is the same browser showing about:blank.
// Each span begins once the page has stopped changing and five seconds more
// have passed (start-up and the first detection are not idleness). CPU is
// read from /proc (user + system time) over the span. Needs the
// programs the bench wrapper names; runs in its own network namespace.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { App, FakePlatform, Xvfb, eventually, homeEnv, removeTree } from '../web_ui/e2e/rig.mjs';

const IDLE_S = Number(process.env.TAVRIN_BENCH_IDLE_S) || 30;
// How long a pending state's spinner turns (agents.css: ten 1 s turns).
const SPIN_BOUND_MS = 10000;
const SCREEN = { width: 1600, height: 1000 };
const TITLE = 'Tavrin Agent 工具箱';
const TICK = 100; // clock ticks per second (USER_HZ)

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run through the bench wrapper)`);
  return v;
}

function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const rest = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(rest[1]), cpu: Number(rest[11]) + Number(rest[12]), comm: text.slice(text.indexOf('(') + 1, text.lastIndexOf(')')) };
  } catch {
    return null;
  }
}

// `root` and every process below it: {pid: {comm, cpu}}.
function tree(root) {
  const all = new Map();
  for (const name of readdirSync('/proc')) {
    const pid = Number(name);
    if (!Number.isInteger(pid)) continue;
    const s = stat(pid);
    if (s) all.set(pid, s);
  }
  const out = new Map();
  const within = (pid) => {
    for (let p = pid, hops = 0; p > 1 && hops < 64; hops++) {
      if (p === root) return true;
      p = all.get(p)?.ppid ?? 0;
    }
    return false;
  };
  for (const [pid, s] of all) if (within(pid)) out.set(pid, s);
  return out;
}

// CPU of the processes `pick` chooses under `root`, over `seconds`, in
// percent of one core, by group name.
async function cpuOver(root, pick, seconds) {
  const before = tree(root);
  const t0 = performance.now();
  await sleep(seconds * 1000);
  const after = tree(root);
  const wall = (performance.now() - t0) / 1000;
  const groups = {};
  for (const [pid, s] of after) {
    const group = pick(s.comm, pid);
    if (!group) continue;
    const used = s.cpu - (before.get(pid)?.cpu ?? 0);
    groups[group] = (groups[group] ?? 0) + (used / TICK / wall) * 100;
  }
  return groups;
}

const total = (g) => Object.values(g).reduce((a, b) => a + b, 0);
const fmt = (g) => Object.entries(g).map(([k, v]) => `${k} ${v.toFixed(1)}%`).join(', ');


function probe(display, ...args) {
  const r = spawnSync(need('TAVRIN_X11_PROBE'), args.map(String), { env: { ...process.env, DISPLAY: display }, maxBuffer: 64 << 20 });
  if (r.status === 2) throw new Error(`x11 probe ${args[0]}: ${r.stderr}`);
  return r;
}

async function findWindow(display, title) {
  const line = await eventually(() => {
    const r = probe(display, 'find', title);
    return r.status === 0 && r.stdout.toString().trim();
  }, { timeout: 120000, interval: 200 });
  return Number(line.split(' ')[0]);
}

// Waits until the window's picture stays the same for 0.7 s (the page has
// painted; not a whole turn of a spinner, which would look still), at most
// `limit` ms.
async function quiet(display, id, limit = 30000) {
  let last = null;
  const until = Date.now() + limit;
  while (Date.now() < until) {
    const p = probe(display, 'shot', id).stdout;
    if (last && last.equals(p)) return;
    last = p;
    await sleep(700);
  }
}

// The same for a page in Chromium: no animation left running.
async function settled(page, limit = 30000) {
  const until = Date.now() + limit;
  while (Date.now() < until) {
    if (await page.evaluate(() => document.getAnimations().every((a) => a.playState !== 'running'))) return;
    await sleep(500);
  }
}

const isWebKit = (comm) => comm.startsWith('WebKit');

const platform = await FakePlatform.start();
const results = [];
let app;
let xvfb;
try {
  // ---- Chromium over the loopback bridge ----
  app = await App.start(platform, { viewport: SCREEN });
  const page = app.page;
  await page.getByText('正在检测').first().waitFor({ timeout: 60000 });
  const box = async (locator) => {
    const b = await locator.boundingBox();
    return { x: Math.round(b.x + b.width / 2), y: Math.round(b.y + b.height / 2) };
  };
  const where = {
    agents: await box(page.locator('.nav button', { hasText: 'AI工作台' })),
    sessions: await box(page.locator('.nav button', { hasText: '会话管理' })),
    settings: await box(page.getByRole('button', { name: /系统设置/ }).first()),
  };
  const browserRoot = process.pid;
  const chromium = (comm) => (/^chrom/i.test(comm) ? 'chromium' : null);
  const chromiumPages = {};
  await settled(page);
  await sleep(5000);
  chromiumPages.agents = await cpuOver(browserRoot, chromium, IDLE_S);
  await page.locator('.nav button', { hasText: '会话管理' }).click();
  await sleep(2000);
  chromiumPages.sessions = await cpuOver(browserRoot, chromium, IDLE_S);
  await page.getByRole('button', { name: /系统设置/ }).first().click();
  await sleep(2000);
  chromiumPages.settings = await cpuOver(browserRoot, chromium, IDLE_S);
  await page.goto('about:blank');
  await sleep(2000);
  const chromiumBlank = await cpuOver(browserRoot, chromium, IDLE_S);
  await app.stop();
  app = null;

  // ---- the real window under Xvfb ----
  xvfb = await Xvfb.start(SCREEN);
  const root = mkdtempSync(join(tmpdir(), 'tavrin-idle-'));
  const env = { ...homeEnv(root, platform), DISPLAY: xvfb.display, GDK_BACKEND: 'x11' };
  delete env.WAYLAND_DISPLAY;
  const blank = spawn(need('TAVRIN_BLANK_WINDOW'), ['Tavrin blank', SCREEN.width, SCREEN.height], { env, stdio: 'ignore' });
  const blankId = await findWindow(xvfb.display, 'Tavrin blank');
  await quiet(xvfb.display, blankId);
  await sleep(5000);
  const webkitOf = (comm) => (isWebKit(comm) ? comm : comm.startsWith('blank_window') ? 'window' : null);
  const windowBlank = await cpuOver(blank.pid, webkitOf, IDLE_S);
  blank.kill('SIGTERM');
  await new Promise((r) => blank.once('exit', r));

  const desktop = spawn(need('TAVRIN_DESKTOP'), [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  const id = await findWindow(xvfb.display, TITLE);
  await quiet(xvfb.display, id);
  // A still picture may come before the page has painted; the spinners of
  // the pending detection then turn for their bound (10 s) first, as they
  // do in Chromium before its page counts as settled.
  await sleep(SPIN_BOUND_MS + 2000);
  const desktopOf = (comm) => (isWebKit(comm) ? comm : comm.startsWith('tavrin-desktop') ? 'tavrin-desktop' : null);
  const windowPages = {};
  windowPages.agents = await cpuOver(desktop.pid, desktopOf, IDLE_S);
  probe(xvfb.display, 'click', id, where.sessions.x, where.sessions.y);
  await quiet(xvfb.display, id, 5000);
  windowPages.sessions = await cpuOver(desktop.pid, desktopOf, IDLE_S);
  probe(xvfb.display, 'click', id, where.settings.x, where.settings.y);
  await quiet(xvfb.display, id, 5000);
  windowPages.settings = await cpuOver(desktop.pid, desktopOf, IDLE_S);
  probe(xvfb.display, 'close', id);
  await Promise.race([new Promise((r) => desktop.once('exit', r)), sleep(15000)]);
  if (desktop.exitCode === null) desktop.kill('SIGKILL');
  await removeTree(root);

  const windowRef = total(windowBlank);
  const windowGoal = Math.max(2, 1.5 * windowRef);
  console.log(`idle for ${IDLE_S} s, CPU in percent of one core (user + system):`);
  console.log(`  real window (tavrin-desktop + WebKit, Xvfb ${SCREEN.width}x${SCREEN.height}); reference: the same window on a blank page ${windowRef.toFixed(1)}% (${fmt(windowBlank)}); goal at most ${windowGoal.toFixed(1)}%`);
  for (const [name, g] of Object.entries(windowPages)) {
    console.log(`    ${name.padEnd(9)} ${total(g).toFixed(1).padStart(5)}%   ratio ${(total(g) / Math.max(windowRef, 0.1)).toFixed(2)}   (${fmt(g)})`);
  }
  const chromiumRef = total(chromiumBlank);
  console.log(`  Chromium over the bridge; reference: about:blank ${chromiumRef.toFixed(1)}%; goal at most 1.5x`);
  for (const [name, g] of Object.entries(chromiumPages)) {
    console.log(`    ${name.padEnd(9)} ${total(g).toFixed(1).padStart(5)}%   ratio ${(total(g) / Math.max(chromiumRef, 0.1)).toFixed(2)}`);
  }
  // Its caret draws two frames a second.
  console.log('  settings, signed out, is the sign-in dialog with the caret blinking in its e-mail field');
} finally {
  if (app) await app.stop();
  xvfb?.stop();
  await platform.stop();
}
