// The samples, GIS and coating, needle, ground-truth, system and machine tabs of the real page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  callsLater, errorLine, framesLater, invoke, launchBrowser, loggedOps, opsAfter, screenshot, settled, until, withPage,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const text = (page, selector) => page.$eval(selector, (el) => el.textContent);
const openTab = (page, key) => page.click(`#controls [data-tab="${key}"]`);
const ready = (page) => until('the first state in the panel', async () => (await page.$eval('[data-group="stage"] input[data-key="z"]', (i) => i.value)) !== '');

test('the samples tab loads the chosen grids and moves to them', async () => {
  await withPage(browser, { images: [] }, async ({ page }) => {
    await ready(page);
    await openTab(page, 'samples');
    const grid2 = '[data-tab-body="samples"] [data-grid="grid2"]';
    await page.selectOption(`${grid2} [data-key="load"]`, 'tissue');
    await page.selectOption(`${grid2} [data-key="mesh"]`, '300');
    await framesLater(page);
    assert.equal(await page.$eval(`${grid2} [data-key="load"]`, (s) => s.value), 'tissue', 'a choice not yet loaded stays');
    await page.click('[data-clear-edits]');
    let n = (await loggedOps(page)).length;
    await page.click('[data-apply-samples]');
    await until('set_samples', async () => (await opsAfter(page, n)).length === 1);
    const [applied] = await opsAfter(page, n);
    assert.equal(applied.op, 'set_samples');
    assert.equal(applied.clear_edits, true);
    assert.deepEqual(applied.samples.grid2, { mesh: 300, film: applied.samples.grid2.film, load: 'tissue' });
    assert.equal(typeof applied.samples.grid1.mesh, 'number');
    await screenshot(page.locator('#controls'), 'panel-samples');
    n = (await loggedOps(page)).length;
    await page.click('[data-tab-body="samples"] [data-goto="-6e-3"]');
    await until('the move', async () => (await opsAfter(page, n)).length === 1);
    assert.deepEqual(await opsAfter(page, n), [{ op: 'move_stage', x: -0.006, y: 0 }]);
  });
});

test('a choice in the samples tab not yet loaded stays across operations and the frames after them', async () => {
  await withPage(browser, { images: [] }, async ({ page, errors }) => {
    await ready(page);
    await openTab(page, 'samples');
    const select = (grid, key) => `[data-tab-body="samples"] [data-grid="${grid}"] [data-key="${key}"]`;
    const { samples } = await invoke(page, 'operate', { op: { op: 'get_state' } });
    const load = samples.grid1.load === 'tissue' ? 'cells' : 'tissue';
    const mesh = samples.grid2.mesh === 400 ? '200' : '400';
    await page.selectOption(select('grid1', 'load'), load);
    await page.selectOption(select('grid2', 'mesh'), mesh);
    const n = (await loggedOps(page)).length;
    await openTab(page, 'stage');
    await page.click('[data-tab-body="stage"] [data-stop]');
    await until('the stop logged', async () => (await opsAfter(page, n)).some((o) => o.op === 'stop_stage'));
    await settled(page);
    await framesLater(page, 3);
    await openTab(page, 'samples');
    await screenshot(page.locator('#controls'), 'panel-samples-unapplied');
    assert.equal(await page.$eval(select('grid1', 'load'), (s) => s.value), load);
    assert.equal(await page.$eval(select('grid2', 'mesh'), (s) => s.value), mesh);
    assert.equal(await errorLine(page), '');
    assert.deepEqual(errors, []);
  });
});

