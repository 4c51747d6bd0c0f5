// The three-dimensional chamber of the real page: it renders in headless Chromium's WebGL 2,
// follows the state, names the machine, and drives the stage to a double-clicked holder place.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { PerspectiveCamera, Vector3 } from 'three';
import {
  framesLater, invoke, launchBrowser, loggedOps, recordRequests, screenshot, settled, until, withPage,
} from './harness.mjs';
import { decodePng, fractionUnlike, pixelsChanged } from './png.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const BACKGROUND = [7, 13, 20];

/**
 * Where the holder point p (mm, holder frame) appears on the page in the overview camera, worked
 * out here from the state's specimen pose, independently of the page.
 */
async function onScreen(page, p) {
  const { specimen: s } = await invoke(page, 'operate', { op: { op: 'get_state' } });
  const point = new Vector3(...p)
    .applyAxisAngle(new Vector3(1, 0, 0), s.pretilt)
    .applyAxisAngle(new Vector3(0, 0, 1), s.rotation)
    .add(new Vector3(s.x * 1e3, s.y * 1e3, s.z * 1e3))
    .applyAxisAngle(new Vector3(1, 0, 0), s.tilt);
  const box = await page.locator('#chamber canvas').boundingBox();
  const camera = new PerspectiveCamera(40, box.width / box.height, 0.01, 2000);
  camera.up.set(0, 0, 1);
  camera.position.set(95, -110, 70);
  camera.lookAt(0, 0, -4);
  camera.updateMatrixWorld(true);
  const ndc = point.project(camera);
  return { x: box.x + ((ndc.x + 1) / 2) * box.width, y: box.y + ((1 - ndc.y) / 2) * box.height };
}

const shot = async (page, name) => decodePng(fs.readFileSync(await screenshot(page.locator('#chamber'), name)));
/** The chamber's picture once it shows more than its background. */
const drawnShot = (page, name) => until('the chamber drawn', async () => {
  const picture = await shot(page, name);
  return fractionUnlike(picture, BACKGROUND) > 0.2 && picture;
});

test('the chamber renders, names the machine and turns its wall with the vacuum', async () => {
  await withPage(browser, { images: [] }, async ({ page, errors }) => {
    const label = page.locator('#chamber [data-chamber-label]');
    await until('the machine tooltip', async () => (await label.getAttribute('title')) !== null);
    assert.equal(await label.textContent(), 'ⓘ 机器');
    assert.equal(await label.getAttribute('title'), '两镜筒夹角 52.0° · 共心点 SEM WD 4.0 mm / FIB WD 16.5 mm · 等离子源');
    assert.equal(await page.$eval('#chamber', (el) => el.firstElementChild.tagName), 'CANVAS', 'the canvas lies under the pane buttons');
    const pumped = await drawnShot(page, 'chamber-pumped');

    // Venting needs a stage at room temperature: out of the nitrogen, warmed up, then vented.
    await invoke(page, 'operate', { op: { op: 'set_cryo', update: { heat_exchanger_in: false } } });
    await invoke(page, 'operate', { op: { op: 'fast_forward', which: ['cryo'] } });
    await invoke(page, 'operate', { op: { op: 'vent' } });
    await until('the vented state in the page', async () => (await page.$$eval('#status .pill', (p) => p.map((s) => s.textContent))).some((t) => t === '放气中' || t === '已放气'));
    await until('the wall turned with the vacuum', async () => pixelsChanged(pumped, await shot(page, 'chamber-vented')) > 500);
    assert.deepEqual(errors, []);
  });
});

test('the chamber asks for the layout once per change of the samples, whatever states come between', async () => {
  await withPage(browser, { images: [] }, async ({ page, errors }) => {
    const layouts = recordRequests(page, 'chamber_layout');
    await until('the first layout', async () => (await page.locator('#chamber [data-chamber-label]').getAttribute('title')) !== null);
    await framesLater(page, 3);
    await invoke(page, 'operate', { op: { op: 'stop_stage' } });
    await page.click('#controls [data-tab="stage"]');
    await page.click('[data-tab-body="stage"] [data-stop]');
    await until('the stop logged', async () => (await loggedOps(page)).filter((o) => o.op === 'stop_stage').length === 2);
    await framesLater(page, 3);
    await settled(page);
    assert.equal(layouts.length, 1, 'frames and operation replies of the same samples');

    const { samples } = await invoke(page, 'operate', { op: { op: 'get_state' } });
    const changed = { ...samples, grid2: { ...samples.grid2, mesh: samples.grid2.mesh === 400 ? 200 : 400 } };
    await page.click('#controls [data-tab="samples"]');
    await page.selectOption('[data-tab-body="samples"] [data-grid="grid2"] [data-key="mesh"]', String(changed.grid2.mesh));
    await page.click('[data-apply-samples]');
    await until('the samples logged', async () => (await loggedOps(page)).some((o) => o.op === 'set_samples'));
    await until('the new layout asked', async () => layouts.length === 2);
    await framesLater(page, 3);
    await settled(page);
    assert.equal(layouts.length, 2, 'one layout for one change');
    assert.deepEqual(errors, []);
  });
});

