// The screens the whole-page checks walk: each as the demo shows it, then an
// optional step that opens more (the device menu, the page's own dialog).

// The devices float, and a floating target never holds still for a click.
export const still = (page) => page.evaluate(() => document.getAnimations().forEach((a) => a.pause()));

export const SCREENS = [
  ['home'],
  ['empty'],
  ['sending'],
  ['pairing'],
  ['settings'],
  ['menu', 'home', async (page) => {
    await still(page);
    await page.click('.orb[data-peer="iphone"]');
  }],
  ['text dialog', 'home', async (page) => {
    await still(page);
    await page.click('.orb[data-peer="iphone"]');
    await page.click('[data-act="text"]');
  }],
];
