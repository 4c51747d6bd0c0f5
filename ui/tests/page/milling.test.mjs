// Milling through the real page: drawing on the FIB image, the lamella template and its polishing
// pair, estimates, start, stop and skip, and saved pattern sets.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  dragPointer, fibView, invoke, launchBrowser, loggedOps, recordRequests, screenshot, settled, until, withPage,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// The first frame of a freshly started simulator can take a while on a loaded machine.
const openTab = (page) => page.click('[data-tab="patterning"]');
const HINT = '还没有图形：先选一个形状，在 FIB 图上拖动画出来';
const DONE = '加工完成（图形保留，可删除或再加工）';

// Times, in the page's own clock, of the pointer releases and of the estimate calls.
async function recordTimes(page) {
  await page.addInitScript(() => {
    window.__times = { releases: [], estimates: [] };
    window.addEventListener('pointerup', () => window.__times.releases.push(performance.now()), true);
    const original = window.fetch;
    window.fetch = (input, init) => {
      if (String(input).includes('/invoke/estimate_patterns')) window.__times.estimates.push(performance.now());
      return original(input, init);
    };
  });
}

const statusOf = (page) => page.$eval('#fib [data-mill-status]', (el) => [el.textContent, el.classList.contains('error')]);
const near = (a, b, eps) => Math.abs(a - b) <= eps;

test('no patterns at start, and 开始加工 then says how to draw one', async () => {
  await withPage(browser, { views: ['fib'], images: [] }, async ({ page, errors }) => {
    await fibView(page);
    assert.equal(await page.$$eval('#fib [data-patterns] .pattern', (p) => p.length), 0);
    assert.equal(await page.textContent('#fib [data-mill]'), '开始加工');
    assert.equal(await page.isVisible('#fib [data-mill-skip]'), false);
    await page.click('#fib [data-mill]');
    assert.deepEqual(await statusOf(page), [HINT, true]);
    assert.equal((await loggedOps(page)).some((o) => o.op === 'start_patterning'), false);
    assert.deepEqual(errors, []);
  });
});

test('a 100×50 px drag leaves one selected rectangle and one estimate 150 ms after release', async () => {
  await withPage(browser, { views: ['fib'], images: [], init: recordTimes }, async ({ page, errors }) => {
    const fib = await fibView(page);
    const estimates = recordRequests(page, 'estimate_patterns');
    await page.click('#fib [data-shape="rectangle"]');
    assert.equal(await page.$eval('#fib', (el) => el.classList.contains('drawing-mode')), true);
    await dragPointer(page, fib.at(-50, -25), fib.at(50, 25));
    await until('the estimate', () => estimates.length > 0);
    await settled(page);
    const shapes = await page.$$eval('#fib [data-patterns] .pattern', (p) => p.map((s) => [s.tagName, s.getAttribute('class')]));
    assert.deepEqual(shapes, [['polygon', 'pattern selected']]);
    assert.equal(await page.$eval('#fib', (el) => el.classList.contains('drawing-mode')), false, 'the tool ends after one pattern');
    assert.equal(estimates.length, 1);
    const [sent] = estimates[0].patterns;
    assert.equal(sent.shape, 'rectangle');
    assert.ok(near(sent.size[0], 100 * fib.p, 1e-12) && near(sent.size[1], 50 * fib.p, 1e-12), JSON.stringify(sent.size));
    assert.equal(sent.gas, null);
    const times = await page.evaluate(() => window.__times);
    const release = times.releases.at(-1);
    assert.equal(times.estimates.length, 1);
    assert.ok(times.estimates[0] - release >= 150, `estimate ${times.estimates[0] - release} ms after release`);
    assert.equal(await page.$$eval('#fib [data-patterns] .handle', (h) => h.length), 4);
    assert.deepEqual(errors, []);
  });
});

