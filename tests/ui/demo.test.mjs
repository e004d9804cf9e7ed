// The demo backend's screens, as a plain browser without the bridge shows them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSite, texts } from './lib/harness.mjs';

const site = useSite();

async function assertClean(view) {
  assert.deepEqual(view.problems, []);
  assert.deepEqual(await view.violations(), []);
  assert.equal(await view.page.evaluate(() => window.__tavroError), null);
}

const SCREENS = [
  {
    screen: 'home', title: '2 devices nearby', subtitle: 'Drop files on a device, or paste below',
    orbs: ['iPhone', 'MacBook Air'], labels: ['iPhone', 'MacBook Air', 'This PC'], transfers: 0,
    recent: ['maps.example.com', 'IMG_4021.HEIC', 'Kargo takip no: TR 4829 1137 05', 'Sunum taslağı v3.key', "Toplantı notları: 14:30'da görüşürüz"],
    sendTo: 'to iPhone',
  },
  {
    screen: 'empty', title: 'Pair a device', subtitle: 'Then everything you copy can cross over.',
    orbs: [], labels: ['Add a device', 'This PC'], transfers: 0, recent: [], sendTo: null,
  },
  {
    screen: 'sending', title: 'Sending to iPhone', subtitle: 'Q4 Report.pdf · 31 MB of 48 MB',
    orbs: ['iPhone 65%', 'MacBook Air'], labels: ['iPhone 65%', 'MacBook Air', 'This PC'], transfers: 1,
    recent: ['maps.example.com', 'IMG_4021.HEIC', 'Kargo takip no: TR 4829 1137 05', 'Sunum taslağı v3.key', "Toplantı notları: 14:30'da görüşürüz"],
    sendTo: 'to iPhone',
  },
];

for (const c of SCREENS) {
  test(`demo screen "${c.screen}"`, async () => {
    const view = await site.open( { query: `?screen=${c.screen}` });
    const { page } = view;
    try {
      assert.equal(await page.textContent('#title'), c.title);
      assert.equal(await page.textContent('#subtitle'), c.subtitle);
      assert.deepEqual(await page.$$eval('.orb[data-peer]', (els) => els.map((e) => e.getAttribute('aria-label'))), c.orbs);
      assert.equal(await page.locator('.orb.add').count(), c.orbs.length ? 0 : 1);
      assert.deepEqual(await texts(page, '.orbit .label'), c.labels);
      assert.equal(await page.locator('.xfer').count(), c.transfers);
      assert.deepEqual(await texts(page, '#recent .item-title'), c.recent);
      if (c.sendTo) assert.equal(await page.textContent('#sendTo'), c.sendTo);
      assert.equal(await page.isVisible('#sendBar'), c.sendTo !== null);
      if (!c.recent.length) assert.equal(await page.textContent('#recent .empty'), 'What you receive shows up here.');
      if (c.screen === 'home') {
        assert.deepEqual(await texts(page, '#recent .age'), ['Just now', '7 min ago', '26 min ago', '2 hr ago', '5 hr ago']);
        assert.deepEqual(await texts(page, '#recent small'),
          ['iPhone', 'iPhone · 3.1 MB', 'MacBook Air · Clipboard', 'MacBook Air · 18 MB', 'iPhone']);
        // The demo's file paths are empty and there is no bridge: no thumbnails.
        assert.equal(await page.locator('#recent img').count(), 0);
      }
      if (c.screen === 'sending') {
        assert.equal(await page.textContent('.xfer b'), 'Q4 Report.pdf');
        assert.equal(await page.textContent('.xfer-size'), '31 MB of 48 MB');
        assert.equal(await page.locator('.orbit-bg .spark-path').count(), 1);
        assert.equal(await page.locator('.orbit-bg .spark-dot').count(), 3);
      }
      await assertClean(view);
      if (c.screen === 'home') {
        // The policy is in force: an inline script is refused and reported.
        const ran = await page.evaluate(() => {
          const s = document.createElement('script');
          s.textContent = 'window.__inlineRan = true';
          document.body.append(s);
          return window.__inlineRan === true;
        });
        assert.equal(ran, false);
        await page.waitForFunction(() => window.__violations.length > 0);
        assert.match((await view.violations())[0], /^script-src-elem inline/);
      }
    } finally {
      await view.close();
    }
  });
}

test('demo screen "pairing" shows the demo QR code', async () => {
  const view = await site.open( { query: '?screen=pairing' });
  const { page } = view;
  try {
    await page.waitForSelector('#qr svg');
    assert.equal(await page.isVisible('#pairing'), true);
    assert.equal(await page.isVisible('#pairWait'), true);
    assert.equal(await page.isHidden('#pairDone'), true);
    assert.equal(await page.isHidden('#codeForm'), true);
    assert.equal(await page.getAttribute('#qr svg', 'viewBox'), '0 0 29 29');
    assert.equal(await page.getAttribute('#qr svg', 'fill'), '#0b1f3a');
    const cells = await page.$$eval('#qr rect', (els) => els.map((e) => `${e.getAttribute('x')},${e.getAttribute('y')}`));
    const expected = [];
    for (let i = 0; i < 841; i += 1) if ((i * 7919) % 13 < 6) expected.push(`${i % 29},${Math.floor(i / 29)}`);
    assert.deepEqual(cells, expected);
    assert.equal(await page.evaluate(() => state.pairingCode), 'TAVRO1:DEMO');
    // Copy code toasts once a code is there; without the bridge nothing else happens.
    await page.click('#copyCode');
    assert.equal(await page.textContent('#toast'), 'Code copied');
    // Escape closes the overlay (no pending files, no menu).
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#pairing'), true);
    await assertClean(view);
  } finally {
    await view.close();
  }
});

