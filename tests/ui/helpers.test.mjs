// Pure helpers of the page script, and the orbit's geometry as drawn.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPage, startServer, UI_DIR } from './lib/harness.mjs';

const NOW = Date.UTC(2026, 2, 14, 9, 30);

let server;
let browser;
let view;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  view = await openPage(browser, server, { clock: NOW, reducedMotion: 'reduce' });
});
after(async () => {
  await view.close();
  await browser.close();
  await server.close();
});

// The table the program's own size test reads too: the window, its
// notifications and tavro-cli write a size one way.
test('fmtBytes', async () => {
  const { cases } = JSON.parse(fs.readFileSync(path.join(UI_DIR, '../../tests/support/size_text_cases.json'), 'utf8'));
  assert.ok(cases.length > 20);
  const got = await view.page.evaluate((ns) => ns.map((n) => fmtBytes(n)), cases.map((c) => c[0]));
  assert.deepEqual(got.map((text, i) => [cases[i][0], text]), cases);
  // Counts no byte count has: nothing to show but nothing.
  assert.deepEqual(await view.page.evaluate(() => [fmtBytes(-5), fmtBytes(NaN), fmtBytes(1499.7)]), ['0 B', '0 B', '1.5 KB']);
});

test('fmtAgo', async () => {
  const cases = [
    [NOW + 90000, 'Just now'], // in the future
    [NOW, 'Just now'],
    [NOW - 59000, 'Just now'],
    [NOW - 60000, '1 min ago'],
    [NOW - 3599000, '59 min ago'],
    [NOW - 3600000, '1 hr ago'],
    [NOW - 86399000, '23 hr ago'],
  ];
  const got = await view.page.evaluate((ts) => ts.map((ms) => fmtAgo(ms)), cases.map((c) => c[0]));
  assert.deepEqual(got, cases.map((c) => c[1]));
  // A day or more: the date alone, in the browser's own format.
  const day = NOW - 3 * 86400000;
  const [text, expected] = await view.page.evaluate((ms) => [fmtAgo(ms), new Date(ms).toLocaleDateString()], day);
  assert.equal(text, expected);
  assert.equal(text, '3/11/2026');
});

test('esc and t', async () => {
  const got = await view.page.evaluate(() => [
    esc(`<img src=x onerror="a('b')">&`),
    esc(42),
    t('{0} of {1}', '1 KB', '2 KB'),
    t('{1}-{0}-{1}', 'a', 'b'),
    t('Not a key {0}', 'x'),
  ]);
  assert.deepEqual(got, [
    '&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;&amp;',
    '42',
    '1 KB of 2 KB',
    'b-a-b',
    'Not a key x',
  ]);
});

function expectedCentres(n, w, h) {
  const angles = n === 1 ? [90] : n === 2 ? [145, 35] : n === 3 ? [160, 90, 20]
    : Array.from({ length: n }, (_, i) => 168 - (i * 156) / (n - 1));
  return angles.map((deg) => [w / 2 + Math.cos((deg * Math.PI) / 180) * 0.37 * w, 0.74 * h - Math.sin((deg * Math.PI) / 180) * 0.5 * h]);
}

test('orbit geometry: node centres on the ellipse; placeholder only without peers', async () => {
  const { page } = view;
  const box = await page.evaluate(() => {
    const el = document.getElementById('orbit');
    return [el.clientWidth, el.clientHeight];
  });
  assert.deepEqual(box, [352, 236]);
  for (const n of [0, 1, 2, 3, 8]) {
    const peers = Array.from({ length: n }, (_, i) => ({ id: `p${i}`, name: `Peer ${i}`, kind: 'iphone' }));
    await page.evaluate((list) => { state.peers = list; render(); }, peers);
    const measured = await page.evaluate(() => {
      const b = document.getElementById('orbit').getBoundingClientRect();
      return [...document.querySelectorAll('#orbit > .node:not(.me)')].map((node) => {
        const r = node.getBoundingClientRect();
        const orb = node.querySelector('.orb');
        return { x: r.left + r.width / 2 - b.left, y: r.top + r.height / 2 - b.top, peer: orb.dataset.peer || null, add: orb.classList.contains('add') };
      });
    });
    const expected = expectedCentres(Math.max(n, 1), 352, 236);
    assert.equal(measured.length, expected.length, `${n} peers`);
    measured.forEach((m, i) => {
      assert.ok(Math.abs(m.x - expected[i][0]) < 0.6 && Math.abs(m.y - expected[i][1]) < 0.6,
        `${n} peers, node ${i}: (${m.x}, ${m.y}) vs (${expected[i]})`);
      assert.equal(m.add, n === 0);
      assert.equal(m.peer, n === 0 ? null : `p${i}`);
    });
    // This computer sits 8 pixels below the centre.
    const me = await page.evaluate(() => {
      const b = document.getElementById('orbit').getBoundingClientRect();
      const r = document.querySelector('#orbit > .node.me').getBoundingClientRect();
      return [r.left + r.width / 2 - b.left, r.top + r.height / 2 - b.top];
    });
    assert.ok(Math.abs(me[0] - 176) < 0.6 && Math.abs(me[1] - (0.74 * 236 + 8)) < 0.6, `this PC at ${me}`);
  }
  // Eight peers: angles from 168 down to 12 degrees.
  const angles = await page.evaluate(() => orbitLayout(352, 236, 8).points.map((p) => p.angle));
  assert.equal(angles[0], 168);
  assert.ok(Math.abs(angles[1] - 145.714) < 0.001);
  assert.equal(angles[7], 12);
});