test('the lamella template and the polishing pair sit at ±3.5 µm and ±0.45 µm', async () => {
  await withPage(browser, { views: ['fib'], images: [] }, async ({ page, errors }) => {
    const fib = await fibView(page);
    const estimates = recordRequests(page, 'estimate_patterns');
    await page.click('#fib [data-shape="lamella"]');
    // The template follows the press height whatever the pointer's vertical motion.
    await dragPointer(page, fib.at(-80, 10), fib.at(80, 30));
    await until('the template estimated', async () => estimates.length >= 1);
    const rough = estimates.at(-1).patterns;
    assert.deepEqual(rough.map((q) => [q.shape, q.rotation]), [['regular_cross_section', 0], ['regular_cross_section', Math.PI]]);
    const y0 = -10 * fib.p;
    assert.ok(near(rough[0].centre[1] - y0, 3.5e-6, 1e-12) && near(rough[1].centre[1] - y0, -3.5e-6, 1e-12), JSON.stringify(rough.map((q) => q.centre)));
    assert.ok(near(rough[0].size[0], 160 * fib.p, 1e-12) && near(rough[0].size[1], 6e-6, 1e-15));

    await openTab(page);
    await page.click('[data-pp-shape="rectangle"]');
    await page.click('text=加抛光 CCS（贴着目标厚度）');
    await until('the pair estimated', async () => estimates.at(-1).patterns.length === 4);
    const polish = estimates.at(-1).patterns.slice(2);
    assert.deepEqual(polish.map((q) => [q.shape, q.rotation]), [['cleaning_cross_section', 0], ['cleaning_cross_section', Math.PI]]);
    assert.ok(near(polish[0].centre[1] - y0, 4.5e-7, 1e-12) && near(polish[1].centre[1] - y0, -4.5e-7, 1e-12));
    assert.ok(near(polish[0].size[1], 7e-7, 1e-15));
    const faces = await page.$$eval('#fib [data-patterns] .face', (f) => f.length);
    assert.equal(faces, 4);
    assert.deepEqual(await page.$$eval('.pp-list tbody tr td:nth-child(2)', (c) => c.map((x) => x.textContent)), ['截面 RCS', '截面 RCS', '清洁截面 CCS', '清洁截面 CCS']);

    // The four size labels, each with its estimated time, lie close together: none covers another.
    const labels = await until('four labels with their times', async () => {
      const shown = await page.evaluate(() => [...document.querySelectorAll('#fib [data-patterns] .pattern-size')].map((t) => {
        const r = t.getBoundingClientRect();
        return { text: t.textContent, left: r.left, right: r.right, top: r.top, bottom: r.bottom };
      }));
      return shown.length === 4 && shown.every((l) => l.text.split(' · ').length === 3) && shown;
    });
    await screenshot(page.locator('[data-pane="fib"]'), 'lamella-labels');
    for (let i = 0; i < labels.length; i += 1) {
      for (let j = i + 1; j < labels.length; j += 1) {
        const [a, b] = [labels[i], labels[j]];
        const apart = a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
        assert.ok(apart, `labels ${i + 1} and ${j + 1} overlap: ${JSON.stringify([a, b])}`);
      }
    }
    // So do the four numbers at the patterns' centres: each reads on its own, within its pattern's width.
    // Read in one turn of the page, so that a redraw cannot fall between finding and measuring.
    const numbers = await page.evaluate(() => [...document.querySelectorAll('#fib [data-patterns] .pattern-number')].map((t) => {
      const r = t.getBoundingClientRect();
      const shape = t.parentNode.querySelectorAll('.pattern')[Number(t.textContent) - 1].getBoundingClientRect();
      return { text: t.textContent, left: r.left, right: r.right, top: r.top, bottom: r.bottom, from: shape.left, to: shape.right };
    }));
    assert.deepEqual(numbers.map((n) => n.text), ['1', '2', '3', '4']);
    for (let i = 0; i < numbers.length; i += 1) {
      const a = numbers[i];
      assert.ok(a.left >= a.from && a.right <= a.to, `number ${a.text} left its pattern: ${JSON.stringify(a)}`);
      for (let j = i + 1; j < numbers.length; j += 1) {
        const b = numbers[j];
        const apart = a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
        assert.ok(apart, `numbers ${a.text} and ${b.text} overlap: ${JSON.stringify([a, b])}`);
      }
    }
    assert.deepEqual(errors, []);
  });
});

/** Waits until `count` jobs have been started without error and the page has their replies. */
async function startedJobs(page, count) {
  await until(`job ${count} started`, async () => (await loggedOps(page)).filter((o) => o.op === 'start_patterning' && o.error === null).length === count);
  await settled(page);
}

test('milling starts at speed 10 with no gas, shows progress, and the skip finishes it', async () => {
  await withPage(browser, { views: ['fib'], images: [] }, async ({ page, errors }) => {
    const fib = await fibView(page);
    await page.click('#fib [data-shape="rectangle"]');
    await dragPointer(page, fib.at(-30, -15), fib.at(30, 15));
    await page.click('#fib [data-mill]');
    const start = await until('the job started', async () => (await loggedOps(page)).find((o) => o.op === 'start_patterning'));
    await settled(page);
    assert.equal(await page.textContent('#fib [data-mill]'), '停止加工');
    assert.equal(start.error, null);
    assert.equal(start.speed, 10);
    assert.deepEqual(start.patterns.map((q) => q.gas), [null]);
    assert.equal(await page.isVisible('#fib [data-mill-skip]'), true);
    // The running text comes with the states that follow the start's reply.
    await until('the running status', async () => /^加工中 \d+% · 第 1\/1 个 · 剩余 .+（模拟时间）$/.test((await statusOf(page))[0]));
    assert.equal(await page.$$eval('#fib [data-patterns] .handle', (h) => h.length), 0, 'no handles while milling');
    await screenshot(page, 'milling-in-progress');

    await page.click('#fib [data-mill-skip]');
    await until('the job done', async () => (await statusOf(page))[0] === DONE);
    const skip = (await loggedOps(page)).find((o) => o.op === 'fast_forward');
    assert.deepEqual(skip.which, ['patterning']);
    assert.equal(await page.textContent('#fib [data-mill]'), '开始加工');
    assert.equal(await page.$$eval('#fib [data-patterns] .pattern', (p) => p.length), 1, 'the patterns stay');
    await openTab(page);
    assert.equal(await page.textContent('[data-pp-status]'), '加工完成', 'the patterning tab says so too');
    assert.equal(await page.textContent('[data-pp-mill]'), '开始加工');
    assert.deepEqual(errors, []);
  });
});

