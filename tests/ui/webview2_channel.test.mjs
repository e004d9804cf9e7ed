// The Windows shell's channel (desktop/os/windows/webview2_channel.js) under
// the real bridge and page, with WebView2's chrome.webview replaced by a
// stand-in that answers the way the program does: {kind: 'reply', id, ok,
// value | error} messages, events and drag-and-drop as messages too.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { useSite, UI_DIR } from './lib/harness.mjs';

const BRIDGE = fs.readFileSync(path.resolve(UI_DIR, '../bridge/bridge.js'), 'utf8');
const CHANNEL = fs.readFileSync(path.resolve(UI_DIR, '../os/windows/webview2_channel.js'), 'utf8');
const PEER = { id: 'b2'.repeat(32), name: 'Laptop', kind: 'windows' };

const WEBVIEW = `
window.__posted = [];
window.__attached = [];
const listeners = [];
window.__deliver = (data) => { for (const listener of listeners) listener({ data }); };
const answers = {
  snapshot: { me: 'Desk', peers: [${JSON.stringify(PEER)}], inbox: [], clipboardSync: true },
  take_launch_files: [],
};
const answer = (message) => {
  if (message.kind === 'appVersion') return { ok: true, value: '0.1.0' };
  if (message.kind !== 'invoke') return { ok: true, value: null };
  if (message.command in answers) return { ok: true, value: answers[message.command] };
  return { ok: false, error: 'unknown command: ' + message.command };
};
window.chrome = window.chrome || {};
window.chrome.webview = {
  postMessage(message) {
    window.__posted.push(message);
    // Answered later, as the program does, from its own thread.
    setTimeout(() => window.__deliver({ kind: 'reply', id: message.id, ...answer(message) }), 0);
  },
  postMessageWithAdditionalObjects(message, files) {
    window.__posted.push(message);
    window.__attached.push(Array.from(files).map((file) => file.name));
  },
  addEventListener(type, listener) { if (type === 'message') listeners.push(listener); },
};
`;

const site = useSite();
const open = () => site.open({ init: { content: WEBVIEW + CHANNEL + BRIDGE } });

test('calls go out under ids and their answers, failures as plain text, settle them', async () => {
  const { page, problems, violations, close } = await open();
  await page.waitForSelector(`.orb[data-peer="${PEER.id}"]`);
  const posted = await page.evaluate(() => window.__posted.filter((m) => m.kind === 'invoke'));
  assert.ok(posted.some((m) => m.command === 'snapshot'));
  const ids = posted.map((m) => m.id);
  assert.equal(new Set(ids).size, ids.length);
  const failure = await page.evaluate(() => window.__TAVRO__.invoke('no_such', {}).then(() => 'resolved', (e) => e));
  assert.equal(failure, 'unknown command: no_such');
  assert.equal(await page.evaluate(() => window.__TAVRO__.appVersion()), '0.1.0');
  // A stray or repeated answer settles nothing twice.
  await page.evaluate(() => window.__deliver({ kind: 'reply', id: 1, ok: false, error: 'late' }));
  await page.evaluate(() => window.__deliver('not an object'));
  assert.deepEqual(await violations(), []);
  assert.deepEqual(problems, []);
  await close();
});

test('the program\'s events reach the page', async () => {
  const { page, close } = await open();
  await page.evaluate(() => window.__deliver({ kind: 'event', name: 'tavro', payload: { type: 'files', paths: ['C:\\notes.txt'] } }));
  await page.waitForFunction(() => document.getElementById('title').textContent === 'Send 1 file');
  await close();
});

test('files dragged in from Explorer: the page follows the drag and the drop comes back with paths', async () => {
  const { page, close } = await open();
  await page.waitForSelector(`.orb[data-peer="${PEER.id}"]`);
  const reported = await page.evaluate((peer) => {
    const seen = [];
    window.__TAVRO__.onDragDrop((event) => seen.push(event.type));
    // The page draws the devices anew as the drag moves: each event goes to
    // the element there at the time.
    const orb = () => document.querySelector(`.orb[data-peer="${peer}"]`);
    const r = orb().getBoundingClientRect();
    const at = { clientX: Math.round(r.left + r.width / 2), clientY: Math.round(r.top + r.height / 2) };
    const files = new DataTransfer();
    files.items.add(new File(['x'], 'a.txt'));
    const fire = (type, target) => target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: files, ...at }));
    const entered = fire('dragenter', orb());
    fire('dragenter', orb().parentElement);  // crossing into another element is no new drag
    const over = fire('dragover', orb());
    fire('dragleave', orb());                // ... and leaving one of them no leave
    fire('drop', orb());
    const ratio = window.devicePixelRatio || 1;
    return { seen, entered, over, at: { x: Math.round(at.clientX * ratio), y: Math.round(at.clientY * ratio) } };
  }, PEER.id);
  // Taken from the view: it would otherwise open the file itself.
  assert.equal(reported.entered, false);
  assert.equal(reported.over, false);
  assert.deepEqual(reported.seen, ['enter', 'over']);
  const drop = await page.evaluate(() => window.__posted.find((m) => m.kind === 'drop'));
  assert.deepEqual(drop.position, reported.at);
  assert.deepEqual(await page.evaluate(() => window.__attached), [['a.txt']]);
  // The program answers with the dropped files' paths.
  await page.evaluate((position) => window.__deliver({ kind: 'drag', event: { type: 'drop', position, paths: ['C:\\Users\\a\\a.txt'] } }), reported.at);
  await page.waitForFunction(() => window.__posted.some((m) => m.command === 'send_files'));
  const sends = await page.evaluate(() => window.__posted.filter((m) => m.command === 'send_files').map((m) => m.args));
  assert.deepEqual(sends, [{ peer: PEER.id, paths: ['C:\\Users\\a\\a.txt'] }]);
  await close();
});

test('a drag without files is left to the page', async () => {
  const { page, close } = await open();
  const taken = await page.evaluate(() => {
    const text = new DataTransfer();
    text.setData('text/plain', 'hello');
    return document.body.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: text }));
  });
  assert.equal(taken, true);
  await close();
});

test('files dragged out again: the page hears the drag leave', async () => {
  const { page, close } = await open();
  const seen = await page.evaluate(() => {
    const seen = [];
    window.__TAVRO__.onDragDrop((event) => seen.push(event.type));
    const files = new DataTransfer();
    files.items.add(new File(['x'], 'a.txt'));
    const fire = (type, target) => target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: files, clientX: 5, clientY: 5 }));
    fire('dragenter', document.body);
    fire('dragover', document.body);
    fire('dragleave', document.body);
    return seen;
  });
  assert.deepEqual(seen, ['enter', 'over', 'leave']);
  assert.equal(await page.evaluate(() => window.__posted.some((m) => m.kind === 'drop')), false);
  await close();
});
