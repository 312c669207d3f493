// The terminal view in the real window (tavrin-desktop on a private Xvfb
// server) as a keyboard user meets it, over the real daemon and session
// host: the fake platform publishes an Agent whose session runs a shell,
// and the window opens it. The daemon is killed with SIGKILL; what is typed
// into the open view afterwards reaches the shell, with no going back.
// Ctrl+Shift+ArrowUp then leaves the view, the row it lands on draws its
// focus, and Enter on that row opens it again. Each line typed makes the shell create a file, so
// the test sees it arrive without reading the screen.
//
// The browser, at the window's size, tells where the window's controls lie
// (see the road test). Screenshots go to TAVRIN_E2E_SHOTS.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { App, FakePlatform, daemonPids, endDaemon, eventually, homeEnv, publishedOperations, removeTree, startRealDesktop } from '../web_ui/e2e/rig.mjs';

const AGENT = 'demo';
const TITLE = 'Tavrin Agent 工具箱';
const VIEWPORT = { width: 1320, height: 860 };
const TERMINAL_BACKGROUND = 0x0d0f12;
const SIDEBAR = 0x161a21;
const ACCENT = 0x6366f1;
const START = "PS1='$ ' exec /bin/sh -i\n";
const DETECT = "printf 'STATUS=installed\\nVERSION=1.0\\n' > \"$TAVRIN_RESULT_FILE\"\n";

