// The spring slider and option list that the control panel's tabs build on, run in chromium on
// the real page (the modules are loaded from their sources and built into a box of their own).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { launchBrowser, withPage } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

/** A page module as a data URL, the page modules it imports turned into data URLs as well. */
function moduleUrl(file) {
  const source = fs.readFileSync(new URL(`../../src/${file}`, import.meta.url), 'utf8')
    .replace(/from '\.\/([\w-]+\.js)'/g, (_, imported) => `from '${moduleUrl(imported)}'`);
  return `data:text/javascript;base64,${Buffer.from(source).toString('base64')}`;
}
const widgetsUrl = moduleUrl('widgets.js');
const panelkitUrl = moduleUrl('panelkit.js');

test('a spring slider moves around its base by up to the full scale and springs back', async () => {
  await withPage(browser, { frames: false }, async ({ page }) => {
    const seen = await page.evaluate(async (url) => {
      const { springSliderMarkup, attachSpringSlider } = await import(url);
      const root = document.createElement('div');
      document.body.append(root);
      root.append(springSliderMarkup('focus', '聚焦', [['10 µm', 10], ['100 µm', 100], ['1 mm', 1000]]));
      const calls = [];
      let bases = 0;
      attachSpringSlider(root, 'focus', {
        base: () => { bases += 1; return 4000; },
        move: (v) => calls.push(v),
        format: (h) => `${h > 0 ? '+' : ''}${h} µm`,
      });
      const slider = root.querySelector('[data-spring="focus"]');
      const select = root.querySelector('[data-spring-range="focus"]');
      const readout = root.querySelector('[data-spring-value="focus"]');
      const out = {
        markup: [slider.min, slider.max, slider.step, slider.value, select.title, select.value, [...select.options].map((o) => o.textContent)],
        label: root.querySelector('label.spring').textContent,
      };
      slider.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
      slider.value = '0.5';
      slider.dispatchEvent(new Event('input', { bubbles: true }));
      out.readout = readout.textContent;
      slider.value = '-1';
      slider.dispatchEvent(new Event('input', { bubbles: true }));
      slider.dispatchEvent(new Event('change', { bubbles: true }));
      out.after = [slider.value, readout.textContent, bases];
      select.value = '10';
      slider.value = '0.25';
      slider.dispatchEvent(new Event('input', { bubbles: true }));
      out.calls = calls;
      out.bases = bases;
      return out;
    }, widgetsUrl);
    assert.deepEqual(seen.markup, ['-1', '1', '0.0025', '0', '拉条满程', '100', ['10 µm', '100 µm', '1 mm']]);
    assert.equal(seen.label, '聚焦 10 µm100 µm1 mm');
    assert.equal(seen.readout, '+50 µm');
    assert.deepEqual(seen.after, ['0', '', 1]);
    assert.deepEqual(seen.calls, [4050, 3900, 4002.5], 'a key step without a press takes the base then');
    assert.equal(seen.bases, 2);
  });
});

test('an option list marks the option whose value reads as the current one', async () => {
  await withPage(browser, { frames: false }, async ({ page }) => {
    const seen = await page.evaluate(async (url) => {
      const { optionList } = await import(url);
      const pairs = [[5, 'five'], [10, '十'], ['<b>', '<b>']];
      const read = (current) => {
        const select = document.createElement('select');
        select.append(...optionList(pairs, current));
        return [select.value, select.selectedIndex, [...select.options].map((o) => [o.value, o.textContent, o.defaultSelected])];
      };
      return { ten: read(10), text: read('10'), none: read(7), markup: read('<b>') };
    }, panelkitUrl);
    assert.deepEqual(seen.ten[2], [['5', 'five', false], ['10', '十', true], ['<b>', '<b>', false]]);
    assert.deepEqual(seen.text[2].map((o) => o[2]), [false, true, false]);
    assert.deepEqual(seen.none[2].map((o) => o[2]), [false, false, false], 'none marked');
    assert.deepEqual(seen.markup.slice(0, 2), ['<b>', 2], 'texts stay text');
  });
});
