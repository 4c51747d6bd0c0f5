// The pane layout of the real page: moving, resizing, raising, the dock, reload and reset.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { framed, launchBrowser, screenshot, until, withPage } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const DEFAULT_TEXT = '{"panes":{"sem":{"x":0,"y":0,"w":0.59,"h":1},"fib":{"x":0.6,"y":0,"w":0.4,"h":0.495},'
  + '"chamber":{"x":0.6,"y":0.505,"w":0.4,"h":0.495}},"dock":300,"collapsed":false}';

/** Each pane's rectangle as fractions of the workspace, read from the page's own styles. */
function rects(page) {
  return page.evaluate(() => {
    const ws = document.getElementById('workspace');
    const out = {};
    for (const el of ws.querySelectorAll('[data-pane]')) {
      const px = (v) => Number.parseFloat(v);
      out[el.dataset.pane] = {
        x: px(el.style.left) / ws.clientWidth,
        y: px(el.style.top) / ws.clientHeight,
        w: px(el.style.width) / ws.clientWidth,
        h: px(el.style.height) / ws.clientHeight,
        styles: [el.style.left, el.style.top, el.style.width, el.style.height].join(' '),
      };
    }
    return out;
  });
}
const stored = (page) => page.evaluate(() => localStorage.getItem('quorin-layout-v1'));
const close = (a, b) => Math.abs(a - b) < 1e-6;

async function drag(page, locator, dx, dy, { steps = 5 } = {}) {
  const box = await locator.boundingBox();
  const x = box.x + Math.min(40, box.width / 2);
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let i = 1; i <= steps; i += 1) await page.mouse.move(x + (dx * i) / steps, y + (dy * i) / steps);
  await page.mouse.up();
}

test('panes move and resize inside the workspace, survive a reload and reset to the default', async () => {
  await withPage(browser, { views: 'full', frames: false }, async ({ page, errors }) => {
    await until('the toolbar', () => page.$eval('[data-pane="fib"] .pane-bar', (b) => b.classList.contains('beam-toolbar')));
    const start = await rects(page);
    assert.ok(close(start.sem.w, 0.59) && close(start.fib.x, 0.6) && close(start.chamber.y, 0.505), JSON.stringify(start));

    const W = await page.$eval('#workspace', (el) => el.clientWidth);
    await drag(page, page.locator('[data-pane="chamber"] .pane-bar'), -200, 0);
    await drag(page, page.locator('[data-pane="fib"] .pane-bar'), 5000, -400);
    // The chamber pane, raised by its drag, now covers the SEM pane's grip: a press raises the
    // SEM pane first.
    await page.locator('#sem canvas').click({ position: { x: 30, y: 30 }, button: 'middle' });
    await drag(page, page.locator('[data-pane="sem"] .pane-resize'), -300, 0);
    const moved = await rects(page);
    assert.ok(close(moved.chamber.x, 0.6 - 200 / W), `chamber x ${moved.chamber.x}`);
    assert.ok(close(moved.fib.x, 0.6) && close(moved.fib.y, 0), 'far right stays flush, above the top stays at 0');
    assert.ok(close(moved.sem.w, 0.59 - 300 / W) && close(moved.sem.x, 0), `sem w ${moved.sem.w}`);
    const saved = JSON.parse(await stored(page));
    assert.ok(close(saved.panes.chamber.x, moved.chamber.x) && close(saved.panes.sem.w, moved.sem.w));

    await page.reload();
    await until('the toolbar after the reload', () => page.$eval('[data-pane="fib"] .pane-bar', (b) => b.classList.contains('beam-toolbar')));
    const reloaded = await rects(page);
    for (const k of ['sem', 'fib', 'chamber']) assert.equal(reloaded[k].styles, moved[k].styles, k);

    await page.click('[data-reset-layout]');
    const reset = await rects(page);
    for (const k of ['sem', 'fib', 'chamber']) assert.equal(reset[k].styles, start[k].styles, k);
    assert.equal(await stored(page), DEFAULT_TEXT);
    assert.deepEqual(errors, []);
  });
});

test('a press on a toolbar control does not move the pane; a press in a pane raises it', async () => {
  await withPage(browser, { views: 'full', frames: false }, async ({ page }) => {
    await until('the toolbar', () => page.$eval('[data-pane="fib"] .pane-bar', (b) => b.classList.contains('beam-toolbar')));
    const before = await rects(page);
    await drag(page, page.locator('[data-pane="fib"] [data-menu="voltage"]'), -150, 60);
    await drag(page, page.locator('[data-pane="fib"] [data-level="contrast"]'), -150, 60);
    assert.equal((await rects(page)).fib.styles, before.fib.styles);
    await page.mouse.click(10, 890);
    await page.locator('#fib canvas').click({ position: { x: 30, y: 30 }, button: 'middle' });
    await page.locator('#chamber').click({ position: { x: 30, y: 60 } });
    const z = Object.fromEntries(await page.$$eval('[data-pane]', (els) => els.map((el) => [el.dataset.pane, Number(el.style.zIndex)])));
    assert.ok(z.fib >= 2 && z.chamber > z.fib, JSON.stringify(z));
  });
});

