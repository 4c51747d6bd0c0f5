// The page at the window's smallest size and at a large one, in its default layout: every pane
// keeps at least half its height for its image, no two of the bars, buttons and labels over a
// view cover each other, and every control of the bars over and above the views is seen whole
// and can be pressed, in the row or behind its "⋯".
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { dragPointer, framed, invoke, launchBrowser, screenshot, until, withPage } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// What lies over each view: [name, selector]. A row that holds several labels is taken label by
// label; hidden and empty ones are left out.
const OVERLAYS = {
  sem: [
    ['frame rate', '#sem .overlay.top > *'],
    ['scale bar', '#sem .overlay.bottom'],
    ['measurement buttons', '#sem .measure-tools'],
  ],
  fib: [
    ['frame rate', '#fib .overlay.top > *'],
    ['scale bar', '#fib .overlay.bottom'],
    ['pattern tool row', '#fib .pattern-tools'],
  ],
  chamber: [
    ['machine label', '#chamber .chamber-label'],
    ['camera buttons', '#chamber .view-tools'],
    ['Z control', '#chamber .stage-z'],
    ['stage read-out', '#chamber .stage-bar'],
  ],
};
// The rows that span a view's whole width at its bottom: the image above them is what is seen.
const ROWS_ACROSS = { sem: [], fib: ['#fib .pattern-tools'], chamber: ['#chamber .stage-bar'] };

function measure(page) {
  return page.evaluate(([overlays, across]) => {
    const box = (r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom, height: r.height });
    const out = {};
    for (const [pane, list] of Object.entries(overlays)) {
      const view = document.getElementById(pane);
      const paneBox = view.closest('[data-pane]').getBoundingClientRect();
      const items = [];
      for (const [name, selector] of list) {
        for (const el of document.querySelectorAll(selector)) {
          const r = el.getBoundingClientRect();
          if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
          // What does not scroll shows all of its content inside its own box.
          const style = getComputedStyle(el);
          const scrolls = [style.overflowX, style.overflowY].some((o) => o !== 'visible');
          const spills = !scrolls && [...el.children].some((c) => {
            const q = c.getBoundingClientRect();
            return q.width > 0 && (q.top < r.top - 0.5 || q.bottom > r.bottom + 0.5 || q.left < r.left - 0.5 || q.right > r.right + 0.5);
          });
          items.push({ name: `${name} ${el.className || el.tagName}`.trim(), spills, ...box(r) });
        }
      }
      const v = view.getBoundingClientRect();
      const covered = across[pane].map((s) => document.querySelector(s).getBoundingClientRect().height)
        .reduce((a, b) => a + b, 0);
      out[pane] = { pane: box(paneBox), view: box(v), image: v.height - covered, items };
    }
    out.workspace = box(document.getElementById('workspace').getBoundingClientRect());
    out.dock = document.getElementById('controls').getBoundingClientRect().height;
    return out;
  }, [OVERLAYS, ROWS_ACROSS]);
}

// The rows of controls: [name, row selector].
const ROWS = [
  ['SEM toolbar', '[data-pane="sem"] .pane-bar'],
  ['FIB toolbar', '[data-pane="fib"] .pane-bar'],
  ['pattern tool row', '#fib .pattern-tools'],
  ['stage bar', '#chamber .stage-bar'],
];

/**
 * Every shown control of the row `selector` (a group of controls counts control by control), in
 * the row or, with `folded`, in its open fold panel: its box, whether it lies whole inside its
 * pane, and whether a press at its centre and near each of its corners reaches it. Also whether
 * the row itself scrolls.
 */
