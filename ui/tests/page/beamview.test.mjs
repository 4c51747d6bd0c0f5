// The live SEM and FIB views of the real page: frames, toolbar, menus, filters and gestures.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  callsLater, invoke, launchBrowser, openSpot, sentOps, recordRequests, screenshot, settled, turn, until, withPage,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const near = (a, b, rel = 1e-9) => Math.abs(a - b) <= Math.abs(b) * rel;
const drawn = (page, view) => until(`a drawn ${view} frame`, () => page.$eval(`#${view} [data-scale]`, (el) => el.textContent !== ''), 60000);
const info = (page, view) => page.$eval(`#${view} [data-info]`, (el) => [el.textContent, el.classList.contains('error')]);
const opsAfter = async (page, n) => (await sentOps(page)).slice(n);

/** Clicks a toolbar control of `pane` (a locator), through the toolbar's "⋯" when it is folded behind it. */
async function clickTool(pane, selector) {
  const control = pane.locator(selector);
  if (!(await control.isVisible())) await pane.locator('.pane-bar > .fold-more').click();
  await control.click();
}

/** Texts of a beam pane's toolbar, control by control. */
function toolbar(page, pane) {
  return page.$eval(`[data-pane="${pane}"] .pane-bar`, (bar) => {
    const t = (sel) => bar.querySelector(sel)?.textContent ?? null;
    const v = (sel) => bar.querySelector(sel)?.value ?? null;
    return {
      toolbar: bar.classList.contains('beam-toolbar'),
      tag: t('.tag'), scan: t('[data-scan]'), scanning: bar.querySelector('[data-scan]').classList.contains('scanning'),
      voltage: t('[data-menu="voltage"]'), current: t('[data-menu="current"]'), species: t('[data-menu="species"]'),
      detector: t('[data-menu="detector"]'), hfw: t('[data-menu="hfw"]'), dwell: t('[data-menu="dwell"]'),
      resolution: t('[data-menu="resolution"]'), li: t('[data-menu="li"]'), filter: t('[data-menu="filter"]'),
      frameTime: t('[data-frame-time]'), wd: t('[data-wd]'), auto: t('[data-auto-cb]'),
      brightness: v('[data-level="brightness"]'), contrast: v('[data-level="contrast"]'),
    };
  });
}

test('the SEM and FIB toolbars show the start settings', async () => {
  await withPage(browser, { images: [] }, async ({ page, errors }) => {
    await drawn(page, 'sem');
    await until('the FIB toolbar', async () => (await toolbar(page, 'fib')).voltage !== '');
    const common = {
      toolbar: true, scan: '⏸ 停止', scanning: true, hfw: 'HFW 200 µm', dwell: '100 ns', resolution: '1536×1024',
      li: 'LI 关', filter: 'Live', frameTime: '帧 157 ms', auto: '自动', contrast: '0.5',
    };
    assert.deepEqual(await toolbar(page, 'sem'), {
      ...common, tag: 'SEM', voltage: '5 kV', current: '50 pA', species: null, detector: 'ETD SE', wd: 'WD 4.0000 mm', brightness: '0.35',
    });
    assert.deepEqual(await toolbar(page, 'fib'), {
      ...common, tag: 'FIB', voltage: '30 kV', current: '100 pA', species: 'Xe', detector: 'ICE SE', wd: 'WD 16.5000 mm', brightness: '0.35',
    });
    assert.deepEqual(errors, []);
  });
});

// Small panes at ratio 1; the default layout at ratio 2, where the SEM frame meets the 1024 px cap.
for (const [deviceScaleFactor, views] of [[1, []], [2, 'full']]) {
  test(`frames are sized to the pane at device pixel ratio ${deviceScaleFactor} and show grey levels`, async () => {
    await withPage(browser, { deviceScaleFactor, views }, async ({ page }) => {
      const grabs = recordRequests(page, 'grab_image');
      await drawn(page, 'sem');
      await drawn(page, 'fib');
      for (const [view, beam] of [['sem', 'electron'], ['fib', 'ion']]) {
        const [cw, ch] = await page.$eval(`#${view}`, (el) => [el.clientWidth, el.clientHeight]);
        const W = Math.min(Math.round(cw * deviceScaleFactor), 1024, 1536);
        const H = Math.round((W * ch) / cw);
        const request = grabs.map((b) => b.request).find((r) => r.beam === beam);
        assert.equal(request.width, W, `${view} width`);
        assert.equal(request.height, H, `${view} height`);
        assert.ok(near(request.dwell_time, 1e-7 * (1536 / W) ** 2), `${view} dwell ${request.dwell_time}`);
        const picture = await page.$eval(`#${view} canvas`, (c) => {
          const { data } = c.getContext('2d').getImageData(0, 0, c.width, c.height);
          let grey = true;
          const levels = new Set();
          for (let i = 0; i < data.length; i += 4) {
            if (data[i] !== data[i + 1] || data[i] !== data[i + 2] || data[i + 3] !== 255) grey = false;
            levels.add(data[i]);
          }
          return { width: c.width, height: c.height, grey, levels: levels.size };
        });
        assert.deepEqual([picture.width, picture.height, picture.grey], [W, H, true], view);
        assert.ok(picture.levels > 20, `${view} shows an image, not a flat fill (${picture.levels} levels)`);
      }
    });
  });
}

