// Serves desktop/ui/ the way the shell does and drives it in Debian's Chromium.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '../../../desktop/ui');

// The page's content-security policy, exactly as the shell sends it.
export const CSP = "default-src 'self'; img-src 'self' data: tavro-asset: tavro-asset://localhost; style-src 'self' 'unsafe-inline'";

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
const FILES = ['index.html', 'app.js', 'style.css'];

// Every unknown path yields the main page, as in the shell.
export function startServer() {
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+|\/+$/g, '');
    const file = FILES.includes(name) ? name : 'index.html';
    const headers = { 'Content-Type': TYPES[path.extname(file)], 'Cache-Control': 'no-store' };
    if (file.endsWith('.html')) headers['Content-Security-Policy'] = CSP;
    res.writeHead(200, headers);
    res.end(fs.readFileSync(path.join(UI_DIR, file)));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

// Playwright's launch gives the browser a new, empty user-data-dir of its own.
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// Records CSP violations inside the page, from before its first script.
function watchViolations() {
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
}

// A stand-in for the shell's bridge: records every call, lets the test fire
// "tavro" events and drag-and-drop notifications, and answers commands from
// `results` (or rejects with `failures`); a command named in `held` answers
// only once the test calls `__fake.release(command)`.
function installFakeBridge(cfg) {
  const listeners = [];
  let dragHandler = null;
  const fake = {
    calls: [],
    results: cfg.results || {},
    failures: cfg.failures || {},
    held: cfg.held || [],
    waiting: {},
    release(command) {
      fake.held = fake.held.filter((c) => c !== command);
      for (const answer of fake.waiting[command] || []) answer();
      delete fake.waiting[command];
    },
    openFiles: cfg.openFiles === undefined ? null : cfg.openFiles,
    emit(payload) { for (const h of listeners) h({ payload }); },
    drag(ev) { if (dragHandler) dragHandler(ev); },
    invoked(command) { return fake.calls.filter((c) => c[0] === command).map((c) => c[1]); },
  };
  window.__fake = fake;
  window.__TAVRO__ = {
    invoke(command, args) {
      fake.calls.push([command, args]);
      const answer = () => {
        if (Object.prototype.hasOwnProperty.call(fake.failures, command)) return Promise.reject(fake.failures[command]);
        const value = fake.results[command];
        return Promise.resolve(value === undefined ? null : value);
      };
      if (!fake.held.includes(command)) return answer();
      return new Promise((resolve) => (fake.waiting[command] ||= []).push(resolve)).then(answer);
    },
    listen(name, handler) {
      fake.calls.push(['listen', name]);
      listeners.push(handler);
    },
    appVersion: () => Promise.resolve('0.1.0'),
    openFiles: (options) => {
      fake.calls.push(['openFiles', options]);
      return Promise.resolve(fake.openFiles);
    },
    fileSrc: (p) => (cfg.thumbs && cfg.thumbs[p]) || '/no-such-picture.png?' + encodeURIComponent(p),
    onDragDrop(handler) { dragHandler = handler; },
  };
}

// Opens the page in a fresh context. Options: locale, colorScheme,
// forcedColors ("active" for high contrast), reducedMotion, deviceScaleFactor, query (e.g. "?screen=empty"), storage
// (local-storage items set before the page loads), bridge (fake bridge
// config), init (a further script run before the page's), clock (epoch ms:
// install a paused fake clock at that time).
export async function openPage(browser, server, opts = {}) {
  const context = await browser.newContext({
    viewport: { width: 384, height: 640 },
    locale: opts.locale || 'en-US',
    colorScheme: opts.colorScheme || 'light',
    forcedColors: opts.forcedColors || 'none',
    reducedMotion: opts.reducedMotion || 'no-preference',
    deviceScaleFactor: opts.deviceScaleFactor || 1,
  });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
  await page.addInitScript(watchViolations);
  if (opts.storage) {
    await page.addInitScript((items) => {
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    }, opts.storage);
  }
  if (opts.bridge) await page.addInitScript(installFakeBridge, opts.bridge);
  if (opts.init) await page.addInitScript(opts.init);
  if (opts.clock !== undefined) {
    // Installed a minute early: pausing must move the clock forwards.
    await page.clock.install({ time: opts.clock - 60000 });
    await page.clock.pauseAt(opts.clock);
  }
  await page.goto(server.url + (opts.query || ''));
  if (opts.bridge && (opts.bridge.held || []).includes('snapshot')) {
    // Still starting: the page has asked for its state and waits.
    await page.waitForFunction(() => window.__fake.invoked('snapshot').length > 0);
  } else {
    await page.waitForFunction(() => document.getElementById('title').textContent !== 'Tavro' || window.__tavroError !== null);
  }
  return {
    page,
    context,
    problems,
    violations: () => page.evaluate(() => window.__violations),
    calls: (command) => page.evaluate((c) => window.__fake.invoked(c), command),
    emit: (payload) => page.evaluate((p) => window.__fake.emit(p), payload),
    drag: (ev) => page.evaluate((e) => window.__fake.drag(e), ev),
    close: () => context.close(),
  };
}

export const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent.trim()));

// One server and one browser for a whole test file, started before its first
// test and closed after its last; `open` is openPage on them.
export function useSite() {
  const site = {
    server: null,
    browser: null,
    open: (opts = {}) => openPage(site.browser, site.server, opts),
  };
  before(async () => {
    site.server = await startServer();
    site.browser = await launchBrowser();
  });
  after(async () => {
    await site.browser.close();
    await site.server.close();
  });
  return site;
}
