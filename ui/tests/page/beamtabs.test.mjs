// The SEM and FIB tabs of the real page: preset lists, scan rotation, the stigmator and shift
// pairs, field widths and the auto functions.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  errorLine, invoke, launchBrowser, loggedOps, opsAfter, screenshot, settled, until, withPage,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const options = (page, beam, key) => page.$$eval(`[data-tab-body="${beam}"] select[data-key="${key}"] option`, (os) => os.map((o) => o.textContent));
const selected = (page, beam, key) => page.$eval(`[data-tab-body="${beam}"] select[data-key="${key}"]`, (s) => (s.selectedIndex < 0 ? null : s.options[s.selectedIndex].textContent));

async function openTab(page, beam) {
  await page.click(`#controls [data-tab="${beam}"]`);
  await until(`the ${beam} presets`, async () => (await options(page, beam, 'voltage')).length > 0);
}

test('preset lists read as the page writes them and follow the state', async () => {
  await withPage(browser, { images: [] }, async ({ page, errors }) => {
    await openTab(page, 'electron');
    const presets = await invoke(page, 'presets', { beam: 'electron' });
    const state = await invoke(page, 'operate', { op: { op: 'get_state' } });
    const voltages = await options(page, 'electron', 'voltage');
    assert.equal(voltages.length, presets.voltages.length);
    assert.ok(voltages.every((t) => /^\d+(\.\d+)? kV$/.test(t)), voltages.join(','));
    assert.equal(voltages[presets.voltages.indexOf(500)] ?? '0.5 kV', '0.5 kV');
    assert.deepEqual(await options(page, 'electron', 'dwell_time'), ['25 ns', '50 ns', '100 ns', '300 ns', '500 ns', '1 µs', '3 µs', '10 µs', '30 µs']);
    assert.deepEqual(await options(page, 'electron', 'resolution'), ['768×512', '1536×1024', '3072×2048', '6144×4096']);
    assert.deepEqual(await options(page, 'electron', 'detector'), ['ETD · SE', 'ETD · BSE', 'TLD · SE', 'TLD · BSE']);
    assert.equal(await page.locator('[data-tab-body="electron"] select[data-key="species"]').count(), 0);
    assert.equal(await selected(page, 'electron', 'voltage'), `${state.electron.voltage / 1000} kV`);
    const stig = await page.$eval('[data-tab-body="electron"] [data-range="stig_x"]', (s) => [s.min, s.max]);
    assert.deepEqual(stig, ['-1', '1']);
    await screenshot(page.locator('#controls'), 'panel-sem');

    await openTab(page, 'ion');
    assert.deepEqual(await page.$eval('[data-tab-body="ion"] [data-range="stig_x"]', (s) => [s.min, s.max]), ['-3', '3']);
    assert.deepEqual(await options(page, 'ion', 'detector'), ['ETD · SE', 'ICE · SE', 'ICE · SI']);
    assert.ok((await options(page, 'ion', 'species')).length > 1);
    await screenshot(page.locator('#controls'), 'panel-fib');

    // A voltage set from outside that is no preset leaves the select on an empty choice.
    await invoke(page, 'operate', { op: { op: 'set_beam', beam: 'electron', update: { voltage: 2345 } } });
    await page.click('#controls [data-tab="electron"]');
    await page.click('[data-tab-body="electron"] [data-hfw-zoom="2"]');
    await until('the empty voltage choice', async () => (await selected(page, 'electron', 'voltage')) === null);
    assert.deepEqual(errors, []);
  });
});

