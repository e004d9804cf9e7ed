// English and Turkish texts, chosen by the browser's language.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSite, texts } from './lib/harness.mjs';

const site = useSite();

const PEERS = [{ id: 'iphone', name: 'iPhone', kind: 'iphone' }];
const BAD_CODE = "That isn't a Tavro pairing code.";

// Static texts and attributes, in [selector, English, Turkish] rows.
const STATIC = [
  ['#sendBar b', 'Paste & Send', 'Yapıştır ve Gönder'],
  ['#sheet .switch-row b', 'Clipboard sync', 'Pano senkronu'],
  ['#settings .switch-row small', 'Tavro waits quietly in the tray.', 'Tavro tepside sessizce bekler.'],
  ['.about', "Tavro Everything you send goes straight to your own devices, end-to-end encrypted. Tavro has no accounts and can't see your data.", "Tavro Gönderdiğin her şey uçtan uca şifreli olarak doğrudan kendi cihazlarına gider. Tavro'de hesap yoktur ve verilerini göremez."],
  ['#sheet h2', 'Recent', 'Son Gelenler'],
  ['#btnFolder', 'Open received folder', 'Gelenler klasörünü aç'],
  ['#btnQuit', 'Quit', 'Çık'],
  ['#pairWait h2', 'Pair with this code', 'Bu kodla eşleştir'],
  ['.waiting', 'Waiting for your device…', 'Cihazın bekleniyor…'],
  ['#codeForm button', 'Pair', 'Eşleştir'],
  ['#pairOk', 'Done', 'Bitti'],
  ['[data-act="files"]', 'Send Files…', 'Dosya Gönder…'],
  ['[data-act="unpair"]', 'Forget Device', 'Cihazı Unut'],
  ['#hint', 'Drop on a device to send', 'Göndermek için bir cihaza bırak'],
  ['#settingsAdd', 'Add Device…', 'Cihaz Ekle…'],
  ['.settings-head h2', 'Settings', 'Ayarlar'],
  ['.weblink:last-child', 'Help & Support', 'Yardım ve Destek'],
  ['.brand', 'Tavro Ctrl+Alt+F', 'Tavro Ctrl+Alt+F'],
  ['.links', 'Privacy Policy · Help & Support', 'Gizlilik Politikası · Yardım ve Destek'],
];
const ATTRS = [
  ['#kbd', 'title', 'Open Tavro from anywhere', "Tavro'yi her yerden aç"],
  ['#btnSettings', 'title', 'Settings', 'Ayarlar'],
  ['#btnSettings', 'aria-label', 'Settings', 'Ayarlar'],
  ['#btnAdd', 'aria-label', 'Add device', 'Add device'],
  ['#pairClose', 'aria-label', 'Close', 'Close'],
  ['#orbit', 'aria-label', 'Your devices', 'Your devices'],
  ['#codeInput', 'placeholder', 'TAVRO1:…', 'TAVRO1:…'],
];

for (const [locale, column, lang] of [['tr-TR', 2, 'tr'], ['en-US', 1, 'en']]) {
  test(`static texts and attributes in ${locale}`, async () => {
    const view = await site.open( { locale, query: '?screen=sending' });
    const { page } = view;
    try {
      assert.equal(await page.getAttribute('html', 'lang'), lang);
      assert.equal(await page.evaluate(() => Object.keys(TR).length), 74);
      assert.equal(await page.title(), 'Tavro');
      for (const row of STATIC) {
        const got = (await page.textContent(row[0])).replace(/\s+/g, ' ').trim();
        assert.equal(got, row[column], row[0]);
      }
      for (const row of ATTRS) assert.equal(await page.getAttribute(row[0], row[1]), row[column + 1], `${row[0]} ${row[1]}`);
      const tr = column === 2;
      // Script texts, with their placeholders filled in.
      assert.equal(await page.textContent('#title'), tr ? 'iPhone cihazına gönderiliyor' : 'Sending to iPhone');
      assert.equal(await page.textContent('#subtitle'), tr ? 'Q4 Report.pdf · 31 MB / 48 MB' : 'Q4 Report.pdf · 31 MB of 48 MB');
      assert.equal(await page.textContent('.xfer-size'), tr ? '31 MB / 48 MB' : '31 MB of 48 MB');
      assert.equal(await page.textContent('#sendTo'), tr ? 'iPhone cihazına' : 'to iPhone');
      assert.deepEqual(await texts(page, '#recent .age'),
        tr ? ['Az önce', '7 dk. önce', '26 dk. önce', '2 sa. önce', '5 sa. önce'] : ['Just now', '7 min ago', '26 min ago', '2 hr ago', '5 hr ago']);
      assert.equal((await texts(page, '#recent small'))[2], tr ? 'MacBook Air · Pano' : 'MacBook Air · Clipboard');
      assert.equal(await page.textContent('.node.me .label'), tr ? 'Bu PC' : 'This PC');
      // The pairing line is translated node by node around its bold part.
      const line = await page.$eval('#pairWait .pair-line', (p) => [...p.childNodes].map((n) => n.textContent));
      assert.deepEqual(line, tr
        ? ['Diğer cihazında şunu seç: ', 'Kod gir', '.']
        : ['On your other device, choose ', 'Enter a code', '.']);
      // A trimmed text ending in a full stop falls back to the key without it.
      const fallback = await page.evaluate(() => {
        const p = document.createElement('p');
        p.textContent = '  Done.\n';
        document.body.append(p);
        if (document.documentElement.lang === 'tr') translateStatic();
        return p.textContent;
      });
      assert.equal(fallback, tr ? '  Bitti\n' : '  Done.\n');
      assert.deepEqual(view.problems, []);
      assert.deepEqual(await view.violations(), []);
    } finally {
      await view.close();
    }
  });
}

test('texts from the program stay as they are in Turkish', async () => {
  const view = await site.open( {
    locale: 'tr',
    bridge: {
      results: { snapshot: { me: 'PC', peers: PEERS, inbox: [], clipboardSync: false }, take_launch_files: [] },
      failures: { pair: BAD_CODE, send_clipboard: 'this device is not paired' },
    },
  });
  const { page } = view;
  try {
    assert.equal(await page.textContent('#title'), 'Yakında 1 cihaz');
    assert.equal(await page.textContent('#clipLine'), 'Kapalı');
    await page.click('#btnAdd');
    await page.click('#enterCode');
    await page.fill('#codeInput', 'nope');
    await page.press('#codeInput', 'Enter');
    await page.waitForSelector('#pairError:not([hidden])');
    assert.equal(await page.textContent('#pairError'), BAD_CODE);
    await page.click('#pairClose');
    await page.click('#sendBar');
    await page.waitForSelector('#toast:not([hidden])');
    assert.equal(await page.textContent('#toast'), 'this device is not paired');
  } finally {
    await view.close();
  }
});
