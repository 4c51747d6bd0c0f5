// Measures the page in Debian's chromium against the test host and prints what it measured:
//   node bench/page-bench.mjs <path of quorin-host> [seconds per measurement]
// - frames displayed per second per view while the stage moves,
// - the grab round trip (request to reply, p50 and p95),
// - the main-thread time per displayed frame,
// - command to pixels: from the click on an HFW menu item to the first frame drawn at that width.
import { startHost, launchBrowser, openPage, invoke, until } from '../tests/page/harness.mjs';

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
  const { page, context } = await openPage(browser, host);
  const cdp = await context.newCDPSession(page);
  const replies = [];
  page.on('requestfinished', async (request) => {
    const url = new URL(request.url());
    if (url.pathname !== '/invoke/grab_image') return;
    const { beam } = JSON.parse(request.postData()).request;
    const timing = request.timing();
    replies.push({ beam, at: Date.now(), roundTrip: timing.responseEnd });
  });
  await until('the first frames', () => page.$eval('#fib [data-scale]', (el) => el.textContent !== ''), 60000);
  await page.waitForTimeout(1000);

  // Frames while the stage moves: a long move keeps both views grabbing without pause.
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

  // Command to pixels: click an HFW item, wait for a frame drawn at that width.
  await page.waitForTimeout(1000);
  const sem = page.locator('[data-pane="sem"]');
  const delays = [];
  for (let i = 0; i < 10; i += 1) {
    const [label, scale] = i % 2 === 0 ? ['HFW 100 µm', '20 µm'] : ['HFW 200 µm', '20 µm'];
    await sem.locator('[data-menu="hfw"]').click();
    const item = sem.locator('.beam-menu button', { hasText: label });
    const want = label === 'HFW 100 µm' ? 1e-4 : 2e-4;
    const delay = await item.evaluate((button, [target, width]) => new Promise((resolve) => {
      const bar = document.querySelector('#sem .scalebar');
      const view = document.getElementById('sem');
      const expected = `${(Number(width) * view.clientWidth) / target}px`;
      const start = performance.now();
      const observer = new MutationObserver(() => {
        if (bar.style.width === expected) {
          observer.disconnect();
          resolve(performance.now() - start);
        }
      });
      observer.observe(bar, { attributes: true });
      button.click();
    }), [want, scale === '20 µm' ? 2e-5 : 0]);
    delays.push(delay);
    await page.waitForTimeout(300);
  }
  console.log(`command to pixels, HFW change (SEM): p50 ${ms(percentile(delays, 0.5))}, p95 ${ms(percentile(delays, 0.95))} (${delays.length} changes)`);
  await context.close();
} finally {
  await browser.close();
  await host.stop();
}
