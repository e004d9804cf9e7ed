// The polite live region: a transfer is said at its start, at 25, 50 and
// 75 % and at its end, an arrival when it arrives, in the page's language;
// never every step of progress.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSite } from './lib/harness.mjs';

const IPHONE = { id: 'a1'.repeat(32), name: 'iPhone', kind: 'iphone' };
const MAC = { id: 'b2'.repeat(32), name: 'MacBook Air', kind: 'mac' };

const site = useSite();

// Every message put into the live region from now on, in order.
function record(page) {
  return page.evaluate(() => {
    window.__said = [];
    if (window.__listening) return;
    window.__listening = true;
    const region = document.getElementById('announcer');
    new MutationObserver((changes) => {
      for (const c of changes) for (const n of c.addedNodes) window.__said.push(n.textContent);
    }).observe(region, { childList: true });
  });
}
const said = (page) => page.evaluate(() => window.__said.slice());

// A transfer of 100 bytes from its first event to 100 % in 1 % steps.
async function drive(view, base) {
  for (let bytes = 0; bytes <= 100; bytes += 1) await view.emit({ ...base, bytes, size: 100, state: 'running' });
}

const CASES = {
  'en-US': {
    out: ['Sending Q4.pdf to MacBook Air', 'Q4.pdf: 25%', 'Q4.pdf: 50%', 'Q4.pdf: 75%', 'Sent Q4.pdf to MacBook Air'],
    in: ['Receiving photo.jpg from iPhone', 'photo.jpg: 25%', 'photo.jpg: 50%', 'photo.jpg: 75%', 'From iPhone: photo.jpg'],
    cancelled: ['Sending big.iso to MacBook Air', 'big.iso: 25%', 'big.iso cancelled'],
    failed: ['Sending a.txt to iPhone', "Couldn't send a.txt"],
    unconfirmed: ['Sending b.txt to iPhone', 'b.txt: 75%', 'b.txt may have arrived'],
    text: ['From MacBook Air: see you at 3'],
  },
  'tr-TR': {
    out: ['Q4.pdf, MacBook Air cihazına gönderiliyor', 'Q4.pdf: %25', 'Q4.pdf: %50', 'Q4.pdf: %75', 'Q4.pdf, MacBook Air cihazına gönderildi'],
    in: ['photo.jpg, iPhone cihazından alınıyor', 'photo.jpg: %25', 'photo.jpg: %50', 'photo.jpg: %75', 'iPhone cihazından: photo.jpg'],
    cancelled: ['big.iso, MacBook Air cihazına gönderiliyor', 'big.iso: %25', 'big.iso iptal edildi'],
    failed: ['a.txt, iPhone cihazına gönderiliyor', 'a.txt gönderilemedi'],
    unconfirmed: ['b.txt, iPhone cihazına gönderiliyor', 'b.txt: %75', 'b.txt ulaşmış olabilir'],
    text: ['MacBook Air cihazından: see you at 3'],
  },
};

for (const [locale, want] of Object.entries(CASES)) {
  test(`transfers and arrivals are said at their start, quarters and end in ${locale}`, async () => {
    const view = await site.open({
      locale,
      bridge: { results: { snapshot: { me: 'Desk', peers: [IPHONE, MAC], inbox: [], clipboardSync: true }, take_launch_files: [] } },
    });
    const { page } = view;
    const transfer = (id, peer, incoming, name) => ({ type: 'transfer', id: id.repeat(32), peer: peer.id, incoming, name });
    try {
      assert.equal(await page.getAttribute('#announcer', 'aria-live'), 'polite');
      await record(page);

      const out = transfer('1', MAC, false, 'Q4.pdf');
      await drive(view, out);
      // The final running event and a repeated end add nothing.
      await view.emit({ ...out, bytes: 100, size: 100, state: 'done' });
      await view.emit({ ...out, bytes: 100, size: 100, state: 'done' });
      assert.deepEqual(await said(page), want.out);

      // What comes in is said when it lands in the inbox, once.
      await record(page);
      const incoming = transfer('2', IPHONE, true, 'photo.jpg');
      await drive(view, incoming);
      await view.emit({ ...incoming, bytes: 100, size: 100, state: 'done' });
      await view.emit({ type: 'inbox', item: { id: 'i1', from: IPHONE.id, date: Date.now(), content: { type: 'file', name: 'photo.jpg', size: 100, path: '/r/photo.jpg' } } });
      assert.deepEqual(await said(page), want.in);

      await record(page);
      const big = transfer('3', MAC, false, 'big.iso');
      for (let bytes = 0; bytes <= 40; bytes += 1) await view.emit({ ...big, bytes, size: 100, state: 'running' });
      await view.emit({ ...big, bytes: 40, size: 100, state: 'cancelled', error: 'transfer was cancelled', kind: 'cancelled' });
      assert.deepEqual(await said(page), want.cancelled);

      // A failure is said once, by its toast's words.
      await record(page);
      const failed = transfer('4', IPHONE, false, 'a.txt');
      await view.emit({ ...failed, bytes: 0, size: 100, state: 'running' });
      await view.emit({ ...failed, bytes: 0, size: 100, state: 'failed', error: 'connection lost', kind: 'connection_lost' });
      assert.deepEqual(await said(page), want.failed);

      // A jump past several quarters says the last one only.
      await record(page);
      const jump = transfer('5', IPHONE, false, 'b.txt');
      await view.emit({ ...jump, bytes: 0, size: 100, state: 'running' });
      await view.emit({ ...jump, bytes: 90, size: 100, state: 'running' });
      await view.emit({ ...jump, bytes: 100, size: 100, state: 'failed', error: 'may have arrived: peer did not confirm the file', kind: 'unconfirmed' });
      assert.deepEqual(await said(page), want.unconfirmed);

      await record(page);
      await view.emit({ type: 'inbox', item: { id: 'i2', from: MAC.id, date: Date.now(), content: { type: 'text', text: 'see you\n  at 3' } } });
      assert.deepEqual(await said(page), want.text);

      // The region keeps only the last few messages.
      assert.ok(await page.$eval('#announcer', (r) => r.childElementCount) <= 6);
      assert.deepEqual(view.problems, []);
    } finally {
      await view.close();
    }
  });
}
