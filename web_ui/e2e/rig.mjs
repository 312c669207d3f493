// The browser test rig: the fake platform (tavrin-fake-platform) on its
// fixed loopback port, the loopback bridge program serving the interface
// with the desktop's command table, and Debian's Chromium driven by
// playwright-core (locale zh-CN, 1360x860). Every run has its own temporary
// HOME and XDG tree; the task daemon the page starts is ended afterwards.
//
// Environment (set by the CMake test registration):
//   TAVRIN_BRIDGE, TAVRIN_FAKE_PLATFORM   the two programs
//   TAVRIN_E2E_PLATFORM_PORT              the port the interface was built for
//   TAVRIN_E2E_SHOTS                      where screenshots go
//   TAVRIN_X11_PROBE                      the real window's driver (tests of it)
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { crc32, deflateSync } from 'node:zlib';
import { chromium } from 'playwright-core';

export const DESKTOP_VIEWPORT = { width: 1360, height: 860 };
// The portrait window on a 1440 x 900 work area.
export const PORTRAIT_VIEWPORT = { width: 557, height: 835 };

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run through ctest)`);
  return v;
}

function readyLine(child, what) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      try {
        resolve(JSON.parse(line));
      } catch (e) {
        reject(new Error(`${what}: ${line}`));
      }
    });
    child.once('exit', (code) => reject(new Error(`${what} exited with ${code}`)));
  });
}

async function endChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  if (await Promise.race([exited.then(() => true), sleep(5000).then(() => false)])) return;
  child.kill('SIGKILL');
  await exited;
}

// Whether every one of `pids` ended within the grace period of `ms`.
function endedWithin(ms, pids) {
  return eventually(() => !pids.some(runningProcess), { timeout: ms }).then(() => true, () => false);
}

// Whether `pid` runs (a zombie does not count).
export function runningProcess(pid) {
  try {
    process.kill(pid, 0);
    return !readFileSync(`/proc/${pid}/stat`, 'utf8').match(/\) Z /);
  } catch {
    return false;
  }
}

// Daemons of the state directory `stateDir`, found by their command line.
export function daemonPids(stateDir) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const argv = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
      if (argv.includes('daemon') && argv.includes(stateDir) && runningProcess(Number(name))) out.push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

// The daemon the bridge started on demand, named by its endpoint.json.
export async function endDaemon(dataHome) {
  const file = join(dataHome, 'com.maldrix.tavrin', 'task-daemon', 'endpoint.json');
  if (!existsSync(file)) return;
  let pid = 0;
  try {
    pid = JSON.parse(readFileSync(file, 'utf8')).pid;
  } catch {
    return;
  }
  if (!Number.isInteger(pid) || pid < 2 || !runningProcess(pid)) return;
  process.kill(pid, 'SIGTERM');
  if (!(await endedWithin(5000, [pid]))) process.kill(pid, 'SIGKILL');
}

// The published workflows and scripts of `agent`, one workflow per
// operation running its shell script ({operation: content}), as the runtime
// configuration carries them.
export function publishedOperations(agent, scripts) {
  const workflows = [];
  const published = [];
  for (const [op, content] of Object.entries(scripts)) {
    published.push({
      scriptId: `s-${op}`,
      platforms: ['macos'],
      interpreter: 'shell',
      content,
      sha256: createHash('sha256').update(content).digest('hex'),
      signature: '',
    });
    workflows.push({
      workflowId: `wf-${op}`,
      operation: op,
      platform: 'macos',
      enabled: true,
      actions: [{ actionId: `a-${op}`, actionKey: `${agent}.${op}`, enabled: true, methods: [{ methodId: `m-${op}`, methodIndex: 0, scriptId: `s-${op}`, enabled: true }] }],
      steps: [{ stepId: `st-${op}`, actionId: `a-${op}`, enabled: true }],
    });
  }
  return { workflows, scripts: published };
}

// Every process whose HOME is the run's tree (see homeEnv). A daemon the
// bridge was still starting as it exited names no endpoint yet, and a
// session host outlives its daemon; either would write into a tree that is
// being removed.
function processesOf(root) {
  const home = Buffer.from(`\0HOME=${join(root, 'home')}\0`);
  const out = [];
  for (const name of readdirSync('/proc')) {
    const pid = Number(name);
    if (!Number.isInteger(pid) || pid === process.pid) continue;
    try {
      if (Buffer.concat([Buffer.from([0]), readFileSync(`/proc/${pid}/environ`)]).includes(home)) out.push(pid);
    } catch {
      // gone, or not ours to read
    }
  }
  return out;
}

// Ends what still runs in the run's tree (TERM, then KILL after 5 s) and
// removes the tree.
export async function removeTree(root) {
  const signal = (pid, sig) => {
    try {
      process.kill(pid, sig);
    } catch {
      // already gone
    }
  };
  const pids = processesOf(root);
  for (const pid of pids) signal(pid, 'SIGTERM');
  await endedWithin(5000, pids);
  for (const pid of pids.filter(runningProcess)) signal(pid, 'SIGKILL');
  rmSync(root, { recursive: true, force: true, maxRetries: 5 });
}

// An X server of its own for a test that drives the real window: the
// display number is the one Xvfb reports once it is ready.
export class Xvfb {
  static async start({ width = 1920, height = 1080 } = {}) {
    const x = new Xvfb();
    x.child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let number = '';
    for await (const chunk of x.child.stdio[3]) {
      number += chunk.toString();
      if (number.includes('\n')) break;
    }
    x.display = `:${number.trim()}`;
    return x;
  }
  stop() {
    this.child.kill('SIGTERM');
  }
}

// A PNG (8-bit RGB, no filter) from a P6 picture.
function pngFromPpm(ppm) {
  const header = ppm.subarray(0, 32).toString('latin1').match(/^P6\s+(\d+)\s+(\d+)\s+255\s/);
  if (!header) throw new Error('not a PPM picture');
  const [width, height] = [Number(header[1]), Number(header[2])];
  const pixels = ppm.subarray(header[0].length);
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) pixels.copy(raw, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, 'latin1');
    data.copy(out, 8);
    out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// The real window titled `title` on the X server `display`, driven through
// tavrin-x11-probe (TAVRIN_X11_PROBE): its picture, clicks and keys.
export class RealWindow {
  constructor(display, title) {
    this.env = { ...process.env, DISPLAY: display };
    this.title = title;
  }
  probe(...args) {
    const r = spawnSync(need('TAVRIN_X11_PROBE'), args.map(String), { env: this.env, maxBuffer: 64 << 20 });
    if (r.status === 2) throw new Error(`x11 probe ${args[0]}: ${r.stderr}`);
    return r;
  }
  async find() {
    const line = await eventually(() => {
      const r = this.probe('find', this.title);
      return r.status === 0 && r.stdout.toString().trim();
    }, { timeout: 120000, interval: 200 });
    const [id, x, y, width, height] = line.split(' ').map(Number);
    Object.assign(this, { id, x, y, width, height });
    return this;
  }
  // The window's picture, or of the part `box` {x, y, width, height}:
  // {ppm, data (RGB rows), pixel(x, y) in the part's coordinates}.
  picture(box = null) {
    const part = box ? [box.x, box.y, box.width, box.height].map(Math.round) : [];
    const ppm = this.probe('shot', this.id, ...part).stdout;
    const header = ppm.subarray(0, 32).toString('latin1').match(/^P6\s+(\d+)\s+(\d+)\s+255\s/);
    if (!header) throw new Error('no picture of the window');
    const width = Number(header[1]);
    const data = ppm.subarray(header[0].length);
    return { ppm, data, pixel: (x, y) => data.readUIntBE((y * width + x) * 3, 3) };
  }
  // Waits for a picture of `box` that `pred` accepts and that stays the
  // same for a quarter of a second: that part of the page has finished
  // painting (elsewhere a spinner may turn). On a timeout the whole window
  // is kept as <name>-timeout.png.
  async settled(name, box, pred, timeout = 60000) {
    let last = null;
    return eventually(async () => {
      const p = this.picture(box);
      const same = last && last.data.equals(p.data);
      last = p;
      if (same && pred(p)) return p;
      await sleep(250);
      return false;
    }, { timeout, interval: 250 }).catch((e) => {
      this.shot(`${name}-timeout`);
      throw e;
    });
  }
  shot(name) {
    const dir = need('TAVRIN_E2E_SHOTS');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, `${name}.png`), pngFromPpm(this.picture().ppm));
  }
  click(x, y) {
    this.probe('click', this.id, Math.round(x), Math.round(y));
  }
  type(text) {
    this.probe('type', this.id, text);
  }
  // One key with modifiers, as "ctrl+shift+Up" (keysym names).
  key(combo) {
    this.probe('key', this.id, combo);
  }
  close() {
    this.probe('close', this.id);
  }
}

// The real desktop program `program` started on an X server of its own in
// the test's HOME, and its window titled `title` once it is mapped; its
// standard error goes to <root>/state/desktop.stderr, quoted when no window
// comes (the program and the server are then ended). `exited` settles with
// the exit code, or the signal that ended it.
export async function startRealDesktop(program, root, platform, title) {
  const xvfb = await Xvfb.start();
  const env = { ...homeEnv(root, platform), DISPLAY: xvfb.display, GDK_BACKEND: 'x11', WEBKIT_DISABLE_DMABUF_RENDERER: '1' };
  delete env.WAYLAND_DISPLAY;
  const log = join(root, 'state', 'desktop.stderr');
  const err = openSync(log, 'w');
  const desktop = spawn(program, [], { env, stdio: ['ignore', 'ignore', err] });
  closeSync(err);
  const exited = new Promise((r) => desktop.once('exit', (code, signal) => r(code ?? signal)));
  try {
    const window = await new RealWindow(xvfb.display, title).find();
    return { xvfb, desktop, exited, window };
  } catch (e) {
    desktop.kill('SIGKILL');
    xvfb.stop();
    throw new Error(`${e.message}\n${readFileSync(log, 'utf8')}`);
  }
}

export class FakePlatform {
  constructor(child, ready) {
    this.child = child;
    this.url = ready.url;
    this.files = ready.files;
    this.caFile = ready.caFile;
  }

  // `token`: the bearer the fake hands out and requires (its default else).
  static async start({ token } = {}) {
    const args = ['--port', need('TAVRIN_E2E_PLATFORM_PORT')];
    if (token) args.push('--token', token);
    const child = spawn(need('TAVRIN_FAKE_PLATFORM'), args, {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    return new FakePlatform(child, await readyLine(child, 'fake platform'));
  }

  // The request log without CORS preflights.
  async requests() {
    const res = await fetch(`${this.url}/__fake/requests`);
    return (await res.json()).filter((r) => r.method !== 'OPTIONS');
  }

  async requestsTo(method, path) {
    return (await this.requests()).filter((r) => r.method === method && r.path === path);
  }

  // From now on, answer `method path` with `status` and the JSON `body`.
  async reply(method, path, status, body, delayMs = 0) {
    const res = await fetch(`${this.url}/__fake/reply`, {
      method: 'POST',
      body: JSON.stringify({ method, path, status, body, delayMs }),
    });
    if (!res.ok) throw new Error(`fake reply: ${res.status}`);
  }

  async stop() {
    await endChild(this.child);
  }
}

// The environment of a run whose home and XDG tree live under `root`.
export function homeEnv(root, platform) {
  for (const d of ['home', 'data', 'cache', 'config', 'state']) mkdirSync(join(root, d), { recursive: true });
  return {
    ...process.env,
    HOME: join(root, 'home'),
    XDG_DATA_HOME: join(root, 'data'),
    XDG_CACHE_HOME: join(root, 'cache'),
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_STATE_HOME: join(root, 'state'),
    CURL_CA_BUNDLE: platform.caFile,
  };
}

// One interface run: its own home, bridge and browser context.
export class App {
  // `opener`: put a system opener on PATH that records what it was given in
  // <root>/opened and exits 0 (the installer hand-over).
  // `root`: run in the home tree of an earlier run (left by stop({keep})).
  // `stderrFile`: the bridge's standard error goes there (appended).
  static async start(platform, { viewport = DESKTOP_VIEWPORT, storage = {}, opener = false, root, stderrFile } = {}) {
    const app = new App();
    app.root = root ?? mkdtempSync(join(tmpdir(), 'tavrin-e2e-'));
    app.dataHome = join(app.root, 'data');
    const env = homeEnv(app.root, platform);
    if (opener) {
      const bin = join(app.root, 'bin');
      mkdirSync(bin, { recursive: true });
      writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s' "$1" > '${join(app.root, 'opened')}'\n`, { mode: 0o755 });
      env.PATH = `${bin}:${process.env.PATH}`;
      app.openedFile = join(app.root, 'opened');
    }
    let err = 'inherit';
    if (stderrFile) err = openSync(stderrFile, 'a');
    app.bridge = spawn(need('TAVRIN_BRIDGE'), [], { env, stdio: ['ignore', 'pipe', err] });
    if (stderrFile) closeSync(err);
    app.bridgeExit = new Promise((r) => app.bridge.once('exit', (code) => r(code)));
    app.ready = await readyLine(app.bridge, 'bridge');
    app.browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
    });
    // The fake's file server (frames, installers) uses a throwaway test CA.
    app.context = await app.browser.newContext({ locale: 'zh-CN', viewport, deviceScaleFactor: 1, ignoreHTTPSErrors: true });
    const entries = Object.entries(storage);
    if (entries.length > 0) {
      await app.context.addInitScript((pairs) => {
        if (sessionStorage.getItem('tavrin-e2e-seeded')) return;
        sessionStorage.setItem('tavrin-e2e-seeded', '1');
        for (const [k, v] of pairs) localStorage.setItem(k, v);
      }, entries);
    }
    app.page = await app.context.newPage();
    app.pageErrors = [];
    app.page.on('pageerror', (e) => app.pageErrors.push(String(e)));
    await app.page.goto(app.ready.url);
    return app;
  }

  // A desktop command through the bridge, as the page would send it.
  async command(name, args = {}) {
    const res = await fetch(`http://127.0.0.1:${this.ready.port}/ipc/${name}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Tavrin-Token': this.ready.token },
      body: JSON.stringify(args),
    });
    const answer = await res.json();
    if (!answer.ok) throw new Error(answer.error);
    return answer.value;
  }

  // The bridge's log of the commands called: [{command, action?, commit?}].
  async calls() {
    const res = await fetch(`http://127.0.0.1:${this.ready.port}/calls`, {
      headers: { 'X-Tavrin-Token': this.ready.token },
    });
    return res.json();
  }

  // Opens a harness page of the test copy (/e2e/<name>.html) in the same tab,
  // so it keeps the bridge token of the session.
  async openHarness(name, query = {}) {
    const q = new URLSearchParams(query).toString();
    await this.page.goto(`http://127.0.0.1:${this.ready.port}/e2e/${name}.html${q ? `?${q}` : ''}`);
  }

  // Presses "应用配置" on the model configuration harness page and waits until
  // the dialog has closed after a successful apply; an alert fails it.
  async applyModelConfig() {
    await this.page.getByRole('button', { name: '应用配置' }).click();
    await eventually(async () => {
      const h = await this.page.evaluate(() => window.__harness);
      if (h.closed > 0) return true;
      const failure = await this.page.locator('[role="alert"]').allInnerTexts();
      if (failure.length > 0) throw new Error(`apply failed: ${failure.join(' ')}`);
      return false;
    }, { timeout: 90000 });
  }

  // Waits until the page has settled for a look at its layout or a
  // screenshot: fonts loaded, no transition running, a frame painted since.
  async settled() {
    await eventually(() =>
      this.page.evaluate(async () => {
        await document.fonts.ready;
        if (document.getAnimations().some((a) => a instanceof CSSTransition && a.playState === 'running')) return false;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return true;
      }),
    );
  }

  async screenshot(name) {
    const dir = need('TAVRIN_E2E_SHOTS');
    mkdirSync(dir, { recursive: true });
    const path = join(dir, `${name}.png`);
    await this.page.screenshot({ path });
    return path;
  }

  // Elements that stick out of the window or whose text is cut (overflow
  // without ellipsis) on the current page.
  async layoutProblems() {
    return this.page.evaluate(() => {
      const out = [];
      const vw = document.documentElement.clientWidth;
      for (const el of document.querySelectorAll('body *')) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) continue;
        const style = getComputedStyle(el);
        if (style.position === 'fixed' && el.closest('.drawer-layer')) continue;
        if (r.right > vw + 1 || r.left < -1) out.push(`${el.tagName}.${el.className} outside [${Math.round(r.left)}, ${Math.round(r.right)}]`);
        if (el.children.length === 0 && el.scrollWidth > el.clientWidth + 1 && style.textOverflow !== 'ellipsis' && style.overflow !== 'visible') {
          out.push(`${el.tagName}.${el.className} text cut: ${el.textContent}`);
        }
      }
      return out;
    });
  }

  // `keep`: end only the browser and the bridge; the daemon, the sessions
  // and the home tree stay for a later run.
  async stop({ keep = false } = {}) {
    await this.context?.close().catch(() => {});
    await this.browser?.close().catch(() => {});
    if (this.bridge) await endChild(this.bridge);
    if (keep) return;
    if (this.dataHome) await endDaemon(this.dataHome);
    if (this.root) await removeTree(this.root);
  }
}

