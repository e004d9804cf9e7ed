// The page inside the program: a fake bridge records commands and fires
// "tavro" events and drag-and-drop notifications.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSite, texts } from './lib/harness.mjs';

const NOW = Date.UTC(2026, 4, 20, 8, 0);
const IPHONE = { id: 'a1'.repeat(32), name: 'iPhone', kind: 'iphone' };
const MAC = { id: 'b2'.repeat(32), name: 'MacBook Air', kind: 'mac' };
const PIXEL = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

const site = useSite();

function snapshot(extra = {}) {
  return { me: 'Desk', peers: [IPHONE, MAC], inbox: [], clipboardSync: true, ...extra };
}

function open(opts = {}) {
  const { results = {}, failures = {}, ...rest } = opts;
  return site.open( {
    clock: NOW,
    ...rest,
    bridge: {
      results: { snapshot: snapshot(), take_launch_files: [], ...results },
      failures,
      held: opts.held,
      openFiles: opts.openFiles,
      thumbs: opts.thumbs,
    },
  });
}

const toastText = (page) => page.evaluate(() => {
  const el = document.getElementById('toast');
  return el.hidden ? null : el.textContent;
});

// A real click in the middle of a device's orb (the orbs float, so
// Playwright's own stability wait would never settle).
async function clickOrb(page, peerId) {
  const c = await orbCentre(page, peerId);
  await page.mouse.click(c.x, c.y);
}

async function orbCentre(page, peerId) {
  return page.$eval(`.orb[data-peer="${peerId}"]`, (orb) => {
    const r = orb.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2, left: r.left, right: r.right, top: r.top, bottom: r.bottom };
  });
}

test('start-up: snapshot, launch files, listener, open-links setting; tapping a device sends the files', async () => {
  const launch = ['C:\\Users\\ana\\Desktop\\report.pdf', '/home/ana/notes.txt'];
  const view = await open({ results: { take_launch_files: launch }, storage: { openLinks: '0' } });
  const { page } = view;
  try {
    assert.deepEqual((await page.evaluate(() => window.__fake.calls.map((c) => c[0]))).slice(0, 5),
      ['set_language', 'set_open_links', 'listen', 'snapshot', 'take_launch_files']);
    assert.deepEqual(await view.calls('set_language'), [{ language: 'en' }]);
    assert.deepEqual(await view.calls('set_open_links'), [{ on: false }]);
    assert.equal(await page.isChecked('#swLinks'), false);
    assert.equal(await page.evaluate(() => state.me), 'Desk');
    assert.equal(await page.textContent('#title'), 'Send 2 files');
    assert.equal(await page.textContent('#subtitle'), 'Tap a device · Esc to cancel');

    await view.emit({ type: 'files', paths: [launch[0]] });
    assert.equal(await page.textContent('#title'), 'Send 1 file');
    assert.equal(await page.textContent('#subtitle'), 'report.pdf · tap a device');

    await clickOrb(page, MAC.id);
    assert.deepEqual(await view.calls('send_files'), [{ peer: MAC.id, paths: [launch[0]] }]);
    assert.equal(await page.isHidden('#menu'), true);
    assert.equal(await page.textContent('#title'), '2 devices nearby');
    assert.equal(await toastText(page), null);
    assert.deepEqual(await view.violations(), []);
  } finally {
    await view.close();
  }
});

for (const [locale, kinds, title] of [
  ['en-US', [false, true], 'Send 1 file and 1 folder'],
  ['tr-TR', [false, true], '1 dosya ve 1 klasör gönder'],
  ['en-US', [true, true, false], 'Send 1 file and 2 folders'],
  ['tr-TR', [true, true], '2 klasör gönder'],
  ['en-US', [true], 'Send 1 folder'],
]) {
  test(`pending files and folders are counted apart (${locale}, ${title})`, async () => {
    const launch = kinds.map((k, i) => (k ? '/home/ana/Album' : '/home/ana/notes') + i);
    const view = await open({ locale, results: { take_launch_files: launch, path_kinds: kinds } });
    const { page } = view;
    try {
      assert.deepEqual(await view.calls('path_kinds'), [{ paths: launch }]);
      assert.equal(await page.textContent('#title'), title);
      // The program's notifications follow the page's language.
      assert.deepEqual(await view.calls('set_language'), [{ language: locale === 'tr-TR' ? 'tr' : 'en' }]);
    } finally {
      await view.close();
    }
  });
}

test('Send Folder… opens the dialog for folders and sends what it gives', async () => {
  const view = await open({ openFiles: ['/home/ana/Album'] });
  const { page } = view;
  try {
    await clickOrb(page, MAC.id);
    await page.click('[data-act="folder"]');
    await page.waitForFunction(() => window.__fake.invoked('send_files').length === 1);
    assert.deepEqual(await view.calls('openFiles'), [{ folders: true }]);
    assert.deepEqual(await view.calls('send_files'), [{ peer: MAC.id, paths: ['/home/ana/Album'] }]);
    await clickOrb(page, MAC.id);
    await page.click('[data-act="files"]');
    assert.deepEqual((await view.calls('openFiles')).at(-1), undefined);
  } finally {
    await view.close();
  }
});

test('settings show the partial files waiting with their size and clear them', async () => {
  const view = await open({ results: { waiting_partials: { files: 2, bytes: 930000000 }, clear_partials: { files: 0, bytes: 0 } } });
  const { page } = view;
  try {
    await page.click('#btnSettings');
    await page.waitForFunction(() => document.getElementById('partialsLine').textContent !== 'None waiting');
    assert.equal(await page.textContent('#partialsLine'), '2 files · 930 MB');
    await page.click('#partialsClear');
    await page.waitForFunction(() => document.getElementById('partialsLine').textContent === 'None waiting');
    assert.equal(await page.isHidden('#partialsClear'), true);
    assert.deepEqual(await view.calls('clear_partials'), [{}]);
    assert.deepEqual(await view.violations(), []);
  } finally {
    await view.close();
  }
});