test('GIS rows follow their ports and sputter coating updates the coatings text', async () => {
  await withPage(browser, { images: [] }, async ({ page, errors }) => {
    await ready(page);
    await openTab(page, 'gis');
    const rows = await until('the GIS rows', async () => {
      const r = await page.$$eval('[data-gis] tr', (trs) => trs.map((tr) => tr.dataset.row));
      return r.length > 0 && r;
    });
    assert.deepEqual(rows, ['pt_dep', 'c_dep', 'w_dep', 'ins_dep', 'enh_etch']);
    assert.equal(await page.locator('[data-row="enh_etch"] [data-setpoint]').count(), 0);
    const pt = '[data-gis] [data-row="pt_dep"]';
    assert.equal(await text(page, `${pt} [data-heat]`), '冷');
    assert.match(await page.$eval(`${pt} [data-setpoint]`, (s) => s.options[s.selectedIndex].textContent), /°C/);
    const n = (await loggedOps(page)).length;
    await page.click(`${pt} [data-action="heat"]`);
    await until('heating', async () => (await text(page, `${pt} [data-heat]`)).startsWith('加热中'));
    assert.equal(await page.$eval(`${pt} [data-skip]`, (b) => b.hidden), false);
    assert.equal(await text(page, `${pt} [data-action="heat"]`), '冷却');
    await page.click(`${pt} [data-skip]`);
    await until('warm', async () => (await text(page, `${pt} [data-heat]`)) === '已热');
    assert.match(await text(page, `${pt} [data-temp]`), /^\d+\.\d °C · 出气 \d+%$/);
    assert.deepEqual((await opsAfter(page, n)).slice(0, 2), [
      { op: 'set_gas', gas: 'pt_dep', update: { heat: true } }, { op: 'fast_forward', which: ['gis_heating'] },
    ]);

    assert.equal(await text(page, '[data-coatings]'), '无');
    await page.selectOption('[data-coat-seconds]', '60');
    await page.selectOption('[data-coat-current]', '40');
    await page.click('[data-coat]');
    // 60 s × 40 mA × 5e-11 m = 120 nm of sputtered platinum.
    await until('the coating', async () => (await text(page, '[data-coatings]')) === '金属 Pt 120.0 nm');
    await screenshot(page.locator('#controls'), 'panel-gis');
    assert.deepEqual(errors, []);
  });
});

test('the needle tab: insert refused without a Z link, jog and rotate send their moves', async () => {
  await withPage(browser, { images: [] }, async ({ page, errors }) => {
    await ready(page);
    await openTab(page, 'needle');
    assert.equal(await text(page, '[data-needle-status]'), '已退出');
    assert.match(await text(page, '[data-needle-tip]'), /^针尖 \(-?\d+\.\d\d, -?\d+\.\d\d, -?\d+\.\d\d\) µm$/);
    assert.equal(await text(page, '[data-needle-view]'), '');
    await page.click('[data-needle="needle_insert"]');
    await until('the refusal', async () => (await errorLine(page)) === 'EasyLift 插不进去：Z 还没正确链接：先在样品上对好焦，再按 Link Z to FWD（状态要变成「粗略」或「正确」）');
    await screenshot(page.locator('#controls'), 'panel-needle');

    const n = (await loggedOps(page)).length;
    await page.selectOption('[data-needle-step]', '0.1');
    await page.click('[data-jog="z"][data-sign="1"]');
    // Dragged as a pointer drags it: the slider has the focus, so the states that arrive
    // before its release leave its position alone.
    await page.$eval('[data-needle-rotation]', (s) => {
      s.focus();
      s.value = '30';
      s.dispatchEvent(new Event('input', { bubbles: true }));
    });
    assert.equal(await text(page, '[data-needle-rotation-value]'), '30°');
    await settled(page);
    assert.equal((await opsAfter(page, n)).length, 1, 'the rotation is sent only on release');
    await page.$eval('[data-needle-rotation]', (s) => s.dispatchEvent(new Event('change', { bubbles: true })));
    await page.click('[data-adaptor]');
    await until('three operations', async () => (await opsAfter(page, n)).length === 3);
    assert.deepEqual(await opsAfter(page, n), [
      { op: 'needle_move', z: 1 * 0.1 * 1e-6, relative: true },
      { op: 'needle_rotate', rotation: 30 * (Math.PI / 180) },
      { op: 'needle_adaptor', on: true },
    ]);
    await until('the adaptor', async () => (await text(page, '[data-adaptor]')) === '卸下铜块');
    assert.match(await text(page, '[data-needle-status]'), /装着铜块/);
    assert.deepEqual(errors, []);
  });
});

test('the ground-truth tab reads the simulator and asks for the thinnest wall only while shown', async () => {
  await withPage(browser, { images: [] }, async ({ page, errors }) => {
    await ready(page);
    const asked = [];
    page.on('request', (r) => { if (r.url().endsWith('/invoke/thinnest')) asked.push(Date.now()); });
    // Longer than the tab's 1 s reading period, on the page's own clock: its once-a-second watch
    // of the live log asks twice.
    await callsLater(page, 'recording_current', 3);
    assert.equal(asked.length, 0, 'no reading while the tab is hidden');
    const lines = (await text(page, '[data-truth]')).split('\n');
    assert.equal(lines.length, 4);
    assert.match(lines[0], /^SEM {2}样品距 \d+\.\d{4} mm {2}离焦 -?\d+\.\d µm {2}像散 -?\d+\.\d µm {2}落点偏移 \(-?\d+\.\d\d, -?\d+\.\d\d\) µm$/);
    assert.match(lines[1], /^FIB {2}样品距/);
    await openTab(page, 'truth');
    const thinnest = await until('a reading', async () => (await text(page, '[data-thinnest]')) || null);
    assert.match(thinnest, /^中心十字处最薄方向厚度/);
    await page.click('[data-cheat-focus="electron"]');
    await until('SEM focused', async () => / 离焦 0\.0 µm /.test((await text(page, '[data-truth]')).split('\n')[0]));
    await screenshot(page.locator('#controls'), 'panel-truth');
    assert.deepEqual(errors, []);
  });
});