test('a refused stop leaves the job unmarked, a stop that succeeds says stopped', async () => {
  let refuse = true;
  await withPage(browser, {
    views: ['fib'],
    images: [],
    init: async (page) => {
      await page.route('**/invoke/operate', (route) => {
        const body = JSON.parse(route.request().postData());
        if (refuse && body.op.op === 'stop_patterning') {
          return route.fulfill({ status: 422, contentType: 'text/plain; charset=utf-8', body: '停止失败' });
        }
        return route.continue();
      });
    },
  }, async ({ page, errors }) => {
    const fib = await fibView(page);
    await page.click('#fib [data-shape="rectangle"]');
    await dragPointer(page, fib.at(-30, -15), fib.at(30, 15));
    await openTab(page);
    await page.selectOption('[data-speed]', '1');
    await page.click('#fib [data-mill]');
    await startedJobs(page, 1);
    await page.click('#fib [data-mill]');
    await until('the refusal', async () => (await statusOf(page))[0] === '停止失败');
    assert.equal((await statusOf(page))[1], true, 'shown as an error');
    await page.click('#fib [data-mill-skip]');
    await until('the job done', async () => (await statusOf(page))[0] === DONE);

    refuse = false;
    await page.click('#fib [data-mill]');
    await startedJobs(page, 2);
    await page.click('#fib [data-mill]');
    await until('stopped', async () => (await statusOf(page))[0] === '已停止（已加工的部分保留）');
    assert.equal((await statusOf(page))[1], false);
    assert.deepEqual(errors, []);
  });
});

test('a pattern set is saved to the data folder, survives a reload and loads with fresh patterns', async () => {
  await withPage(browser, { views: ['fib'], images: [] }, async ({ page, errors }) => {
    const fib = await fibView(page);
    await openTab(page);
    const box = page.locator('.saved-list', { hasText: '图形库' });
    await until('the list read', async () => (await box.locator('li').first().textContent()) === '还没有保存的图形组');
    await box.locator('button', { hasText: '保存当前' }).click();
    assert.equal(await box.locator('li').first().textContent(), '还没有保存的图形组', 'nothing to save without patterns');

    await page.click('#fib [data-shape="circle"]');
    await dragPointer(page, fib.at(0, 0), fib.at(20, 0));
    await page.click('#fib [data-shape="line"]');
    await dragPointer(page, fib.at(-40, 40), fib.at(40, 40));
    await box.locator('input').fill('<b>两个 & 图形</b>');
    await box.locator('input').press('Enter');
    await until('the item', async () => (await box.locator('.saved-name').count()) === 1);
    assert.equal(await box.locator('.saved-name').textContent(), '<b>两个 & 图形</b>', 'a name is text, never markup');
    assert.equal(await box.locator('.saved-desc').textContent(), '2 个图形');
    const stored = await until('the stored list', async () => {
      const list = await invoke(page, 'library_load', { list: 'pattern-sets' });
      return list.length === 1 && list;
    });
    // The pattern's own fields, without the page's id and without a gas (the store keeps the keys sorted).
    assert.deepEqual(Object.keys(stored[0].data[0]).sort(), ['application', 'centre', 'depth', 'dwell_time', 'overlap', 'refresh_time', 'rotation', 'shape', 'size']);
    assert.deepEqual(stored[0].data.map((q) => q.shape), ['circle', 'line']);

    await page.reload();
    await fibView(page);
    await openTab(page);
    await until('the list after a reload', async () => (await box.locator('.saved-name').count()) === 1);
    assert.equal(await page.$$eval('#fib [data-patterns] .pattern', (p) => p.length), 0);
    await box.locator('li').first().dblclick({ position: { x: 5, y: 5 } });
    await until('the set on the FIB image', async () => (await page.$$eval('#fib [data-patterns] .pattern', (p) => p.length)) === 2);
    assert.equal(await page.$$eval('#fib [data-patterns] .selected', (p) => p.length), 0, 'loading clears the selection');
    assert.deepEqual(errors, []);
  });
});

