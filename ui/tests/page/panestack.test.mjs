// Overlapping panes: a pane above another hides all of the one below, its bars, grip and layers
// included, and takes every press over it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, screenshot, until, withPage } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// The FIB pane lies wholly inside the SEM pane; the chamber pane keeps to the right.
const init = (page) => page.addInitScript(() => {
  localStorage.setItem('quorin-layout-v1', JSON.stringify({
    panes: {
      sem: { x: 0, y: 0, w: 0.62, h: 1 },
      fib: { x: 0.12, y: 0.12, w: 0.4, h: 0.7 },
      chamber: { x: 0.64, y: 0, w: 0.36, h: 1 },
    },
    dock: 300,
    collapsed: false,
  }));
});

// The FIB pane's own controls and layers that draw over its image.
const FIB_PARTS = [
  '[data-pane="fib"] .pane-resize',
  '#fib .measure-tools',
  '#fib .pattern-tools',
  '[data-pane="fib"] .pane-bar',
];

/** For each part: the centre of its box and which pane the topmost element there belongs to. */
function owners(page) {
  return page.evaluate((parts) => parts.map((selector) => {
    const r = document.querySelector(selector).getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    const top = document.elementFromPoint(x, y);
    return { selector, x, y, pane: top?.closest('[data-pane]')?.dataset.pane ?? null };
  }), FIB_PARTS);
}

test('a raised pane covers every overlay of the pane below it and takes its presses', async () => {
  await withPage(browser, { views: 'full', init, frames: false }, async ({ page, errors }) => {
    await until('the FIB tool rows', () => page.$eval('#fib', (el) => !!el.querySelector('.pattern-tools')
      && !!el.querySelector('.measure-tools') && el.closest('.pane').querySelector('.pane-bar.beam-toolbar') !== null));
    // As laid out, the FIB pane (later in the page) lies above the SEM pane.
    for (const o of await owners(page)) assert.equal(o.pane, 'fib', JSON.stringify(o));

    // A press on the SEM pane's bar, clear of the FIB pane, raises the SEM pane.
    const bar = await page.locator('[data-pane="sem"] .pane-bar').boundingBox();
    await page.mouse.click(bar.x + 12, bar.y + bar.height / 2);
    await until('the SEM pane raised', () => page.$eval('[data-pane="sem"]', (el) => Number(el.style.zIndex) >= 2));
    await screenshot(page.locator('#workspace'), 'raised-pane-covers-the-one-below');
    for (const o of await owners(page)) assert.equal(o.pane, 'sem', `${o.selector} shows through: ${JSON.stringify(o)}`);

    // A real press where the FIB grip and measurement buttons lie goes to the SEM pane.
    await page.evaluate(() => {
      window.__pressed = [];
      document.addEventListener('pointerdown', (e) => {
        window.__pressed.push(e.target.closest('[data-pane]')?.dataset.pane ?? null);
      }, true);
    });
    const before = await page.$eval('[data-pane="fib"]', (el) => el.style.cssText);
    for (const o of await owners(page)) {
      if (o.selector.endsWith('.pane-bar')) continue;
      await page.mouse.click(o.x, o.y);
    }
    assert.deepEqual(await page.evaluate(() => window.__pressed), ['sem', 'sem', 'sem']);
    assert.equal(await page.$eval('[data-pane="fib"]', (el) => el.style.cssText), before, 'the FIB pane was not moved, resized or raised');
    assert.deepEqual(errors, []);
  });
});
