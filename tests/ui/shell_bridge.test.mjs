// The shell's own bridge script (desktop/bridge/bridge.js) in front of the
// real page, with WebKit's script-message channel replaced by a stand-in that
// answers the way WebKit does (rejections are Error objects).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { useSite, UI_DIR } from './lib/harness.mjs';

const BRIDGE = fs.readFileSync(path.resolve(UI_DIR, '../bridge/bridge.js'), 'utf8');
const PEER = { id: 'a1'.repeat(32), name: 'iPhone', kind: 'iphone' };

// Records every message; answers commands from a table, rejects the rest.
const CHANNEL = `
window.__posted = [];
window.webkit = { messageHandlers: { tavro: { postMessage(message) {
  window.__posted.push(message);
  const answers = {
    snapshot: { me: 'Desk', peers: [${JSON.stringify(PEER)}], inbox: [], clipboardSync: true },
    take_launch_files: [],
  };
  if (message.kind === 'appVersion') return Promise.resolve('0.1.0');
  if (message.kind !== 'invoke') return Promise.resolve(null);
  if (message.command in answers) return Promise.resolve(answers[message.command]);
  return Promise.reject(new Error('unknown command: ' + message.command));
} } } };
`;

const site = useSite();

// The page with the real bridge in front of it.
function open() {
  return site.open({ init: { content: CHANNEL + BRIDGE } });
}

test('commands go over the channel and a failure reaches the page as its plain text', async () => {
  const { page, problems, violations, close } = await open();
  const posted = await page.evaluate(() => window.__posted.filter((m) => m.kind === 'invoke').map((m) => m.command));
  assert.ok(posted.includes('snapshot'));
  const failure = await page.evaluate(() => window.__TAVRO__.invoke('no_such', { x: 1 }).then(() => 'resolved', (e) => e));
  assert.equal(failure, 'unknown command: no_such');
  assert.equal(await page.evaluate(() => window.__TAVRO__.appVersion()), '0.1.0');
  assert.equal(await page.evaluate(() => window.__TAVRO__.fileSrc('/home/a b/c#1.png')),
    'tavro-asset://localhost/%2Fhome%2Fa%20b%2Fc%231.png');
  assert.deepEqual(await violations(), []);
  assert.deepEqual(problems, []);
  await close();
});

test('events from the shell reach the page', async () => {
  const { page, close } = await open();
  await page.evaluate(() => window.__TAVRO_SHELL__.emit('tavro', { type: 'files', paths: ['/tmp/notes.txt'] }));
  await page.waitForFunction(() => document.getElementById('title').textContent === 'Send 1 file');
  await close();
});

test('files handed over before the page listens are kept for it', async () => {
  const early = "window.__TAVRO_SHELL__.emit('tavro', { type: 'files', paths: ['/tmp/early.txt'] });";
  const { page, close } = await site.open({ init: { content: CHANNEL + BRIDGE + early } });
  await page.waitForFunction(() => document.getElementById('title').textContent === 'Send 1 file');
  await close();
});

test('a press on the drag handle, and only there, starts a window move', async () => {
  const { page, close } = await open();
  const starts = () => page.evaluate(() => window.__posted.filter((m) => m.kind === 'startDrag').length);
  const brand = await page.$eval('.brand', (el) => { const r = el.getBoundingClientRect(); return { x: r.left + 4, y: r.top + r.height / 2 }; });
  await page.mouse.move(brand.x, brand.y);
  await page.mouse.down();
  await page.mouse.up();
  assert.equal(await starts(), 1);
  const button = await page.$eval('.bar button', (el) => { const r = el.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; });
  await page.mouse.click(button.x, button.y);
  assert.equal(await starts(), 1);
  await close();
});

test('a drop the shell reports over a device sends it the files', async () => {
  const { page, close } = await open();
  await page.waitForSelector(`.orb[data-peer="${PEER.id}"]`);
  const c = await page.$eval(`.orb[data-peer="${PEER.id}"]`, (orb) => {
    const r = orb.getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
  });
  await page.evaluate((position) => {
    window.__TAVRO_SHELL__.drag({ type: 'enter', position });
    window.__TAVRO_SHELL__.drag({ type: 'drop', position, paths: ['/tmp/a.txt'] });
  }, c);
  const sends = await page.evaluate(() => window.__posted.filter((m) => m.command === 'send_files').map((m) => m.args));
  assert.deepEqual(sends, [{ peer: PEER.id, paths: ['/tmp/a.txt'] }]);
  await close();
});