test('a stored layout that is not usable gives the default', async () => {
  const bad = [
    '{"panes":{"sem":{"x":"a","y":0,"w":0.5,"h":1},"fib":{"x":0.6,"y":0,"w":0.4,"h":0.5},"chamber":{"x":0.6,"y":0.5,"w":0.4,"h":0.5}},"dock":300,"collapsed":false}',
    '{"panes":{"sem":{"x":0,"y":0},"fib":{},"chamber":{"x":0.6}},"dock":"big"}',
    '{"panes":{"sem":{"x":0,"y":0,"w":2,"h":1},"fib":{"x":0.6,"y":0,"w":0.4,"h":0.5},"chamber":{"x":0.6,"y":0.5,"w":0.4,"h":0.5}}}',
    'not json',
  ];
  await withPage(browser, { views: 'full', frames: false }, async ({ page }) => {
    const defaults = await rects(page);
    for (const text of bad) {
      await page.evaluate((t) => localStorage.setItem('quorin-layout-v1', t), text);
      await page.reload();
      const now = await rects(page);
      for (const k of ['sem', 'fib', 'chamber']) {
        assert.equal(now[k].styles, defaults[k].styles, `${text}: ${k}`);
        assert.doesNotMatch(now[k].styles, /NaN|undefined/);
      }
      assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--dock-height')), '300px');
    }
    await page.evaluate(() => localStorage.setItem('quorin-layout-v1',
      '{"panes":{"sem":{"x":0,"y":0,"w":0.5,"h":1},"fib":{"x":0.6,"y":0,"w":0.4,"h":0.5},"chamber":{"x":0.6,"y":0.5,"w":0.4,"h":0.5}},"dock":null}'));
    await page.reload();
    assert.ok(close((await rects(page)).sem.w, 0.5), 'usable panes are kept');
    assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--dock-height')), '300px', 'an unusable dock becomes 300');
  });
});

test('the dock folds, comes back on a press of its bar and is resized by dragging', async () => {
  await withPage(browser, { views: 'full', frames: false }, async ({ page }) => {
    const toggle = page.locator('[data-dock-toggle]');
    await toggle.click();
    assert.equal(await toggle.textContent(), '展开');
    assert.equal(await page.locator('#controls').isVisible(), false);
    assert.equal(JSON.parse(await stored(page)).collapsed, true);
    const bar = await page.locator('#dock-bar').boundingBox();
    await page.mouse.click(bar.x + bar.width / 2, bar.y + bar.height / 2);
    assert.equal(await page.locator('#controls').isVisible(), true);
    assert.equal(await toggle.textContent(), '收起');
    assert.equal(JSON.parse(await stored(page)).collapsed, false);

    await drag(page, page.locator('#dock-bar'), 0, -100);
    assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--dock-height')), '400px');
    await drag(page, page.locator('#dock-bar'), 0, -2000);
    assert.equal(JSON.parse(await stored(page)).dock, 900 - 200);
    await drag(page, page.locator('#dock-bar'), 0, 2000);
    assert.equal(JSON.parse(await stored(page)).dock, 120);
    assert.equal(await page.$eval('#controls', (el) => el.getBoundingClientRect().height), 120);
  });
});

test('a cancelled pointer ends a pane drag', async () => {
  await withPage(browser, { views: 'full', frames: false }, async ({ page }) => {
    const before = await rects(page);
    const bar = page.locator('[data-pane="chamber"] .pane-bar');
    const box = await bar.boundingBox();
    await page.mouse.move(box.x + 30, box.y + 8);
    await page.mouse.down();
    await page.mouse.move(box.x + 10, box.y + 8);
    await bar.evaluate((el) => el.dispatchEvent(new PointerEvent('pointercancel', { pointerId: 1, bubbles: true })));
    const cancelled = await rects(page);
    await page.mouse.move(box.x - 200, box.y + 80);
    await page.mouse.up();
    assert.equal((await rects(page)).chamber.styles, cancelled.chamber.styles, 'moves after the cancel do nothing');
    assert.notEqual(cancelled.chamber.styles, before.chamber.styles);
    assert.ok(close(JSON.parse(await stored(page)).panes.chamber.x, cancelled.chamber.x), 'saved where it ended');
  });
});

