// Screenshots of every demo screen, light and dark, English and Turkish, at the
// window's 384 × 640. Usage: node tests/ui/shots.mjs [output folder]
// (SHOTS=home,empty limits the screens)
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPage, startServer } from './lib/harness.mjs';

const out = path.resolve(process.argv[2] || path.join(import.meta.dirname, '../../build-ui-shots'));
fs.mkdirSync(out, { recursive: true });

const server = await startServer();
const browser = await launchBrowser();
try {
  for (const locale of ['en-US', 'tr-TR']) {
    for (const colorScheme of ['light', 'dark']) {
      for (const screen of ['home', 'empty', 'sending', 'pairing', 'settings', 'comet']) {
        if (process.env.SHOTS && !process.env.SHOTS.split(',').includes(screen)) continue;
        const view = await openPage(browser, server, { locale, colorScheme, query: `?screen=${screen}` });
        await view.page.waitForTimeout(screen === 'comet' ? 1000 : 400);
        const file = path.join(out, `${screen}-${colorScheme}-${locale.slice(0, 2)}.png`);
        await view.page.screenshot({ path: file });
        await view.close();
      }
    }
  }
  // States reached by interaction.
  const extras = {
    menu: ['home', async (page) => {
      const r = await page.$eval('.orb[data-peer="mac"]', (o) => o.getBoundingClientRect().toJSON());
      await page.mouse.click(r.x + r.width / 2, r.y + r.height / 2);
    }],
    code: ['pairing', async (page) => {
      await page.click('#enterCode');
      await page.fill('#codeInput', 'TAVRO1:NOPE');
      await page.evaluate(() => {
        const e = document.getElementById('pairError');
        e.textContent = "That isn't a Tavro pairing code.";
        e.hidden = false;
      });
    }],
    paired: ['pairing', (page) => page.evaluate(() => showPaired({ name: 'iPhone' }))],
    toast: ['home', (page) => page.evaluate(() => {
      document.getElementById('hint').hidden = false;
      toast('Sent to MacBook Air');
    })],
  };
  for (const colorScheme of ['light', 'dark']) {
    for (const [name, [screen, act]] of Object.entries(extras)) {
      if (process.env.SHOTS && !process.env.SHOTS.split(',').includes(name)) continue;
      const view = await openPage(browser, server, { colorScheme, query: `?screen=${screen}` });
      await view.page.waitForTimeout(300);
      await act(view.page);
      await view.page.waitForTimeout(500);
      await view.page.screenshot({ path: path.join(out, `${name}-${colorScheme}-en.png`) });
      await view.close();
    }
  }
} finally {
  await browser.close();
  await server.close();
}
console.log('screenshots in', out);