test('the system tab: vent refused while the stage is cold, pressures and cryo readings, skips', async () => {
  await withPage(browser, { images: [] }, async ({ page, errors }) => {
    await ready(page);
    await openTab(page, 'system');
    const s = (key) => text(page, `[data-tab-body="system"] [data-s="${key}"]`);
    assert.equal(await s('vacuum'), '高真空');
    assert.match(await s('chamber'), /^\d\.\d×10\^[+-]\d+ Pa$/);
    assert.match(await s('stage'), /^-\d+\.\d °C$/);
    await page.click('[data-act="vent"]');
    await until('the refusal', async () => (await errorLine(page)) === '冷台还是冷的：先把换热器从液氮里取出、等台子回温到室温以上再放气（否则会结霜）');
    await screenshot(page.locator('#controls'), 'panel-system');
    // A success of this tab leaves the error line as it is.
    const n = (await loggedOps(page)).length;
    await page.selectOption('[data-s="flow-preset"]', '50');
    await until('the flow', async () => (await opsAfter(page, n)).length === 1);
    assert.deepEqual(await opsAfter(page, n), [{ op: 'set_cryo', update: { n2_flow: 50 } }]);
    assert.equal(await page.$eval('[data-s="flow-preset"]', (x) => x.value), '');
    await until('the flow text', async () => (await s('flow-value')) === '50 mg/s');
    assert.notEqual(await errorLine(page), '');
    await page.click('[data-act="home_stage"]');
    await until('homing', async () => (await opsAfter(page, n)).length === 2);
    assert.deepEqual(errors, []);
  });
});

test('the machine tab: presets, a hand-set geometry and a field that is no number', async () => {
  await withPage(browser, { images: [] }, async ({ page, errors }) => {
    await ready(page);
    await openTab(page, 'machine');
    const presets = await invoke(page, 'machine_presets');
    await until('the preset list', async () => (await page.$$eval('[data-m="preset"] option', (os) => os.length)) === presets.length + 1);
    const state = await invoke(page, 'operate', { op: { op: 'get_state' } });
    assert.equal(await page.$eval('[data-m="preset"]', (s) => s.value), state.machine.preset);
    assert.equal(await text(page, '[data-m-source]'), `数据来源：${presets.find((p) => p.id === state.machine.preset).source}`);
    await screenshot(page.locator('#controls'), 'panel-machine');

    const fill = async (key, value) => page.fill(`[data-m="${key}"]`, value);
    await fill('sem_wd', '4');
    await fill('fib_wd', '16.5');
    await fill('angle', '52');
    await fill('tilt_min', '-38');
    await fill('tilt_max', '90.3');
    let n = (await loggedOps(page)).length;
    await page.click('[data-m-apply]');
    await until('set_machine', async () => (await opsAfter(page, n)).length === 1);
    const [custom] = await opsAfter(page, n);
    assert.deepEqual(custom.machine, {
      preset: 'custom', column_angle: 52 * (Math.PI / 180), sem_wd: 4 * 0.001, fib_wd: 16.5 * 0.001, ion_source: state.machine.ion_source,
      tilt_range: [-38 * (Math.PI / 180), 90.3 * (Math.PI / 180)],
    });
    await until('自定义参数', async () => (await text(page, '[data-m-source]')) === '自定义参数');

    n = (await loggedOps(page)).length;
    await fill('fib_wd', '');
    await page.click('[data-m-apply]');
    await until('the note', async () => (await errorLine(page)) === '「FIB 共心工作距离 (mm)」要填一个数字，没有发送');
    await settled(page);
    assert.equal((await opsAfter(page, n)).length, 0);
    // Another preset is sent as the list gives it.
    const other = presets.find((p) => p.id !== state.machine.preset);
    await page.selectOption('[data-m="preset"]', other.id);
    await until('the preset', async () => (await opsAfter(page, n)).length === 1);
    assert.deepEqual((await opsAfter(page, n))[0].machine, other.machine);
    assert.deepEqual(errors, []);
  });
});
