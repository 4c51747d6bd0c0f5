// The control panel of the real page: its tab bar and error line, the stage tab and the saved
// positions kept in the data folder.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  errorLine, invoke, launchBrowser, loggedOps, opsAfter, screenshot, settled, until, withPage,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const controls = (page) => page.locator('#controls');
const stageFields = (page) => page.$$eval('[data-tab-body="stage"] [data-group="stage"] input[data-key]', (inputs) => inputs.map((i) => [i.dataset.key, i.value]));
const ready = (page) => until('the stage fields', async () => (await stageFields(page)).every(([, v]) => v !== ''));

test('the tab bar lists the eleven tabs, shows only the stage tab and switches without sending', async () => {
  await withPage(browser, { images: [] }, async ({ page, errors }) => {
    await ready(page);
    const bar = await page.$eval('#controls nav.tabs', (nav) => [...nav.children].map((c) => [c.tagName, c.textContent, c.className, c.dataset.tab ?? null]));
    assert.deepEqual(bar.map(([, text]) => text), ['台子', 'SEM', 'FIB', '样品', 'GIS / 镀膜', 'EasyLift', '加工', '仿真真值', '训练 / 回放', '系统', '机器', '', '']);
    assert.deepEqual(bar.slice(-2).map(([tag, , cls]) => [tag, cls]), [['SPAN', 'spacer'], ['SPAN', 'error']]);
    assert.equal(bar[0][2], 'active');
    const shown = () => page.$$eval('#controls [data-tab-body]', (bodies) => bodies.filter((b) => !b.hidden).map((b) => b.dataset.tabBody));
    assert.deepEqual(await shown(), ['stage']);
    assert.deepEqual(await stageFields(page), [['x', '0.0000'], ['y', '0.0000'], ['z', '31.8300'], ['tilt', '0.00'], ['rotation', '0.00']]);
    assert.equal(await page.$eval('[data-link-state]', (b) => [b.textContent, b.dataset.link].join('|')), 'Z 未链接|disabled');
    await screenshot(controls(page), 'panel-stage');

    const n = (await loggedOps(page)).length;
    for (const key of ['electron', 'training', 'stage']) {
      await page.click(`#controls [data-tab="${key}"]`);
      assert.deepEqual(await shown(), [key]);
      assert.deepEqual(await page.$$eval('#controls [data-tab].active', (bs) => bs.map((b) => b.dataset.tab)), [key]);
    }
    assert.equal((await loggedOps(page)).length, n, 'switching tabs sends nothing');
    assert.deepEqual(errors, []);
  });
});

test('the column button sends the unrounded angle; a refusal shows the core text until the next success', async () => {
  await withPage(browser, { images: [] }, async ({ page, errors }) => {
    await ready(page);
    const column = page.locator('[data-tilt-to="column"]');
    assert.equal(await column.textContent(), '52°');
    // A hand-set machine whose column angle is no whole degree: the button rounds, the move does not.
    const { machine } = await invoke(page, 'operate', { op: { op: 'get_state' } });
    const angle = 54.3 * (Math.PI / 180);
    await invoke(page, 'operate', { op: { op: 'set_machine', machine: { ...machine, preset: 'custom', column_angle: angle } } });
    await page.click('[data-tilt-to="0"]');
    await until('54°', async () => (await column.textContent()) === '54°');
    let n = (await loggedOps(page)).length;
    await column.click();
    await until('the tilt move', async () => (await opsAfter(page, n)).length === 1);
    assert.deepEqual((await opsAfter(page, n))[0], { op: 'move_stage', tilt: angle });

    // X beyond the stage's travel: refused by the core, its text in the error line.
    const x = page.locator('[data-group="stage"] input[data-key="x"]');
    await x.fill('60');
    await x.press('Enter');
    const refusal = await until('the refusal', async () => (await errorLine(page)) || null);
    assert.equal(refusal, 'x = 0.06 超出允许范围 [-0.055, 0.055]（SI 单位）');
    assert.equal(await x.inputValue(), '60', 'the field keeps the text while it has the focus');
    await screenshot(controls(page), 'panel-error-line');
    // A cleared field sends nothing and says so; the refusal text is replaced by that note.
    n = (await loggedOps(page)).length;
    for (const text of ['', 'abc']) {
      await x.fill(text);
      await x.press('Enter');
      await until('the note', async () => (await errorLine(page)) === '「X (mm)」要填一个数字，没有发送');
    }
    await settled(page);
    assert.equal((await loggedOps(page)).length, n, 'nothing sent for an empty or non-numeric field');
    // The next success empties the line.
    await page.click('[data-tilt-to="0"]');
    await until('the line emptied', async () => (await errorLine(page)) === '');
    assert.deepEqual((await opsAfter(page, n)).map((o) => o.op), ['move_stage']);
    assert.deepEqual(errors, []);
  });
});

