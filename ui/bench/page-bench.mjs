// Measures the page in Debian's chromium against the test host and prints what it measured:
//   node bench/page-bench.mjs <path of quorin-host> [seconds per measurement]
// - frames per second per view at rest (both beams imaging, nothing touched), as the views
//   show them and as grab replies,
// - command to pixels: from the click on an HFW menu item to the first frame drawn at that width
//   (its reveal done and the scale bar set), and to that frame's arrival in the page,
// - frames displayed per second per view while the stage moves,
// - the grab round trip (request to reply, p50 and p95),
// - the main-thread time per displayed frame.
// The views keep their full size (the default layout of a 1440 × 900 window).
import fs from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, startHost, launchBrowser, openPage, invoke, until } from '../tests/page/harness.mjs';

const [hostPath, secondsArg] = process.argv.slice(2);
if (!hostPath) {
  console.error('usage: node bench/page-bench.mjs <quorin-host> [seconds]');
  process.exit(2);
}
process.env.QUORIN_HOST = hostPath;
const seconds = Number(secondsArg ?? 8);
const percentile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const ms = (v) => `${v.toFixed(1)} ms`;

/** Ends the trace and sums the top-level tasks of the page's main thread, in milliseconds. */
async function mainThreadBusy(cdp) {
  const complete = new Promise((resolve) => { cdp.once('Tracing.tracingComplete', resolve); });
  await cdp.send('Tracing.end');
  const { stream } = await complete;
  let text = '';
  for (;;) {
    const chunk = await cdp.send('IO.read', { handle: stream });
    text += chunk.data;
    if (chunk.eof) break;
  }
  const parsed = JSON.parse(text);
  const events = Array.isArray(parsed) ? parsed : parsed.traceEvents;
  const main = events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args.name === 'CrRendererMain');
  let busy = 0;
  for (const { pid, tid } of main) {
    for (const e of events) {
      if (e.pid === pid && e.tid === tid && e.ph === 'X' && e.name === 'ThreadControllerImpl::RunTask') busy += e.dur / 1000;
    }
  }
  return busy;
}

