// What a beam view shows over its image: the info line, the scan button, the scale bar, the
// centre cross, and a slow scan revealed row by row.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { invoke, launchBrowser, screenshot, until, withPage } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const drawn = (page, view) => until(`a drawn ${view} frame`, () => page.$eval(`#${view} [data-scale]`, (el) => el.textContent !== ''), 60000);
const setBeam = (page, beam, update) => invoke(page, 'operate', { op: { op: 'set_beam', beam, update } });

/** The info line, the scan button's text and whether it reads as scanning. */
function scanLine(page, view) {
  return page.evaluate((v) => {
    const scan = document.querySelector(`[data-pane="${v}"] [data-scan]`);
    const info = document.querySelector(`#${v} [data-info]`);
    return [info.textContent, scan.textContent, scan.classList.contains('scanning')];
  }, view);
}

/** Mean grey level of a band of canvas rows, from `from` to `to` as fractions of its height. */
function bandMean(page, view, from, to) {
  return page.$eval(`#${view} canvas`, (c, [a, b]) => {
    const y0 = Math.floor(a * c.height);
    const rows = Math.max(1, Math.floor(b * c.height) - y0);
    const { data } = c.getContext('2d').getImageData(0, y0, c.width, rows);
    let sum = 0;
    for (let i = 0; i < data.length; i += 4) sum += data[i];
    return sum / (data.length / 4);
  }, [from, to]);
}

test('the info line and the scan button follow the beam through off, scanning and frozen', async () => {
  await withPage(browser, {}, async ({ page, errors }) => {
    await drawn(page, 'sem');
    const scan = page.locator('[data-pane="sem"] [data-scan]');
    const cases = [
      ['switched off from outside', () => setBeam(page, 'electron', { on: false }), ['束流关', '▶ 开束', false]],
      ['switched on by the scan button', () => scan.click(), ['', '⏸ 停止', true]],
      ['frozen by the scan button', () => scan.click(), ['已停止扫描（画面定格）', '▶ 扫描', false]],
    ];
    for (const [what, act, want] of cases) {
      await act();
      await until(what, async () => JSON.stringify(await scanLine(page, 'sem')) === JSON.stringify(want), 60000);
    }
    // The FIB view is independent of the SEM's scan button.
    assert.deepEqual(await scanLine(page, 'fib'), ['', '⏸ 停止', true]);
    assert.deepEqual(errors, []);
  });
});

test('the scale bar is a round length near a fifth of the field and the cross marks the centre', async () => {
  await withPage(browser, {}, async ({ page }) => {
    await drawn(page, 'sem');
    const cases = [
      [2e-4, '20 µm', 2e-5],
      [1e-3, '200 µm', 2e-4],
      [7e-5, '10 µm', 1e-5],
      [3e-6, '500 nm', 5e-7],
    ];
    for (const [hfw, label, length] of cases) {
      await invoke(page, 'operate', { op: { op: 'set_field_width', beam: 'electron', horizontal_field_width: hfw } });
      await until(`the label ${label}`, async () => (await page.$eval('#sem [data-scale]', (el) => el.textContent)) === label, 60000);
      const [barWidth, viewWidth] = await page.evaluate(() => [
        document.querySelector('#sem .scalebar').getBoundingClientRect().width, document.getElementById('sem').clientWidth,
      ]);
      assert.ok(Math.abs(barWidth - (length / hfw) * viewWidth) < 0.5, `${label}: ${barWidth} px of ${viewWidth}`);
    }
    for (const view of ['sem', 'fib']) {
      const [cross, box] = await page.evaluate((v) => {
        const c = document.querySelector(`#${v} .centre-cross`).getBoundingClientRect();
        const el = document.getElementById(v);
        const b = el.getBoundingClientRect();
        return [[c.x + c.width / 2, c.y + c.height / 2], [b.x + el.clientLeft + el.clientWidth / 2, b.y + el.clientTop + el.clientHeight / 2]];
      }, view);
      assert.ok(Math.abs(cross[0] - box[0]) <= 1 && Math.abs(cross[1] - box[1]) <= 1, `${view} cross at ${cross}, centre ${box}`);
    }
    await screenshot(page.locator('[data-pane="sem"]'), 'scale-bar-500nm');
  });
});

test('a slow scan is revealed from the top down over its scan time', async () => {
  await withPage(browser, {}, async ({ page }) => {
    await drawn(page, 'sem');
    // About 6 s per scan: slow enough to watch the scan line pass.
    await setBeam(page, 'electron', { dwell_time: 4e-6, brightness: 1, contrast: 0.5 });
    await until('a bright picture', async () => (await bandMean(page, 'sem', 0.9, 1)) > 150, 90000);
    const bright = await bandMean(page, 'sem', 0.9, 1);
    await setBeam(page, 'electron', { brightness: 0 });
    const seen = [];
    const dark = (v) => v < bright / 3;
    await until('the dark picture to reach the bottom', async () => {
      const top = await bandMean(page, 'sem', 0, 0.1);
      const bottom = await bandMean(page, 'sem', 0.9, 1);
      seen.push([dark(top), dark(bottom)]);
      return dark(bottom);
    }, 90000);
    assert.ok(seen.some(([top, bottom]) => top && !bottom), `the top turned dark before the bottom: ${JSON.stringify(seen)}`);
    assert.ok(!seen.some(([top, bottom]) => !top && bottom), 'never the bottom first');
  });
});