test('demo screen "settings" lists the devices; switch off and version empty without the bridge', async () => {
  const view = await site.open( { query: '?screen=settings' });
  const { page } = view;
  try {
    assert.equal(await page.isVisible('#settings'), true);
    assert.deepEqual(await texts(page, '#settingsDevices b'), ['iPhone', 'MacBook Air']);
    assert.deepEqual(await texts(page, '#settingsDevices .forget'), ['Forget', 'Forget']);
    assert.equal(await page.isChecked('#swAuto'), false);
    assert.equal(await page.textContent('#version'), '');
    assert.deepEqual(await page.$$eval('.weblink', (els) => els.map((a) => new URL(a.href).pathname)), ['/privacy', '/support']);
    // Clicking a link keeps the page where it is.
    const url = page.url();
    await page.click('.weblink');
    assert.equal(page.url(), url);
    // Escape never closes the settings overlay.
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#settings'), true);
    await page.click('#settingsAdd');
    assert.equal(await page.isHidden('#settings'), true);
    assert.equal(await page.isVisible('#pairing'), true);
    await assertClean(view);
  } finally {
    await view.close();
  }
});

test('demo screen "comet" plays the comet towards the laptop and removes it after 2.2 s', async () => {
  const view = await site.open( { query: '?screen=comet', clock: Date.UTC(2026, 0, 5, 12) });
  const { page } = view;
  try {
    assert.equal(await page.locator('svg.comet').count(), 0);
    // Hold the floating nodes still so that the orbs can be measured.
    await page.evaluate(() => document.getAnimations().forEach((a) => a.pause()));
    await page.clock.runFor(300);
    assert.equal(await page.locator('svg.comet').count(), 1);
    assert.equal(await page.locator('svg.comet .comet-dot').count(), 7);
    assert.equal(await page.locator('svg.comet .comet-ring').count(), 3);
    // The trail runs from this computer to the laptop's orb and ends there.
    const [start, end, radius] = await page.evaluate(() => {
      const box = document.getElementById('orbit').getBoundingClientRect();
      const centre = (el) => {
        const r = el.getBoundingClientRect();
        return [Math.round(r.left + r.width / 2 - box.left), Math.round(r.top + r.height / 2 - box.top), r.width / 2];
      };
      const me = centre(document.querySelector('.me-orb'));
      const mac = centre(document.querySelector('.orb[data-peer="mac"]'));
      const d = document.querySelector('.comet-dot animateMotion').getAttribute('path');
      const nums = d.match(/-?[\d.]+/g).map(Number);
      return [[nums[0] - me[0], nums[1] - me[1]], [nums[4] - mac[0], nums[5] - mac[1]], mac[2]];
    });
    for (const v of [...start, ...end]) assert.ok(Math.abs(v) <= 1, `comet path endpoint off by ${v}`);
    assert.equal(Number(await page.getAttribute('.comet-ring', 'r')), radius);
    // Redraws of the orbit leave the comet alone.
    await page.evaluate(() => render());
    assert.equal(await page.locator('svg.comet').count(), 1);
    await page.clock.runFor(2199);
    assert.equal(await page.locator('svg.comet').count(), 1);
    await page.clock.runFor(2);
    assert.equal(await page.locator('svg.comet').count(), 0);
    await assertClean(view);
  } finally {
    await view.close();
  }
});

test('on a Mac the shortcut badge reads ⌥⌘F', async () => {
  const view = await site.open( {
    init: () => Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'MacIntel' }),
  });
  try {
    assert.equal(await view.page.textContent('#kbd'), '⌥⌘F');
  } finally {
    await view.close();
  }
});

test('the devices hold still after 15 s without input and float again on the next move', async () => {
  const view = await site.open({ query: '?screen=home', clock: Date.UTC(2026, 0, 5, 12) });
  const { page } = view;
  try {
    const states = () => page.evaluate(() =>
      [...document.querySelectorAll('.orbit .node:not(.me)')].map((n) => getComputedStyle(n).animationPlayState));
    assert.deepEqual(await states(), ['running', 'running']);
    await page.clock.runFor(14000);
    assert.deepEqual(await states(), ['running', 'running']);
    await page.clock.runFor(1500);
    assert.deepEqual(await states(), ['paused', 'paused']);
    await page.mouse.move(40, 40);
    assert.deepEqual(await states(), ['running', 'running']);
    await page.clock.runFor(15500);
    assert.deepEqual(await states(), ['paused', 'paused']);
    await page.keyboard.press('Shift');
    assert.deepEqual(await states(), ['running', 'running']);
    await assertClean(view);
  } finally {
    await view.close();
  }
});