test('the keep-archives switch shows the program state and the user choice wins at the next start', async () => {
  let view = await open({ results: { snapshot: snapshot({ keepArchives: true }) } });
  try {
    assert.equal(await view.page.isChecked('#swArchives'), true);
    assert.deepEqual(await view.calls('set_keep_archives'), []);
    await view.page.evaluate(() => openSettings());
    await view.page.uncheck('#swArchives');
    assert.deepEqual(await view.calls('set_keep_archives'), [{ on: false }]);
    assert.equal(await view.page.evaluate(() => localStorage.getItem('keepArchives')), '0');
  } finally {
    await view.close();
  }
  view = await open({ results: { snapshot: snapshot({ keepArchives: true }) }, storage: { keepArchives: '0' } });
  try {
    assert.equal(await view.page.isChecked('#swArchives'), false);
    assert.deepEqual(await view.calls('set_keep_archives'), [{ on: false }]);
  } finally {
    await view.close();
  }
});

for (const [locale, starting] of [['en-US', 'Starting…'], ['tr-TR', 'Başlatılıyor…']]) {
  test(`while the program is still starting the page says so (${locale}), then shows its state`, async () => {
    const view = await open({ locale, held: ['snapshot'] });
    const { page } = view;
    try {
      assert.equal(await page.textContent('#subtitle'), starting);
      assert.deepEqual(await view.calls('take_launch_files'), []);
      await page.evaluate(async () => {
        window.__fake.release('snapshot');
        for (let i = 0; i < 50; i++) await Promise.resolve();
      });
      assert.equal(await page.evaluate(() => state.me), 'Desk');
      assert.notEqual(await page.textContent('#subtitle'), starting);
    } finally {
      await view.close();
    }
  });
}

// Events that come between the snapshot's request and its answer are as new
// as the snapshot or newer: each one is still shown once the snapshot is in.
const queuedRow = (id, name, extra = {}) => ({ type: 'transfer', id, peer: MAC.id, incoming: false, name, bytes: 0, size: 3, state: 'queued', error: null, kind: null, ...extra });
const PHONE = { id: 'c3'.repeat(32), name: 'Pixel', kind: 'android' };
const LATE = { id: 'n1', from: IPHONE.id, date: NOW, content: { type: 'text', text: 'late' } };
for (const c of [
  {
    what: 'a peers list (a device forgotten meanwhile)',
    events: [{ type: 'peers', peers: [IPHONE] }],
    check: async (page) => assert.deepEqual(await page.evaluate(() => state.peers.map((p) => p.name)), ['iPhone']),
  },
  {
    what: 'a device paired meanwhile',
    events: [{ type: 'paired', peer: PHONE }],
    check: async (page) => assert.deepEqual(await page.evaluate(() => state.peers.map((p) => p.name)), ['iPhone', 'MacBook Air', 'Pixel']),
  },
  {
    what: 'a paired device, then the peers list that has it',
    events: [{ type: 'paired', peer: PHONE }, { type: 'peers', peers: [MAC, PHONE] }],
    check: async (page) => assert.deepEqual(await page.evaluate(() => state.peers.map((p) => p.name)), ['MacBook Air', 'Pixel']),
  },
  {
    what: 'an inbox item',
    events: [{ type: 'inbox', item: LATE }],
    check: async (page) => assert.deepEqual(await page.evaluate(() => state.inbox.map((i) => i.id)), ['n1', 'o1']),
  },
  {
    what: 'a queued transfer that started, and one queued meanwhile',
    events: [queuedRow('q1', 'report.pdf', { state: 'running', bytes: 1 }), queuedRow('q2', 'notes.txt')],
    check: async (page) => {
      assert.deepEqual(await page.evaluate(() => [...state.transfers.values()].map((r) => [r.id, r.state])),
        [['q1', 'running'], ['q2', 'queued']]);
      assert.deepEqual(await texts(page, '.xfer b'), ['report.pdf', 'notes.txt']);
    },
  },
  {
    what: 'a queued transfer cancelled meanwhile',
    events: [queuedRow('q1', 'report.pdf', { state: 'cancelled' })],
    check: async (page) => assert.equal(await page.locator('.xfer').count(), 0),
  },
]) {
  test(`while the snapshot is on its way the page keeps ${c.what}`, async () => {
    const OLD = { id: 'o1', from: MAC.id, date: NOW - 60e3, content: { type: 'text', text: 'old' } };
    const view = await open({
      held: ['snapshot'],
      results: { snapshot: snapshot({ inbox: [OLD], queued: [queuedRow('q1', 'report.pdf')] }) },
    });
    const { page } = view;
    try {
      for (const event of c.events) await view.emit(event);
      await page.evaluate(() => window.__fake.release('snapshot'));
      await page.waitForFunction(() => !state.starting);
      await c.check(page);
      assert.deepEqual(view.problems, []);
    } finally {
      await view.close();
    }
  });
}

// The user's own choice while the snapshot is on its way stays, even where
// the page may not store it.
test('switches turned while the snapshot is on its way keep the user\'s choice', async () => {
  const view = await open({
    held: ['snapshot'],
    results: { snapshot: snapshot({ clipboardSync: true, keepArchives: false }) },
    init: () => { Storage.prototype.setItem = () => { throw new Error('refused'); }; },
  });
  const { page } = view;
  try {
    await page.uncheck('#swClip');
    await page.evaluate(() => openSettings());
    await page.check('#swArchives');
    await page.evaluate(() => window.__fake.release('snapshot'));
    await page.waitForFunction(() => !state.starting);
    assert.equal(await page.evaluate(() => state.clipboardSync), false);
    assert.equal(await page.isChecked('#swClip'), false);
    assert.equal(await page.isChecked('#swArchives'), true);
    assert.deepEqual(await view.calls('set_clipboard_sync'), [{ on: false }]);
    assert.deepEqual(await view.calls('set_keep_archives'), [{ on: true }]);
  } finally {
    await view.close();
  }
});