// The focus rules of a modal dialog, as a keyboard user meets them: a click
// on `opener` opens `dialog`; focus is then inside it, Tab and Shift+Tab
// keep it there however often they are pressed, Escape closes it, and focus
// is back on the opener (`back` false where the opener goes away with the
// opening, as a menu item does). `shot` names a screenshot of the open
// dialog. Answers the problems found, none when all hold.
export async function dialogFocusProblems(app, opener, dialog, { back = true, shot } = {}) {
  const page = app.page;
  const problems = [];
  await opener.click();
  await dialog.waitFor();
  const inside = () => dialog.evaluate((d) => d.contains(document.activeElement));
  const focused = () => page.evaluate(() => document.activeElement?.outerHTML.slice(0, 100) ?? 'nothing');
  try {
    await eventually(inside, { timeout: 5000 });
  } catch {
    problems.push(`focus stayed outside: ${await focused()}`);
  }
  const controls = await dialog.evaluate((d) => d.querySelectorAll('button, a[href], input, select, textarea').length);
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 1; i <= controls + 2; i++) {
      await page.keyboard.press(key);
      // After a key the focused control is drawn as focused.
      if (shot && i === 1 && key === 'Tab') await app.screenshot(shot);
      if (!(await inside())) {
        problems.push(`${key} pressed ${i} times went to ${await focused()}`);
        break;
      }
    }
  }
  await page.keyboard.press('Escape');
  try {
    await dialog.waitFor({ state: 'detached', timeout: 5000 });
  } catch {
    problems.push('Escape left it open');
    return problems;
  }
  if (back && !(await opener.evaluate((el) => el === document.activeElement))) problems.push(`focus went to ${await focused()}, not back to the opener`);
  return problems;
}

// Polls `fn` until it answers something truthy (bounded).
export async function eventually(fn, { timeout = 30000, interval = 100 } = {}) {
  const until = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > until) throw new Error(`not reached in ${timeout} ms: ${last?.stack ?? JSON.stringify(last)}`);
    await sleep(interval);
  }
}

// For what must not happen: fails as soon as `fn` answers something truthy
// within `span` ms, naming `what`; resolves once the span has passed.
export async function staysFalseFor(span, what, fn, { interval = 50 } = {}) {
  const until = Date.now() + span;
  for (;;) {
    if (await fn()) throw new Error(`${what} within ${span} ms`);
    if (Date.now() >= until) return;
    await sleep(Math.min(interval, until - Date.now()));
  }
}