test('menu choices send set_beam with the item\'s update; a filter choice sends nothing', async () => {
  await withPage(browser, { images: ['sem'] }, async ({ page, errors }) => {
    await drawn(page, 'sem');
    const sem = page.locator('[data-pane="sem"]');
    await until('the presets', async () => {
      await sem.locator('[data-menu="hfw"]').click();
      return sem.locator('.beam-menu').isVisible();
    });
    const items = await sem.locator('.beam-menu button').allTextContents();
    assert.equal(items.length, 11);
    assert.equal(await sem.locator('.beam-menu button.active').textContent(), 'HFW 200 µm');
    await screenshot(page, 'menu-open');
    const before = (await sentOps(page)).length;
    await sem.locator('.beam-menu button', { hasText: 'HFW 50 µm' }).click();
    assert.equal(await sem.locator('.beam-menu').isVisible(), false);
    await until('the chip', async () => (await sem.locator('[data-menu="hfw"]').textContent()) === 'HFW 50 µm');

    const fib = page.locator('[data-pane="fib"]');
    await clickTool(fib, '[data-menu="detector"]');
    await fib.locator('.beam-menu button', { hasText: 'ICE · SI' }).click();
    await until('the detector chip', async () => (await fib.locator('[data-menu="detector"]').textContent()) === 'ICE SI');
    await sem.locator('[data-menu="filter"]').click();
    await sem.locator('.beam-menu button', { hasText: 'Average 平均 4 帧' }).click();
    assert.equal(await sem.locator('[data-menu="filter"]').textContent(), 'Avg 4');

    const ops = (await opsAfter(page, before)).map(({ op, beam, update }) => ({ op, beam, update }));
    assert.deepEqual(ops, [
      { op: 'set_beam', beam: 'electron', update: { horizontal_field_width: 5e-5 } },
      { op: 'set_beam', beam: 'ion', update: { detector: 'ice', mode: 'si' } },
    ]);
    await sem.locator('[data-menu="voltage"]').click();
    await sem.locator('[data-menu="voltage"]').click();
    assert.equal(await sem.locator('.beam-menu').isVisible(), false, 'the open chip closes its menu');
    await sem.locator('[data-menu="dwell"]').click();
    await page.mouse.click(5, 880);
    assert.equal(await sem.locator('.beam-menu').isVisible(), false, 'a press elsewhere closes it');
    assert.deepEqual(errors, []);
  });
});

test('the wheel zooms, a double-click centres and a drag pans, each logged as one operation', async () => {
  await withPage(browser, { images: ['sem'] }, async ({ page }) => {
    await drawn(page, 'sem');
    const box = await page.locator('#sem canvas').boundingBox();
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    const n0 = (await sentOps(page)).length;
    await page.mouse.move(cx, cy);
    await page.mouse.wheel(0, 100);
    await until('the zoom', async () => (await opsAfter(page, n0)).length === 1);
    const [zoom] = await opsAfter(page, n0);
    assert.equal(zoom.op, 'set_field_width');
    assert.equal(zoom.beam, 'electron');
    assert.ok(near(zoom.horizontal_field_width, 2e-4 * Math.exp(0.0015 * 100)), String(zoom.horizontal_field_width));

    const p2 = zoom.horizontal_field_width / (await page.$eval('#sem', (el) => el.clientWidth));
    await page.mouse.dblclick(cx + 100, cy);
    await until('the centring move', async () => (await opsAfter(page, n0)).length === 2);
    const [, centre] = await opsAfter(page, n0);
    assert.equal(centre.op, 'move_stage');
    assert.equal(centre.relative, true);
    assert.ok(Math.abs(centre.x + 100 * p2) <= p2 && Math.abs(centre.y) <= p2, JSON.stringify(centre));

    const n1 = (await sentOps(page)).length;
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    for (let i = 1; i <= 10; i += 1) await page.mouse.move(cx + 6 * i, cy);
    await page.mouse.up();
    // The pans are coalesced: the last one in carries the rest of the drag.
    const panned = (ops) => ops.reduce((s, o) => s + (o.x ?? 0), 0);
    const pans = await until('the whole drag panned', async () => {
      const ops = await opsAfter(page, n1);
      return Math.abs(panned(ops) - 60 * p2) <= p2 && ops;
    });
    assert.ok(pans.every((o) => o.op === 'move_stage' && o.relative), JSON.stringify(pans));
  });
});