test('a failing snapshot leaves the static page and records the error', async () => {
  const view = await open({ failures: { snapshot: 'no shell state' } });
  const { page } = view;
  try {
    assert.equal(await page.evaluate(() => window.__tavroError), 'no shell state');
    assert.equal(await page.textContent('#title'), 'Tavro');
    assert.equal(await page.textContent('#subtitle'), '');
    assert.deepEqual(await view.calls('take_launch_files'), []);
    // Events still update the page.
    await view.emit({ type: 'peers', peers: [IPHONE] });
    assert.equal(await page.textContent('#title'), '1 device nearby');
    // Later uncaught errors and unhandled rejections are recorded too.
    await page.evaluate(() => {
      document.body.addEventListener('boom', () => { throw new Error('boom'); });
      document.body.dispatchEvent(new Event('boom'));
    });
    await page.waitForFunction(() => String(window.__tavroError).includes('boom'));
    await page.evaluate(() => { Promise.reject('nope'); });
    await page.waitForFunction(() => window.__tavroError === 'nope');
  } finally {
    await view.close();
  }
});

test('events: peers, paired, inbox, files, unknown; outside texts are escaped', async () => {
  const view = await open({ results: { snapshot: snapshot({ peers: [IPHONE] }) } });
  const { page } = view;
  try {
    const evil = { id: 'c3'.repeat(32), name: '<img src=x>Tab"let', kind: 'ipad' };
    await view.emit({ type: 'peers', peers: [IPHONE, evil] });
    assert.equal(await page.textContent('#title'), '2 devices nearby');
    assert.deepEqual(await texts(page, '.orbit .label'), ['iPhone', '<img src=x>Tab"let', 'This PC']);
    assert.equal(await page.locator('#orbit img, #settingsDevices img').count(), 0);
    assert.equal(await page.getAttribute(`.orb[data-peer="${evil.id}"]`, 'aria-label'), evil.name);
    assert.equal(await page.locator(`.orb[data-peer="${evil.id}"] use[href="#d-ipad"]`).count(), 1);

    // "paired" with the overlay closed: appended once, and a toast.
    await view.emit({ type: 'paired', peer: MAC });
    await view.emit({ type: 'paired', peer: MAC });
    assert.deepEqual(await page.evaluate(() => state.peers.map((p) => p.name)), ['iPhone', '<img src=x>Tab"let', 'MacBook Air']);
    assert.equal(await toastText(page), 'Paired with MacBook Air');
    assert.equal(await page.isHidden('#pairing'), true);
    // The settings device list follows on the next turn.
    await page.clock.runFor(1);
    assert.deepEqual(await texts(page, '#settingsDevices b'), ['iPhone', '<img src=x>Tab"let', 'MacBook Air']);

    // "paired" with the overlay open: the done body.
    await page.click('#btnAdd');
    await view.emit({ type: 'paired', peer: IPHONE });
    assert.equal(await page.isVisible('#pairDone'), true);
    assert.equal(await page.isHidden('#pairWait'), true);
    assert.equal(await page.textContent('#pairedTitle'), 'Paired with iPhone');
    await page.click('#pairOk');
    assert.equal(await page.isHidden('#pairing'), true);

    // "inbox": at the front, even when already present; the comet follows 30 ms later.
    const item = { id: 'i1', from: IPHONE.id, date: NOW - 1000, content: { type: 'text', text: '<script>x</script>\n two\tlines ' } };
    await view.emit({ type: 'inbox', item });
    await view.emit({ type: 'inbox', item });
    await view.emit({ type: 'inbox', item: { id: 'i2', from: MAC.id, date: NOW, content: { type: 'link', url: 'https://example.net/x' } } });
    assert.deepEqual(await texts(page, '#recent .item-title'), ['example.net', '<script>x</script> two lines', '<script>x</script> two lines']);
    assert.equal(await page.locator('#recent script').count(), 0);
    assert.equal(await page.locator('svg.comet').count(), 0);
    await page.clock.runFor(30);
    assert.equal(await page.locator('svg.comet').count(), 3);

    // An unknown type still redraws.
    await page.evaluate(() => { state.peers = []; });
    await view.emit({ type: 'something-new' });
    assert.equal(await page.textContent('#title'), 'Pair a device');
    assert.deepEqual(view.problems, []);
    assert.deepEqual(await view.violations(), []);
  } finally {
    await view.close();
  }
});

