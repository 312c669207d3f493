// `cat` of a 20 MiB file in a session shown in the window's terminal view,
// time from Enter until the last line is on screen, against the same
// through the daemon's own attach client (`tavrin-agent attach` on a
// pseudo-terminal), on one daemon in one run, twice:
//   - the loopback bridge with Chromium (the mark line read from the page);
//   - the real window, tavrin-desktop under Xvfb (WebKitGTK), driven as the
//     road test drives it; the mark line is green and is seen by reading
//     the window's pixels.
// Then 200 MiB into each view, which cannot keep up: how the stream ends and
// the peak memory of the desktop process and of the page. Needs the
// programs the bench wrapper names, Chromium and web_ui/node_modules; runs
// in its own network namespace. TAVRIN_BENCH_RUNS sets the runs of each
// 20 MiB side (3).
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { App, FakePlatform, Xvfb, endDaemon, eventually, homeEnv, removeTree } from '../web_ui/e2e/rig.mjs';

const FILE_BYTES = (Number(process.env.TAVRIN_BENCH_MIB) || 20) << 20;
const RUNS = Number(process.env.TAVRIN_BENCH_RUNS) || 3;
const MARK = 'DONE42';
// The mark is drawn on the terminal's green: the window's pixels show it.
const COMMAND = `cat big.txt; printf '\\033[42m%s\\033[0m\\n' DONE$((6*7))`;
const FLOOD = `yes ${'y'.repeat(99)} | head -c 209715200; printf '\\033[42m%s\\033[0m\\n' DONE$((6*7))`;
const GREEN = 0x72d39a;
// A view that neither shows the last line nor ends by then is stuck.
const FLOOD_LIMIT_MS = 180000;
const FLOOD_STUCK = 'neither the last line nor an end within 3 minutes';
const TITLE = 'Tavrin Agent 工具箱';
// The window's size on a 1920 x 1080 screen without a window manager; the
// browser lays the page out at the same size.
const VIEWPORT = { width: 1320, height: 860 };

function script(id, content) {
  const sha256 = createHash('sha256').update(content).digest('hex');
  return { scriptId: id, platforms: ['macos'], interpreter: 'shell', content, sha256, signature: '' };
}

function workflow(operation, scriptId) {
  return {
    workflowId: `wf-${operation}`,
    operation,
    platform: 'macos',
    enabled: true,
    actions: [{ actionId: 'a1', actionKey: `demo.${operation}`, enabled: true, methods: [{ methodId: 'm1', methodIndex: 0, scriptId, enabled: true }] }],
    steps: [{ stepId: 'st1', actionId: 'a1', enabled: true }],
  };
}

