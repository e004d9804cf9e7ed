// The page by keyboard alone: where focus starts, arrows through the orbit,
// the device menu, the page's dialog, the overlays, and focus coming back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSite } from './lib/harness.mjs';

const IPHONE = { id: 'a1'.repeat(32), name: 'iPhone', kind: 'iphone' };
const MAC = { id: 'b2'.repeat(32), name: 'MacBook Air', kind: 'mac' };

const site = useSite();

function open({ peers = [IPHONE, MAC], results = {}, openFiles = null } = {}) {
  return site.open({
    clock: Date.UTC(2026, 4, 20, 8, 0),
    reducedMotion: 'reduce',
    bridge: {
      results: {
        snapshot: { me: 'Desk', peers, inbox: [], clipboardSync: true },
        take_launch_files: [],
        pairing_code: { code: 'TAVRO1:ABC', svg: '<svg></svg>' },
        pair: { id: 'c3'.repeat(32), name: 'Laptop', kind: 'linux' },
        ...results,
      },
      openFiles,
    },
  });
}

// What has focus: an orb by its device, else the element's id or text.
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return null;
  if (el.dataset.peer) return `orb:${el.dataset.peer.slice(0, 2)}`;
  if (el.classList.contains('add')) return 'orb:add';
  return el.id || el.textContent.trim();
});

test('focus starts on the first device; arrows move through the orbit; the menu and its dialog by keys', async () => {
  const view = await open({ openFiles: ['/tmp/a.txt'] });
  const { page } = view;
  try {
    assert.equal(await focused(page), 'orb:a1');
    await page.keyboard.press('ArrowRight');
    assert.equal(await focused(page), 'orb:b2');
    await page.keyboard.press('ArrowRight');
    assert.equal(await focused(page), 'orb:a1');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await focused(page), 'orb:b2');
    // A redraw of the orbit keeps focus on the same device.
    await view.emit({ type: 'peers', peers: [IPHONE, MAC] });
    assert.equal(await focused(page), 'orb:b2');

    // Send text: Enter opens the menu under the orb, arrows pick, the dialog
    // takes the text, Ctrl+Enter sends, and focus is back on the orb.
    await page.keyboard.press('Enter');
    assert.equal(await page.isVisible('#menu'), true);
    assert.equal(await focused(page), 'Paste & Send');
    for (let i = 0; i < 3; i += 1) await page.keyboard.press('ArrowDown');
    assert.equal(await focused(page), 'Send Text…');
    await page.keyboard.press('Enter');
    assert.equal(await focused(page), 'askText');
    await page.keyboard.type('on my way');
    await page.keyboard.press('Control+Enter');
    assert.deepEqual(await view.calls('send_text'), [{ peer: MAC.id, text: 'on my way', clipboard: false }]);
    assert.equal(await focused(page), 'orb:b2');

    // Send files: the file dialog's answer goes to the device.
    await page.keyboard.press('Enter');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__fake.invoked('send_files').length === 1);
    assert.deepEqual(await view.calls('send_files'), [{ peer: MAC.id, paths: ['/tmp/a.txt'] }]);

    // Esc closes the menu and gives focus back to the orb; Tab stays in it.
    await page.keyboard.press('Space');
    assert.equal(await page.isVisible('#menu'), true);
    for (let i = 0; i < 5; i += 1) await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.getElementById('menu').contains(document.activeElement)), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#menu'), true);
    assert.equal(await focused(page), 'orb:b2');

    // Forget: the question takes focus on its button; Enter confirms.
    await page.keyboard.press('Enter');
    await page.keyboard.press('ArrowUp');
    assert.equal(await focused(page), 'Forget Device');
    await page.keyboard.press('Enter');
    assert.equal(await focused(page), 'askOk');
    await page.keyboard.press('Enter');
    assert.deepEqual(await view.calls('unpair'), [{ peer: MAC.id }]);
  } finally {
    await view.close();
  }
});

test('with no device focus starts on "Add device"; pairing by keys, and focus comes back', async () => {
  const view = await open({ peers: [] });
  const { page } = view;
  try {
    assert.equal(await focused(page), 'orb:add');
    await page.keyboard.press('Enter');
    assert.equal(await page.isVisible('#pairing'), true);
    assert.equal(await page.evaluate(() => document.getElementById('pairing').contains(document.activeElement)), true);
    // Tab goes round inside the overlay.
    for (let i = 0; i < 8; i += 1) {
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.getElementById('pairing').contains(document.activeElement)), true);
    }
    const seen = [];
    for (let i = 0; i < 10 && (await focused(page)) !== 'enterCode'; i += 1) {
      seen.push(await focused(page));
      await page.keyboard.press('Tab');
    }
    assert.equal(await focused(page), 'enterCode', seen.join(' | '));
    await page.keyboard.press('Enter');
    assert.equal(await focused(page), 'codeInput');
    await page.keyboard.type('TAVRO1:XYZ');
    await page.keyboard.press('Enter');
    assert.deepEqual(await view.calls('pair'), [{ code: 'TAVRO1:XYZ' }]);
    await page.waitForFunction(() => !document.getElementById('pairDone').hidden);
    assert.equal(await focused(page), 'pairOk');
    await page.keyboard.press('Enter');
    assert.equal(await page.isHidden('#pairing'), true);
    assert.equal(await focused(page), 'orb:add');

    // Settings: focus moves in, and back to its button when it closes.
    await page.focus('#btnSettings');
    await page.keyboard.press('Enter');
    assert.equal(await focused(page), 'settingsClose');
    await page.keyboard.press('Enter');
    assert.equal(await page.isHidden('#settings'), true);
    assert.equal(await focused(page), 'btnSettings');
  } finally {
    await view.close();
  }
});
