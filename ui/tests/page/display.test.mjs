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

/** [rows of the canvas that are mostly black, all its rows]. */
function darkRows(page, view) {
  return page.$eval(`#${view} canvas`, (c) => {
    const { data } = c.getContext('2d').getImageData(0, 0, c.width, c.height);
    let dark = 0;
    for (let y = 0; y < c.height; y += 1) {
      let sum = 0;
      for (let x = 0; x < c.width; x += 1) sum += data[(y * c.width + x) * 4];
      if (sum / c.width < 128) dark += 1;
    }
    return [dark, c.height];
  });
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

test('a slow scan is revealed row by row over its scan time', async () => {
  await withPage(browser, {}, async ({ page }) => {
    await drawn(page, 'sem');
    // Brightness 1 makes the whole picture white, 0 black. The black one comes with a scan of
    // about 31 s, longer than a frame takes to render, so the scan line can be watched.
    await setBeam(page, 'electron', { brightness: 1 });
    await until('a white picture', async () => (await darkRows(page, 'sem'))[0] === 0, 120000);
    await setBeam(page, 'electron', { brightness: 0, dwell_time: 2e-5 });
    const seen = [];
    await until('a black picture', async () => {
      const [dark, rows] = await darkRows(page, 'sem');
      seen.push(dark);
      return dark === rows;
    }, 180000);
    const rows = (await darkRows(page, 'sem'))[1];
    const between = new Set(seen.filter((n) => n > 0 && n < rows));
    assert.ok(between.size >= 3, `the black rows came in steps: ${JSON.stringify(seen)}`);
    assert.ok(seen.every((n, i) => i === 0 || n >= seen[i - 1]), `rows once black stay black: ${JSON.stringify(seen)}`);
  });
});
