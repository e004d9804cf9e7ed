// axe-core over every screen, in English and Turkish, light and dark: no
// violations. The device menu and the page's own dialog are checked open.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { useSite } from './lib/harness.mjs';
import { SCREENS } from './lib/screens.mjs';

const site = useSite();
const AXE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

async function violations(page) {
  // Evaluated through the debugging protocol, which the page's policy
  // against inline scripts does not govern.
  await page.evaluate(AXE);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
}

for (const locale of ['en-US', 'tr-TR']) {
  for (const colorScheme of ['light', 'dark']) {
    test(`axe finds nothing on any screen in ${locale}, ${colorScheme}`, async () => {
      for (const [name, screen = name, step] of SCREENS) {
        const view = await site.open({ locale, colorScheme, query: `?screen=${screen}` });
        try {
          if (step) await step(view.page);
          await view.page.evaluate(() => Promise.all(document.getAnimations()
            .filter((a) => a.effect.getComputedTiming().endTime !== Infinity).map((a) => a.finished)));
          assert.deepEqual(await violations(view.page), [], name);
        } finally {
          await view.close();
        }
      }
    });
  }
}
