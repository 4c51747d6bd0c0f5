// The training and replay tab of the real page: a scenario started, checked, scored and stopped;
// recordings saved, listed, loaded and stepped through; leaving the replay by operating.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  callsLater, invoke, launchBrowser, recordRequests, screenshot, settled, until, withPage,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const tab = '[data-tab-body="training"]';
const text = (page, selector) => page.$eval(selector, (el) => el.textContent);
const message = (page) => text(page, `${tab} [data-message]`);
const operate = (page, op) => invoke(page, 'operate', { op });
const liveCount = async (page) => (await invoke(page, 'recording_current')).ops.length;

async function openTraining(page) {
  await until('the first state', async () => (await page.$eval('[data-group="stage"] input[data-key="z"]', (i) => i.value)) !== '');
  await page.click('#controls [data-tab="training"]');
  await until('the scenarios', async () => (await page.$$eval(`${tab} [data-scenario] option`, (os) => os.length)) === 3);
}

/** Brings the chip to the eucentric height at the column angle with the SEM focused and Z linked. */
async function solveEucentric(page) {
  for (let round = 0; round < 4; round += 1) {
    let s = await operate(page, { op: 'get_state' });
    await operate(page, { op: 'move_stage', z: s.stage_target.z + s.specimen.z, tilt: s.machine.column_angle - s.holder.pretilt });
    await operate(page, { op: 'fast_forward', which: [] });
    s = await operate(page, { op: 'get_state' });
    await operate(page, { op: 'set_focus', beam: 'electron', working_distance: s.electron.sample_distance });
    await operate(page, { op: 'link_z' });
    const status = await invoke(page, 'training_status');
    if (status?.evaluation?.done) return status;
  }
  throw new Error(`not done: ${JSON.stringify(await invoke(page, 'training_status'))}`);
}