test('a cancelled pointer ends the drag', async () => {
  await withPage(browser, { images: ['sem'] }, async ({ page }) => {
    await drawn(page, 'sem');
    const box = await page.locator('#sem canvas').boundingBox();
    const n0 = (await sentOps(page)).length;
    await page.mouse.move(box.x + 100, box.y + 50);
    await page.mouse.down();
    await page.mouse.move(box.x + 110, box.y + 50);
    assert.equal(await page.$eval('#sem', (el) => el.classList.contains('dragging')), true);
    await page.$eval('#sem canvas', (c) => c.dispatchEvent(new PointerEvent('pointercancel', { pointerId: 1, bubbles: true })));
    assert.equal(await page.$eval('#sem', (el) => el.classList.contains('dragging')), false);
    // The 10 px before the cancel were panned; wait for that move before counting.
    await until('the pan before the cancel', async () => (await opsAfter(page, n0)).some((o) => o.op === 'move_stage'));
    const n = (await sentOps(page)).length;
    await page.mouse.move(box.x + 160, box.y + 90);
    await page.mouse.up();
    // A wheel step after the moves goes out through the same view: once it is logged, anything
    // the moves sent would have been logged before it.
    await page.mouse.wheel(0, 100);
    await until('the zoom', async () => (await opsAfter(page, n)).some((o) => o.op === 'set_field_width'));
    assert.deepEqual((await opsAfter(page, n)).map((o) => o.op), ['set_field_width'], 'moves after the cancel send nothing');
  });
});

test('a FIB pan with the beam along the surface stays finite', async () => {
  await withPage(browser, { images: ['fib'] }, async ({ page }) => {
    await drawn(page, 'fib');
    const state = await invoke(page, 'operate', { op: { op: 'get_state' } });
    const machine = { ...state.machine, preset: 'custom', column_angle: Math.PI / 2 };
    await invoke(page, 'operate', { op: { op: 'set_machine', machine } });
    // The first grab asked for after the change brings the new machine; the page asks for the
    // next one only once it has put that frame's state into its store.
    const grabs = recordRequests(page, 'grab_image');
    await until('two FIB frames with the new machine', () => grabs.filter((b) => b.request.beam === 'ion').length >= 2, 60000);
    const at = await openSpot(page, 'fib', 0, 10);
    const n = (await sentOps(page)).length;
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    await page.mouse.move(at.x, at.y + 10);
    await page.mouse.up();
    await until('the pan', async () => (await opsAfter(page, n)).length >= 1);
    const [pan] = await opsAfter(page, n);
    const now = await invoke(page, 'operate', { op: { op: 'get_state' } });
    const p = now.ion.horizontal_field_width / (await page.$eval('#fib', (el) => el.clientWidth));
    const t = now.machine.column_angle - now.stage.tilt;
    assert.ok(Math.abs(Math.cos(t)) < 0.1, `grazing: cos t = ${Math.cos(t)}`);
    assert.equal(pan.op, 'move_stage');
    assert.ok(Number.isFinite(pan.y) && near(pan.y, (-10 * p) / (Math.cos(t) < 0 ? -0.1 : 0.1), 1e-6), JSON.stringify(pan));
    assert.equal(pan.error, null);
  });
});