test('at the smallest pane size the bars over and above each view leave its image in view', async () => {
  // Every pane at its smallest, 160 × 120 px, side by side.
  const init = (page) => page.addInitScript(() => {
    const W = innerWidth - 16;
    const H = innerHeight - 40 - 16 - 28 - 300;
    const pane = (x) => ({ x, y: 0, w: 160 / W, h: 120 / H });
    localStorage.setItem('quorin-layout-v1', JSON.stringify({
      panes: { sem: pane(0), fib: pane(0.3), chamber: pane(0.6) }, dock: 300, collapsed: false,
    }));
  });
  await withPage(browser, { views: 'full', init }, async ({ page, errors }) => {
    await until('SEM and FIB frames', async () => (await framed(page, 'sem')) && framed(page, 'fib'));
    const sizes = await page.evaluate(() => [...document.querySelectorAll('[data-pane]')].map((el) => el.getBoundingClientRect())
      .map((r) => [Math.round(r.width), Math.round(r.height)]));
    assert.deepEqual(sizes, [[160, 120], [160, 120], [160, 120]]);
    await screenshot(page.locator('#workspace'), 'smallest-panes');
    const cases = [
      // [what, the bar, the view it must leave in sight, whether it lies above the view or on it]
      ['SEM toolbar', '[data-pane="sem"] .pane-bar', '#sem', 'above'],
      ['FIB toolbar', '[data-pane="fib"] .pane-bar', '#fib', 'above'],
      ['pattern tool row', '#fib .pattern-tools', '#fib', 'on'],
      ['stage bar', '#chamber .stage-bar', '#chamber', 'on'],
    ];
    for (const [what, barSelector, viewSelector, where] of cases) {
      const got = await page.evaluate(([b, v]) => {
        const bar = document.querySelector(b);
        const view = document.querySelector(v);
        const pane = view.closest('.pane').getBoundingClientRect();
        const box = (r) => ({ top: r.top, bottom: r.bottom, height: r.height });
        // The bar's last shown control can be scrolled into sight within the bar.
        bar.scrollTop = bar.scrollHeight;
        const shown = [...bar.children].filter((c) => c.getClientRects().length > 0);
        const last = shown.at(-1).getBoundingClientRect();
        const inside = bar.getBoundingClientRect();
        return {
          bar: box(inside), view: box(view.getBoundingClientRect()), pane: box(pane),
          lastInSight: last.bottom <= inside.bottom + 0.5 && last.top >= inside.top - 0.5,
        };
      }, [barSelector, viewSelector]);
      const detail = `${what}: ${JSON.stringify(got)}`;
      assert.ok(got.bar.bottom <= got.pane.bottom + 0.5, `${detail} runs out of its pane`);
      if (where === 'above') {
        assert.ok(got.bar.bottom <= got.view.top + 0.5, `${detail} covers the image`);
        assert.ok(got.view.height >= 0.45 * got.pane.height, `${detail} leaves too little image`);
      } else {
        assert.ok(got.bar.height <= 0.5 * got.view.height + 0.5, `${detail} covers more than half the image`);
      }
      assert.ok(got.lastInSight, `${detail}: its last control cannot be reached`);
    }
    // The measurement buttons keep their texts whole, each on one line, inside the view; the ones
    // past its edge are reached by scrolling the row. On the FIB image they are part of the
    // pattern tool row, behind its "⋯" in a view this small.
    for (const view of ['sem', 'fib']) {
      if (!(await page.locator(`#${view} .measure-tools`).isVisible())) {
        await page.click(`#${view} .pattern-tools > .fold-more`);
      }
      const got = await page.evaluate(async (v) => {
        const bar = document.querySelector(`#${v} .measure-tools`);
        // The opened panel's controls change size, so the row folds once more on a later frame,
        // which lays the panel out afresh at its top: the panel is scrolled to the buttons only
        // after that, and they are measured in the same task.
        for (let i = 0; i < 2; i += 1) await new Promise((done) => requestAnimationFrame(done));
        if (bar.closest('.fold-panel')) bar.scrollIntoView({ block: 'nearest' });
        const area = document.getElementById(v).getBoundingClientRect();
        const controls = [...bar.children].map((c) => {
          const lines = new Set();
          for (const node of c.childNodes) {
            if (node.nodeType !== Node.TEXT_NODE) continue;
            const range = document.createRange();
            range.selectNodeContents(node);
            for (const r of range.getClientRects()) lines.add(Math.round(r.top));
          }
          return { text: c.textContent, lines: lines.size, clipped: c.scrollWidth > c.clientWidth };
        });
        bar.scrollLeft = bar.scrollWidth;
        const inside = bar.getBoundingClientRect();
        const last = bar.lastElementChild.getBoundingClientRect();
        return {
          controls,
          inView: inside.left >= area.left && inside.right <= area.right && inside.bottom <= area.bottom,
          lastInSight: last.right <= inside.right + 0.5 && last.left >= inside.left - 0.5,
        };
      }, view);
      const detail = `${view} measurement buttons: ${JSON.stringify(got)}`;
      for (const c of got.controls) assert.ok(c.lines === 1 && !c.clipped, `${detail}: ${c.text} is squeezed`);
      assert.ok(got.inView, `${detail} run out of the view`);
      assert.ok(got.lastInSight, `${detail}: the last one cannot be reached`);
    }
    await screenshot(page.locator('[data-pane="sem"]'), 'smallest-sem-measure-tools');
    assert.deepEqual(errors, []);
  });
});