test('the camera buttons switch between the overview and following the sample', async () => {
  await withPage(browser, { images: [] }, async ({ page }) => {
    await until('a layout', async () => (await page.locator('#chamber [data-chamber-label]').getAttribute('title')) !== null);
    const overview = await drawnShot(page, 'chamber-overview');
    await page.click('#chamber [data-camera="sample"]');
    const classes = await page.$$eval('#chamber [data-camera]', (b) => b.map((x) => [x.dataset.camera, x.classList.contains('active')]));
    assert.deepEqual(classes, [['overview', false], ['sample', true]]);
    const sample = await shot(page, 'chamber-sample');
    assert.ok(pixelsChanged(overview, sample) > 5000, 'the view moved to the sample');
    await page.click('#chamber [data-camera="overview"]');
    const back = await shot(page, 'chamber-overview-again');
    assert.ok(pixelsChanged(overview, back) < pixelsChanged(overview, sample) / 10, 'the overview comes back');
  });
});

test('the camera buttons and the Z control keep apart, and the Z control keeps clear of the stage bar', async () => {
  await withPage(browser, { images: [] }, async ({ page }) => {
    await until('the Z control', () => page.$('#chamber .stage-z'));
    const boxes = await page.evaluate(() => {
      const box = (selector) => {
        const r = document.querySelector(selector).getBoundingClientRect();
        return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
      };
      return {
        view: box('#chamber'), cameras: box('#chamber .view-tools'), z: box('#chamber .stage-z'), bar: box('#chamber .stage-bar'),
      };
    });
    await screenshot(page.locator('#chamber'), 'chamber-controls');
    const detail = JSON.stringify(boxes);
    const GAP = 4;
    const { cameras, z, bar, view } = boxes;
    const apart = (a, b) => a.right + GAP <= b.left || b.right + GAP <= a.left || a.bottom + GAP <= b.top || b.bottom + GAP <= a.top;
    assert.ok(apart(cameras, z), `the camera buttons touch the Z control: ${detail}`);
    assert.ok(apart(z, bar), `the Z control touches the stage bar: ${detail}`);
    assert.ok(z.top >= view.top && z.bottom <= view.bottom, `the Z control runs out of the view: ${detail}`);
  });
});

test('a click names the test chip, a double-click moves it under the beams, even after a failed layout', async () => {
  let refused = 0;
  await withPage(browser, {
    images: [],
    init: async (page) => {
      await page.route('**/invoke/chamber_layout', (route) => {
        if (refused === 0) {
          refused += 1;
          return route.fulfill({ status: 422, contentType: 'text/plain; charset=utf-8', body: '布局暂不可用' });
        }
        return route.continue();
      });
    },
  }, async ({ page, errors }) => {
    const layouts = recordRequests(page, 'chamber_layout');
    const operations = [];
    page.on('request', (request) => {
      if (new URL(request.url()).pathname === '/invoke/operate') operations.push(JSON.parse(request.postData()).op);
    });
    const layoutReply = page.waitForResponse((r) => new URL(r.url()).pathname === '/invoke/chamber_layout' && r.status() === 200);
    await until('the layout asked again after the failure', async () => layouts.length >= 2 && refused === 1);
    await layoutReply;
    const chip = await onScreen(page, [-6, 0, 0]);
    const pick = page.locator('#chamber .chamber-pick');
    // The holder is built from the layout reply just in: click until the chip is there to pick.
    await until('the chip picked', async () => {
      await page.mouse.click(chip.x, chip.y);
      return (await pick.textContent()) === '已选 测试芯片 · 双击移过去';
    });
    assert.equal(await pick.isVisible(), true);

    const layoutsBefore = layouts.length;
    await page.mouse.dblclick(chip.x, chip.y);
    await until('the move logged', async () => (await loggedOps(page)).some((o) => o.op === 'move_stage'));
    await settled(page);
    assert.equal(await pick.textContent(), '正在移到 测试芯片');
    const sent = operations.filter((o) => o.op === 'move_stage');
    assert.equal(sent.length, 1);
    assert.deepEqual(Object.keys(sent[0]), ['op', 'x', 'y'], 'an absolute move of x and y only');
    const moves = (await loggedOps(page)).filter((o) => o.op === 'move_stage');
    assert.equal(moves.length, 1);
    assert.ok(Math.abs(moves[0].x - 0.006) < 1e-12 && Math.abs(moves[0].y) < 1e-12, JSON.stringify(moves[0]));
    assert.equal(moves[0].error, null);
    // The states of the frames that follow the move's reply are the same samples: the holder
    // stays, and so does what the pick says.
    await framesLater(page, 3);
    await settled(page);
    assert.equal(await pick.textContent(), '正在移到 测试芯片');
    assert.equal(await pick.isVisible(), true);
    assert.equal(layouts.length, layoutsBefore, 'no layout asked again for a stage move');
    await screenshot(page.locator('#chamber'), 'chamber-moving-to-chip');

    // A click on empty space clears the selection; a double-click there moves nothing.
    // The empty place: near the canvas's left edge, where no overlay of the pane covers it.
    const empty = await page.evaluate(() => {
      const canvas = document.querySelector('#chamber canvas');
      const r = canvas.getBoundingClientRect();
      const places = [0.5, 0.35, 0.65, 0.2, 0.8].map((f) => [r.left + 20, r.top + f * r.height]);
      const [x, y] = places.find(([px, py]) => document.elementFromPoint(px, py) === canvas);
      return { x, y };
    });
    await page.mouse.click(empty.x, empty.y);
    assert.equal(await pick.isVisible(), false, 'the selection cleared');
    await page.mouse.dblclick(empty.x, empty.y);
    await settled(page);
    assert.equal((await loggedOps(page)).filter((o) => o.op === 'move_stage').length, 1);
    assert.deepEqual(errors, []);
  });
});
