// Windows high contrast (forced colours), emulated by the browser, in its
// light and dark palettes: every control keeps a visible edge, every text
// and icon stands out from what is behind it, switches, progress and
// presence still show, the focused control has a ring, and axe stays clean.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { useSite } from './lib/harness.mjs';
import { SCREENS } from './lib/screens.mjs';

const site = useSite();
const AXE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const settled = (page) => page.evaluate(() => Promise.all(document.getAnimations()
  .filter((a) => a.effect.getComputedTiming().endTime !== Infinity).map((a) => a.finished)));

// Colour arithmetic, put into the page as window.__kit.
function installKit(page) {
  return page.evaluate(() => {
    const rgba = (text) => {
      const m = String(text).match(/rgba?\(([^)]+)\)/);
      if (!m) return null;
      const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [r, g, b, a];
    };
    const over = (top, bottom) => [0, 1, 2].map((i) => top[i] * top[3] + bottom[i] * (1 - top[3])).concat(1);
    const luminance = ([r, g, b]) => {
      const lin = (c) => (c / 255 <= 0.03928 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const ratio = (x, y) => {
      const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
      return (hi + 0.05) / (lo + 0.05);
    };
    // The colour behind an element: its own and its ancestors' backgrounds
    // composited, down to the first opaque one. Forced colours leave no
    // gradients to account for.
    const behind = (el) => {
      const layers = [];
      for (let node = el; node; node = node.parentElement) {
        const colour = rgba(getComputedStyle(node).backgroundColor);
        if (colour && colour[3] > 0) layers.push(colour);
        if (colour && colour[3] === 1) break;
      }
      let result = rgba(getComputedStyle(document.documentElement).backgroundColor) || [255, 255, 255, 1];
      if (result[3] < 1) result = [255, 255, 255, 1];
      for (const layer of layers.reverse()) result = over(layer, result);
      return result;
    };
    window.__kit = { rgba, over, ratio, behind };
  });
}

// What is wrong with the page as drawn now, one text per fault.
function faults(page) {
  return page.evaluate(() => {
    const { rgba, over, ratio, behind } = window.__kit;
    const shown = (el) => el.checkVisibility({ opacityProperty: true, visibilityProperty: true }) &&
      el.getClientRects().length > 0 && !el.closest('.sr-only');
    const name = (el) => (el.id ? '#' + el.id : el.className.baseVal ?? el.className) + ' ' + (el.textContent || el.getAttribute('aria-label') || '').trim().slice(0, 30);
    const edged = (el) => {
      const s = getComputedStyle(el);
      return ['Top', 'Right', 'Bottom', 'Left'].some((side) => parseFloat(s[`border${side}Width`]) > 0 &&
        !['none', 'hidden'].includes(s[`border${side}Style`]) && rgba(s[`border${side}Color`])[3] > 0);
    };
    const out = [];
    if (!matchMedia('(forced-colors: active)').matches) out.push('forced colours are not active');

    // Controls: a border shows where each is; a switch shows through its knob.
    for (const el of document.querySelectorAll('button, a[href], input, textarea, .orb')) {
      if (el.matches('input[role="switch"]')) {
        const knob = el.nextElementSibling;
        if (!shown(knob)) continue;
        if (!edged(knob)) out.push('switch without an edge: ' + name(el.closest('.row')));
        const thumb = rgba(getComputedStyle(knob, '::after').backgroundColor);
        const back = behind(knob);
        if (!thumb || ratio(over(thumb, back), back) < 3) out.push('switch knob unseen: ' + name(el.closest('.row')));
        continue;
      }
      if (!shown(el)) continue;
      if (el.matches('a[href]')) {
        if (!getComputedStyle(el).textDecorationLine.includes('underline')) out.push('link not underlined: ' + name(el));
        continue;
      }
      if (!edged(el)) out.push('control without an edge: ' + name(el));
    }
    // A switch that is on looks unlike one that is off.
    const knobs = [...document.querySelectorAll('input[role="switch"]')].filter((i) => shown(i.nextElementSibling));
    const on = knobs.find((i) => i.checked);
    const off = knobs.find((i) => !i.checked);
    if (on && off && getComputedStyle(on.nextElementSibling).backgroundColor === getComputedStyle(off.nextElementSibling).backgroundColor) {
      out.push('a switch on looks like one off');
    }

    // Texts of their own, and icons: a solid colour that stands out.
    for (const el of document.querySelectorAll('body *')) {
      if (el.closest('svg') || !shown(el)) continue;
      const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
      if (!own) continue;
      const ink = rgba(getComputedStyle(el).color);
      const r = ratio(over(ink, behind(el)), behind(el));
      if (ink[3] < 1 || r < 4.5) out.push(`text ${r.toFixed(2)}:1: ${name(el)}`);
    }
    for (const svg of document.querySelectorAll('svg.ic')) {
      if (!shown(svg)) continue;
      const ink = rgba(getComputedStyle(svg).color);
      const r = ratio(ink, behind(svg.parentElement));
      if (ink[3] < 1 || r < 3) out.push(`icon ${r.toFixed(2)}:1 in ${name(svg.parentElement)}`);
    }
    // Progress: the fill stands out from its track, the ring from the sky.
    for (const fill of document.querySelectorAll('.track i')) {
      if (!shown(fill)) continue;
      const back = behind(fill.parentElement);
      if (!edged(fill.parentElement)) out.push('progress track without an edge');
      if (ratio(over(rgba(getComputedStyle(fill).backgroundColor), back), back) < 3) out.push('progress fill unseen');
    }
    for (const circle of document.querySelectorAll('.ring circle')) {
      const stroke = rgba(getComputedStyle(circle).stroke);
      const back = behind(circle.closest('.orb'));
      if (!stroke || ratio(over(stroke, back), back) < 3) out.push('progress ring unseen');
    }
    // Gradients and glows are no system colours: none is drawn.
    for (const glow of document.querySelectorAll('[fill^="url("]')) {
      if (shown(glow)) out.push('a gradient still drawn: ' + name(glow));
    }
    for (const dot of document.querySelectorAll('.online')) {
      // System colours may be translucent (the browser's emulated Highlight is).
      const back = behind(dot.parentElement);
      if (ratio(over(rgba(getComputedStyle(dot).backgroundColor), back), back) < 3) out.push('presence dot unseen');
    }
    return out;
  });
}

// The focus ring of what has the keyboard now (a switch shows it on its
// knob), or a fault.
function focusFault(page) {
  return page.evaluate(() => {
    let el = document.activeElement;
    if (!el || el === document.body) return null;
    const label = (el.id || el.className || el.tagName) + ' ' + (el.textContent || el.getAttribute('aria-label') || '').trim().slice(0, 30);
    if (el.matches('input[role="switch"]')) el = el.nextElementSibling;
    const { rgba, over, ratio, behind } = window.__kit;
    const s = getComputedStyle(el);
    const back = behind(el.parentElement);
    const ok = s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2 &&
      ratio(over(rgba(s.outlineColor), back), back) >= 3;
    return ok ? null : `no focus ring on ${label}: ${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`;
  });
}

for (const colorScheme of ['light', 'dark']) {
  test(`in forced colours (${colorScheme}) every control, text, icon, switch and progress shows, focus too, and axe finds nothing`, async () => {
    for (const [name, screen = name, step] of SCREENS) {
      const view = await site.open({ colorScheme, forcedColors: 'active', query: `?screen=${screen}` });
      const { page } = view;
      try {
        if (step) await step(page);
        await settled(page);
        await installKit(page);
        assert.deepEqual(await faults(page), [], name);

        // Every stop of the keyboard's round shows where it is.
        const seen = new Set();
        for (let i = 0; i < 40; i += 1) {
          await page.keyboard.press('Tab');
          const key = await page.evaluate(() => {
            const el = document.activeElement;
            return el ? el.outerHTML.slice(0, 120) : '';
          });
          if (seen.has(key)) break;
          seen.add(key);
          const fault = await focusFault(page);
          assert.equal(fault, null, name);
        }
        assert.ok(seen.size >= 2, `${name}: only ${seen.size} focus stops`);

        await page.evaluate(AXE);
        const found = await page.evaluate(async () => {
          const result = await window.axe.run(document, { resultTypes: ['violations'] });
          return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
        });
        assert.deepEqual(found, [], name);
      } finally {
        await view.close();
      }
    }
  });
}