test('the scan button freezes the view and resumes it', async () => {
  await withPage(browser, { images: ['fib'] }, async ({ page }) => {
    const grabs = recordRequests(page, 'grab_image');
    await drawn(page, 'sem');
    const scan = page.locator('[data-pane="sem"] [data-scan]');
    const n = (await sentOps(page)).length;
    await scan.click();
    await until('the frozen view', async () => (await info(page, 'sem'))[0] === '已停止扫描（画面定格）');
    assert.equal(await scan.textContent(), '▶ 扫描');
    assert.equal(await scan.evaluate((b) => b.classList.contains('scanning')), false);
    // The FIB view's grabs are the clock: a SEM grab on its way when the scan stopped may still
    // end; after that, while the FIB view grabs twice more, the SEM view asks for nothing.
    const count = (beam) => grabs.filter((b) => b.request.beam === beam).length;
    const fibFrames = async (more) => {
      const from = count('ion');
      await until(`${more} more FIB grabs`, () => count('ion') >= from + more);
    };
    await fibFrames(2);
    const frozenAt = count('electron');
    await fibFrames(2);
    assert.equal(count('electron'), frozenAt, 'no SEM grabs while frozen');
    await scan.click();
    await until('grabs again', () => grabs.filter((b) => b.request.beam === 'electron').length > frozenAt);
    const ops = (await opsAfter(page, n)).map(({ op, beam, update }) => ({ op, beam, update }));
    assert.deepEqual(ops, [
      { op: 'set_beam', beam: 'electron', update: { blanked: true } },
      { op: 'set_beam', beam: 'electron', update: { blanked: false } },
    ]);
  });
});

test('integrate 8 runs to its end, blanks the beam and keeps the image', async () => {
  await withPage(browser, { images: ['sem'] }, async ({ page }) => {
    await drawn(page, 'sem');
    const sem = page.locator('[data-pane="sem"]');
    const n = (await sentOps(page)).length;
    await until('the presets', async () => {
      await sem.locator('[data-menu="filter"]').click();
      return sem.locator('.beam-menu').isVisible();
    });
    await sem.locator('.beam-menu button', { hasText: 'Integrate 累积 8 帧' }).click();
    await until('the integration to finish', async () => (await info(page, 'sem'))[0] === '累积完成 8 帧（已暂停扫描）', 300000);
    await until('the blank', async () => (await opsAfter(page, n)).length === 1);
    const [blank] = await opsAfter(page, n);
    assert.deepEqual([blank.op, blank.beam, blank.update], ['set_beam', 'electron', { blanked: true }]);
    assert.equal(await page.$eval('#sem .integrate-progress > div', (el) => el.style.width), '100%');
    await until('the scan button', async () => (await sem.locator('[data-scan]').textContent()) === '▶ 扫描');
    await screenshot(page.locator('[data-pane="sem"]'), 'integrated-sem');
  });
});

test('a malformed image reply is shown as an error and the next good frame clears it', async () => {
  await withPage(browser, { images: [] }, async ({ page }) => {
    await drawn(page, 'sem');
    const broken = Buffer.alloc(64);
    broken.writeUInt32LE(5000, 0);
    await page.route('**/invoke/grab_image', (route) => {
      const { request } = JSON.parse(route.request().postData());
      if (request.beam !== 'electron') return route.continue();
      return route.fulfill({ status: 200, contentType: 'application/octet-stream', body: broken });
    });
    const [text, isError] = await until('the error', async () => { const i = await info(page, 'sem'); return i[1] && i; });
    assert.equal(text, '图像回复的头部长度 5000 超出回复的 64 字节');
    assert.equal(isError, true);
    await page.unroute('**/invoke/grab_image');
    await until('the error cleared', async () => !(await info(page, 'sem'))[1]);
  });
});

test('a scan whose dose per displayed pixel passes 1 ms is grabbed at the longest dwell time', async () => {
  await withPage(browser, { images: [] }, async ({ page }) => {
    await drawn(page, 'sem');
    const grabs = recordRequests(page, 'grab_image');
    await invoke(page, 'operate', {
      op: { op: 'set_beam', beam: 'electron', update: { resolution: [6144, 4096], dwell_time: 1e-4 } },
    });
    await until('the frame time', async () => (await toolbar(page, 'sem')).frameTime === '帧 41.9 min', 180000);
    // The first frame at these settings is revealed over its 42 min scan; a change of the scene
    // cuts that short and the view grabs again at once.
    await invoke(page, 'operate', { op: { op: 'set_beam', beam: 'electron', update: { brightness: 0.4 } } });
    const atNewSettings = (r) => r.beam === 'electron' && r.dwell_time >= 1e-4;
    const reply = page.waitForResponse((r) => new URL(r.url()).pathname === '/invoke/grab_image'
      && atNewSettings(JSON.parse(r.request().postData()).request), { timeout: 180000 });
    const request = await until('a grab at the new settings', () => grabs.map((b) => b.request).find(atNewSettings), 180000);
    assert.equal(request.dwell_time, 1e-3);
    assert.equal((await reply).status(), 200, 'the simulator takes the clamped dwell time');
    assert.deepEqual(await info(page, 'sem'), ['', false], 'no error in the info line');
  });
});

