// Light and dark palettes, and reduced motion.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSite } from './lib/harness.mjs';

const site = useSite();

const TOKENS = ['--sky-top', '--sky-bottom', '--accent', '--accent-soft', '--online', '--sheet', '--ink', '--ink-2', '--hair'];
const LIGHT = ['#1c64cc', '#2a72d6', '#1565d8', '#e6f0ff', '#5bf0a5', '#ffffff', '#0b1f3a', '#5d6b80', '#e7ecf3'];
const DARK = ['#174a9e', '#1f63c4', '#2a6fdc', '#1a2b45', '#5bf0a5', '#12161d', '#eef3fa', '#93a1b5', '#232a35'];

function look(page) {
  return page.evaluate((names) => {
    const root = getComputedStyle(document.documentElement);
    const sky = getComputedStyle(document.getElementById('sky'));
    const sheet = getComputedStyle(document.getElementById('sheet'));
    return {
      tokens: names.map((n) => root.getPropertyValue(n).trim()),
      scheme: root.colorScheme,
      sky: sky.backgroundImage,
      skyText: getComputedStyle(document.getElementById('title')).color,
      sheet: sheet.backgroundColor,
      ink: getComputedStyle(document.body).color,
    };
  }, TOKENS);
}

test('light and dark palettes follow the system, also while the page is open', async () => {
  const view = await site.open( { colorScheme: 'light' });
  const { page } = view;
  try {
    const light = await look(page);
    assert.deepEqual(light.tokens, LIGHT);
    assert.equal(light.scheme, 'light');
    assert.equal(light.sky, 'linear-gradient(rgb(28, 100, 204), rgb(42, 114, 214))');
    assert.equal(light.skyText, 'rgb(255, 255, 255)');
    assert.equal(light.sheet, 'rgb(255, 255, 255)');
    assert.equal(light.ink, 'rgb(11, 31, 58)');

    await page.emulateMedia({ colorScheme: 'dark' });
    const dark = await look(page);
    assert.deepEqual(dark.tokens, DARK);
    assert.equal(dark.scheme, 'dark');
    assert.equal(dark.sky, 'linear-gradient(rgb(23, 74, 158), rgb(31, 99, 196))');
    assert.equal(dark.skyText, 'rgb(255, 255, 255)');
    assert.equal(dark.sheet, 'rgb(18, 22, 29)');
    assert.equal(dark.ink, 'rgb(238, 243, 250)');
    assert.deepEqual(view.problems, []);
  } finally {
    await view.close();
  }
});

const motion = (page) => page.evaluate(() => {
  const nodes = [...document.querySelectorAll('#orbit > .node')].map((n) => {
    const s = getComputedStyle(n);
    return `${s.animationName} ${s.animationDelay}`;
  });
  return { nodes, spinner: getComputedStyle(document.querySelector('.spinner')).animationName };
});

test('nodes float unless reduced motion is asked for; then no comet plays either', async () => {
  const moving = await site.open( {});
  try {
    // Children: ring layer, iPhone (2nd), MacBook Air (3rd), this PC (4th, still).
    assert.deepEqual((await motion(moving.page)).nodes, ['float -2.2s', 'float -4.1s', 'none 0s']);
    await moving.page.evaluate(() => comet('mac', false));
    assert.equal(await moving.page.locator('svg.comet').count(), 1);
  } finally {
    await moving.close();
  }
  const still = await site.open( { reducedMotion: 'reduce', query: '?screen=sending' });
  try {
    const m = await motion(still.page);
    assert.deepEqual(m.nodes.map((n) => n.split(' ')[0]), ['none', 'none', 'none']);
    assert.equal(m.spinner, 'spin');
    await still.page.evaluate(() => { comet('mac', false); comet('iphone', true); });
    assert.equal(await still.page.locator('svg.comet').count(), 0);
    // Sparks still run.
    assert.equal(await still.page.locator('.spark-dot animateMotion').count(), 3);
  } finally {
    await still.close();
  }
});