function controlsOf(page, selector, folded = false) {
  return page.evaluate(([sel, inPanel]) => {
    const row = document.querySelector(sel);
    const pane = row.closest('.pane').getBoundingClientRect();
    const panel = row.querySelector(':scope > .fold-panel');
    const holder = inPanel ? panel : row;
    const flat = (el) => (el.classList.contains('measure-tools') ? [...el.children] : [el]);
    const controls = [...holder.children].filter((c) => c !== panel && c.getClientRects().length > 0).flatMap(flat);
    const reaches = (c, x, y) => { const hit = document.elementFromPoint(x, y); return hit !== null && c.contains(hit); };
    return {
      scrolls: row.scrollWidth > row.clientWidth + 1 || row.scrollHeight > row.clientHeight + 1,
      controls: controls.map((c) => {
        const r = c.getBoundingClientRect();
        const inset = 2;
        const points = [[(r.left + r.right) / 2, (r.top + r.bottom) / 2], [r.left + inset, r.top + inset],
          [r.right - inset, r.top + inset], [r.left + inset, r.bottom - inset], [r.right - inset, r.bottom - inset]];
        return {
          what: (c.dataset.menu ?? c.textContent.trim()) || c.className || c.tagName,
          whole: r.left >= pane.left - 0.5 && r.right <= pane.right + 0.5 && r.top >= pane.top - 0.5 && r.bottom <= pane.bottom + 0.5,
          reached: points.every(([x, y]) => reaches(c, x, y)),
          centre: points[0],
        };
      }),
    };
  }, [selector, folded]);
}

/** Checks every control of each row, those behind its "⋯" too; returns how many were folded. */
async function checkRows(page, label) {
  let folded = 0;
  for (const [name, selector] of ROWS) {
    const got = await controlsOf(page, selector);
    const detail = `${label} ${name}: ${JSON.stringify(got)}`;
    assert.ok(!got.scrolls, `${detail} scrolls`);
    for (const c of got.controls) assert.ok(c.whole && c.reached, `${detail}: ${c.what} is cut or covered`);
    const more = page.locator(`${selector} > .fold-more`);
    if (!(await more.isVisible())) continue;
    await more.click();
    const panel = await controlsOf(page, selector, true);
    assert.ok(panel.controls.length > 0, `${detail}: its "⋯" opens nothing`);
    await screenshot(page.locator(selector).locator('xpath=ancestor::*[contains(@class,"pane")][1]'), `${label}-${name.replace(/ /g, '-')}-folded`);
    for (const c of panel.controls) assert.ok(c.whole && c.reached, `${label} ${name} folded: ${JSON.stringify(c)} is cut or covered`);
    folded += panel.controls.length;
    await more.click();
  }
  return folded;
}

const operate = (page, op) => invoke(page, 'operate', { op });
const box = (page, selector) => page.$eval(selector, (el) => {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
});

/** A folded chip of the FIB toolbar still opens its menu, and an item of it is applied. */
async function useFoldedChip(page) {
  await page.click('[data-pane="fib"] .pane-bar > .fold-more');
  await page.click('[data-pane="fib"] .pane-bar > .fold-panel [data-menu="li"]');
  await page.click('[data-pane="fib"] .beam-menu button:text-is("线积分 ×2")');
  await until('the FIB line integration', async () => (await operate(page, { op: 'get_state' })).ion.line_integration === 2);
  await until('its chip', () => page.$eval('[data-pane="fib"] [data-menu="li"]', (el) => el.textContent === 'LI ×2'));
  await page.keyboard.press('Escape');
  await page.mouse.click(5, 5);
  assert.equal(await page.locator('[data-pane="fib"] .pane-bar > .fold-panel').isVisible(), false, 'a press elsewhere closes the panel');
}

/**
 * The layers over the views leave each other's controls free: a pattern can be started in the
 * top right corner of the FIB image, its size label keeps off the tool row, and the needle's Z
 * strip keeps clear of the measuring buttons in both views.
 */