const host = await startHost();
const browser = await launchBrowser();
try {
  const { page, context } = await openPage(browser, host, { views: 'full' });
  const cdp = await context.newCDPSession(page);
  // Every grab reply: its beam, when its last byte arrived (ms since the epoch), its round trip,
  // and for SEM frames while `widths` is set the field width it was taken at.
  const replies = [];
  const widths = { on: false, pending: [] };
  page.on('requestfinished', (request) => {
    const url = new URL(request.url());
    if (url.pathname !== '/invoke/grab_image') return;
    const { beam } = JSON.parse(request.postData()).request;
    const timing = request.timing();
    const reply = { beam, at: Date.now(), end: timing.startTime + timing.responseEnd, roundTrip: timing.responseEnd };
    replies.push(reply);
    if (beam !== 'electron' || !widths.on) return;
    widths.pending.push(request.response().then((r) => r.body()).then((bytes) => {
      const length = bytes.readUInt32LE(0);
      reply.hfw = JSON.parse(bytes.subarray(4, 4 + length).toString('utf8')).state.electron.horizontal_field_width;
    }));
  });
  await until('the first frames', () => page.$eval('#fib [data-scale]', (el) => el.textContent !== ''), 60000);
  await page.waitForTimeout(1000);
  const size = await page.$eval('#sem canvas', (c) => `${c.width} × ${c.height}`);
  console.log(`SEM view canvas: ${size} pixels`);

  // At rest: both beams image, nothing is touched.
  {
    const t0 = Date.now();
    const from = replies.length;
    await page.waitForTimeout(seconds * 1000);
    const elapsed = (Date.now() - t0) / 1000;
    const during = replies.slice(from);
    const shown = await page.$$eval('[data-fps]', (els) => els.map((el) => el.textContent));
    for (const beam of ['electron', 'ion']) {
      const n = during.filter((r) => r.beam === beam).length;
      console.log(`frames at rest, ${beam}: ${(n / elapsed).toFixed(2)} per s (${n} in ${elapsed.toFixed(1)} s)`);
    }
    console.log(`frame rates the views show at rest: ${shown.join(', ')}`);
  }

  // Command to pixels: click an HFW item, wait for a frame drawn at that width.
  const sem = page.locator('[data-pane="sem"]');
  const delays = [];
  const clicks = [];
  widths.on = true;
  for (let i = 0; i < 10; i += 1) {
    const [label, scale] = i % 2 === 0 ? ['HFW 100 µm', '20 µm'] : ['HFW 200 µm', '20 µm'];
    await sem.locator('[data-menu="hfw"]').click();
    const item = sem.locator('.beam-menu button', { hasText: label });
    const want = label === 'HFW 100 µm' ? 1e-4 : 2e-4;
    const [delay, clicked] = await item.evaluate((button, [target, width]) => new Promise((resolve) => {
      const bar = document.querySelector('#sem .scalebar');
      const view = document.getElementById('sem');
      const expected = `${(Number(width) * view.clientWidth) / target}px`;
      const start = performance.now();
      const observer = new MutationObserver(() => {
        if (bar.style.width === expected) {
          observer.disconnect();
          resolve([performance.now() - start, performance.timeOrigin + start]);
        }
      });
      observer.observe(bar, { attributes: true });
      button.click();
    }), [want, scale === '20 µm' ? 2e-5 : 0]);
    delays.push(delay);
    clicks.push({ at: clicked, hfw: want });
    await page.waitForTimeout(300);
  }
  widths.on = false;
  await Promise.all(widths.pending);
  const arrivals = clicks.map(({ at, hfw }) => Math.min(
    ...replies.filter((r) => r.beam === 'electron' && r.hfw === hfw && r.end >= at).map((r) => r.end - at)));
  console.log(`command to pixels, HFW change (SEM): p50 ${ms(percentile(delays, 0.5))}, p95 ${ms(percentile(delays, 0.95))} (${delays.length} changes)`);
  console.log(`  the frame at that width in the page after: p50 ${ms(percentile(arrivals, 0.5))}, p95 ${ms(percentile(arrivals, 0.95))}`);

  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, 'page-bench.png') });

  // Frames while the stage moves: a long move keeps both views grabbing without pause (most of
  // it beyond the sample, over the holder and the empty chamber).
  const state = await invoke(page, 'operate', { op: { op: 'get_state' } });
  await invoke(page, 'operate', { op: { op: 'move_stage', x: state.stage.x + 0.04 } });
  await page.waitForTimeout(500);
  await cdp.send('Tracing.start', { categories: 'toplevel,devtools.timeline', transferMode: 'ReturnAsStream' });
  const t0 = Date.now();
  const from = replies.length;
  await page.waitForTimeout(seconds * 1000);
  const elapsed = (Date.now() - t0) / 1000;
  const mainThreadMs = await mainThreadBusy(cdp);
  const during = replies.slice(from);
  await invoke(page, 'operate', { op: { op: 'stop_stage' } });
  for (const beam of ['electron', 'ion']) {
    const n = during.filter((r) => r.beam === beam).length;
    console.log(`frames while the stage moves, ${beam}: ${(n / elapsed).toFixed(1)} per s (${n} in ${elapsed.toFixed(1)} s)`);
  }
  const trips = during.map((r) => r.roundTrip).filter((v) => v > 0);
  console.log(`grab round trip: p50 ${ms(percentile(trips, 0.5))}, p95 ${ms(percentile(trips, 0.95))} (${trips.length} grabs)`);
  console.log(`main-thread time per displayed frame: ${ms(mainThreadMs / Math.max(1, during.length))}`
    + ` (page main thread busy ${((100 * mainThreadMs) / (elapsed * 1000)).toFixed(0)} % of the time)`);
  await context.close();
} finally {
  await browser.close();
  await host.stop();
}