test('a fast level-slider drag is coalesced: one set_beam in flight, the last value wins', async () => {
  await withPage(browser, { images: [] }, async ({ page }) => {
    await drawn(page, 'sem');
    const n = (await sentOps(page)).length;
    await page.$eval('[data-pane="sem"] [data-level="brightness"]', (input) => {
      input.focus();
      for (let i = 0; i <= 30; i += 1) {
        input.value = String(0.4 + i * 0.01);
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
    });
    const ops = await until('the last value', async () => {
      const sent = await opsAfter(page, n);
      return sent.length > 0 && sent.at(-1).update.brightness === 0.7 && sent;
    });
    assert.deepEqual(ops.map((o) => o.update), [{ brightness: 0.4 }, { brightness: 0.7 }], '31 input events, 2 operations');
  });
});

test('a hidden page grabs no frames until it is shown again', async () => {
  await withPage(browser, { images: [] }, async ({ page }) => {
    const grabs = recordRequests(page, 'grab_image');
    const replies = [];
    page.on('requestfinished', (r) => { if (new URL(r.url()).pathname === '/invoke/grab_image') replies.push(r); });
    await drawn(page, 'sem');
    await page.evaluate(() => Object.defineProperty(document, 'hidden', { value: true, configurable: true }));
    // Grabs on their way when the page was hidden end; after that none follow while the page's
    // own once-a-second watch of the live log asks twice (at least ten of the hidden page's
    // 200 ms idle turns, counted on the page's clock).
    await until('the grabs on their way', () => replies.length >= grabs.length);
    const hiddenAt = grabs.length;
    await callsLater(page, 'recording_current', 3);
    assert.equal(grabs.length, hiddenAt, 'no grabs while hidden');
    await page.evaluate(() => Object.defineProperty(document, 'hidden', { value: false, configurable: true }));
    await until('grabs again', () => grabs.length > hiddenAt);
  });
});

// The page's frame grabs as they are asked for and answered.
function trackGrabs(page) {
  const grabs = { beams: [], inFlight: new Set() };
  page.on('request', (r) => {
    if (new URL(r.url()).pathname !== '/invoke/grab_image') return;
    grabs.beams.push(JSON.parse(r.postData()).request.beam);
    grabs.inFlight.add(r);
  });
  const done = (r) => { grabs.inFlight.delete(r); };
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  return grabs;
}

/** Waits until no grab is in flight and none was asked for over three turns of the page's event loop. */
async function grabsStopped(page, grabs) {
  let quiet = 0;
  await until('the views to stop grabbing', async () => {
    const before = grabs.beams.length;
    await turn(page);
    quiet = grabs.inFlight.size === 0 && grabs.beams.length === before ? quiet + 1 : 0;
    return quiet >= 3;
  }, 30000);
}

test('a view whose beam goes off in the middle of a slow sweep grabs only as often as its wait between frames allows', async () => {
  await withPage(browser, { clock: true }, async ({ page, errors }) => {
    const grabs = trackGrabs(page);
    await drawn(page, 'sem');
    // A slow scan: each SEM frame is swept into view over 15.7 s.
    await invoke(page, 'operate', { op: { op: 'set_beam', beam: 'electron', update: { dwell_time: 1e-5 } } });
    await until('the slow scan in the store', async () => (await toolbar(page, 'sem')).frameTime === '帧 15.7 s');
    const slow = await page.waitForRequest((r) => new URL(r.url()).pathname === '/invoke/grab_image'
      && JSON.parse(r.postData()).request.beam === 'electron', { timeout: 60000 });
    await slow.response();
    await turn(page);
    // Asleep: both beams go off while the SEM frame is still being swept in.
    await page.click('#controls [data-tab="system"]');
    await page.click('#controls [data-act="sleep"]');
    await until('both views showing their beams off', async () => (await info(page, 'sem'))[0] === '束流关' && (await info(page, 'fib'))[0] === '束流关');
    // With the page's clock stopped, a view between frames waits for ever: the grabs end.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await grabsStopped(page, grabs);
    // A second of the page's time lets each view grab at most once per wait of 250 ms.
    const before = grabs.beams.length;
    for (let i = 0; i < 4; i += 1) {
      await page.clock.runFor(250);
      await grabsStopped(page, grabs);
    }
    const later = grabs.beams.slice(before);
    for (const beam of ['electron', 'ion']) {
      const n = later.filter((b) => b === beam).length;
      assert.ok(n <= 5, `${beam}: ${n} frames in a second of the page's time: ${later}`);
    }
    assert.deepEqual(errors, []);
  });
});

/** The mean grey levels of the FIB view's picture in blocks of 16 × 16 pixels, row by row. */
const blockGreys = (page) => page.$eval('#fib canvas', (c) => {
  const { data } = c.getContext('2d').getImageData(0, 0, c.width, c.height);
  const B = 16;
  const out = [];
  for (let by = 0; by + B <= c.height; by += B) {
    for (let bx = 0; bx + B <= c.width; bx += B) {
      let sum = 0;
      for (let y = by; y < by + B; y++) for (let x = bx; x < bx + B; x++) sum += data[(y * c.width + x) * 4];
      out.push(sum / (B * B));
    }
  }
  return out;
});
/** How far two pictures' block greys lie apart at most. */
const apart = (a, b) => Math.max(...a.map((v, i) => Math.abs(v - b[i])));

// A paused FIB view keeps its picture; a restore that takes the milling away must not leave the
// milled field in view.
for (const [width, height] of [[1000, 640], [1440, 900]]) {
  test(`at ${width}×${height} a paused FIB view shows the field a loaded recording restores, not the milled one`, async () => {
    await withPage(browser, { viewport: { width, height }, views: ['fib'], images: ['fib'] }, async ({ page, errors }) => {
      const tab = '[data-tab-body="training"]';
      const message = () => page.$eval(`${tab} [data-message]`, (el) => el.textContent);
      await drawn(page, 'fib');
      await clickTool(page.locator('[data-pane="fib"]'), '[data-scan]');
      await until('the paused FIB view', async () => (await info(page, 'fib'))[0] === '已停止扫描（画面定格）');
      await settled(page);
      const field = await blockGreys(page);

      // Saved paused, then a 120 × 80 µm box milled 5 µm deep in the middle of the field.
      await page.click('#controls [data-tab="training"]');
      await page.fill(`${tab} [data-name]`, 'before-milling');
      await page.click(`${tab} [data-save]`);
      await until('saved', async () => (await message()).startsWith('已保存：'));
      const box = {
        shape: 'rectangle', centre: [0, 0], size: [120e-6, 80e-6], rotation: 0, application: 'si', depth: 5e-6,
        dwell_time: null, overlap: null, refresh_time: 0, gas: null,
      };
      await invoke(page, 'operate', { op: { op: 'start_patterning', patterns: [box], speed: 10 } });
      await until('the milling seen', async () => (await info(page, 'fib'))[0] === '加工中：只扫图形区域');
      await invoke(page, 'operate', { op: { op: 'fast_forward', which: ['patterning'] } });
      // The box's floor follows the surface and looks like it; its walls show.
      const milled = await until('the milled field in the paused view', async () => {
        const change = apart(await blockGreys(page), field);
        return (await info(page, 'fib'))[0] === '已停止扫描（画面定格）' && change > 30 && change;
      });
      await screenshot(page.locator('[data-pane="fib"]'), `paused-milled-${width}x${height}`);

      // Loading asks first over the unsaved milling, then restores the recording's last step.
      await page.selectOption(`${tab} [data-recordings]`, 'before-milling');
      await page.click(`${tab} [data-load]`);
      await until('the question', async () => (await message()).startsWith('当前记录有 '));
      await page.click(`${tab} [data-load]`);
      await until('the replay', async () => !(await page.$eval(`${tab} [data-replay]`, (b) => b.hidden)));
      await until(`the restored field (the milled one ${milled} grey levels apart)`, async () => apart(await blockGreys(page), field) <= 8);
      await screenshot(page.locator('[data-pane="fib"]'), `paused-restored-${width}x${height}`);
      assert.equal((await info(page, 'fib'))[0], '已停止扫描（画面定格）');
      assert.equal((await invoke(page, 'operate', { op: { op: 'get_state' } })).ion.blanked, true);
      assert.deepEqual(errors, []);
    });
  });
}
