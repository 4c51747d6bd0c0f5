// The "⋯" fold of a toolbar while its controls are in use: a level slider keeps the focus and its
// drag across a field-width change that makes the toolbar fold again, at the smallest window
// (where the slider lies behind the "⋯") and at the default size (where it lies in the row); a
// focused control where the row would fold stays until it is let go.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { invoke, launchBrowser, screenshot, until, withPage } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const BAR = '[data-pane="fib"] .pane-bar';
const SLIDER = `${BAR} [data-level="contrast"]`;
const hfwChip = (page) => page.$eval(`${BAR} [data-menu="hfw"]`, (el) => el.textContent);
const setFieldWidth = (page, hfw) => invoke(page, 'operate', { op: { op: 'set_field_width', beam: 'ion', horizontal_field_width: hfw } });

/**
 * Resolves after three animation frames of the page: a size change seen in one frame is folded in
 * the frame after it, and a callback asked for in the same frame as that fold may run before it.
 */
const frames = (page) => page.evaluate(() => new Promise((resolve) => {
  requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(resolve)));
}));

/**
 * Changes the FIB field width behind the page's back (as a script would) and waits until the
 * toolbar shows it and the row has been folded again.
 */
async function changeFieldWidth(page, hfw, label) {
  await setFieldWidth(page, hfw);
  await until(`the chip reading ${label}`, async () => (await hfwChip(page)) === label);
  await frames(page);
}

/**
 * Counts from now on every time the control of `selector` (a slider's label) leaves its place, the
 * row or the fold panel: each is a move that takes the focus and ends a drag.
 */
const watchMoves = (page, selector = SLIDER) => page.$eval(selector, (input) => {
  const control = input.closest('label') ?? input;
  globalThis.moves = 0;
  new MutationObserver((records) => {
    for (const r of records) if ([...r.removedNodes].includes(control)) globalThis.moves += 1;
  }).observe(control.closest('.pane-bar'), { childList: true, subtree: true });
});

/** Where the slider is: behind the "⋯" (in the panel, opened) or in the row. */
async function showSlider(page) {
  const folded = await page.$eval(SLIDER, (input) => input.closest('.fold-panel') !== null);
  if (folded) await page.click(`${BAR} > .fold-more`);
  return folded;
}

/** A page point at `fraction` of the slider's width, on its middle line (measured now). */
async function along(page, fraction) {
  const r = await page.locator(SLIDER).boundingBox();
  return { x: r.x + r.width * fraction, y: r.y + r.height / 2 };
}

/** Moves the mouse to `fraction` of the slider's width. */
async function pointAlong(page, fraction) {
  const { x, y } = await along(page, fraction);
  await page.mouse.move(x, y);
}

for (const [width, height, folded] of [[1000, 640, true], [1440, 900, false]]) {
  test(`at ${width}×${height} a focused level slider and its drag outlast a field-width change`, async () => {
    await withPage(browser, { viewport: { width, height }, views: ['fib'], images: [] }, async ({ page, errors }) => {
      await until('the FIB toolbar', async () => (await hfwChip(page)) === 'HFW 200 µm');
      assert.equal(await showSlider(page), folded, `the contrast slider ${folded ? 'is' : 'is not'} folded`);
      await watchMoves(page);

      // Focused: the field-width change refolds the row and leaves the slider alone.
      await page.focus(SLIDER);
      await changeFieldWidth(page, 3e-6, 'HFW 3 µm');
      await screenshot(page.locator('[data-pane="fib"]'), `focused-slider-${width}x${height}`);
      const after = await page.evaluate((sel) => ({
        focused: document.activeElement === document.querySelector(sel),
        moves: globalThis.moves,
        panelOpen: !document.querySelector('[data-pane="fib"] .pane-bar > .fold-panel').hidden,
      }), SLIDER);
      assert.deepEqual(after, { focused: true, moves: 0, panelOpen: folded });

      // Dragged: pressed at a fifth of the slider, the change comes at two fifths, the release at
      // four fifths.
      await pointAlong(page, 0.2);
      await page.mouse.down();
      await pointAlong(page, 0.4);
      await changeFieldWidth(page, 2e-4, 'HFW 200 µm');
      const end = await along(page, 0.8);
      await page.mouse.move(end.x - 10, end.y);
      await page.mouse.move(end.x, end.y);
      await page.mouse.up();
      const value = Number(await page.$eval(SLIDER, (input) => input.value));
      // A press where the pointer let go gives the value that point stands for.
      await page.mouse.click(end.x, end.y);
      const there = Number(await page.$eval(SLIDER, (input) => input.value));
      assert.ok(value === there && value > 0.6, `the drag ends at ${value}, not at ${there} where the pointer let go`);
      assert.equal(await page.evaluate(() => globalThis.moves), 0);
      assert.equal(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), SLIDER), true);
      await until('the contrast sent', async () => (await invoke(page, 'operate', { op: { op: 'get_state' } })).ion.contrast === value);
      await screenshot(page.locator('[data-pane="fib"]'), `dragged-slider-${width}x${height}`);
      assert.deepEqual(errors, []);
    });
  });
}

test('a focused control at the row\'s end stays in the row while the window shrinks, and folds once let go', async () => {
  await withPage(browser, { views: 'full', frames: false }, async ({ page, errors }) => {
    const AUTO = `${BAR} [data-auto-cb]`;
    const where = () => page.evaluate((sel) => {
      const auto = document.querySelector(sel);
      return {
        focused: document.activeElement === auto,
        folded: auto.parentElement.classList.contains('fold-panel'),
        more: !auto.closest('.pane-bar').querySelector(':scope > .fold-more').hidden,
        moves: globalThis.moves,
      };
    }, AUTO);
    await until('the FIB toolbar', async () => (await hfwChip(page)) === 'HFW 200 µm');
    await page.focus(AUTO);
    await watchMoves(page, AUTO);
    assert.deepEqual(await where(), { focused: true, folded: false, more: false, moves: 0 });

    // The row no longer fits, but its last control has the focus: it stays where it is.
    await page.setViewportSize({ width: 1000, height: 640 });
    await frames(page);
    assert.deepEqual(await where(), { focused: true, folded: false, more: false, moves: 0 });
    await screenshot(page.locator('[data-pane="fib"]'), 'focused-at-the-end');

    // Let go, the row folds.
    await page.$eval(AUTO, (button) => button.blur());
    await until('the row folded', async () => (await where()).folded);
    assert.deepEqual(await where(), { focused: false, folded: true, more: true, moves: 1 });
    await page.click(`${BAR} > .fold-more`);
    await screenshot(page.locator('[data-pane="fib"]'), 'folded-once-let-go');
    assert.deepEqual(errors, []);
  });
});