test('transfers: running, done with the delivered look for 6 s, failed, cancelled; cancel button', async () => {
  const view = await open();
  const { page } = view;
  const transfer = { type: 'transfer', id: 'f'.repeat(32), peer: MAC.id, incoming: false, name: 'Q4.pdf', bytes: 0, size: 0, state: 'running' };
  const ring = () => page.$eval(`.orb[data-peer="${MAC.id}"]`, (orb) => {
    const c = orb.querySelector('.ring circle');
    return {
      ring: c ? Number(c.style.strokeDashoffset) / Number(c.getAttribute('stroke-dasharray')) : null,
      check: orb.querySelector('use').getAttribute('href') === '#i-check',
      dot: !!orb.querySelector('.online'),
    };
  });
  try {
    // A total of 0: an empty ring and 0 %.
    await view.emit(transfer);
    assert.deepEqual(await ring(), { ring: 1, check: false, dot: false });
    assert.deepEqual(await texts(page, '.orbit .label'), ['iPhone', 'MacBook Air 0%', 'This PC']);
    await view.emit({ ...transfer, bytes: 250, size: 1000 });
    assert.equal(await page.textContent('#title'), 'Sending to MacBook Air');
    assert.equal(await page.textContent('#subtitle'), 'Q4.pdf · 250 B of 1.0 KB');
    assert.ok(Math.abs((await ring()).ring - 0.75) < 0.001);
    assert.equal(await page.$eval('.xfer .track i', (i) => i.style.width), '25%');
    assert.equal(await page.locator('.spark-path').count(), 1);

    await page.click('.xfer-cancel');
    assert.deepEqual(await view.calls('cancel'), [{ id: transfer.id }]);

    await view.emit({ ...transfer, bytes: 1000, size: 1000, state: 'done' });
    assert.equal(await page.locator('.xfer').count(), 0);
    assert.deepEqual(await ring(), { ring: 0, check: true, dot: false });
    assert.equal(await page.textContent('#title'), 'Delivered to MacBook Air');
    assert.equal(await page.textContent('#subtitle'), 'Q4.pdf');
    await page.clock.runFor(30);
    assert.equal(await page.locator('svg.comet').count(), 1);
    await page.clock.runFor(5900);
    await page.evaluate(() => render());
    assert.equal(await page.textContent('#title'), 'Delivered to MacBook Air');
    await page.clock.runFor(200); // 6.1 s: the page redraws by itself
    assert.deepEqual(await ring(), { ring: null, check: false, dot: true });
    assert.equal(await page.textContent('#title'), '2 devices nearby');

    // An incoming transfer that fails still toasts; cancelled ones leave the views.
    await view.emit({ ...transfer, id: 'e'.repeat(32), incoming: true, name: 'in.zip', state: 'running', peer: IPHONE.id });
    assert.equal(await page.textContent('#title'), 'Receiving from iPhone');
    await view.emit({ ...transfer, id: 'e'.repeat(32), incoming: true, name: 'in.zip', state: 'failed', peer: IPHONE.id,
      error: 'connection lost after 0 of 0 bytes', kind: 'connection_lost' });
    assert.equal(await toastText(page), "Couldn't send in.zip");
    await view.emit({ ...transfer, id: 'd'.repeat(32), name: 'x.bin', state: 'running' });
    await view.emit({ ...transfer, id: 'd'.repeat(32), name: 'x.bin', state: 'cancelled', error: 'transfer was cancelled', kind: 'cancelled' });
    assert.equal(await page.locator('.xfer').count(), 0);
    assert.equal(await page.textContent('#title'), '2 devices nearby');
    assert.equal(await page.evaluate(() => state.transfers.size), 3);
  } finally {
    await view.close();
  }
});

test('a failed row is told by its kind: no room for the file, may have arrived, or could not send', async () => {
  const view = await open();
  const { page } = view;
  const failed = { type: 'transfer', peer: IPHONE.id, incoming: true, bytes: 0, size: 9, state: 'failed' };
  const cases = [
    { name: 'movie.mkv', error: 'not enough space', kind: 'no_space', toast: 'Not enough space for movie.mkv' },
    // The text alone decides nothing.
    { name: 'a.txt', error: 'not enough space', kind: 'other', toast: "Couldn't send a.txt" },
    { name: 'b.txt', error: 'receiver could not store the file', kind: 'refused', toast: "Couldn't send b.txt" },
    { name: 'c.txt', error: 'may have arrived: peer did not confirm the file', kind: 'unconfirmed', toast: 'c.txt may have arrived' },
  ];
  try {
    for (const [i, c] of cases.entries()) {
      await view.emit({ ...failed, id: String(i).repeat(32), name: c.name, error: c.error, kind: c.kind });
      assert.equal(await toastText(page), c.toast, c.name);
    }
  } finally {
    await view.close();
  }
});

test('queued rows: listed from the snapshot and from events, waiting for their device, cancelled or delivered', async () => {
  const row = (id, name) => ({ type: 'transfer', id, peer: MAC.id, incoming: false, name, bytes: 0, size: 3, state: 'queued', error: null, kind: null });
  const view = await open({ results: { snapshot: snapshot({ queued: [row('q1', 'report.pdf')] }) } });
  const { page } = view;
  try {
    assert.deepEqual(await texts(page, '.xfer .xfer-size'), ['Waiting for MacBook Air']);
    await view.emit(row('q2', 'notes.txt'));
    assert.deepEqual(await texts(page, '.xfer b'), ['report.pdf', 'notes.txt']);
    await page.click('.xfer[data-id="q1"] .xfer-cancel');
    assert.deepEqual(await view.calls('cancel'), [{ id: 'q1' }]);
    await view.emit({ ...row('q1', 'report.pdf'), state: 'cancelled' });
    await view.emit({ ...row('q2', 'notes.txt'), state: 'done', bytes: 3 });
    assert.equal(await page.locator('.xfer').count(), 0);
  } finally {
    await view.close();
  }
});

test('a text for a device that is away is kept: the toast says it waits, not that it was sent', async () => {
  const view = await open({ results: { send_text: { queued: true } } });
  const { page } = view;
  try {
    await clickOrb(page, MAC.id);
    await page.click('#menu [data-act="text"]');
    await page.fill('#askText', 'see you');
    await page.click('#askOk');
    await page.waitForFunction(() => !document.getElementById('toast').hidden);
    assert.deepEqual(await view.calls('send_text'), [{ peer: MAC.id, text: 'see you', clipboard: false }]);
    assert.equal(await toastText(page), 'Waiting for MacBook Air');
    assert.equal(await page.locator('svg.comet').count(), 0);
  } finally {
    await view.close();
  }
});

