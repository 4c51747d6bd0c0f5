// The patterning tab's pattern table on the real page: what its cells show and how its row
// buttons take clicks while estimates come and go.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { fixed } from '../../src/format.js';
import {
  fibView, invoke, launchBrowser, screenshot, settled, until, withPage,
} from './harness.mjs';
import { drawRectangle, openPatterningTab, tableColumn } from './patternpage.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

/** The estimate replies the page receives, in order. */
function recordEstimates(page) {
  const replies = [];
  page.on('response', async (response) => {
    if (new URL(response.url()).pathname === '/invoke/estimate_patterns' && response.ok()) replies.push(await response.json());
  });
  return replies;
}

const densityOf = (d) => `${fixed(d, d < 0.1 ? 3 : 1)} pA/µm²`;

test('the 电流密度 column shows each pattern\'s estimated density, a deposition coloured by its file', async () => {
  await withPage(browser, { views: ['fib'], images: [] }, async ({ page, errors }) => {
    const fib = await fibView(page);
    const replies = recordEstimates(page);
    await drawRectangle(page, fib, [-60, -80], [60, -40]);
    await drawRectangle(page, fib, [-20, 20], [20, 40]);
    await openPatterningTab(page);
    const densities = await until('both densities in the table', async () => {
      const last = replies.at(-1);
      if (!last || last.length !== 2) return null;
      const want = last.map((e) => densityOf(e.current_density));
      const shown = await tableColumn(page, 7);
      return JSON.stringify(shown) === JSON.stringify(want) && shown;
    });
    assert.ok(densities.every((text) => /^\d+\.\d+ pA\/µm²$/.test(text)), JSON.stringify(densities));
    assert.equal(await page.$$eval('.pp-list tbody tr td:nth-child(7) [class]', (marked) => marked.length), 0,
      'a milling density is shown plainly');

    // The second pattern (selected, drawn last) takes a deposition file: its density is coloured
    // against the file's range.
    const files = await invoke(page, 'application_files');
    const deposit = files.find((f) => f.gas != null && f.gas !== 'enh_etch');
    assert.ok(deposit, 'a deposition file is offered');
    const count = replies.length;
    await page.selectOption('[data-pp-application]', deposit.id);
    const estimate = await until('the deposition estimated', () => replies.length > count && replies.at(-1)[1]?.deposition_efficiency != null && replies.at(-1)[1]);
    const d = estimate.current_density;
    const [min, max] = deposit.current_density ?? [2, 10];
    let colour = 'ok-text';
    if (d > 2 * max) colour = 'error';
    else if (d > max || d < min / 4) colour = 'warn-text';
    await until('the coloured density', async () => {
      const cell = await page.$eval('.pp-list tbody tr:nth-child(2) td:nth-child(7) span', (s) => [s.textContent, s.className]);
      return cell[0] === densityOf(d) && cell[1] === colour;
    });
    await screenshot(page.locator('.pp-list'), 'pattern-table-densities');
    assert.deepEqual(errors, []);
  });
});

test('a row button pressed before an estimate reply and released after it still acts', async () => {
  await withPage(browser, { views: ['fib'], images: [] }, async ({ page, errors }) => {
    const fib = await fibView(page);
    // Three rectangles of different widths, told apart by the size column; the last one drawn
    // stays selected, and its depth is what the cases change to bring on an estimate.
    await drawRectangle(page, fib, [-30, -90], [30, -70]);
    await drawRectangle(page, fib, [-40, -50], [40, -30]);
    await drawRectangle(page, fib, [-50, 10], [50, 30]);
    await openPatterningTab(page);
    await settled(page);
    const [a, b, c] = await tableColumn(page, 4);
    assert.ok(a !== b && b !== c && a !== c, JSON.stringify([a, b, c]));

    // Estimates pass, except the one a case holds back until its button is down.
    let holding = false;
    const held = [];
    await page.route('**/invoke/estimate_patterns', (route) => {
      if (holding) {
        holding = false;
        held.push(route);
      } else {
        route.continue();
      }
    });

    const cases = [
      ['↑ on the second row', 2, '提前', '5', [b, a, c]],
      ['↓ on the first row', 1, '推后', '10', [a, b, c]],
      ['× on the first row', 1, '删除', '20', [b, c]],
    ];
    for (const [name, row, title, depth, after] of cases) {
      const selectedTime = () => page.$eval('.pp-list tbody tr.selected td:nth-child(6)', (cell) => cell.textContent);
      const timeBefore = await selectedTime();
      holding = true;
      await page.selectOption('[data-pp-depth]', depth);
      await until(`${name}: the estimate asked`, () => held.length === 1);
      const button = page.locator(`.pp-list tbody tr:nth-child(${row}) button[title="${title}"]`);
      await button.scrollIntoViewIfNeeded();
      const box = await button.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await held.pop().continue();
      await until(`${name}: the reply shown`, async () => (await selectedTime()) !== timeBefore);
      await page.mouse.up();
      await until(`${name}: the button acted`, async () => JSON.stringify(await tableColumn(page, 4)) === JSON.stringify(after));
      await settled(page);
    }
    assert.deepEqual(await tableColumn(page, 1), ['1', '2']);
    assert.equal(await page.$$eval('#fib [data-patterns] .pattern', (p) => p.length), 2);
    await screenshot(page.locator('.pp-list'), 'pattern-table-after-clicks');
    assert.deepEqual(errors, []);
  });
});
