// The cell-lamella training scenario carried out on the real page: the scenario started in the
// training tab, the two trenches milled with the lamella template drawn over the cell in the FIB
// image, both faces polished with the polishing pair, the thickness read in the ground-truth tab,
// and the scenario scored by the training tab.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  dragPointer, FIRST_FRAME_MS, framed, invoke, launchBrowser, loggedOps, screenshot, settled, until, withPage,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const DONE = '加工完成（图形保留，可删除或再加工）';
const degree = Math.PI / 180;
// A cell of grid 1 that stands clear of the bars: the stage position that brings it under the
// SEM centre cross.
const CELL = { x: 50e-6, y: 40e-6 };
// The lamella's middle, above the grid plane along the FIB image's up direction: about half way
// up the cell.
const LAMELLA_HEIGHT = 1.5e-6;
const LAMELLA_WIDTH = 10e-6;

const operate = (page, op) => invoke(page, 'operate', { op });
const fibStatus = (page) => page.$eval('#fib [data-mill-status]', (el) => el.textContent);

/** Mills what the FIB image holds and skips to the end of the job through the pattern tool bar. */
async function millAndSkip(page, count) {
  const started = (await loggedOps(page)).filter((o) => o.op === 'start_patterning').length;
  await page.click('#fib [data-mill]');
  await until('the job started', async () => (await loggedOps(page)).filter((o) => o.op === 'start_patterning').length === started + 1);
  await settled(page);
  await page.click('#fib [data-mill-skip]');
  await until('the job done', async () => (await fibStatus(page)) === DONE);
  const starts = (await loggedOps(page)).filter((o) => o.op === 'start_patterning');
  assert.equal(starts.at(-1).error, null);
  assert.equal(starts.at(-1).patterns.length, count);
}

test('a cell lamella milled and polished through the page is about 200 nm thick and scored', async () => {
  await withPage(browser, { views: ['fib'], images: [] }, async ({ page, errors }) => {
    await until('a FIB frame', () => framed(page, 'fib'), FIRST_FRAME_MS);

    // The scenario, started from the training tab.
    await page.click('[data-tab="training"]');
    await until('the scenarios', async () => (await page.$$eval('[data-scenario] option', (o) => o.map((x) => x.value))).includes('lamella'));
    await page.selectOption('[data-scenario]', 'lamella');
    await page.click('[data-start]');
    await until('the goal', async () => (await page.textContent('.training-goal')).startsWith('细胞薄片：'));
    assert.equal(await page.textContent('.training-score'), '全部检查通过后显示得分。');

    // The stage: the sample to the eucentric height, the cell under the beams, and tilted so
    // that the ion beam meets the surface at 15°.
    let s = await invoke(page, 'operate', { op: { op: 'get_state' } });
    await operate(page, { op: 'move_stage', z: s.specimen.z, relative: true });
    await operate(page, { op: 'move_stage', x: CELL.x, y: CELL.y, tilt: -23 * degree });
    s = await operate(page, { op: 'fast_forward', which: ['stage'] });
    assert.ok(Math.abs(s.specimen.z) < 1e-9, `height ${s.specimen.z}`);
    assert.ok(Math.abs(s.ion.surface_angle - 15 * degree) < 1e-9, `ion surface angle ${s.ion.surface_angle / degree}°`);
    assert.ok(s.centre_layers.some(([m]) => m === 'cytoplasm'), JSON.stringify(s.centre_layers));

    // Where the cell's middle shows in the FIB image: the ion beam lands off the SEM's centre
    // by its image offset, so the coincidence point sits at minus that offset in the image.
    const box = await page.locator('#fib').boundingBox();
    const [W, H] = await page.$eval('#fib', (el) => [el.clientWidth, el.clientHeight]);
    const p = s.ion.horizontal_field_width / W;
    const [ox, oy] = s.ion.image_offset;
    const at = (x, y) => ({ x: box.x + W / 2 + x / p, y: box.y + H / 2 - y / p });

    // The trenches: Ice, 25 µm along the beam, the lamella template across the cell.
    await page.click('[data-tab="patterning"]');
    await page.selectOption('[data-pp-application]', 'ice');
    await page.selectOption('[data-pp-depth]', '25');
    await page.click('#fib [data-shape="lamella"]');
    const y = -oy + LAMELLA_HEIGHT;
    await dragPointer(page, at(-ox - LAMELLA_WIDTH / 2, y), at(-ox + LAMELLA_WIDTH / 2, y));
    assert.equal(await page.$$eval('#fib [data-patterns] .pattern', (q) => q.length), 2);
    await millAndSkip(page, 2);
    const rough = (await loggedOps(page)).filter((o) => o.op === 'start_patterning').at(-1).patterns;
    assert.deepEqual(rough.map((q) => [q.shape, q.application, q.depth]), [
      ['regular_cross_section', 'ice', 25e-6], ['regular_cross_section', 'ice', 25e-6]]);
    assert.ok(Math.abs((rough[0].centre[1] + rough[1].centre[1]) / 2 - y) <= p, 'the template sits where it was drawn');
    await screenshot(page, 'lamella-trenches');

    // Both faces polished with the pair that keeps the target thickness, in the same field.
    await page.click('text=加抛光 CCS（贴着目标厚度）');
    assert.equal(await page.$$eval('#fib [data-patterns] .pattern', (q) => q.length), 4);
    await millAndSkip(page, 4);
    await screenshot(page, 'lamella-polished');

    // Back level, the SEM looks down on the lamella; the ground-truth tab reads its thickness.
    await operate(page, { op: 'move_stage', tilt: 0 });
    await operate(page, { op: 'fast_forward', which: ['stage'] });
    await page.click('[data-tab="truth"]');
    const reading = await until('the thickness reading', async () => {
      const text = await page.textContent('[data-thinnest]');
      return /^中心十字处最薄方向厚度（薄片厚度）：细胞质 \d+ nm/.test(text) && text;
    });
    const nm = Number(/细胞质 (\d+) nm/.exec(reading)[1]);
    assert.ok(nm >= 150 && nm <= 250, reading);

    // The training tab scores the scenario.
    await page.click('[data-tab="training"]');
    const total = await until('the score', async () => {
      const text = await page.textContent('.training-score');
      return text.startsWith('完成！得分') && text;
    });
    const checks = await page.$$eval('.training-checks li', (items) => items.map((li) => [li.className, li.textContent]));
    assert.deepEqual(checks, [
      ['ok', '✓ 中心十字处是细胞材料（Cytoplasm）'],
      ['ok', `✓ 最薄方向厚度 120–350 nm（两面都切开）（${nm} nm）`],
    ]);
    const status = await invoke(page, 'training_status');
    assert.equal(status.evaluation.done, true);
    assert.match(total, new RegExp(`^完成！得分 ${Math.round(status.evaluation.total)} / 100`));
    await screenshot(page, 'lamella-scored');
    assert.deepEqual(errors, []);
  });
});
