// Milling with the FIB scan turned: a box drawn on the FIB image is milled where it is drawn,
// along its drawn length, at every scan rotation, as the next FIB frame shows it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  dragPointer, fibView, framesLater, invoke, launchBrowser, loggedOps, screenshot, until, withPage,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const DONE = '加工完成（图形保留，可删除或再加工）';
// The box: 16 × 4 µm, its centre 25 µm right of and 15 µm above the image centre.
const CENTRE = [25e-6, 15e-6];
const SIZE = [16e-6, 4e-6];

// Where the box is read: five stations along its length, each a line of points across it from
// 3 µm below its centre line to 3 µm above (its long sides lie at ±2 µm); and points beside it.
const ALONG = [-6e-6, -3e-6, 0, 3e-6, 6e-6];
const ACROSS = Array.from({ length: 16 }, (_, k) => -3e-6 + k * 0.4e-6);
const UNDER = ALONG.flatMap((x) => ACROSS.map((y) => [CENTRE[0] + x, CENTRE[1] + y]));
const BESIDE = [[-11e-6, 0], [11e-6, 0], [0, 5e-6], [0, -5e-6], [-6e-6, 5e-6], [6e-6, -5e-6]]
  .map(([x, y]) => [CENTRE[0] + x, CENTRE[1] + y]);

/**
 * The mean grey level of a FIB frame of the view's size around each plane point (a window of
 * about 0.4 µm), averaged over 16 frames so that the noise stays far below a milled trench.
 */
function greyAt(page, points) {
  return page.evaluate(async (pts) => {
    const view = document.getElementById('fib');
    const width = view.clientWidth;
    const height = view.clientHeight;
    const buffer = await globalThis.invoke('grab_image', {
      request: { beam: 'ion', width, height, dwell_time: null, frames: 16 },
    });
    const length = new DataView(buffer).getUint32(0, true);
    const header = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, length)));
    const pixels = new Uint8Array(buffer, 4 + length);
    const p = header.pixel_size;
    const r = Math.max(1, Math.round(0.2e-6 / p));
    return pts.map(([x, y]) => {
      const cx = Math.round(x / p + width / 2 - 0.5);
      const cy = Math.round(height / 2 - y / p - 0.5);
      let sum = 0;
      let n = 0;
      for (let j = cy - r; j <= cy + r; j += 1) {
        for (let i = cx - r; i <= cx + r; i += 1) {
          sum += pixels[j * width + i];
          n += 1;
        }
      }
      return sum / n;
    });
  }, points);
}

// A tall FIB pane, so that the box lies clear of its tool rows and shows in the screenshots.
const init = (page) => page.addInitScript(() => {
  localStorage.setItem('quorin-layout-v1', JSON.stringify({
    panes: {
      sem: { x: 0, y: 0, w: 0.25, h: 0.45 },
      chamber: { x: 0, y: 0.55, w: 0.25, h: 0.45 },
      fib: { x: 0.3, y: 0, w: 0.7, h: 1 },
    },
    dock: 300,
    collapsed: false,
  }));
});

for (const degrees of [0, 90, 180, 270]) {
  test(`a box drawn on the FIB image with the scan turned ${degrees}° is milled where it is drawn`, async () => {
    await withPage(browser, { views: 'full', init }, async ({ page, errors }) => {
      const turn = (degrees * Math.PI) / 180;
      const turned = await invoke(page, 'operate', { op: { op: 'set_beam', beam: 'ion', update: { scan_rotation: turn } } });
      assert.ok(Math.abs(Math.cos(turned.ion.scan_rotation - turn) - 1) < 1e-9, JSON.stringify(turned.ion.scan_rotation));
      const fib = await fibView(page);
      const greyBefore = await greyAt(page, [...UNDER, ...BESIDE]);

      await page.click('#fib [data-shape="rectangle"]');
      const [x0, y0] = [CENTRE[0] - SIZE[0] / 2, CENTRE[1] + SIZE[1] / 2];
      const [x1, y1] = [CENTRE[0] + SIZE[0] / 2, CENTRE[1] - SIZE[1] / 2];
      await dragPointer(page, fib.atPlane([x0, y0]), fib.atPlane([x1, y1]));
      await page.click('#fib [data-mill]');
      await until('the job running', async () => (await page.textContent('#fib [data-mill]')) === '停止加工');
      await page.click('#fib [data-mill-skip]');
      await until('the job done', async () => (await page.textContent('#fib [data-mill-status]')) === DONE);
      const [started] = (await loggedOps(page)).filter((o) => o.op === 'start_patterning');
      const [drawn] = started.patterns;
      assert.ok(Math.abs(drawn.centre[0] - CENTRE[0]) < 0.5e-6 && Math.abs(drawn.centre[1] - CENTRE[1]) < 0.5e-6, JSON.stringify(drawn));
      assert.ok(Math.abs(drawn.size[0] - SIZE[0]) < 0.5e-6 && Math.abs(drawn.size[1] - SIZE[1]) < 0.5e-6, JSON.stringify(drawn));

      const greyAfter = await greyAt(page, [...UNDER, ...BESIDE]);
      await framesLater(page);
      await screenshot(page.locator('[data-pane="fib"]'), `milled-with-scan-turned-${degrees}`);
      const change = (a, b) => a.map((v, i) => Math.abs(v - b[i]));
      // At each station the line across the box shows the trench (its floor, its walls): the
      // largest change along it.
      const across = change(greyAfter.slice(0, UNDER.length), greyBefore.slice(0, UNDER.length));
      const under = ALONG.map((_, i) => Math.max(...across.slice(i * ACROSS.length, (i + 1) * ACROSS.length)));
      const besideBefore = greyBefore.slice(UNDER.length);
      const besideAfter = greyAfter.slice(UNDER.length);
      const beside = change(besideAfter, besideBefore);
      const detail = JSON.stringify({ under, beside, besideBefore, besideAfter });
      for (const d of under) assert.ok(d > 20, `a part of the box was not milled: ${detail}`);
      for (const d of beside) assert.ok(d < 8, `the milling reached beside the box: ${detail}`);
      assert.deepEqual(errors, []);
    });
  });
}