function makeFile(path) {
  const lines = [];
  let seed = 1;
  for (let done = 0; done < FILE_BYTES; done += 100) {
    let line = '';
    for (let i = 0; i < 99; i++) {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      line += String.fromCharCode(33 + (seed % 90));
    }
    lines.push(line);
  }
  writeFileSync(path, `${lines.join('\n')}\n`);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function browserRun(app, sessionId) {
  const page = app.page;
  const row = page.locator(`.sessions-row[data-session-id="${sessionId}"]`);
  await row.waitFor({ timeout: 60000 });
  await row.getByRole('button', { name: '在应用内打开' }).click();
  await page.locator('.xterm-rows').waitFor({ timeout: 60000 });
  await eventually(async () => (await page.locator('.xterm-rows').innerText()).includes('$'), { timeout: 60000 });
  await page.locator('.xterm-helper-textarea').focus();
  // The screen repainted from an earlier run still shows the mark: clear it.
  await page.keyboard.type('clear\n');
  await eventually(
    async () => !(await page.locator('.xterm-rows').innerText()).split('\n').some((r) => r.trim() === MARK || r.includes('clear')),
    { timeout: 60000 },
  );
  await page.keyboard.type(COMMAND);
  const started = performance.now();
  await page.keyboard.press('Enter');
  await page.waitForFunction(
    (mark) => [...document.querySelectorAll('.xterm-rows > div')].some((r) => r.textContent.trim() === mark),
    MARK,
    { polling: 'raf', timeout: 600000 },
  );
  const ms = performance.now() - started;
  await page.getByRole('button', { name: '返回会话列表' }).click();
  await page.locator('.sessions-table').waitFor({ timeout: 60000 });
  return ms;
}

// The attach client on a pseudo-terminal made by script(1); the time from
// Enter until the mark line arrives.
async function attachRun(agent, endpoint, sessionId) {
  const child = spawn('script', ['-qfec', `stty cols 160 rows 48; exec '${agent}' attach --daemon-endpoint '${endpoint}' '${sessionId}'`, '/dev/null'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let tail = '';
  let waiter = null;
  child.stdout.on('data', (chunk) => {
    tail = (tail + chunk.toString('latin1')).slice(-4096);
    if (waiter && waiter.test(tail)) {
      const w = waiter;
      waiter = null;
      w.done();
    }
  });
  const until = (test) =>
    new Promise((done) => {
      if (test(tail)) return done();
      waiter = { test, done };
    });
  await until((t) => t.includes('$ '));
  child.stdin.write('clear\r');
  await new Promise((r) => setTimeout(r, 500));
  tail = '';
  child.stdin.write(COMMAND);
  await new Promise((r) => setTimeout(r, 200));
  tail = '';
  const started = performance.now();
  child.stdin.write('\r');
  await until((t) => new RegExp(`\\x1b\\[42m${MARK}(\\x1b\\[0?m)?\\r?\\n`).test(t));
  const ms = performance.now() - started;
  child.kill('SIGTERM');
  await new Promise((r) => child.once('exit', r));
  return ms;
}

const mibOf = (bytes) => `${(bytes / (1 << 20)).toFixed(0)} MiB`;

// Resident memory of a process (kB fields of /proc/PID/status), in bytes.
function rssOf(pid, field = 'VmRSS') {
  try {
    const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+) kB`));
    return m ? Number(m[1]) * 1024 : 0;
  } catch {
    return 0;
  }
}

// 200 MiB into the browser's view: until the mark is on screen or the view
// shows the stream's end, sampling the bridge's memory and the page's heap.
async function browserFlood(app, sessionId) {
  const page = app.page;
  await page.locator(`.sessions-row[data-session-id="${sessionId}"]`).getByRole('button', { name: '在应用内打开' }).click();
  await page.locator('.xterm-rows').waitFor({ timeout: 60000 });
  await page.locator('.xterm-helper-textarea').focus();
  await page.keyboard.type('clear\n');
  await sleep(500);
  const cdp = await page.context().newCDPSession(page);
  await page.keyboard.type(FLOOD);
  const started = performance.now();
  await page.keyboard.press('Enter');
  let rss = 0;
  let heap = 0;
  let outcome = FLOOD_STUCK;
  while (performance.now() - started < FLOOD_LIMIT_MS) {
    rss = Math.max(rss, rssOf(app.bridge.pid));
    heap = Math.max(heap, (await cdp.send('Runtime.getHeapUsage')).usedSize);
    const state = await page.evaluate((mark) => ({
      done: [...document.querySelectorAll('.xterm-rows > div')].some((r) => r.textContent.trim() === mark),
      status: document.querySelector('.terminal-view__status')?.textContent ?? '',
      error: document.querySelector('.terminal-view__error')?.textContent ?? '',
    }), MARK);
    if (state.done) {
      outcome = 'the stream stayed up and the last line arrived';
      break;
    }
    if (state.status.includes('连接已断开') || state.error) {
      outcome = `the stream ended: ${state.error || state.status}`;
      break;
    }
    await sleep(250);
  }
  const ms = performance.now() - started;
  rss = Math.max(rss, rssOf(app.bridge.pid, 'VmHWM'));
  await cdp.detach().catch(() => {});
  await page.getByRole('button', { name: '返回会话列表' }).click();
  await page.locator('.sessions-table').waitFor({ timeout: 60000 });
  return { outcome, ms, rss, heap };
}


// tavrin-desktop on a private Xvfb server, in the home of the browser's run
// (its daemon and sessions), clicked and typed into through the X11 probe.
class RealWindow {
  static async start(root, platform) {
    const w = new RealWindow();
    w.root = root;
    w.xvfb = await Xvfb.start();
    const env = { ...homeEnv(root, platform), DISPLAY: w.xvfb.display, GDK_BACKEND: 'x11', WEBKIT_DISABLE_DMABUF_RENDERER: '1' };
    delete env.WAYLAND_DISPLAY;
    w.env = env;
    w.desktop = spawn(process.env.TAVRIN_DESKTOP, [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
    const line = await eventually(() => {
      const r = w.probe('find', TITLE);
      return r.status === 0 && r.stdout.toString().trim();
    }, { timeout: 120000, interval: 200 });
    w.id = Number(line.split(' ')[0]);
    return w;
  }
  probe(...args) {
    const r = spawnSync(process.env.TAVRIN_X11_PROBE, args.map(String), { env: { ...process.env, DISPLAY: this.xvfb.display }, maxBuffer: 64 << 20 });
    if (r.status === 2) throw new Error(`x11 probe ${args[0]}: ${r.stderr}`);
    return r;
  }
  // The RGB pixels of `box` in window coordinates.
  pixels(box) {
    const ppm = this.probe('shot', this.id, ...[box.x, box.y, box.width, box.height].map(Math.round)).stdout;
    const header = ppm.subarray(0, 32).toString('latin1').match(/^P6\s+(\d+)\s+(\d+)\s+255\s/);
    if (!header) throw new Error('no picture of the window');
    return ppm.subarray(header[0].length);
  }
  // The terminal's green (within a little of it: the window may blend).
  green(box) {
    const data = this.pixels(box);
    const [r, g, b] = [GREEN >> 16, (GREEN >> 8) & 0xff, GREEN & 0xff];
    for (let i = 0; i + 2 < data.length; i += 3) {
      if (Math.abs(data[i] - r) < 12 && Math.abs(data[i + 1] - g) < 12 && Math.abs(data[i + 2] - b) < 12) return true;
    }
    return false;
  }
  shot(name) {
    const dir = process.env.TAVRIN_E2E_SHOTS;
    if (!dir) return;
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, `${name}.ppm`), this.probe('shot', this.id).stdout);
  }
  // Waits until the picture of `box` stays the same for 0.7 s.
  async settled(box, timeout = 60000) {
    let last = null;
    await eventually(async () => {
      const p = this.pixels(box);
      const same = last && last.equals(p);
      last = p;
      if (same) return true;
      await sleep(700);
      return false;
    }, { timeout, interval: 50 });
  }
  async open(layout) {
    this.screen = { x: layout.screen.x + 2, y: layout.screen.y + 2, width: layout.screen.width - 4, height: layout.screen.height - 4 };
    const whole = { x: 0, y: 0, width: VIEWPORT.width, height: VIEWPORT.height };
    await this.settled(whole, 120000);
    this.probe('click', this.id, Math.round(layout.nav.x), Math.round(layout.nav.y));
    await sleep(1500);
    await this.settled(whole);
    this.probe('click', this.id, Math.round(layout.open.x), Math.round(layout.open.y));
    await sleep(1500);
    await this.settled(this.screen);
    this.probe('click', this.id, Math.round(this.screen.x + this.screen.width / 2), Math.round(this.screen.y + this.screen.height / 2));
    this.shot('window-terminal');
  }
  async clear() {
    this.probe('type', this.id, 'clear\n');
    await eventually(() => !this.green(this.screen), { timeout: 60000, interval: 100 }).catch((e) => {
      this.shot('window-clear-timeout');
      throw e;
    });
    await this.settled(this.screen);
  }
  // Enter on `command` until the green mark shows in the view.
  async run(command, timeout = 180000) {
    await this.clear();
    this.probe('type', this.id, command);
    await sleep(300);
    const started = performance.now();
    this.probe('type', this.id, '\n');
    await eventually(() => this.green(this.screen), { timeout, interval: 20 }).catch((e) => {
      this.shot('window-run-timeout');
      throw e;
    });
    return performance.now() - started;
  }
  webPid() {
    for (const name of readdirSync('/proc')) {
      const pid = Number(name);
      if (!Number.isInteger(pid)) continue;
      try {
        const st = readFileSync(`/proc/${pid}/stat`, 'utf8');
        const ppid = Number(st.slice(st.lastIndexOf(')') + 2).split(' ')[1]);
        if (ppid === this.desktop.pid && st.includes('(WebKitWebProces')) return pid;
      } catch {
        // gone
      }
    }
    return 0;
  }
  async flood() {
    await this.clear();
    this.probe('type', this.id, FLOOD);
    await sleep(300);
    const started = performance.now();
    this.probe('type', this.id, '\n');
    const web = this.webPid();
    let rss = 0;
    let webRss = 0;
    let outcome = FLOOD_STUCK;
    while (performance.now() - started < FLOOD_LIMIT_MS) {
      rss = Math.max(rss, rssOf(this.desktop.pid));
      webRss = Math.max(webRss, rssOf(web));
      if (this.desktop.exitCode !== null) {
        outcome = `the window ended (${this.desktop.exitCode ?? this.desktop.signalCode})`;
        break;
      }
      if (this.green(this.screen)) {
        outcome = 'the stream stayed up and the last line arrived';
        break;
      }
      if (this.ended()) {
        outcome = 'the stream ended (连接已断开)';
        break;
      }
      await sleep(250);
    }
    this.shot('window-flood-end');
    rss = Math.max(rss, rssOf(this.desktop.pid, 'VmHWM'));
    webRss = Math.max(webRss, rssOf(web, 'VmHWM'));
    return { outcome, ms: performance.now() - started, rss, webRss };
  }
  // The view's end shows as its error strip (the danger colour's text),
  // which pushes the screen down from where it was: look at the strip's
  // place, the top of the screen as it was laid out.
  ended() {
    const strip = { x: this.screen.x, y: Math.max(0, this.screen.y - 8), width: this.screen.width, height: 60 };
    const data = this.pixels(strip);
    let reddish = 0;
    for (let i = 0; i + 2 < data.length; i += 3) if (data[i] > 150 && data[i + 1] < 130 && data[i + 2] < 130) reddish++;
    return reddish > 50;
  }
  async stop() {
    this.probe('close', this.id);
    await Promise.race([new Promise((r) => this.desktop.once('exit', r)), sleep(15000)]);
    if (this.desktop.exitCode === null && this.desktop.signalCode === null) this.desktop.kill('SIGKILL');
    this.xvfb.stop();
  }
}

const platform = await FakePlatform.start();
let app;
let kept = null;
const sessions = [];
try {
  await platform.reply('GET', '/v1/agents/catalog', 200, {
    agents: [{ agentId: 'demo', displayName: 'Demo CLI',
        description: 'an Agent for tests',
        iconKey: 'demo',
        sortOrder: 1,
        supportedPlatforms: ['macos'],
        official: true,
        openSource: false, hasOffering: true, capabilities: { runtimeMode: 'cli', sessionManagement: true, supportedOperations: ['startSession'] } }],
  });
  await platform.reply('GET', '/v1/agents/demo/runtime-config', 200, {
    agentId: 'demo',
    capabilities: { runtimeMode: 'cli', sessionManagement: true, supportedOperations: ['startSession'] },
    platform: 'macos-x86_64',
    baseConfig: {},
    effectiveConfig: { systemRequirements: { minimumOsVersion: '1' } },
    matchedOverrides: [],
    configRevision: 'rev-1',
    configPaths: {},
    configFiles: [],
    workflows: [workflow('detect', 's-detect'), workflow('startSession', 's-start')],
    scripts: [script('s-detect', "printf 'STATUS=installed\\n' > \"$TAVRIN_RESULT_FILE\"\n"), script('s-start', "PS1='$ ' exec /bin/sh -i\n")],
    supported: true,
  });
  app = await App.start(platform, { viewport: VIEWPORT });
  const work = join(app.root, 'home', 'work');
  mkdirSync(work, { recursive: true });
  makeFile(join(work, 'big.txt'));
  const start = async (name) => {
    const answer = await app.command('agent_action', {
      request: { agent: 'demo', action: 'start', platformApiUrl: platform.url, workingDirectory: work, sessionName: name },
    });
    if (!answer.ok) throw new Error(answer.message);
    sessions.push(answer.session.sessionId);
    return answer.session.sessionId;
  };
  const inWindow = await start('window');
  const inAttach = await start('attach');
  const endpointFile = join(app.dataHome, 'com.maldrix.tavrin', 'task-daemon', 'endpoint.json');
  const endpoint = JSON.parse(readFileSync(endpointFile, 'utf8')).endpoint;
  await app.page.locator('.nav button', { hasText: '会话管理' }).click();

  const ours = [];
  const reference = [];
  for (let i = 0; i < RUNS; i++) {
    ours.push(await browserRun(app, inWindow));
    reference.push(await attachRun(process.env.TAVRIN_AGENT, endpoint, inAttach));
  }
  const flood = await browserFlood(app, inWindow);

  // Where the real window will be clicked: what the browser laid out.
  const page = app.page;
  const center = async (locator) => {
    const b = await locator.boundingBox();
    return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  };
  const layout = {
    nav: await center(page.locator('.nav button', { hasText: '会话管理' })),
    open: await center(page.locator(`.sessions-row[data-session-id="${inWindow}"]`).getByRole('button', { name: '在应用内打开' })),
  };
  await page.locator(`.sessions-row[data-session-id="${inWindow}"]`).getByRole('button', { name: '在应用内打开' }).click();
  layout.screen = await page.locator('.xterm-screen').boundingBox();
  await page.getByRole('button', { name: '返回会话列表' }).click();
  const root = app.root;
  kept = { root, dataHome: app.dataHome };
  await app.stop({ keep: true });
  app = null;

  const win = await RealWindow.start(root, platform);
  const windowRuns = [];
  let windowFlood;
  try {
    await win.open(layout);
    for (let i = 0; i < RUNS; i++) {
      windowRuns.push(await win.run(COMMAND));
      reference.push(await attachRun(process.env.TAVRIN_AGENT, endpoint, inAttach));
    }
    windowFlood = await win.flood();
  } finally {
    await win.stop();
  }

  const r = median(reference);
  const mib = FILE_BYTES / (1 << 20);
  const line = (name, runs) => {
    const m = median(runs);
    return `  ${name.padEnd(42)} ${m.toFixed(0).padStart(6)} ms  ${(mib / (m / 1000)).toFixed(1).padStart(5)} MiB/s  ratio ${(m / r).toFixed(2)}   runs ${runs.map((x) => x.toFixed(0)).join(' ')}`;
  };
  console.log(`cat of a ${mib} MiB file, time to the last line on screen (median of ${RUNS}; goal: at most 2x the attach client):`);
  console.log(line('terminal view (bridge, Chromium, xterm)', ours));
  console.log(line('terminal view (real window, WebKitGTK)', windowRuns));
  console.log(line('daemon attach client (pty), reference', reference));
  console.log(`cat of 200 MiB into a view that cannot keep up (goal: the stream stays up or ends with 会话连接已断开; memory bounded; no crash):`);
  console.log(`  bridge, Chromium: ${flood.outcome} after ${(flood.ms / 1000).toFixed(1)} s; peak RSS of the bridge ${mibOf(flood.rss)}; peak JS heap of the page ${mibOf(flood.heap)}`);
  console.log(`  real window:      ${windowFlood.outcome} after ${(windowFlood.ms / 1000).toFixed(1)} s; peak RSS of tavrin-desktop ${mibOf(windowFlood.rss)}; of its web process ${mibOf(windowFlood.webRss)}`);
} finally {
  if (app) {
    for (const id of sessions) await app.command('session_stop', { sessionId: id, platformApiUrl: platform.url }).catch(() => {});
    await app.stop();
  } else if (kept) {
    // The bridge is gone; the daemon and the session hosts go with the tree.
    await endDaemon(kept.dataHome);
    await removeTree(kept.root);
  }
  await platform.stop();
}
