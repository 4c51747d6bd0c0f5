// The page at the window's smallest size and at a large one, in its default layout: every pane
// keeps at least half its height for its image, and no two of the bars, buttons and labels over
// a view cover each other.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { framed, launchBrowser, screenshot, until, withPage } from './harness.mjs';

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
    ['measurement buttons', '#fib .measure-tools'],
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
      assert.deepEqual(errors, []);
    });
  });
}
