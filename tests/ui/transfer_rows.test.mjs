// Transfer rows: which way each goes, and what a queued one waits with and
// for whom.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSite, texts } from './lib/harness.mjs';

const IPHONE = { id: 'a1'.repeat(32), name: 'iPhone', kind: 'iphone' };
const MAC = { id: 'b2'.repeat(32), name: 'MacBook Air', kind: 'mac' };

const site = useSite();

const rows = (page) => page.$$eval('.xfer', (list) => list.map((row) => ({
  icon: row.querySelector('.tile use').getAttribute('href'),
  name: row.querySelector('b').textContent,
  detail: row.querySelector('.xfer-size').textContent,
  cancel: row.querySelector('.xfer-cancel').getAttribute('aria-label'),
})));

function open(locale, queued = []) {
  return site.open({
    locale,
    bridge: { results: { snapshot: { me: 'Desk', peers: [IPHONE, MAC], inbox: [], clipboardSync: true, queued }, take_launch_files: [] } },
  });
}

test('incoming rows show the down arrow, outgoing ones the up arrow', async () => {
  const view = await open('en-US');
  const { page } = view;
  const base = { type: 'transfer', bytes: 10, size: 40, state: 'running', error: null, kind: null };
  try {
    await view.emit({ ...base, id: '1'.repeat(32), peer: MAC.id, incoming: false, name: 'up.pdf' });
    await view.emit({ ...base, id: '2'.repeat(32), peer: IPHONE.id, incoming: true, name: 'down.jpg' });
    assert.deepEqual((await rows(page)).map((r) => [r.name, r.icon]), [['up.pdf', '#i-up'], ['down.jpg', '#i-down']]);
    // The symbol is there to use, and points down.
    assert.equal(await page.$eval('#i-down path', (p) => p.getAttribute('d')), 'M12 5v14M6 13l6 6 6-6');
  } finally {
    await view.close();
  }
});

for (const [locale, waiting, cancel] of [['en-US', 'Waiting for {0}', 'Cancel'], ['tr-TR', '{0} bekleniyor', 'Vazgeç']]) {
  test(`queued rows name what waits and its device in ${locale}`, async () => {
    const row = (id, peer, name) => ({ type: 'transfer', id, peer: peer.id, incoming: false, name, bytes: 0, size: 0, state: 'queued', error: null, kind: null });
    const long = 'Dinner on Friday?\n\nBring   the   photos from the trip, and the map we drew of the coast road';
    const view = await open(locale, [row('q1', MAC, 'report.pdf')]);
    const { page } = view;
    try {
      await view.emit(row('q2', IPHONE, 'Holiday 2026'));
      await view.emit(row('q3', MAC, long));
      await view.emit(row('q4', IPHONE, 'see\tyou'));
      const got = await rows(page);
      assert.deepEqual(got.map((r) => r.name), [
        'report.pdf',
        'Holiday 2026',
        // A text: its words on one line, cut short with an ellipsis.
        'Dinner on Friday? Bring the photos from the trip, and the m…',
        'see you',
      ]);
      assert.ok(got[2].name.length <= 60);
      assert.deepEqual(got.map((r) => r.detail), [MAC, IPHONE, MAC, IPHONE].map((p) => waiting.replace('{0}', p.name)));
      assert.deepEqual(got.map((r) => r.icon), ['#i-up', '#i-up', '#i-up', '#i-up']);
      assert.deepEqual(got.map((r) => r.cancel), [cancel, cancel, cancel, cancel]);
      // A name the row cuts short stays whole in the tooltip.
      assert.equal(await page.getAttribute('.xfer[data-id="q1"] b', 'title'), 'report.pdf');
      // Never a bare state word.
      assert.ok(!(await texts(page, '.xfer')).some((t) => /\bqueued\b/i.test(t)));
    } finally {
      await view.close();
    }
  });
}
