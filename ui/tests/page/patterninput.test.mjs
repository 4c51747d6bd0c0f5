// The pattern editor's keys and pointers on the real page: one Escape does one thing, and a
// second pointer pressed during a drag leaves nothing behind.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  fibView, launchBrowser, loggedOps, settled, withPage,
} from './harness.mjs';
import { drawRectangle, drawnPatterns } from './patternpage.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const measuring = (page, view) => page.$eval(`#${view} [data-measure]`, (el) => el.classList.contains('active'));

test('Escape that ends a measuring tool keeps the pattern selection; the next Escape clears it', async () => {
  await withPage(browser, { views: ['fib'] }, async ({ page, errors }) => {
    const fib = await fibView(page);
    await drawRectangle(page, fib, [-40, -20], [40, 20]);
    assert.deepEqual((await drawnPatterns(page)).map(([c]) => c), ['pattern selected']);
    for (const view of ['fib', 'sem']) {
      await page.click(`#${view} [data-measure-tool="line"]`);
      assert.equal(await measuring(page, view), true);
      await page.keyboard.press('Escape');
      assert.equal(await measuring(page, view), false, `${view}: Escape ends the measuring tool`);
      assert.deepEqual((await drawnPatterns(page)).map(([c]) => c), ['pattern selected'], `${view}: the selection stays`);
    }
    await page.keyboard.press('Escape');
    assert.deepEqual((await drawnPatterns(page)).map(([c]) => c), ['pattern']);
    assert.deepEqual(errors, []);
  });
});

test('a second pointer pressed while a pattern is dragged leaves no drag behind', async () => {
  await withPage(browser, { views: ['fib'] }, async ({ page, errors }) => {
    const fib = await fibView(page);
    await drawRectangle(page, fib, [-60, -30], [60, 30]);
    await settled(page);
    const opsBefore = (await loggedOps(page)).length;
    const drawn = await drawnPatterns(page);
    const start = fib.at(0, 0);
    await page.mouse.move(start.x, start.y);
    await page.mouse.down();
    await page.mouse.move(start.x + 10, start.y + 5);
    // A second finger touches the same pattern and lifts while the mouse still drags.
    await page.evaluate(([x, y]) => {
      const target = document.elementFromPoint(x, y);
      for (const type of ['pointerdown', 'pointerup']) {
        target.dispatchEvent(new PointerEvent(type, {
          pointerId: 7, pointerType: 'touch', isPrimary: false, bubbles: true, cancelable: true, composed: true,
          clientX: x, clientY: y, button: 0, buttons: type === 'pointerdown' ? 1 : 0,
        }));
      }
    }, [start.x + 20, start.y + 10]);
    await page.mouse.move(start.x + 20, start.y + 10);
    await page.mouse.up();
    const dropped = await drawnPatterns(page);
    assert.notDeepEqual(dropped, drawn, 'the mouse moved the pattern');

    // The released pattern stays where it was dropped while the mouse hovers over it again.
    await page.mouse.move(start.x + 25, start.y + 12);
    await page.mouse.move(start.x + 35, start.y + 18);
    await settled(page);
    assert.deepEqual(await drawnPatterns(page), dropped);
    assert.equal((await loggedOps(page)).length, opsBefore, 'neither pointer moved the stage');
    assert.deepEqual(errors, []);
  });
});
