// Test harness for the page: a static server on 127.0.0.1, headless Chromium,
// and a scripted stand-in for the native "zint" message handler.

import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';

const axeSource = await fs.readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
// The rules the window is held to: WCAG 2.0, 2.1 and 2.2 A and AA, and best practice.
const axeTags = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'];

const pageRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../resources/web');
// The page is served below a sub-path so that any absolute reference breaks it.
const base = '/app/web/';
const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml' };

function startServer() {
  const server = http.createServer(async (request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    if (url.pathname === '/') {
      // A blank page of the same origin, where a test leaves the script for the next load.
      response.writeHead(200, { 'content-type': 'text/html' }).end('<!doctype html><title>blank</title>');
      return;
    }
    const relative = decodeURIComponent(url.pathname.startsWith(base) ? url.pathname.slice(base.length) : '');
    const file = path.resolve(pageRoot, relative || 'index.html');
    if (!url.pathname.startsWith(base) || !file.startsWith(pageRoot + path.sep)) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await fs.readFile(file);
      response.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' }).end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

export async function startBrowser() {
  const server = await startServer();
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    browser,
    url: `${origin}${base}index.html`,
    origin,
    async close() {
      await browser.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// The page's view of the Engine, held to the Engine's real snapshot by a C++
// test: a key the Engine renames or drops fails there, not silently here.
export const fixture = JSON.parse(await fs.readFile(new URL('./snapshot.json', import.meta.url), 'utf8'));

export function snapshot(overrides = {}) {
  return { ...structuredClone(fixture.idle), ...overrides };
}

export const { phone, laptop } = fixture;

// Installed before the page's own scripts on every load: records every request
// and answers "state" with the scripted snapshot and other methods with scripted
// replies. The script for the next load is left in sessionStorage by openPage.
function installBridge() {
  const script = JSON.parse(sessionStorage.getItem('bridge-script') ?? '{"state":{},"replies":{}}');
  window.__bridge = { requests: [], state: script.state, replies: script.replies, held: {}, haptics: 0 };
  window.__haptic = () => {
    window.__bridge.haptics += 1;
  };
  window.webkit = {
    messageHandlers: {
      zint: {
        postMessage(message) {
          const bridge = window.__bridge;
          bridge.requests.push(JSON.parse(JSON.stringify(message)));
          if (message.method === 'state') return Promise.resolve(JSON.parse(JSON.stringify(bridge.state)));
          const reply = bridge.replies[message.method] ?? { result: null };
          return new Promise((resolve, reject) => {
            const settle = () => (reply.error ? reject(new Error(reply.error)) : resolve(reply.result ?? null));
            // A held reply waits for the test to release it, however slow the machine.
            if (reply.held) bridge.held[message.method] = settle;
            else setTimeout(settle, reply.delay ?? 0);
          });
        },
      },
    },
  };
}

// One tab per session, loaded afresh for every test: starting a renderer costs
// far more than loading the page again.
async function sessionPage(session) {
  if (session.page) return session.page;
  const context = await session.browser.newContext();
  // The page must never reach beyond its own origin.
  await context.route('**/*', (route) => {
    if (route.request().url().startsWith(session.origin)) return route.continue();
    session.problems?.push(`outside request: ${route.request().url()}`);
    return route.abort();
  });
  const page = await context.newPage();
  page.on('pageerror', (error) => session.problems?.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warning') session.problems?.push(`console ${message.type()}: ${message.text()}`);
  });
  await page.addInitScript(installBridge);
  await page.goto(`${session.origin}/`);
  session.page = page;
  return page;
}

export async function openPage(session, { state = snapshot(), replies = {}, width = 1280, height = 800, colorScheme = 'light' } = {}) {
  const page = await sessionPage(session);
  const problems = [];
  session.problems = problems;
  await page.setViewportSize({ width, height });
  await page.emulateMedia({ colorScheme });
  await page.evaluate((script) => sessionStorage.setItem('bridge-script', script), JSON.stringify({ state, replies }));
  await page.goto(session.url);
  await page.waitForFunction(() => window.__bridge.requests.some((request) => request.method === 'state'));
  await page.locator('#my-name').filter({ hasText: /\S/ }).waitFor();
  return {
    page,
    problems,
    push: (next) => page.evaluate((value) => window.__zint('state', value), next),
    drag: (on) => page.evaluate((value) => window.__zint('drag', value), on),
    requests: (method) => page.evaluate((name) => window.__bridge.requests.filter((request) => !name || request.method === name), method),
    release: (method) => page.evaluate((name) => window.__bridge.held[name](), method),
    setReply: (method, reply) => page.evaluate(([name, value]) => { window.__bridge.replies[name] = value; }, [method, reply]),
    // Runs axe-core on the page as it stands and fails on any serious or
    // critical violation. Evaluated through the driver, so the page's own
    // content policy (no inline scripts) stays as it is.
    async accessible(what) {
      // Colours are judged as they settle, not halfway through a fade.
      await page.evaluate(() => Promise.all(document.getAnimations().map((animation) => animation.finished.catch(() => {}))));
      if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
      const found = await page.evaluate((tags) => window.axe.run(document, { runOnly: { type: 'tag', values: tags } })
        .then((result) => result.violations.map((violation) => ({
          id: violation.id, impact: violation.impact, nodes: violation.nodes.map((node) => `${node.target.join(' ')}: ${node.any.map((check) => check.message).join(' ')}`),
        }))), axeTags);
      const serious = found.filter((violation) => violation.impact === 'serious' || violation.impact === 'critical');
      assert.deepEqual(serious, [], `accessibility of ${what}`);
      return found;
    },
  };
}

// Registers one browser for the test file; returns the function that opens the
// page for a test. Any script error, CSP violation, console error or request
// beyond the page's own origin fails the test that caused it.
export function pageSession() {
  let session;
  before(async () => {
    session = await startBrowser();
  });
  after(async () => {
    await session?.close();
  });
  afterEach(() => {
    assert.deepEqual(session?.problems ?? [], [], 'the page reported problems');
  });
  return (options) => openPage(session, options);
}
