// Every text the page shows keeps 4.5:1 against what is behind it, in the
// light and the dark palette: measured in the browser from computed colours,
// with translucent backgrounds and opacity composited and the sky's gradient
// taken at the text's height.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSite } from './lib/harness.mjs';

const site = useSite();

// [text, contrast] for every visible element that holds text of its own.
function contrasts(page) {
  return page.evaluate(() => {
    const rgba = (text) => {
      const m = text.match(/rgba?\(([^)]+)\)/);
      if (!m) return null;
      const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [r, g, b, a];
    };
    const over = (top, bottom) => {
      const a = top[3];
      return [0, 1, 2].map((i) => top[i] * a + bottom[i] * (1 - a)).concat(1);
    };
    const luminance = ([r, g, b]) => {
      const lin = (c) => {
        const v = c / 255;
        return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const ratio = (x, y) => {
      const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
      return (hi + 0.05) / (lo + 0.05);
    };
    // What is behind `el` at its vertical centre: its own and its ancestors'
    // backgrounds, down to the first opaque colour or gradient.
    const behind = (el) => {
      const layers = [];
      const box = el.getBoundingClientRect();
      const y = box.top + box.height / 2;
      for (let node = el; node; node = node.parentElement) {
        const style = getComputedStyle(node);
        const image = style.backgroundImage;
        if (image.startsWith('linear-gradient')) {
          const stops = [...image.matchAll(/rgba?\([^)]+\)/g)].map((m) => rgba(m[0]));
          const r = node.getBoundingClientRect();
          const t = Math.min(1, Math.max(0, (y - r.top) / r.height));
          layers.push([0, 1, 2].map((i) => stops[0][i] * (1 - t) + stops[1][i] * t).concat(1));
          break;
        }
        const colour = rgba(style.backgroundColor);
        if (colour && colour[3] > 0) layers.push(colour);
        if (colour && colour[3] === 1) break;
      }
      let result = [255, 255, 255, 1];
      for (const layer of layers.reverse()) result = over(layer, result);
      return result;
    };
    const out = [];
    for (const el of document.querySelectorAll('body *')) {
      const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
      if (!own || !el.checkVisibility({ opacityProperty: false, visibilityProperty: true })) continue;
      if (el.closest('svg')) continue;
      let opacity = 1;
      for (let node = el; node; node = node.parentElement) opacity *= Number(getComputedStyle(node).opacity);
      const back = behind(el);
      const ink = rgba(getComputedStyle(el).color);
      const text = over([ink[0], ink[1], ink[2], ink[3] * opacity], back);
      out.push([el.textContent.trim().slice(0, 40), Math.round(ratio(text, back) * 100) / 100]);
    }
    return out;
  });
}

for (const colorScheme of ['light', 'dark']) {
  for (const screen of ['home', 'sending', 'empty', 'pairing', 'settings']) {
    test(`texts keep 4.5:1 on screen "${screen}" in the ${colorScheme} palette`, async () => {
      const view = await site.open({ query: `?screen=${screen}`, colorScheme });
      try {
        // Overlays fade in: measure what they look like once they are in.
        await view.page.evaluate(() => Promise.all(document.getAnimations()
          .filter((a) => a.effect.getComputedTiming().endTime !== Infinity).map((a) => a.finished)));
        const found = await contrasts(view.page);
        assert.ok(found.length > 3, `only ${found.length} texts found`);
        const low = found.filter(([, r]) => r < 4.5);
        assert.deepEqual(low, []);
      } finally {
        await view.close();
      }
    });
  }
}