let platform;
let app;
let root;
let xvfb;
let desktop;
let work;

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run through ctest)`);
  return v;
}

const stateDir = () => join(root, 'data', 'com.maldrix.tavrin', 'task-daemon');
const desktopLog = () => readFileSync(join(root, 'state', 'desktop.stderr'), 'utf8');

before(async () => {
  root = mkdtempSync(join(tmpdir(), 'tavrin-window-'));
  work = join(root, 'home', 'work');
  mkdirSync(work, { recursive: true });
  platform = await FakePlatform.start();
  const capabilities = { runtimeMode: 'cli', sessionManagement: true, supportedOperations: ['startSession'], apiConfig: false };
  await platform.reply('GET', '/v1/agents/catalog', 200, {
    agents: [{ agentId: AGENT, displayName: 'Demo CLI', publisher: 'Tests', sortOrder: 1, hasOffering: true, capabilities }],
  });
  await platform.reply('GET', `/v1/agents/${AGENT}/runtime-config`, 200, {
    agentId: AGENT,
    platform: 'macos-x86_64',
    capabilities,
    baseConfig: {},
    effectiveConfig: {},
    configRevision: 'rev-1',
    ...publishedOperations(AGENT, { detect: DETECT, startSession: START }),
    supported: true,
  });
  app = await App.start(platform, { root, viewport: VIEWPORT });
});

after(async () => {
  if (desktop && desktop.exitCode === null && desktop.signalCode === null) desktop.kill('SIGKILL');
  await app?.stop({ keep: true });
  await endDaemon(join(root, 'data'));
  await platform?.stop();
  xvfb?.stop();
  if (root) await removeTree(root);
});

// A line for the shell that leaves `name` in the working directory.
const touch = (name) => `touch ${name}\n`;
const arrived = (name, timeout = 30000) =>
  eventually(() => existsSync(join(work, name)), { timeout }).catch((e) => {
    throw new Error(`${name} did not arrive: ${e.message}\n${desktopLog().slice(-4000)}`);
  });

test('the real window: the view takes keys across a daemon restart, and the keyboard leaves and reopens it', async () => {
  const answer = await app.command('agent_action', {
    request: { agent: AGENT, action: 'start', platformApiUrl: platform.url, workingDirectory: work, sessionName: 'window' },
  });
  assert.equal(answer.ok, true, answer.message);
  const { sessionId } = answer.session;

  // Where the controls lie, from the browser at the same size.
  const page = app.page;
  const centre = async (locator) => {
    const b = await locator.boundingBox();
    return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  };
  const nav = page.locator('.nav button', { hasText: '会话管理' });
  await nav.click();
  const row = page.locator(`.sessions-row[data-session-id="${sessionId}"]`);
  await row.waitFor({ timeout: 60000 });
  const layout = { nav: await centre(nav), open: await centre(row.getByRole('button', { name: '在应用内打开' })) };
  await row.getByRole('button', { name: '在应用内打开' }).click();
  await page.locator('.xterm-rows').waitFor({ timeout: 30000 });
  layout.terminal = await page.locator('.xterm-screen').boundingBox();
  await page.getByRole('button', { name: '返回会话列表' }).click();
  await app.stop({ keep: true });
  app = null;

  let exited, window;
  ({ xvfb, desktop, exited, window } = await startRealDesktop(need('TAVRIN_DESKTOP'), root, platform, TITLE));
  await window.settled('window-entry', { x: 0, y: 0, width: 240, height: VIEWPORT.height }, (p) => p.pixel(120, 500) === SIDEBAR, 120000);

  // A point inside the terminal's screen, where the list shows no such dark.
  const probe = { x: layout.terminal.x + layout.terminal.width - 40, y: layout.terminal.y + layout.terminal.height - 40, width: 4, height: 4 };
  const terminalShown = (p) => p.pixel(1, 1) === TERMINAL_BACKGROUND;
  window.click(layout.nav.x, layout.nav.y);
  await sleep(500);
  await window.settled('window-sessions', probe, (p) => !terminalShown(p));
  // The band of the session's row, and how much of it is drawn in the
  // accent colour while nothing in it has the focus.
  const rowBand = { x: 240, y: layout.open.y - 40, width: VIEWPORT.width - 260, height: 80 };
  const accentIn = (p) => {
    let n = 0;
    for (let i = 0; i + 2 < p.data.length; i += 3) if (p.data.readUIntBE(i, 3) === ACCENT) n++;
    return n;
  };
  const unfocused = accentIn(window.picture(rowBand));
  window.click(layout.open.x, layout.open.y);
  await window.settled('window-terminal', probe, terminalShown);
  window.click(layout.terminal.x + layout.terminal.width / 2, layout.terminal.y + layout.terminal.height / 2);
  window.type(touch('first-line'));
  await arrived('first-line');

  // The daemon dies under the open view; the view reconnects by itself.
  const [old] = daemonPids(stateDir());
  assert.ok(old, 'a daemon runs');
  process.kill(old, 'SIGKILL');
  await eventually(() => daemonPids(stateDir()).some((p) => p !== old), { timeout: 120000, interval: 250 });
  // Keys typed while the view still reconnects are dropped once they have
  // waited two seconds: the line goes again until the view is back.
  const restarted = join(work, 'after-the-restart');
  await eventually(
    async () => {
      window.type(touch('after-the-restart'));
      return eventually(() => existsSync(restarted), { timeout: 3000 }).then(
        () => true,
        () => false,
      );
    },
    { timeout: 90000, interval: 0 },
  );
  await arrived('after-the-restart', 1000);
  window.shot('window-after-daemon-restart');

  // The keyboard leaves the view; focus is on the session's row, which
  // Enter opens again.
  window.key('ctrl+shift+Up');
  await window.settled('window-left', probe, (p) => !terminalShown(p));
  // The row focused from the script draws its focus (a ring round the row).
  await window.settled('window-row-focus', rowBand, (p) => accentIn(p) > unfocused + 1000, 10000);
  window.shot('window-left-by-keyboard');
  window.key('Return');
  await window.settled('window-reopened', probe, terminalShown);
  window.type(touch('reopened'));
  await arrived('reopened');
  window.shot('window-reopened-by-keyboard');

  window.close();
  assert.equal(await Promise.race([exited, sleep(60000).then(() => 'still running')]), 0, desktopLog());
});