test('270° sends its radians and keeps showing 270°; other settings send only their fields', async () => {
  await withPage(browser, { images: [] }, async ({ page }) => {
    await openTab(page, 'electron');
    const body = '[data-tab-body="electron"]';
    let n = (await loggedOps(page)).length;
    await page.selectOption(`${body} select[data-key="scan_rotation"]`, '270');
    await until('the rotation', async () => (await opsAfter(page, n)).length === 1);
    assert.deepEqual(await opsAfter(page, n), [{ op: 'set_beam', beam: 'electron', update: { scan_rotation: 4.71238898038469 } }]);
    const back = await invoke(page, 'operate', { op: { op: 'get_state' } });
    assert.ok(back.electron.scan_rotation < 0, 'the core wraps it to -90°');
    await page.click('[data-tab="electron"]');
    await until('270° shown', async () => (await selected(page, 'electron', 'scan_rotation')) === '270°');

    const cases = [
      [() => page.selectOption(`${body} select[data-key="line_integration"]`, '4'), { line_integration: 4 }],
      [() => page.selectOption(`${body} select[data-key="detector"]`, { label: 'TLD · BSE' }), { detector: 'tld', mode: 'bse' }],
      [() => page.selectOption(`${body} [data-hfw-preset]`, '2000'), { horizontal_field_width: 2000 * 1e-6 }],
      [async () => { const f = page.locator(`${body} input[data-key="working_distance"]`); await f.fill('4.5'); await f.press('Enter'); }, { working_distance: 4.5 * 0.001 }],
      [() => page.click(`${body} [data-key="blanked"]`), { blanked: true }],
    ];
    for (const [act, update] of cases) {
      n = (await loggedOps(page)).length;
      await act();
      await until(JSON.stringify(update), async () => (await opsAfter(page, n)).length === 1);
      assert.deepEqual(await opsAfter(page, n), [{ op: 'set_beam', beam: 'electron', update }]);
    }
    assert.equal(await page.$eval(`${body} [data-hfw-preset]`, (s) => s.options[s.selectedIndex].textContent), '预设');
    // ÷2 at the smallest field width is refused by the core; the text shows in the error line.
    const hfw = page.locator(`${body} input[data-key="horizontal_field_width"]`);
    await hfw.fill('0.1');
    await hfw.press('Enter');
    await until('the smallest field width', async () => (await invoke(page, 'operate', { op: { op: 'get_state' } })).electron.horizontal_field_width === 1e-7);
    await settled(page);
    await page.click(`${body} [data-hfw-zoom="0.5"]`);
    await until('the refusal', async () => (await errorLine(page)) === 'horizontal_field_width = 0.00000005 超出允许范围 [0.0000001, 0.003]（SI 单位）');
  });
});

test('a quick change of stigmator Y after X keeps the new X; the shift pair likewise', async () => {
  await withPage(browser, { images: [] }, async ({ page }) => {
    await openTab(page, 'ion');
    // Each setting's reply is held back until all four are logged, so the page's state still has
    // the old pair when the other half moves; the host gets the settings one after the other.
    const held = [];
    await page.route('**/invoke/operate', async (route) => {
      if (JSON.parse(route.request().postData()).op.op !== 'set_beam') return route.continue();
      const response = await route.fetch();
      held.push(() => route.fulfill({ response }));
      return undefined;
    });
    const n = (await loggedOps(page)).length;
    const moves = [['stig_x', 1.5], ['stig_y', -2], ['shift_x', 10], ['shift_y', -5]];
    for (const [i, [key, value]] of moves.entries()) {
      await page.$eval(`[data-tab-body="ion"] [data-range="${key}"]`, (s, v) => {
        s.value = String(v);
        s.dispatchEvent(new Event('input', { bubbles: true }));
      }, value);
      await until(`${key} logged`, async () => (await opsAfter(page, n)).length === i + 1);
    }
    const updates = (await opsAfter(page, n)).map((o) => o.update);
    for (const release of held.splice(0)) await release();
    assert.deepEqual(updates, [
      { stigmator: [1.5, 0] }, { stigmator: [1.5, -2] }, { beam_shift: [10 * 1e-6, 0] }, { beam_shift: [10 * 1e-6, -5 * 1e-6] },
    ]);
    const s = await invoke(page, 'operate', { op: { op: 'get_state' } });
    assert.deepEqual(s.ion.stigmator, [1.5, -2]);
    assert.deepEqual(s.ion.beam_shift, [10 * 1e-6, -5 * 1e-6]);
    // The replies held back reach the page before it closes.
    await settled(page);
  });
});

test('an auto function disables only its own button while it runs', async () => {
  await withPage(browser, { images: [] }, async ({ page }) => {
    await openTab(page, 'electron');
    // The auto function reaches the host only once the test has looked at the buttons.
    let release;
    const looked = new Promise((resolve) => { release = resolve; });
    await page.route('**/invoke/operate', async (route) => {
      if (JSON.parse(route.request().postData()).op.op === 'auto_function') await looked;
      await route.continue();
    });
    const n = (await loggedOps(page)).length;
    // Contrast and brightness take one trial frame; focusing takes many (too slow for a test).
    await page.click('[data-tab-body="electron"] [data-auto="contrast_brightness"]');
    const disabled = await page.$$eval('[data-tab-body="electron"] [data-auto]', (bs) => bs.map((b) => b.disabled));
    assert.deepEqual(disabled, [false, false, true]);
    release();
    await until('enabled again', async () => !(await page.$eval('[data-tab-body="electron"] [data-auto="contrast_brightness"]', (b) => b.disabled)), 60000);
    const ops = await opsAfter(page, n);
    assert.equal(ops.at(-1).op, 'set_beam', 'an auto function is logged as the setting it made');
    assert.deepEqual(Object.keys(ops.at(-1).update).sort(), ['brightness', 'contrast']);
  });
});
