// The measurement tool and the needle overlay on the real page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  dragPointer, FIRST_FRAME_MS, framed, framesLater, invoke, launchBrowser, loggedOps, screenshot, until, withPage,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// States reach the page with its frames, and the first frame of a freshly started simulator can
// take a while on a loaded machine.
const operate = (page, op) => invoke(page, 'operate', { op });

async function viewCentre(page, id) {
  const box = await page.locator(`#${id}`).boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2, box };
}

test('a line 30 px right and 40 px up reads 50 px of field and 53.1°; a box reads its sides and area', async () => {
  await withPage(browser, { views: 'full' }, async ({ page, errors }) => {
    await until('a SEM frame', () => framed(page, 'sem'), FIRST_FRAME_MS);
    const { x, y } = await viewCentre(page, 'sem');
    const [hfw, width] = await page.evaluate(async () => {
      const s = await globalThis.invoke('operate', { op: { op: 'get_state' } });
      return [s.electron.horizontal_field_width, document.getElementById('sem').clientWidth];
    });
    const micrometres = ((50 * hfw) / width) * 1e6;
    await page.click('#sem [data-measure-tool="line"]');
    assert.equal(await page.$eval('#sem [data-measure]', (el) => el.classList.contains('active')), true);
    const before = (await loggedOps(page)).length;
    await dragPointer(page, { x, y }, { x: x + 30, y: y - 40 });
    const text = await page.$eval('#sem [data-measure] text', (el) => el.textContent);
    assert.equal(text, `${micrometres.toFixed(2)} µm · 53.1°`);
    assert.equal((await loggedOps(page)).length, before, 'measuring sends nothing and does not move the stage');

    // A press and release in one place adds nothing.
    await page.mouse.click(x - 50, y + 50);
    assert.equal(await page.$$eval('#sem [data-measure] g', (g) => g.length), 1);

    await page.click('#sem [data-measure-tool="box"]');
    await dragPointer(page, { x: x - 100, y: y - 60 }, { x: x - 40, y: y - 20 });
    const [w, h] = [60, 40].map((px) => ((px * hfw) / width) * 1e6);
    const boxText = await page.$$eval('#sem [data-measure] text', (els) => els.map((el) => el.textContent));
    assert.equal(boxText[1], `${w.toFixed(2)} µm × ${h.toFixed(2)} µm · ${(w * h).toFixed(2)} µm²`);
    await screenshot(page.locator('#sem'), 'measure-sem');

    // Escape ends the tool; 清除 removes every measurement.
    await page.keyboard.press('Escape');
    assert.equal(await page.$eval('#sem [data-measure]', (el) => el.classList.contains('active')), false);
    await page.click('#sem [data-measure-clear]');
    assert.equal(await page.$$eval('#sem [data-measure] g', (g) => g.length), 0);
    assert.deepEqual(errors, []);
  });
});

test('a measurement tool and a pattern tool switch each other off', async () => {
  await withPage(browser, {}, async ({ page }) => {
    await until('the FIB tools', () => page.$('#fib [data-shape="rectangle"]'));
    await page.click('#fib [data-shape="rectangle"]');
    await page.click('#fib [data-measure-tool="line"]');
    const state = () => page.evaluate(() => [
      document.querySelector('#fib [data-shape="rectangle"]').classList.contains('active'),
      document.querySelector('#fib [data-measure-tool="line"]').classList.contains('active'),
    ]);
    assert.deepEqual(await state(), [false, true]);
    await page.click('#fib [data-shape="rectangle"]');
    assert.deepEqual(await state(), [true, false]);
  });
});

test('the needle overlay appears once the needle is in and Ctrl+J toggles it only while inserted', async () => {
  await withPage(browser, { views: 'full' }, async ({ page, errors }) => {
    await until('a SEM frame', () => framed(page, 'sem'), FIRST_FRAME_MS);
    const shown = () => page.$$eval('.needle-mode', (layers) => layers.map((l) => !l.hidden));
    assert.deepEqual(await shown(), [false, false]);
    await page.keyboard.press('Control+j');
    assert.deepEqual(await shown(), [false, false], 'Ctrl+J with the needle out does nothing');

    // Focused exactly on the sample (as the ground-truth tab's shortcut does), linked, inserted.
    const { electron } = await operate(page, { op: 'get_state' });
    await operate(page, { op: 'set_beam', beam: 'electron', update: { working_distance: electron.sample_distance } });
    await operate(page, { op: 'link_z' });
    await operate(page, { op: 'needle_insert' });
    await operate(page, { op: 'fast_forward', which: ['needle'] });
    await until('the overlay on both views', async () => (await shown()).every(Boolean), FIRST_FRAME_MS);
    const strip = await page.$$eval('#fib .needle-zstrip > *', (els) => els.map((e) => [e.className, e.textContent]));
    assert.deepEqual(strip.slice(0, 3), [['needle-zstrip-label', 'Z+'], ['needle-zstrip-arrow', '⇕'], ['needle-zstrip-label', 'Z\u2212']]);
    assert.match(strip[3][1], /^(离表面 \d+(\.\d)? [µn]m|下方 2 mm 内无样品)$/);
    await screenshot(page, 'needle-overlay');
    // The badge keeps to one line at the top of each view, clear of the measurement buttons.
    for (const view of ['sem', 'fib']) {
      const [badge, tools, lineHeight] = await page.evaluate((v) => {
        const box = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
        const b = document.querySelector(`#${v} .needle-badge`);
        return [box(b), box(document.querySelector(`#${v} .measure-tools`)), Number.parseFloat(getComputedStyle(b).fontSize) * 1.4];
      }, view);
      assert.ok(badge.bottom - badge.top <= lineHeight + 8, `${view}: the badge wraps (${JSON.stringify(badge)})`);
      const apart = badge.right <= tools.left || tools.right <= badge.left || badge.bottom <= tools.top || tools.bottom <= badge.top;
      assert.ok(apart, `${view}: the badge covers the measurement buttons ${JSON.stringify([badge, tools])}`);
    }

    const prevented = () => page.evaluate(() => {
      const e = new KeyboardEvent('keydown', { key: 'j', ctrlKey: true, cancelable: true });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(await prevented(), true);
    assert.deepEqual(await shown(), [false, false], 'Ctrl+J turns the mode off');
    await framesLater(page);
    assert.deepEqual(await shown(), [false, false], 'the mode stays off through further states');
    await page.keyboard.press('Control+j');
    assert.deepEqual(await shown(), [true, true]);

    await operate(page, { op: 'needle_retract' });
    await operate(page, { op: 'fast_forward', which: ['needle'] });
    await until('the overlay gone', async () => (await shown()).every((v) => !v), FIRST_FRAME_MS);
    assert.equal(await prevented(), false, 'with the needle out the key is let through');
    const ops = (await loggedOps(page)).map((o) => o.op);
    assert.ok(ops.includes('needle_insert') && ops.includes('needle_retract'));
    assert.deepEqual(errors, []);
  });
});