test('a pattern-set list that could not be read is never overwritten', async () => {
  await withPage(browser, { views: ['fib'], images: [] }, async ({ page, host }) => {
    const fs = await import('node:fs');
    const path = await import('node:path');
    const folder = path.join(host.data, 'Quorin');
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, 'pattern-sets.json'), '[{"name": "kept", "data": [] ');
    await page.reload();
    const fib = await fibView(page);
    await openTab(page);
    const box = page.locator('.saved-list', { hasText: '图形库' });
    await until('the read error in the note', async () => (await box.locator('div.muted').last().textContent()) !== '');
    await page.click('#fib [data-shape="circle"]');
    await dragPointer(page, fib.at(0, 0), fib.at(20, 0));
    await box.locator('button', { hasText: '保存当前' }).click();
    await settled(page);
    assert.equal(fs.readFileSync(path.join(folder, 'pattern-sets.json'), 'utf8'), '[{"name": "kept", "data": [] ', 'the file is left as it was');
    assert.equal(await box.locator('.saved-name').count(), 0);
  });
});

test('a pattern-set list the store refuses to save shows the refusal and the file stays', async () => {
  await withPage(browser, { views: ['fib'], images: [] }, async ({ page, host }) => {
    const fs = await import('node:fs');
    const path = await import('node:path');
    const folder = path.join(host.data, 'Quorin');
    fs.mkdirSync(folder, { recursive: true });
    // 200 000 empty strings 200 arrays deep: 600 kB as it is stored here, and it loads; indented
    // on every line it would be far beyond what a list file may hold.
    const deep = `${'['.repeat(200)}${Array(200000).fill('""').join(',')}${']'.repeat(200)}`;
    const stored = `[{"name":"深","data":${deep}}]`;
    fs.writeFileSync(path.join(folder, 'pattern-sets.json'), stored);
    await page.reload();
    const fib = await fibView(page);
    await openTab(page);
    const box = page.locator('.saved-list', { hasText: '图形库' });
    await until('the stored set listed', async () => (await box.locator('.saved-name').allTextContents()).includes('深'));
    await page.click('#fib [data-shape="circle"]');
    await dragPointer(page, fib.at(0, 0), fib.at(20, 0));
    await box.locator('button', { hasText: '保存当前' }).click();
    const note = box.locator('div.muted').last();
    await until('the refusal in the note', async () => (await note.textContent()) !== '');
    assert.equal(await note.textContent(),
      'the list cannot be saved, as it could not be loaded again: its JSON text would be larger than the limit of 67108864 bytes');
    assert.equal(fs.readFileSync(path.join(folder, 'pattern-sets.json'), 'utf8'), stored, 'the file is left as it was');
    await screenshot(box, 'pattern-set-save-refused');
  });
});

test('quick saves of pattern sets go out one at a time and the file ends with every set', async () => {
  const writes = { sent: 0, inFlight: 0, most: 0, held: [] };
  await withPage(browser, {
    views: ['fib'],
    images: [],
    init: async (page) => {
      // Each write is held back until the test lets it go, so that later saves are made while it
      // is on its way.
      await page.route('**/invoke/library_save', async (route) => {
        writes.sent += 1;
        writes.inFlight += 1;
        writes.most = Math.max(writes.most, writes.inFlight);
        await new Promise((release) => { writes.held.push(release); });
        const response = await route.fetch();
        writes.inFlight -= 1;
        await route.fulfill({ response });
      });
    },
  }, async ({ page, errors }) => {
    const fib = await fibView(page);
    await openTab(page);
    const box = page.locator('.saved-list', { hasText: '图形库' });
    await until('the list read', async () => (await box.locator('li').first().textContent()) === '还没有保存的图形组');
    await page.click('#fib [data-shape="rectangle"]');
    await dragPointer(page, fib.at(-30, -15), fib.at(30, 15));
    for (const name of ['一', '二', '三']) {
      await box.locator('input').fill(name);
      await box.locator('input').press('Enter');
    }
    assert.deepEqual(await box.locator('.saved-name').allTextContents(), ['一', '二', '三']);
    const stored = await until('every set stored', async () => {
      for (const release of writes.held.splice(0)) release();
      const list = await invoke(page, 'library_load', { list: 'pattern-sets' });
      return writes.inFlight === 0 && list.length === 3 && list;
    });
    assert.deepEqual(stored.map((item) => item.name), ['一', '二', '三']);
    assert.equal(writes.most, 1, 'never two writes of the list at once');
    assert.ok(writes.sent >= 2 && writes.sent <= 3, `${writes.sent} writes`);
    assert.deepEqual(errors, []);
  });
});