test('stage tab controls send their moves', async () => {
  await withPage(browser, { images: [] }, async ({ page }) => {
    await ready(page);
    const cases = [
      [async () => { await page.locator('[data-group="stage"] input[data-key="y"]').fill('1.5'); await page.locator('[data-group="stage"] input[data-key="y"]').press('Enter'); },
        [{ op: 'move_stage', y: 0.0015 }]],
      [() => page.click('[data-z-step="1"]'), [{ op: 'move_stage', z: 1 * 10 * 1e-6, relative: true }]],
      [async () => { await page.selectOption('[data-z-step-size]', '500'); await page.click('[data-z-step="-1"]'); }, [{ op: 'move_stage', z: -1 * 500 * 1e-6, relative: true }]],
      [() => page.click('[data-tilt-step="-1"]'), [{ op: 'move_stage', tilt: -Math.PI / 180, relative: true }]],
      [() => page.click('[data-stop]'), [{ op: 'stop_stage' }]],
      [() => page.click('button[data-link]'), [{ op: 'link_z' }]],
      [() => page.$eval('[data-pretilt]', (s) => { s.value = '35'; s.dispatchEvent(new Event('input', { bubbles: true })); }),
        [{ op: 'set_pretilt', pretilt: (35 * Math.PI) / 180 }]],
    ];
    for (const [act, want] of cases) {
      const n = (await loggedOps(page)).length;
      await act();
      await until(`${JSON.stringify(want)}`, async () => (await opsAfter(page, n)).length >= want.length);
      await settled(page);
      assert.deepEqual(await opsAfter(page, n), want);
    }
    // From the state the text reads the slider's own value.
    await until('the pretilt text', async () => (await page.$eval('[data-pretilt-value]', (t) => t.textContent)) === '35°');
  });
});

test('a saved position round-trips through the data folder, survives a reload and shows its name as text', async () => {
  await withPage(browser, { images: [] }, async ({ page, host, errors }) => {
    await ready(page);
    const file = path.join(host.data, 'Quorin', 'positions.json');
    const list = page.locator('[data-position-list] .saved-list');
    assert.equal(await list.locator('li').textContent(), '还没有保存的位置');
    const name = '<b>"芯片" & 1</b>';
    await list.locator('input').fill(name);
    await list.getByText('保存当前').click();
    await until('the file', () => fs.existsSync(file));
    const saved = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.equal(saved.length, 1);
    assert.equal(saved[0].name, name);
    assert.deepEqual(Object.keys(saved[0].data).sort(), ['rotation', 'tilt', 'x', 'y', 'z']);
    assert.equal(await list.locator('.saved-name').textContent(), name);
    assert.equal(await list.locator('.saved-name b').count(), 0, 'no markup from the name');
    assert.equal(await list.locator('.saved-desc').textContent(), 'X 0.000 Y 0.000 Z 31.830 mm · T 0.0° R 0.0°');

    // Move away, then go back to the saved position.
    await invoke(page, 'operate', { op: { op: 'move_stage', x: 0.002 } });
    const n = (await loggedOps(page)).length;
    await list.getByText('移到').click();
    await until('the move back', async () => (await opsAfter(page, n)).length === 1);
    const [back] = await opsAfter(page, n);
    assert.deepEqual(back, { op: 'move_stage', ...saved[0].data });

    await page.reload();
    await ready(page);
    await until('the list after the reload', async () => (await list.locator('.saved-name').count()) === 1);
    assert.equal(await list.locator('.saved-name').textContent(), name);
    await screenshot(controls(page), 'panel-positions');
    assert.deepEqual(errors, []);
  });
});

test('a positions file that cannot be read is never overwritten', async () => {
  await withPage(browser, {
    images: [],
    init: async () => {},
  }, async ({ page, host }) => {
    await ready(page);
    const file = path.join(host.data, 'Quorin', 'positions.json');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, '[{"name": "kept", "data": ');
    await page.reload();
    await ready(page);
    const list = page.locator('[data-position-list] .saved-list');
    const note = await until('the read failure', async () => (await list.locator('div.muted').textContent()) || null);
    assert.ok(note.length > 0);
    await list.getByText('保存当前').click();
    await settled(page);
    assert.equal(fs.readFileSync(file, 'utf8'), '[{"name": "kept", "data": ');
    assert.equal(await list.locator('.saved-name').count(), 0);
  });
});