async function checkLayersOnTools(page) {
  const view = await box(page, '#fib');
  await page.click('#fib [data-shape="rectangle"]');
  await dragPointer(page, { x: view.right - 14, y: view.top + 40 }, { x: view.right - 90, y: view.top + 90 });
  await until('a pattern from the top right corner', () => page.$$eval('#fib .patterns .pattern', (p) => p.length === 1));
  const row = await box(page, '#fib .pattern-tools');
  await page.click('#fib [data-shape="rectangle"]');
  await dragPointer(page, { x: view.left + 40, y: row.top - 40 }, { x: view.left + 140, y: row.top - 10 });
  await until('a pattern just above the tool row', () => page.$$eval('#fib .patterns .pattern', (p) => p.length === 2));
  const labels = await page.$$eval('#fib .pattern-size', (ls) => ls.map((l) => {
    const r = l.getBoundingClientRect();
    return { text: l.textContent, top: r.top, bottom: r.bottom };
  }));
  for (const l of labels) assert.ok(l.bottom <= row.top + 0.5 || l.top >= row.bottom, `the size label ${JSON.stringify(l)} lies under the tool row ${JSON.stringify(row)}`);
  await screenshot(page.locator('[data-pane="fib"]'), 'pattern-labels-above-tool-row');
  await page.keyboard.press('Escape');
  await page.click('#fib [data-shape="rectangle"]');
  await page.click('#fib [data-shape="rectangle"]');

  // Focused exactly on the sample, linked, the needle in.
  const { electron } = await operate(page, { op: 'get_state' });
  await operate(page, { op: 'set_beam', beam: 'electron', update: { working_distance: electron.sample_distance } });
  await operate(page, { op: 'link_z' });
  await operate(page, { op: 'needle_insert' });
  await operate(page, { op: 'fast_forward', which: ['needle'] });
  await until('the needle layer on both views', () => page.$$eval('.needle-mode', (ls) => ls.every((l) => !l.hidden)));
  await screenshot(page, 'needle-mode-1440x900');
  for (const v of ['sem', 'fib']) {
    const [strip, controls] = await page.evaluate((id) => {
      const rect = (el) => { const r = el.getBoundingClientRect(); return { what: el.textContent, left: r.left, top: r.top, right: r.right, bottom: r.bottom }; };
      const shown = (el) => el.getClientRects().length > 0;
      return [
        [...document.querySelectorAll(`#${id} .needle-zstrip > *`)].map(rect),
        [...document.querySelectorAll(`#${id} .measure-tools > *, #${id} .pattern-tools > *`)].filter(shown).map(rect),
      ];
    }, v);
    for (const s of strip) {
      for (const c of controls) assert.ok(apart(s, c), `${v}: the Z strip's ${s.what} lies on ${c.what}: ${JSON.stringify([s, c])}`);
    }
  }
}

const apart = (a, b) => a.right <= b.left + 0.5 || b.right <= a.left + 0.5 || a.bottom <= b.top + 0.5 || b.bottom <= a.top + 0.5;

for (const [width, height] of [[1000, 640], [1440, 900]]) {
  test(`at ${width}×${height} every pane keeps half its height for its image and its overlays apart`, async () => {
    await withPage(browser, { views: 'full', viewport: { width, height } }, async ({ page, errors }) => {
      await until('SEM and FIB frames', async () => (await framed(page, 'sem')) && framed(page, 'fib'));
      await until('the stage read-out', () => page.$eval('#chamber', (el) => !!el.querySelector('.stage-bar .axis-value')));
      await screenshot(page, `panes-${width}x${height}`);
      const got = await measure(page);
      for (const pane of Object.keys(OVERLAYS)) {
        const m = got[pane];
        const detail = `${pane}: ${JSON.stringify(m)}`;
        assert.ok(m.pane.bottom <= got.workspace.bottom + 0.5, `${detail} runs out of the workspace`);
        assert.ok(m.image >= 0.5 * m.pane.height, `${detail} leaves ${m.image} px of image in a ${m.pane.height} px pane`);
        for (const item of m.items) {
          const inside = item.left >= m.view.left - 0.5 && item.right <= m.view.right + 0.5
            && item.top >= m.view.top - 0.5 && item.bottom <= m.view.bottom + 0.5;
          assert.ok(inside, `${pane}: ${item.name} runs out of its view: ${JSON.stringify([item, m.view])}`);
          assert.ok(!item.spills, `${pane}: ${item.name} spills out of its own box: ${JSON.stringify(item)}`);
        }
        for (let i = 0; i < m.items.length; i += 1) {
          for (let j = i + 1; j < m.items.length; j += 1) {
            const [a, b] = [m.items[i], m.items[j]];
            assert.ok(apart(a, b), `${pane}: ${a.name} and ${b.name} overlap: ${JSON.stringify([a, b])}`);
          }
        }
      }
      if (height >= 900) assert.equal(got.dock, 300, 'the control panel keeps its default height where it fits');

      const folded = await checkRows(page, `${width}x${height}`);
      if (height >= 900) assert.equal(folded, 0, 'nothing is folded away at the default window size');
      else await useFoldedChip(page);
      const stick = await page.locator('#chamber [data-dial-z]').boundingBox();
      assert.ok(stick.height >= 40, `the Z control is ${stick.height} px long`);
      if (height >= 900) await checkLayersOnTools(page);
      assert.deepEqual(errors, []);
    });
  });
}