test('send bar and device menu: commands through run, toasts, comets, placement', async () => {
  const view = await open({ failures: { unpair: 'cannot write peers.json: Permission denied' }, openFiles: ['/tmp/a.txt', '/tmp/b.txt'] });
  const { page } = view;
  try {
    await page.click('#sendBar');
    assert.deepEqual(await view.calls('send_clipboard'), [{ peer: IPHONE.id }]);
    assert.equal(await toastText(page), 'Sent to iPhone');
    assert.equal(await page.locator('svg.comet').count(), 1);
    await page.clock.runFor(1800);
    assert.equal(await toastText(page), null);

    const mac = await orbCentre(page, MAC.id);
    await page.mouse.click(mac.x, mac.y);
    assert.equal(await page.isVisible('#menu'), true);
    assert.equal(await page.textContent('#menuTitle'), 'MacBook Air');
    const box = await page.$eval('#menu', (m) => ({ left: m.offsetLeft, top: m.offsetTop, w: m.offsetWidth, h: m.offsetHeight }));
    assert.ok(box.w >= 200);
    assert.ok(Math.abs(box.left - Math.max(8, Math.min(mac.x - box.w / 2, 384 - box.w - 8))) <= 1);
    assert.ok(Math.abs(box.top - (mac.y + 10)) <= 1);

    // Placement near the edges: 8 pixels stay free.
    await page.evaluate((id) => openMenu(id, 383, 639), MAC.id);
    const edge = await page.$eval('#menu', (m) => [m.offsetLeft + m.offsetWidth, m.offsetTop + m.offsetHeight]);
    assert.deepEqual(edge, [384 - 8, 640 - 8]);
    await page.evaluate((id) => openMenu(id, 2, 100), MAC.id);
    assert.equal(await page.$eval('#menu', (m) => m.offsetLeft), 8);

    await page.click('[data-act="paste"]');
    assert.equal(await page.isHidden('#menu'), true);
    assert.deepEqual((await view.calls('send_clipboard')).at(-1), { peer: MAC.id });
    assert.equal(await toastText(page), 'Sent to MacBook Air');

    await clickOrb(page, MAC.id);
    await page.click('[data-act="files"]');
    await page.waitForFunction(() => window.__fake.invoked('send_files').length === 1);
    assert.deepEqual(await view.calls('send_files'), [{ peer: MAC.id, paths: ['/tmp/a.txt', '/tmp/b.txt'] }]);

    // A cancelled file dialog sends nothing.
    await page.evaluate(() => { window.__fake.openFiles = null; });
    await clickOrb(page, MAC.id);
    await page.click('[data-act="files"]');
    assert.equal((await view.calls('openFiles')).length, 2);
    assert.equal((await view.calls('send_files')).length, 1);

    // Send text, in the page's own dialog: blank answers, Esc and Cancel send
    // nothing; the answer goes exactly as typed, lines and all, on Ctrl+Enter.
    const browserDialogs = [];
    page.on('dialog', (d) => {
      browserDialogs.push(d.type());
      d.dismiss();
    });
    const askFor = async (id) => {
      await clickOrb(page, id);
      await page.click('[data-act="text"]');
      assert.equal(await page.isVisible('#ask'), true);
      assert.equal(await page.textContent('#askTitle'), 'Text to iPhone');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'askText');
    };
    await askFor(IPHONE.id);
    await page.fill('#askText', '   ');
    await page.click('#askOk');
    await askFor(IPHONE.id);
    await page.fill('#askText', 'not this');
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#ask'), true);
    await askFor(IPHONE.id);
    await page.fill('#askText', 'nor this');
    await page.click('#askCancel');
    await askFor(IPHONE.id);
    await page.fill('#askText', ' hello\nthere ');
    await page.keyboard.press('Control+Enter');
    assert.equal(await page.isHidden('#ask'), true);
    assert.deepEqual(await view.calls('send_text'), [{ peer: IPHONE.id, text: ' hello\nthere ', clipboard: false }]);
    assert.equal(await toastText(page), 'Sent to iPhone');

    // Forget: refused once, then confirmed; the failure's text is the toast.
    await clickOrb(page, IPHONE.id);
    await page.click('[data-act="unpair"]');
    assert.equal(await page.textContent('#askMessage'), 'Forget iPhone? You can pair again any time.');
    await page.click('#askCancel');
    assert.deepEqual(await view.calls('unpair'), []);
    await clickOrb(page, IPHONE.id);
    await page.click('[data-act="unpair"]');
    await page.click('#askOk');
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('cannot'));
    assert.deepEqual(await view.calls('unpair'), [{ peer: IPHONE.id }]);
    assert.equal(await toastText(page), 'cannot write peers.json: Permission denied');
    assert.deepEqual(browserDialogs, []);
    // The peer is still listed until the program says otherwise.
    assert.equal(await page.locator('.orb[data-peer]').count(), 2);

    // A press outside the menu and the orbs closes it; one on an orb does not.
    await clickOrb(page, IPHONE.id);
    await page.mouse.click(190, 620);
    assert.equal(await page.isHidden('#menu'), true);
  } finally {
    await view.close();
  }
});

