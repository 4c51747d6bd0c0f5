// The beam views' modifier drags in the real page: focus, stigmator and beam shift, each read
// back from the session log.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  invoke, launchBrowser, sentOps, settled, until, withPage,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const near = (a, b, rel = 1e-9) => Math.abs(a - b) <= Math.max(Math.abs(b) * rel, 1e-15);
const drawn = (page, view) => until(`a drawn ${view} frame`, () => page.$eval(`#${view} [data-scale]`, (el) => el.textContent !== ''));

test('modifier drags focus, correct astigmatism and shift the beam by the drag', async () => {
  await withPage(browser, {}, async ({ page, errors }) => {
    await drawn(page, 'sem');
    await drawn(page, 'fib');
    const DX = 20;
    const DY = 10;
    // [what, view, beam, keys held, mouse button, the op expected, the value it carries from the state before]
    const cases = [
      ['Shift drag focuses the SEM', 'sem', 'electron', ['Shift'], 'left', 'set_focus',
        (b, p, k) => b.working_distance + DX * p * k * 3],
      ['a right-button drag focuses the FIB', 'fib', 'ion', [], 'right', 'set_focus',
        (b, p, k) => b.working_distance + DX * p * k * 25],
      ['Alt drag moves the SEM stigmator', 'sem', 'electron', ['Alt'], 'left', 'stigmator',
        (b) => [b.stigmator[0] + DX * 2e-4, b.stigmator[1] - DY * 2e-4]],
      ['Alt with Shift still moves the FIB stigmator', 'fib', 'ion', ['Alt', 'Shift'], 'left', 'stigmator',
        (b) => [b.stigmator[0] + DX * 0.004, b.stigmator[1] - DY * 0.004]],
      ['Control drag shifts the SEM beam', 'sem', 'electron', ['Control'], 'left', 'beam_shift',
        (b, p) => [b.beam_shift[0] - DX * p, b.beam_shift[1] + DY * p]],
    ];
    for (const [what, view, beam, keys, button, kind, expected] of cases) {
      const before = await invoke(page, 'operate', { op: { op: 'get_state' } });
      const [clientW, canvasW] = await page.$eval(`#${view}`, (el) => [el.clientWidth, el.querySelector('canvas').width]);
      const b = before[beam];
      const p = b.horizontal_field_width / clientW;
      const want = expected(b, p, clientW / canvasW);
      const n = (await sentOps(page)).length;
      const box = await page.locator(`#${view} canvas`).boundingBox();
      const [x, y] = [Math.round(box.x + box.width / 3), Math.round(box.y + box.height / 3)];
      await page.mouse.move(x, y);
      for (const key of keys) await page.keyboard.down(key);
      await page.mouse.down({ button });
      await page.mouse.move(x + DX, y + DY);
      await page.mouse.up({ button });
      for (const key of keys) await page.keyboard.up(key);
      await until(what, async () => (await sentOps(page)).length > n);
      await settled(page);
      const ops = (await sentOps(page)).slice(n);
      const last = ops.at(-1);
      assert.equal(last.error, null, what);
      if (kind === 'set_focus') {
        assert.deepEqual(ops.map((o) => [o.op, o.beam]), [['set_focus', beam]], what);
        assert.ok(near(last.working_distance, want), `${what}: ${last.working_distance} vs ${want}`);
      } else {
        assert.deepEqual(ops.map((o) => [o.op, o.beam, Object.keys(o.update)]), [['set_beam', beam, [kind]]], what);
        assert.ok(near(last.update[kind][0], want[0]) && near(last.update[kind][1], want[1]),
          `${what}: ${JSON.stringify(last.update[kind])} vs ${JSON.stringify(want)}`);
      }
      assert.equal(await page.$eval(`#${view}`, (el) => el.classList.contains('focusing') || el.classList.contains('dragging')), false,
        'the drag has ended');
    }
    assert.deepEqual(errors, []);
  });
});
