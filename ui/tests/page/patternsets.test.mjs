// Pattern sets edited by hand in the data folder: a faulty set is refused whole, with a text
// that names the fault, and the page goes on as before.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  fibView, launchBrowser, openPage, screenshot, settled, startHost, until,
} from './harness.mjs';
import { drawRectangle, drawnPatterns, openPatterningTab, tableColumn } from './patternpage.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const pattern = (centre, size) => ({
  shape: 'rectangle', centre, size, rotation: 0, application: 'si', depth: 2e-6, dwell_time: null, overlap: null, refresh_time: 0,
});

test('a hand-edited pattern set with a faulty pattern is refused with its fault, and nothing changes', async () => {
  const host = await startHost();
  let opened = null;
  try {
    const folder = path.join(host.data, 'Quorin');
    fs.mkdirSync(folder, { recursive: true });
    const file = path.join(folder, 'pattern-sets.json');
    const text = JSON.stringify([
      { name: '坏的', data: [pattern([0, 0], [4e-6, 2e-6]), { shape: 'rectangle', centre: [1e-6, 1e-6], depth: 2e-6 }] },
      { name: '好的', data: [pattern([-3e-6, 0], [3e-6, 1e-6]), pattern([3e-6, 0], [5e-6, 1e-6])] },
    ], null, 2);
    fs.writeFileSync(file, text);
    opened = await openPage(browser, host, { views: ['fib'], images: [] });
    const { page, errors } = opened;
    const fib = await fibView(page);
    await drawRectangle(page, fib, [-40, -20], [40, 20]);
    await openPatterningTab(page);
    const box = page.locator('.saved-list', { hasText: '图形库' });
    await until('both sets listed', async () => (await box.locator('.saved-name').count()) === 2);
    await settled(page);
    const sizes = await tableColumn(page, 4);
    const shapes = await drawnPatterns(page);
    assert.equal(sizes.length, 1);

    await box.locator('li', { hasText: '坏的' }).locator('button', { hasText: '载入' }).click();
    const note = box.locator('div.muted').last();
    await until('the refusal in the note', async () => (await note.textContent()) !== '');
    assert.equal(await note.textContent(), '没有载入这组图形：第 2 个图形的 size 应为两个数，宽大于 0、高不小于 0');
    await settled(page);
    assert.deepEqual(await tableColumn(page, 4), sizes, 'the table keeps the drawn pattern');
    assert.deepEqual(await drawnPatterns(page), shapes, 'the FIB view keeps the drawn pattern, still selected');
    assert.equal(fs.readFileSync(file, 'utf8'), text, 'the list file is left as it was');
    await screenshot(page.locator('.saved-list', { hasText: '图形库' }), 'pattern-set-refused');

    // The good set still loads, and the page goes on following the state.
    await box.locator('li', { hasText: '好的' }).locator('button', { hasText: '载入' }).click();
    await until('the good set in the table', async () => JSON.stringify(await tableColumn(page, 4)) === JSON.stringify(['3.00×1.00', '5.00×1.00']));
    assert.equal(await note.textContent(), '');
    assert.equal((await drawnPatterns(page)).length, 2);
    assert.deepEqual(errors, []);
  } finally {
    if (opened) await opened.context.close();
    await host.stop();
  }
});