test('a press on this computer\'s disc closes the device menu; one on a device orb keeps it', async () => {
  const view = await open();
  const { page } = view;
  try {
    // Opened clear of the disc, so the press lands on the disc itself.
    await page.evaluate((id) => openMenu(id, 300, 20), MAC.id);
    assert.equal(await page.isVisible('#menu'), true);
    const pc = await page.$eval('.me-orb', (el) => {
      const r = el.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    assert.equal(await page.evaluate(({ x, y }) => !!document.elementFromPoint(x, y).closest('.me-orb'), pc), true);
    await page.mouse.click(pc.x, pc.y);
    assert.equal(await page.isHidden('#menu'), true);
    await clickOrb(page, MAC.id);
    await clickOrb(page, IPHONE.id);
    assert.equal(await page.isVisible('#menu'), true);
    assert.equal(await page.textContent('#menuTitle'), 'iPhone');
  } finally {
    await view.close();
  }
});

test('Escape: pending files, then the menu, then the pairing overlay, then hide; settings stay open', async () => {
  const view = await open({ results: { take_launch_files: ['/x/a.png'] } });
  const { page } = view;
  try {
    await page.click('#btnAdd');
    await page.evaluate((id) => openMenu(id, 100, 100), MAC.id);
    const step = async () => {
      await page.keyboard.press('Escape');
      return page.evaluate(() => [state.pendingFiles.length, !document.getElementById('menu').hidden,
        !document.getElementById('pairing').hidden, window.__fake.invoked('hide').length]);
    };
    assert.deepEqual(await step(), [0, true, true, 0]);
    assert.equal(await page.textContent('#title'), '2 devices nearby');
    assert.deepEqual(await step(), [0, false, true, 0]);
    assert.deepEqual(await step(), [0, false, false, 0]);
    assert.deepEqual(await step(), [0, false, false, 1]);

    await page.click('#btnSettings');
    assert.deepEqual(await step(), [0, false, false, 2]);
    assert.equal(await page.isVisible('#settings'), true);
  } finally {
    await view.close();
  }
});

test('drag and drop: 18-pixel margin, hint, drop target, physical pixels', async () => {
  const view = await open({ reducedMotion: 'reduce', deviceScaleFactor: 2 });
  const { page } = view;
  const at = (x, y) => ({ x: x * 2, y: y * 2 });
  const look = () => page.evaluate(() => [state.dropTarget, !document.getElementById('hint').hidden,
    [...document.querySelectorAll('.node.drop .orb')].map((o) => o.dataset.peer)]);
  try {
    const mac = await orbCentre(page, MAC.id);
    await view.drag({ type: 'enter', position: at(mac.right + 19, mac.y) });
    assert.deepEqual(await look(), [null, true, []]);
    await view.drag({ type: 'over', position: at(mac.right + 17, mac.y) });
    assert.deepEqual(await look(), [MAC.id, false, [MAC.id]]);
    await view.drag({ type: 'over' });
    assert.deepEqual(await look(), [null, true, []]);
    await view.drag({ type: 'leave' });
    assert.deepEqual(await look(), [null, false, []]);

    // A drop in empty space with two peers sends nothing.
    await view.drag({ type: 'drop', position: at(10, 600), paths: ['/tmp/a'] });
    assert.deepEqual(await view.calls('send_files'), []);
    // A drop on a device sends to it, with or without a preceding "over".
    await view.drag({ type: 'over', position: at(mac.x, mac.y) });
    await view.drag({ type: 'drop', position: at(10, 600), paths: ['/tmp/a', '/tmp/dir'] });
    const iphone = await orbCentre(page, IPHONE.id);
    await view.drag({ type: 'drop', position: at(iphone.left - 18, iphone.top - 18), paths: ['/tmp/b'] });
    await view.drag({ type: 'drop', position: at(iphone.x, iphone.y), paths: [] });
    assert.deepEqual(await view.calls('send_files'), [
      { peer: MAC.id, paths: ['/tmp/a', '/tmp/dir'] },
      { peer: IPHONE.id, paths: ['/tmp/b'] },
    ]);
    assert.deepEqual(await look(), [null, false, []]);

    // With one peer every position hits it and the hint never shows.
    await view.emit({ type: 'peers', peers: [IPHONE] });
    await view.drag({ type: 'over', position: at(5, 630) });
    assert.deepEqual(await look(), [IPHONE.id, false, [IPHONE.id]]);
    await view.drag({ type: 'drop', position: at(5, 630), paths: ['/tmp/c'] });
    assert.deepEqual((await view.calls('send_files')).at(-1), { peer: IPHONE.id, paths: ['/tmp/c'] });
  } finally {
    await view.close();
  }
});

test('sheet: switches, recent rows, 30 of 45 items, thumbnails, copying, 30-second refresh', async () => {
  const items = Array.from({ length: 45 }, (_, i) => ({
    id: `n${i}`, from: 'gone', date: NOW - 50000 - i * 1000, content: { type: 'text', text: `note ${i}` },
  }));
  items.unshift(
    { id: 'k1', from: IPHONE.id, date: NOW - 50000, content: { type: 'link', url: 'https://example.org:8443/a?b=c' } },
    { id: 'k2', from: IPHONE.id, date: NOW - 50000, content: { type: 'link', url: 'not a url' } },
    { id: 'k3', from: MAC.id, date: NOW - 50000, content: { type: 'file', name: 'Photo.PNG', size: 1500, path: '/dl/Photo.PNG' } },
    { id: 'k4', from: MAC.id, date: NOW - 50000, content: { type: 'image', path: '/tmp/tavro-clipboard/x.png' } },
    { id: 'k5', from: MAC.id, date: NOW - 50000, content: { type: 'file', name: 'a.pdf', size: 999, path: '/dl/a.pdf' } },
    { id: 'k6', from: MAC.id, date: NOW - 50000, content: { type: 'clipboard', text: 'copied' } },
  );
  const view = await open({
    results: { snapshot: snapshot({ inbox: items }) },
    thumbs: { '/dl/Photo.PNG': PIXEL },
  });
  const { page } = view;
  try {
    assert.equal(await page.locator('#recent .item').count(), 30);
    assert.equal(await page.evaluate(() => state.inbox.length), 51);
    const rows = await page.$$eval('#recent .item', (els) => els.slice(0, 7).map((e) => [
      e.querySelector('use').getAttribute('href'), e.querySelector('.item-title').textContent, e.querySelector('small').textContent,
    ]));
    assert.deepEqual(rows, [
      ['#i-link', 'example.org:8443', 'iPhone'],
      ['#i-link', 'not a url', 'iPhone'],
      ['#i-photo', 'Photo.PNG', 'MacBook Air · 1.5 KB'],
      ['#i-photo', 'Copied image', 'MacBook Air · Clipboard'],
      ['#i-doc', 'a.pdf', 'MacBook Air · 999 B'],
      ['#i-clipboard', 'copied', 'MacBook Air · Clipboard'],
      ['#i-text', 'note 0', 'Unknown'],
    ]);
    // The picture that loads stays; the one outside the asset scope goes.
    await page.waitForFunction(() => document.querySelectorAll('#recent img.thumb').length === 1);
    assert.equal(await page.getAttribute('#recent [data-id="k3"] img', 'src'), PIXEL);

    // Switches.
    await page.uncheck('#swClip');
    assert.equal(await page.textContent('#clipLine'), 'Off');
    assert.deepEqual(await view.calls('set_clipboard_sync'), [{ on: false }]);
    await page.uncheck('#swLinks');
    await page.check('#swLinks');
    assert.deepEqual(await view.calls('set_open_links'), [{ on: true }, { on: false }, { on: true }]);
    assert.equal(await page.evaluate(() => localStorage.getItem('openLinks')), '1');

    // Files open; texts and links copy, with one badge for 1.2 s.
    await page.click('#recent [data-id="k3"]');
    await page.click('#recent [data-id="k4"]');
    assert.deepEqual(await view.calls('open_path'), [{ path: '/dl/Photo.PNG' }, { path: '/tmp/tavro-clipboard/x.png' }]);
    await page.click('#recent [data-id="k1"]');
    await page.click('#recent [data-id="k1"]');
    await page.click('#recent [data-id="k6"]');
    assert.deepEqual(await view.calls('copy_text'),
      [{ text: 'https://example.org:8443/a?b=c' }, { text: 'https://example.org:8443/a?b=c' }, { text: 'copied' }]);
    assert.deepEqual(await texts(page, '#recent [data-id="k1"] .badge'), ['Copied']);
    await page.clock.runFor(1200);
    assert.equal(await page.locator('#recent .badge').count(), 0);

    // Ages move on every 30 s, but not while something is being transferred.
    assert.equal(await page.textContent('#recent [data-id="k1"] .age'), 'Just now');
    await view.emit({ type: 'transfer', id: '1'.repeat(32), peer: MAC.id, incoming: true, name: 'big', bytes: 1, size: 9, state: 'running' });
    await page.clock.runFor(30000);
    assert.equal(await page.textContent('#recent [data-id="k1"] .age'), 'Just now');
    await page.evaluate(() => { state.transfers.clear(); });
    await page.clock.runFor(30000);
    assert.equal(await page.textContent('#recent [data-id="k1"] .age'), '1 min ago');
    assert.deepEqual(await view.violations(), []);
  } finally {
    await view.close();
  }
});

test('pairing overlay with the program: code, copy, typed code, errors', async () => {
  const view = await open({ failures: { pairing_code: '<b>no relay</b>', pair: "That isn't a Tavro pairing code." } });
  const { page } = view;
  try {
    await page.click('#btnAdd');
    await page.waitForSelector('#qr .qr-error');
    assert.equal(await page.textContent('#qr .qr-error'), '<b>no relay</b>');
    assert.equal(await page.isHidden('#codeText'), true);
    await page.click('#copyCode');
    assert.deepEqual(await view.calls('copy_text'), []);
    assert.equal(await toastText(page), null);

    await page.click('#enterCode');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'codeInput');
    await page.fill('#codeInput', '  TAVRO1:ABC  ');
    await page.click('#codeForm button');
    await page.waitForSelector('#pairError:not([hidden])');
    assert.deepEqual(await view.calls('pair'), [{ code: '  TAVRO1:ABC  ' }]);
    assert.equal(await page.textContent('#pairError'), "That isn't a Tavro pairing code.");
    assert.equal(await page.isVisible('#pairWait'), true);

    await page.evaluate(() => {
      delete window.__fake.failures.pairing_code;
      delete window.__fake.failures.pair;
      window.__fake.results.pairing_code = { code: 'TAVRO1:XYZ', svg: '<svg viewBox="0 0 1 1"><rect width="1" height="1"/></svg>' };
      window.__fake.results.pair = { id: 'ee'.repeat(32), name: 'iPad', kind: 'ipad' };
    });
    await page.click('#pairClose');
    await page.click('#btnAdd');
    await page.waitForSelector('#qr svg');
    // The code as text too, for a computer: a triple click selects all of it.
    assert.equal(await page.textContent('#codeText'), 'TAVRO1:XYZ');
    await page.click('#codeText', { clickCount: 3 });
    assert.equal(await page.evaluate(() => String(window.getSelection()).trim()), 'TAVRO1:XYZ');
    assert.equal(await page.isHidden('#codeForm'), true);
    assert.equal(await page.isHidden('#pairError'), true);
    await page.click('#copyCode');
    assert.deepEqual(await view.calls('copy_text'), [{ text: 'TAVRO1:XYZ' }]);
    assert.equal(await toastText(page), 'Code copied');
    await page.click('#enterCode');
    assert.equal(await page.inputValue('#codeInput'), '  TAVRO1:ABC  ');
    await page.press('#codeInput', 'Enter');
    await page.waitForSelector('#pairDone:not([hidden])');
    assert.equal(await page.textContent('#pairedTitle'), 'Paired with iPad');
    assert.equal(page.url(), site.server.url);
  } finally {
    await view.close();
  }
});

test('settings overlay with the program: autostart, version, forget', async () => {
  const view = await open({ results: { autostart_enabled: true, set_autostart: true } });
  const { page } = view;
  try {
    await page.click('#btnSettings');
    await page.waitForFunction(() => document.getElementById('version').textContent === '0.1.0');
    assert.equal(await page.isChecked('#swAuto'), true);
    // The switch shows the state the program reports, not the one asked for.
    await page.click('#swAuto');
    await page.waitForFunction(() => window.__fake.invoked('set_autostart').length === 1);
    assert.deepEqual(await view.calls('set_autostart'), [{ enabled: false }]);
    assert.equal(await page.isChecked('#swAuto'), true);
    // A failure puts the switch back and toasts the error.
    await page.evaluate(() => { window.__fake.failures.set_autostart = 'Turn Tavro back on in Task Manager › Startup apps.'; });
    await page.click('#swAuto');
    await page.waitForFunction(() => !document.getElementById('toast').hidden);
    assert.equal(await page.isChecked('#swAuto'), true);
    assert.equal(await toastText(page), 'Turn Tavro back on in Task Manager › Startup apps.');

    await page.click(`#settingsDevices .forget[data-peer="${MAC.id}"]`);
    await page.click('#askOk');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Forgot MacBook Air');
    assert.deepEqual(await view.calls('unpair'), [{ peer: MAC.id }]);
    await page.click('.weblink');
    assert.deepEqual(await view.calls('open_path'), [{ path: 'https://tavro.morvaquint.com/privacy' }]);
    await view.emit({ type: 'peers', peers: [IPHONE] });
    await page.clock.runFor(1);
    assert.deepEqual(await texts(page, '#settingsDevices b'), ['iPhone']);
    await view.emit({ type: 'peers', peers: [] });
    await page.clock.runFor(1);
    assert.equal(await page.textContent('#settingsDevices .empty'), 'No devices yet.');
  } finally {
    await view.close();
  }
});

test('the tray menu opens pairing; a session without the shortcut hides its badge', async () => {
  const view = await open();
  const { page } = view;
  try {
    assert.equal(await page.isHidden('#pairing'), true);
    await view.emit({ type: 'pair' });
    assert.equal(await page.isVisible('#pairing'), true);
    assert.equal(await page.isVisible('#kbd'), true);
    await view.emit({ type: 'shortcut', available: false });
    assert.equal(await page.isHidden('#kbd'), true);
    assert.deepEqual(view.problems, []);
  } finally {
    await view.close();
  }
});

test('presence: the dot, the header and a tap on a device that is away follow what the program says', async () => {
  const away = { ...MAC, present: false };
  const view = await open({ results: { snapshot: snapshot({ peers: [{ ...IPHONE, present: true }, away] }) } });
  const { page } = view;
  const looks = (peerId) => page.$eval(`.orb[data-peer="${peerId}"]`, (orb) => ({
    dot: !!orb.querySelector('.online'),
    away: orb.closest('.node').classList.contains('away'),
  }));
  try {
    assert.equal(await page.textContent('#title'), '1 device nearby');
    assert.deepEqual(await looks(IPHONE.id), { dot: true, away: false });
    assert.deepEqual(await looks(MAC.id), { dot: false, away: true });

    // Said at once, and the menu still opens: what is sent waits for it.
    await clickOrb(page, MAC.id);
    assert.equal(await toastText(page), 'Will send when MacBook Air is back');
    assert.equal(await page.isHidden('#menu'), false);
    await page.keyboard.press('Escape');
    await page.clock.runFor(2000);
    await clickOrb(page, IPHONE.id);
    assert.equal(await toastText(page), null);
    await page.keyboard.press('Escape');

    await view.emit({ type: 'peers', peers: [{ ...IPHONE, present: false }, away] });
    assert.equal(await page.textContent('#title'), 'Not connected');
    assert.deepEqual(await looks(IPHONE.id), { dot: false, away: true });
    await view.emit({ type: 'peers', peers: [{ ...IPHONE, present: true }, { ...MAC, present: true }] });
    assert.equal(await page.textContent('#title'), '2 devices nearby');
    assert.deepEqual(await looks(MAC.id), { dot: true, away: false });
    assert.deepEqual(await view.violations(), []);
  } finally {
    await view.close();
  }
});

test('presence texts in Turkish', async () => {
  const view = await open({ locale: 'tr-TR', results: { snapshot: snapshot({ peers: [{ ...MAC, present: false }] }) } });
  const { page } = view;
  try {
    assert.equal(await page.textContent('#title'), 'Bağlı değil');
    await clickOrb(page, MAC.id);
    assert.equal(await toastText(page), 'MacBook Air geri gelince gönderilecek');
  } finally {
    await view.close();
  }
});

test('pairing a nearby computer: the offer follows the view, pick a device, compare the digits', async () => {
  const DESK = { id: 'c3'.repeat(32), name: 'Desk <2>', kind: 'linux' };
  const view = await open({ results: { nearby: [DESK], pair_nearby: { id: DESK.id, name: 'Desk <2>', kind: 'linux' } },
    held: ['pair_nearby'] });
  const { page } = view;
  try {
    await page.click('#btnAdd');
    assert.deepEqual(await view.calls('pairing_view'), [{ open: true }]);
    await page.waitForSelector('#nearby:not([hidden])');
    assert.deepEqual(await texts(page, '#nearbyList button'), ['Desk <2>']);
    await view.emit({ type: 'nearby', devices: [] });
    assert.equal(await page.isHidden('#nearby'), true);
    await view.emit({ type: 'nearby', devices: [DESK] });

    // Picking it starts the comparison; the digits come as an event.
    await page.click(`[data-nearby="${DESK.id}"]`);
    assert.deepEqual(await view.calls('pair_nearby'), [{ peer: DESK.id }]);
    await view.emit({ type: 'comparison', state: 'shown', peer: DESK.id, name: 'Desk <2>', kind: 'linux', digits: '042917' });
    assert.equal(await page.textContent('#compareQuestion'), 'Does Desk <2> show these digits?');
    assert.equal(await page.textContent('#compareDigits'), '042 917');
    await page.click('#compareNo');
    assert.deepEqual(await view.calls('answer_comparison'), [{ peer: DESK.id, accepted: false }]);
    assert.equal(await page.isHidden('#compare'), true);
    // Every failed comparison is said.
    await view.emit({ type: 'comparison', state: 'failed', peer: DESK.id, error: 'pairing was not confirmed' });
    assert.equal(await page.textContent('#pairError'), 'pairing was not confirmed');
    assert.equal(await page.isVisible('#pairError'), true);

    // The other side's request shows the same way; a match is confirmed.
    await view.emit({ type: 'comparison', state: 'shown', peer: DESK.id, name: 'Desk <2>', kind: 'linux', digits: '100200' });
    assert.equal(await page.isHidden('#pairError'), true);
    await page.click('#compareYes');
    assert.deepEqual((await view.calls('answer_comparison'))[1], { peer: DESK.id, accepted: true });
    await view.emit({ type: 'paired', peer: { id: DESK.id, name: 'Desk <2>', kind: 'linux' } });
    assert.equal(await page.textContent('#pairedTitle'), 'Paired with Desk <2>');

    await page.click('#pairOk');
    assert.deepEqual(await view.calls('pairing_view'), [{ open: true }, { open: false }]);
    assert.deepEqual(await view.violations(), []);
  } finally {
    await view.close();
  }
});
