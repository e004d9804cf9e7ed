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
  ['.about', "Tavro Everything you send goes straight to your own devices, end-to-end encrypted. Tavro has no accounts and can't see your data.", "Tavro Gönderdiğin her şey uçtan uca şifreli olarak doğrudan kendi cihazlarına gider. Tavro'da hesap yoktur ve verilerini göremez."],
  ['#sheet h2', 'Recent', 'Son Gelenler'],
  ['#btnFolder', 'Open received folder', 'Gelenler klasörünü aç'],
  ['#btnQuit', 'Quit', 'Çık'],
  ['#pairWait h2', 'Pair with this code', 'Bu kodla eşleştir'],
  ['.waiting', 'Waiting for your device…', 'Cihazın bekleniyor…'],
  ['#codeForm button', 'Pair', 'Eşleştir'],
  ['#pairOk', 'Done', 'Bitti'],
  ['[data-act="files"]', 'Send Files…', 'Dosya Gönder…'],
  ['[data-act="folder"]', 'Send Folder…', 'Klasör Gönder…'],
  ['#settings .switch-row:has(#swArchives) b', 'Keep folders as archives', 'Klasörleri arşiv olarak sakla'],
  ['#settings .switch-row:has(#swArchives) small', 'Received folders stay .zip files.', 'Gelen klasörler .zip dosyası olarak kalır.'],
  ['#settings .switch-row:has(#partialsClear) b', 'Unfinished files', 'Yarım kalan dosyalar'],
  ['[data-act="unpair"]', 'Forget Device', 'Cihazı Unut'],
  ['#hint', 'Drop on a device to send', 'Göndermek için bir cihaza bırak'],
  ['#settingsAdd', 'Add Device…', 'Cihaz Ekle…'],
  ['.settings-head h2', 'Settings', 'Ayarlar'],
  ['.weblink:last-child', 'Help & Support', 'Yardım ve Destek'],
  ['.brand', 'Tavro Ctrl+Alt+F', 'Tavro Ctrl+Alt+F'],
  ['.links', 'Privacy Policy · Help & Support', 'Gizlilik Politikası · Yardım ve Destek'],
];
const ATTRS = [
  ['#kbd', 'title', 'Open Tavro from anywhere', "Tavro'yu her yerden aç"],
  ['#btnSettings', 'title', 'Settings', 'Ayarlar'],
  ['#btnSettings', 'aria-label', 'Settings', 'Ayarlar'],
  ['#btnAdd', 'aria-label', 'Add device', 'Cihaz ekle'],
  ['#pairClose', 'aria-label', 'Close', 'Kapat'],
  ['#orbit', 'aria-label', 'Your devices', 'Cihazların'],
  ['#codeInput', 'placeholder', 'TAVRO1:…', 'TAVRO1:…'],
];

for (const [locale, column, lang] of [['tr-TR', 2, 'tr'], ['en-US', 1, 'en']]) {
  test(`static texts and attributes in ${locale}`, async () => {
    const view = await site.open( { locale, query: '?screen=sending' });
    const { page } = view;
    try {
      assert.equal(await page.getAttribute('html', 'lang'), lang);
      // The Part's 69 pairs, less the iPhone ones, with what later work
      // added: Linux words, the page's dialog and names, folders, presence
      // and nearby pairing, outcomes not known, what the live region says.
      assert.equal(await page.evaluate(() => Object.keys(TR).length), 103);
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

// A Linux program says so in the snapshot: its own words and picture, in
// both languages; without the word the page keeps the Windows ones.
for (const [locale, kind, me, autostart, picture] of [
  ['en-US', 'linux', 'This computer', 'Start at login', 'd-linux'],
  ['tr-TR', 'linux', 'Bu bilgisayar', 'Oturum açılınca başlat', 'd-linux'],
  ['en-US', 'windows', 'This PC', 'Start with Windows', 'd-windows'],
  ['tr-TR', undefined, 'Bu PC', 'Windows ile başlat', 'd-windows'],
]) {
  test(`this device's words and picture: ${locale}, ${kind}`, async () => {
    const view = await site.open({
      locale,
      bridge: {
        results: { snapshot: { me: 'Desk', meKind: kind, peers: PEERS, inbox: [], clipboardSync: true }, take_launch_files: [] },
      },
    });
    const { page } = view;
    try {
      assert.equal(await page.textContent('.node.me .label'), me);
      assert.equal(await page.getAttribute('.node.me use', 'href'), `#${picture}`);
      assert.equal(await page.textContent('#autoTitle'), autostart);
      assert.deepEqual(view.problems, []);
    } finally {
      await view.close();
    }
  });
}
