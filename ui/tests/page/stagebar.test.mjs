// The stage bar of the real page: read-outs, typed entry, tilt slider, dial and Z joystick.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  callsLater, framed, invoke, launchBrowser, sentOps, screenshot, settled, until, withPage,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const readouts = (page) => page.$$eval('.stage-bar .axis-value', (bs) => bs.map((b) => [b.dataset.axis, b.textContent]));
const opsAfter = async (page, n) => (await sentOps(page)).slice(n).map(({ error, ...op }) => op);
const ready = (page) => until('the read-outs', async () => (await readouts(page)).every(([, t]) => t !== ''));

test('the read-outs show the stage; typed entry sends one axis and nothing for text that is not a number', async () => {
  await withPage(browser, { images: [] }, async ({ page, errors }) => {
    await ready(page);
    const shown = Object.fromEntries(await readouts(page));
    assert.match(shown.x, /^-?\d+\.\d{3} mm$/);
    assert.match(shown.tilt, /^-?\d+\.\d°$/);
    await screenshot(page.locator('[data-pane="chamber"]'), 'stage-bar');
    const cases = [
      ['x', '12.5', 'Enter', [{ op: 'move_stage', x: 0.0125, relative: false }]],
      ['y', 'abc', 'Enter', []],
      ['y', '   ', 'Enter', []],
      ['z', '3', 'Escape', []],
      ['tilt', '10', 'Enter', [{ op: 'move_stage', tilt: (10 * Math.PI) / 180, relative: false }]],
    ];
    for (const [axis, typed, key, want] of cases) {
      const n = (await sentOps(page)).length;
      await page.click(`.stage-bar [data-axis="${axis}"]`);
      const input = page.locator('.stage-bar .axis-input');
      assert.match(await input.inputValue(), axis === 'tilt' ? /^-?\d+\.\d{2}$/ : /^-?\d+\.\d{4}$/, 'one decimal more');
      await input.fill(typed);
      await input.press(key);
      await settled(page);
      assert.deepEqual(await opsAfter(page, n), want, `${axis} ${typed} ${key}`);
      assert.equal(await page.locator('.stage-bar .axis-input').count(), 0);
      assert.equal(await page.locator(`.stage-bar [data-axis="${axis}"]`).count(), 1, 'the read-out is back');
    }
    await until('X reads the new target', async () => Object.fromEntries(await readouts(page)).x === '12.500 mm', 20000);
    assert.deepEqual(errors, []);
  });
});

test('tilt slider steps are coalesced and the dial sends the pointer angle', async () => {
  await withPage(browser, { images: [] }, async ({ page }) => {
    await ready(page);
    const n = (await sentOps(page)).length;
    await page.$eval('[data-dial-t]', (input) => {
      input.focus();
      for (let i = 1; i <= 20; i += 1) {
        input.value = String(i);
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
    });
    await until('the last tilt', async () => {
      const ops = await opsAfter(page, n);
      return ops.length > 0 && ops.at(-1).tilt === (20 * Math.PI) / 180;
    });
    await settled(page);
    assert.deepEqual(await opsAfter(page, n), [
      { op: 'move_stage', tilt: Math.PI / 180, relative: false },
      { op: 'move_stage', tilt: (20 * Math.PI) / 180, relative: false },
    ]);

    const dial = await page.locator('[data-dial-r]').boundingBox();
    const m = (await sentOps(page)).length;
    await page.mouse.move(dial.x + dial.width * 0.9, dial.y + dial.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    await until('the dial move', async () => (await opsAfter(page, m)).length === 1);
    const [turn] = await opsAfter(page, m);
    assert.ok(Math.abs(turn.rotation - Math.PI / 2) < 1e-9, JSON.stringify(turn));
  });
});

test('the Z joystick sends relative steps while held and its rate button cycles', async () => {
  await withPage(browser, { images: [] }, async ({ page }) => {
    await ready(page);
    const rate = page.locator('[data-dial-z-range]');
    const texts = [await rate.textContent()];
    for (let i = 0; i < 3; i += 1) {
      await rate.click();
      texts.push(await rate.textContent());
    }
    assert.deepEqual(texts, ['200µm/s', '2mm/s', '20µm/s', '200µm/s']);
    const stick = await page.locator('[data-dial-z]').boundingBox();
    const n = (await sentOps(page)).length;
    await page.mouse.move(stick.x + stick.width / 2, stick.y + 2);
    await page.mouse.down();
    await until('a few steps', async () => (await opsAfter(page, n)).length >= 3);
    await page.mouse.up();
    assert.equal(await page.$eval('[data-dial-z]', (i) => i.value), '0');
    await settled(page);
    const steps = await opsAfter(page, n);
    for (const s of steps) {
      assert.equal(s.op, 'move_stage');
      assert.equal(s.relative, true);
      assert.ok(s.z < 0 && s.z >= -2e-5 - 1e-18, `upward steps of at most 20 µm: ${s.z}`);
    }
    // Many of the stick's 100 ms ticks later (the page's once-a-second watch of the live log asks
    // twice) there is still no step.
    await callsLater(page, 'recording_current', 2);
    await settled(page);
    assert.equal((await opsAfter(page, n)).length, steps.length, 'no steps after the release');
  });
});

test('through a tilt with both beams scanning the T read-out never goes back', async () => {
  await withPage(browser, {}, async ({ page, errors }) => {
    await ready(page);
    await until('SEM and FIB frames', async () => (await framed(page, 'sem')) && framed(page, 'fib'));
    // Every text the read-out takes, from now on.
    await page.$eval('.stage-bar [data-axis="tilt"]', (t) => {
      globalThis.tiltTexts = [t.textContent];
      new MutationObserver(() => globalThis.tiltTexts.push(t.textContent))
        .observe(t, { childList: true, characterData: true, subtree: true });
    });
    await page.click('.stage-bar [data-axis="tilt"]');
    await page.locator('.stage-bar .axis-input').fill('52');
    await page.locator('.stage-bar .axis-input').press('Enter');
    await until('the stage at 52°', async () => {
      const s = await invoke(page, 'operate', { op: { op: 'get_state' } });
      return !s.moving && Math.abs(s.stage.tilt - (52 * Math.PI) / 180) < 1e-9;
    });
    await until('T reads 52.0°', () => page.$eval('.stage-bar [data-axis="tilt"]', (t) => t.textContent === '52.0°'));
    const seen = (await page.evaluate(() => globalThis.tiltTexts)).map((t) => Number.parseFloat(t));
    assert.ok(new Set(seen).size > 3, `the read-out followed the move: ${seen}`);
    for (let i = 1; i < seen.length; i += 1) assert.ok(seen[i] >= seen[i - 1], `T went back from ${seen[i - 1]} to ${seen[i]}: ${seen}`);
    assert.deepEqual(errors, []);
  });
});