test('a scenario starts, shows its goal, hints and checks, is scored once done, and stops', async () => {
  await withPage(browser, { images: [] }, async ({ page, errors }) => {
    await openTraining(page);
    const scenarios = await invoke(page, 'training_scenarios');
    assert.deepEqual(await page.$$eval(`${tab} [data-scenario] option`, (os) => os.map((o) => [o.value, o.textContent])), scenarios.map((s) => [s.id, s.title]));
    assert.equal(await text(page, `${tab} .training-goal`), '没有进行中的场景。选一个场景点「开始」。');
    await page.evaluate(() => {
      globalThis.resets = 0;
      globalThis.addEventListener('quorin-reset', () => { globalThis.resets += 1; });
    });

    await page.selectOption(`${tab} [data-scenario]`, 'eucentric');
    await page.click(`${tab} [data-start]`);
    const info = scenarios.find((s) => s.id === 'eucentric');
    await until('the goal', async () => (await text(page, `${tab} .training-goal`)) === `${info.title}：${info.goal}`);
    assert.deepEqual(await page.$$eval(`${tab} ol li`, (lis) => lis.map((li) => li.textContent)), info.hints);
    const checks = await page.$$eval(`${tab} .training-checks li`, (lis) => lis.map((li) => [li.className, li.textContent]));
    assert.ok(checks.length > 0);
    assert.ok(checks.every(([cls, t]) => cls === '' && t.startsWith('○ ')), JSON.stringify(checks));
    assert.equal(await text(page, `${tab} .training-score`), '全部检查通过后显示得分。');
    assert.equal(await page.evaluate(() => globalThis.resets), 1, 'quorin-reset after the start');
    await screenshot(page.locator('#controls'), 'panel-training-started');

    const done = await solveEucentric(page);
    await until('the score', async () => (await text(page, `${tab} .training-score b`).catch(() => '')).startsWith('完成！得分 '));
    const total = Math.round(done.evaluation.total);
    assert.equal(await text(page, `${tab} .training-score b`), `完成！得分 ${total} / 100`);
    const rows = await page.$$eval(`${tab} .training-score tr`, (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.deepEqual(rows.map((r) => r[0]), done.evaluation.score.map((s) => s.label));
    assert.ok((await page.$$eval(`${tab} .training-checks li.ok`, (lis) => lis.length)) === checks.length);
    const okColour = await page.$eval(`${tab} .training-checks li.ok`, (li) => getComputedStyle(li).color);
    assert.equal(okColour, 'rgb(102, 204, 102)');
    await screenshot(page.locator('#controls'), 'panel-training-scored');

    // The score keeps the values of the moment the checks first passed.
    await operate(page, { op: 'move_stage', tilt: 0 });
    await operate(page, { op: 'fast_forward', which: [] });
    await until('a failed check', async () => (await page.$$eval(`${tab} .training-checks li.ok`, (lis) => lis.length)) < checks.length);
    assert.equal(await text(page, `${tab} .training-score b`), `完成！得分 ${total} / 100`);

    await page.click(`${tab} [data-stop]`);
    await until('no scenario', async () => (await text(page, `${tab} .training-goal`)) === '没有进行中的场景。选一个场景点「开始」。');
    assert.equal(await text(page, `${tab} .training-score`), '');
    assert.deepEqual(errors, []);
  });
});

test('a recording is saved, listed, loaded and stepped; operating after a step back leaves the replay', async () => {
  await withPage(browser, { images: [] }, async ({ page, host, errors }) => {
    await openTraining(page);
    for (const op of [{ op: 'move_stage', x: 0.001 }, { op: 'link_z' }, { op: 'move_stage', y: 0.001 }, { op: 'pump' }]) await operate(page, op);
    const count = await liveCount(page);
    await until('the live count', async () => (await message(page)) === `当前记录 ${count} 步`);

    await page.fill(`${tab} [data-name]`, 'run-1');
    await page.click(`${tab} [data-save]`);
    const saved = path.join(host.data, 'Quorin', 'recordings', 'run-1.json');
    await until('the saved message', async () => (await message(page)) === `已保存：${saved}`);
    assert.ok(fs.existsSync(saved));
    assert.match(await page.$eval(`${tab} [data-name]`, (i) => i.value), /^session-\d{14}$/);
    await until('the menu', async () => (await page.$$eval(`${tab} [data-recordings] option`, (os) => os.map((o) => o.value))).includes('run-1'));

    await page.selectOption(`${tab} [data-recordings]`, 'run-1');
    await page.click(`${tab} [data-load]`);
    await until('the replay at the last step', async () => (await text(page, `${tab} .replay-position`)) === `第 ${count} / ${count} 步`);
    assert.equal(await page.$eval(`${tab} [data-replay]`, (b) => b.hidden), false);
    const log = (await text(page, `${tab} .training-log`)).split('\n');
    assert.equal(log.length, count);
    assert.match(log[0], /^● 1\. [ \d]{4}\d s {2}移台$/);
    assert.match(log[1], /^● 2\. +\d+ s {2}Link Z$/);
    await screenshot(page.locator('#controls'), 'panel-replay');

    await page.click(`${tab} [data-prev]`);
    await settled(page);
    await page.click(`${tab} [data-prev]`);
    const p = count - 2;
    await until('two steps back', async () => (await text(page, `${tab} .replay-position`)) === `第 ${p} / ${count} 步` && (await liveCount(page)) === p);
    await page.click(`${tab} [data-next]`);
    await until('one step on', async () => (await liveCount(page)) === p + 1);
    await page.click(`${tab} [data-prev]`);
    await until('back again', async () => (await liveCount(page)) === p);
    assert.match((await text(page, `${tab} .training-log`)).split('\n')[p], /^○ /);
    // Two turns of the tab's watch of the live log later.
    await callsLater(page, 'recording_current');
    await settled(page);
    assert.equal(await page.$eval(`${tab} [data-replay]`, (b) => b.hidden), false, 'the replay stays while nothing is operated');

    // Operating from there leaves the replay with its message.
    await page.click('#controls [data-tab="stage"]');
    await page.click('[data-tilt-to="0"]');
    await page.click('#controls [data-tab="training"]');
    await until('the replay left', async () => (await message(page)) === `已从第 ${p} 步接着操作，当前记录 ${p + 1} 步（要保留就保存）`);
    assert.equal(await page.$eval(`${tab} [data-replay]`, (b) => b.hidden), true);
    assert.deepEqual(errors, []);
  });
});

test('quick steps back and forth restore one at a time and end on the step shown', async () => {
  await withPage(browser, { images: [] }, async ({ page, errors }) => {
    await openTraining(page);
    for (const op of [{ op: 'move_stage', x: 0.001 }, { op: 'link_z' }, { op: 'move_stage', y: 0.001 }, { op: 'pump' }, { op: 'move_stage', x: 0 }]) {
      await operate(page, op);
    }
    const count = await liveCount(page);
    await page.fill(`${tab} [data-name]`, 'steps');
    await page.click(`${tab} [data-save]`);
    await until('the menu', async () => (await page.$$eval(`${tab} [data-recordings] option`, (os) => os.map((o) => o.value))).includes('steps'));
    await page.selectOption(`${tab} [data-recordings]`, 'steps');
    await page.click(`${tab} [data-load]`);
    await until('the replay at the last step', async () => (await text(page, `${tab} .replay-position`)) === `第 ${count} / ${count} 步`
      && (await liveCount(page)) === count);
    await settled(page);

    // The host's answers to restores are held back until the test lets them go, newest first,
    // as a busy host may answer them; every restore the page sends is counted while it runs.
    const sent = recordRequests(page, 'restore');
    const held = [];
    let running = 0;
    let mostAtOnce = 0;
    const isRestore = (request) => new URL(request.url()).pathname === '/invoke/restore';
    page.on('request', (request) => {
      if (!isRestore(request)) return;
      running += 1;
      mostAtOnce = Math.max(mostAtOnce, running);
    });
    const ended = (request) => { if (isRestore(request)) running -= 1; };
    page.on('requestfinished', ended);
    page.on('requestfailed', ended);
    await page.route('**/invoke/restore', (route) => { held.push(route); });

    for (const button of ['prev', 'prev', 'prev', 'next']) await page.click(`${tab} [data-${button}]`);
    const target = count - 2;
    assert.equal(await page.$eval(`${tab} input[type="range"]`, (i) => i.value), String(target));
    await until('the restores to end on the step shown', async () => {
      for (const route of held.splice(0).reverse()) await route.continue();
      return running === 0 && sent.at(-1)?.upto === target && (await liveCount(page)) === target;
    });
    assert.equal(mostAtOnce, 1, 'one restore at a time');
    assert.deepEqual(sent.map((b) => b.upto), [count - 1, target], 'the first step, then the last one asked for');

    // Two turns of the tab's watch of the live log later the replay still stands at that step.
    await callsLater(page, 'recording_current');
    await settled(page);
    assert.equal(await text(page, `${tab} .replay-position`), `第 ${target} / ${count} 步`);
    assert.equal(await page.$eval(`${tab} [data-replay]`, (b) => b.hidden), false);
    assert.ok(!(await message(page)).startsWith('已从'), await message(page));
    await screenshot(page.locator('#controls'), 'panel-replay-quick-steps');
    assert.deepEqual(errors, []);
  });
});

test('loading over unsaved operations asks first; names from the folder are shown as text', async () => {
  await withPage(browser, { images: [] }, async ({ page, host, errors }) => {
    await openTraining(page);
    const folder = path.join(host.data, 'Quorin', 'recordings');
    await operate(page, { op: 'link_z' });
    await page.fill(`${tab} [data-name]`, 'other');
    await page.click(`${tab} [data-save]`);
    await until('saved', async () => (await message(page)).startsWith('已保存：'));
    // A file put into the folder by hand, with a name that is markup.
    const odd = '<img src=x onerror="globalThis.pwned=1">';
    fs.copyFileSync(path.join(folder, 'other.json'), path.join(folder, `${odd}.json`));
    await page.reload();
    await openTraining(page);
    await until('the odd name', async () => (await page.$$eval(`${tab} [data-recordings] option`, (os) => os.map((o) => o.textContent))).includes(odd));
    assert.equal(await page.locator(`${tab} [data-recordings] img`).count(), 0);

    for (const op of [{ op: 'move_stage', x: 0.001 }, { op: 'pump' }]) await operate(page, op);
    const before = await invoke(page, 'recording_current');
    // The question is asked over loading the saved one.
    await page.selectOption(`${tab} [data-recordings]`, 'other');
    await page.click(`${tab} [data-load]`);
    await until('the question', async () => (await message(page)) === `当前记录有 ${before.ops.length} 步操作还没保存，载入会替换它：再点一次「载入」确认，或先「保存当前记录」`);
    await callsLater(page, 'recording_current');
    await settled(page);
    assert.deepEqual(await invoke(page, 'recording_current'), before, 'nothing replaced yet');
    assert.equal(await message(page), `当前记录有 ${before.ops.length} 步操作还没保存，载入会替换它：再点一次「载入」确认，或先「保存当前记录」`, 'the watch leaves the question');
    await screenshot(page.locator('#controls'), 'panel-load-question');
    await page.click(`${tab} [data-load]`);
    // The position shows the step asked for at once; the live log is replaced once the restore
    // is done.
    await until('the replay', async () => (await text(page, `${tab} .replay-position`)) === '第 1 / 1 步' && (await liveCount(page)) === 1);
    assert.equal(await page.evaluate(() => globalThis.pwned ?? null), null);
    assert.deepEqual(errors, []);
  });
});
