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
  await withPage(browser, { images: [] }, async ({ page, errors }) => {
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

/**
 * The contrast ratio of the frame-rate text against its plate laid over each backdrop (an image
 * that is white, mid-grey or black where the text sits).
 */
function rateContrast(page, view, backdrops) {
  return page.$eval(`#${view} [data-fps]`, (el, grounds) => {
    const style = getComputedStyle(el);
    const rgba = (text) => {
      const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
      return [r, g, b, a];
    };
    const lum = (rgb) => {
      const [r, g, b] = rgb.map((c) => {
        const x = c / 255;
        return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const over = (top, under) => top.slice(0, 3).map((c, i) => c * top[3] + under[i] * (1 - top[3]));
    const plate = rgba(style.backgroundColor);
    const ink = rgba(style.color);
    return grounds.map((ground) => {
      const back = over(plate, ground);
      const [hi, lo] = [lum(over(ink, back)), lum(back)].sort((a, b) => b - a);
      return Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100;
    });
  }, backdrops);
}

// How long the FIB scan stays stopped before it resumes.
const PAUSE_MS = 6000;
const RATE_TEXT = /^(\d+ fps|\d+\.\d s\/帧)$/;
const rateText = (page, view) => page.$eval(`#${view} [data-fps]`, (el) => el.textContent);

test('the frame rate reads on any image and is gone while the scan is stopped', async () => {
  await withPage(browser, { images: ['fib'] }, async ({ page, errors }) => {
    await drawn(page, 'fib');
    await until('a FIB frame rate', async () => RATE_TEXT.test(await rateText(page, 'fib')));
    await invoke(page, 'operate', { op: { op: 'set_beam', beam: 'ion', update: { brightness: 1, contrast: 0.2 } } });
    const backdrops = [[255, 255, 255], [128, 128, 128], [0, 0, 0]];
    const ratios = await rateContrast(page, 'fib', backdrops);
    ratios.forEach((ratio, i) => assert.ok(ratio >= 4.5, `contrast ${ratio} on ${backdrops[i]}`));
    await until('a bright FIB frame', () => page.$eval('#fib canvas', (c) => {
      const { data } = c.getContext('2d').getImageData(0, 0, c.width, Math.min(c.height, 30));
      let sum = 0;
      for (let i = 0; i < data.length; i += 4) sum += data[i];
      return sum / (data.length / 4) > 200;
    }));
    await screenshot(page.locator('[data-pane="fib"]'), 'frame-rate-on-bright-fib');

    const scan = page.locator('[data-pane="fib"] [data-scan]');
    await scan.click();
    await until('the frozen view', async () => (await scanLine(page, 'fib'))[0] === '已停止扫描（画面定格）');
    await until('no frame rate while frozen', async () => (await rateText(page, 'fib')) === '');
    const frozenAt = Date.now();
    // The SEM view keeps grabbing: its frames are the clock of the pause.
    await until('a pause of some seconds', async () => {
      await page.waitForResponse((r) => new URL(r.url()).pathname === '/invoke/grab_image');
      return Date.now() - frozenAt > PAUSE_MS;
    });
    assert.equal(await rateText(page, 'fib'), '', 'still none after the pause');
    await scan.click();
    const resumedAt = Date.now();
    const back = await until('the frame rate again', async () => {
      const t = await rateText(page, 'fib');
      return RATE_TEXT.test(t) && t;
    });
    const seconds = back.endsWith('s/帧') ? Number.parseFloat(back) : 0;
    // The rate's window begins about when the scan resumes (within a nap of 500 ms, and timers
    // run late on a busy machine); one that took the pause in would read longer than the time
    // since the resume by the whole pause.
    const since = (Date.now() - resumedAt) / 1000;
    assert.ok(seconds <= since + PAUSE_MS / 2000, `${back} against ${since} s since the resume counts the pause`);
    assert.deepEqual(errors, []);
  });
});

test('the scale bar is a round length near a fifth of the field and the cross marks the centre', async () => {
  await withPage(browser, { images: ['sem'] }, async ({ page }) => {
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
  await withPage(browser, { images: ['sem'] }, async ({ page }) => {
    await drawn(page, 'sem');
    // Brightness 1 makes the whole picture white, 0 black. The black one comes with a scan of
    // about 8 s (1536 × 1024 pixels at 5 µs), long enough for the scan line to be watched over
    // many readings of the canvas.
    await setBeam(page, 'electron', { brightness: 1 });
    await until('a white picture', async () => (await darkRows(page, 'sem'))[0] === 0, 120000);
    await setBeam(page, 'electron', { brightness: 0, dwell_time: 5e-6 });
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
