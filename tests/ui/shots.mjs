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
} finally {
  await browser.close();
  await server.close();
}
console.log('screenshots in', out);
