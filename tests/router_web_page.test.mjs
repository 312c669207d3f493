// A web page the user opens cannot spend the user's keys through the local
// API router: Chromium loads a page from another loopback origin
// (127.0.0.2) whose script POSTs a model request to `tavrin-agent
// api-proxy` in no-cors mode, as any site could; the fake upstream behind
// the router sees nothing. An Agent's own request (Node's fetch, no Origin)
// still goes through. Runs in a network namespace of its own.
//
// Environment (set by the CMake test registration): TAVRIN_AGENT, the
// tavrin-agent program.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';
import { eventually } from '../web_ui/e2e/rig.mjs';

const { chromium } = createRequire(new URL('../web_ui/package.json', import.meta.url))('playwright-core');

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run through ctest)`);
  return v;
}

function listen(server, host) {
  return new Promise((resolve) => server.listen(0, host, () => resolve(server.address().port)));
}

const upstreamRequests = [];
let upstream;
let pageServer;
let router;
let routerUrl;
let browser;

before(async () => {
  // The upstream: every request is counted and answered as a chat reply.
  upstream = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      upstreamRequests.push({ url: req.url, headers: req.headers, body });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ id: 'c1', object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content: 'hi' } }] }));
    });
  });
  const upstreamPort = await listen(upstream, '127.0.0.1');

  router = spawn(need('TAVRIN_AGENT'), ['api-proxy'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = new Promise((resolve, reject) => {
    createInterface({ input: router.stdout }).once('line', resolve);
    router.once('exit', (code) => reject(new Error(`api-proxy exited with ${code}`)));
  });
  router.stdin.write(JSON.stringify({
    listenAddress: '127.0.0.1:0',
    providers: [{ id: 'a', name: 'a', protocol: 'openai-chat', baseUrl: `http://127.0.0.1:${upstreamPort}/v1`, apiKey: 'sk-user-key', enabled: true, priority: 0, models: ['gpt-4o'] }],
  }) + '\n');
  routerUrl = JSON.parse(await line).address;

  // The page: on another loopback origin, it sends the request a hostile
  // site would and says when the browser is done with it.
  pageServer = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><title>elsewhere</title><script>
      window.result = fetch(${JSON.stringify(routerUrl + '/v1/chat/completions')}, {
        method: 'POST', mode: 'no-cors',
        body: JSON.stringify({ model: 'gpt-4o', messages: [{ role: 'user', content: 'spend' }] }),
      }).then(() => 'sent', (e) => 'failed: ' + e);
    </script>`);
  });
  const pagePort = await listen(pageServer, '127.0.0.2');
  process.env.PAGE_URL = `http://127.0.0.2:${pagePort}/`;

  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
});

after(async () => {
  await browser?.close();
  router?.kill('SIGTERM');
  upstream?.close();
  pageServer?.close();
});

test('a page of another origin reaches no upstream; an Agent still does', async () => {
  const page = await browser.newPage();
  const seen = [];
  page.on('requestfinished', (r) => { if (r.url().startsWith(routerUrl)) seen.push(r.url()); });
  await page.goto(process.env.PAGE_URL);
  assert.equal(await page.evaluate(() => window.result), 'sent');
  // The browser did send it: the router answered and refused it.
  await eventually(() => seen.length === 1);
  assert.equal(upstreamRequests.length, 0, 'the page\'s request reached the upstream');

  const answer = await fetch(`${routerUrl}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: 'Bearer agent' },
    body: JSON.stringify({ model: 'gpt-4o', messages: [] }),
  });
  assert.equal(answer.status, 200);
  assert.equal(upstreamRequests.length, 1);
  assert.equal(upstreamRequests[0].headers.authorization, 'Bearer sk-user-key');
});
