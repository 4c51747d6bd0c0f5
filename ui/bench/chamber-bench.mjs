// Measures the chamber view in Debian's chromium and prints what it measured:
//   node bench/chamber-bench.mjs <path of quorin-host> [updates]
// - the time from a state put into the store to the chamber drawn (CPU work, then with the
//   drawing finished on the GPU, read back through one pixel), at device pixel ratios 1 and 2;
// - how many states per second the real page puts into its store while idle and while the stage
//   moves (every one of them reaches the chamber), so that the two can be set against the frame
//   budget.
// The chamber view is bundled on its own with the real modules and fed the states and the layout
// that the test host serves.
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { startHost, launchBrowser, openPage, until, recordRequests } from '../tests/page/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const [hostPath, updatesArg] = process.argv.slice(2);
if (!hostPath) {
  console.error('usage: node bench/chamber-bench.mjs <quorin-host> [updates]');
  process.exit(2);
}
process.env.QUORIN_HOST = hostPath;
const updates = Number(updatesArg ?? 200);
const percentile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const ms = (v) => `${v.toFixed(2)} ms`;

async function call(host, name, args = {}) {
  const response = await fetch(`${host.origin}/invoke/${name}`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'X-Quorin-Token': host.token },
    body: JSON.stringify(args),
  });
  if (!response.ok) throw new Error(`${name}: ${response.status} ${await response.text()}`);
  return response.json();
}

/** Bundles a page holding only the chamber view, fed by window.__feed. */
async function bundle() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-chamber-bench-'));
  const src = path.resolve(here, '../src');
  fs.writeFileSync(path.join(dir, 'index.html'), `<!doctype html><html><head><meta charset="UTF-8">
<script type="module" src="./bench.js"></script></head>
<body style="margin:0;background:#000"><section id="chamber" class="view" style="position:relative;width:640px;height:420px"></section></body></html>`);
  fs.writeFileSync(path.join(dir, 'bench.js'), `
import '${src}/style.css';
import { setState } from '${src}/client.js';
import { ChamberView } from '${src}/chamber.js';
window.__start = (layout) => {
  globalThis.invoke = async (name) => { if (name === 'chamber_layout') return layout; throw name; };
  ChamberView(document.getElementById('chamber'), { semAspect: () => 1.5, fibAspect: () => 1.5 });
};
window.__setState = setState;
`);
  await build({
    root: dir, logLevel: 'error', configFile: false,
    build: { outDir: path.join(dir, 'dist'), emptyOutDir: true, chunkSizeWarningLimit: 4096 },
  });
  return dir;
}

function serve(root) {
  const server = http.createServer((request, response) => {
    const file = path.join(root, request.url === '/' ? 'index.html' : decodeURIComponent(request.url.split('?')[0]));
    if (!file.startsWith(root) || !fs.existsSync(file)) {
      response.writeHead(404);
      response.end();
      return;
    }
    const type = file.endsWith('.js') ? 'text/javascript' : file.endsWith('.css') ? 'text/css' : 'text/html';
    response.writeHead(200, { 'content-type': type });
    response.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const host = await startHost();
const browser = await launchBrowser();
const dir = await bundle();
const server = await serve(path.join(dir, 'dist'));
try {
  const state = await call(host, 'operate', { op: { op: 'get_state' } });
  const layout = await call(host, 'chamber_layout');
  for (const dpr of [1, 2]) {
    const context = await browser.newContext({ viewport: { width: 800, height: 600 }, deviceScaleFactor: dpr });
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    const figures = await page.evaluate(async ([s, l, n]) => {
      window.__start(l);
      window.__setState(s);
      await new Promise((r) => { setTimeout(r, 500); });
      const gl = document.querySelector('#chamber canvas').getContext('webgl2');
      const pixel = new Uint8Array(4);
      const cpu = [];
      const finished = [];
      for (let i = 0; i < n; i += 1) {
        const next = structuredClone(s);
        next.specimen.x = s.specimen.x + (i % 50) * 1e-5;
        next.stage.x = next.specimen.x;
        const t0 = performance.now();
        window.__setState(next);
        const t1 = performance.now();
        gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
        const t2 = performance.now();
        cpu.push(t1 - t0);
        finished.push(t2 - t0);
        await new Promise((r) => { requestAnimationFrame(r); });
      }
      return { cpu, finished, webgl2: gl !== null };
    }, [state, layout, updates]);
    console.log(`chamber update at DPR ${dpr} (640×420 CSS px, WebGL 2 ${figures.webgl2 ? 'yes' : 'no'}): `
      + `CPU p50 ${ms(percentile(figures.cpu, 0.5))} p95 ${ms(percentile(figures.cpu, 0.95))}; `
      + `drawn p50 ${ms(percentile(figures.finished, 0.5))} p95 ${ms(percentile(figures.finished, 0.95))}`);
    await context.close();
  }

  const { page, context } = await openPage(browser, host);
  const frames = recordRequests(page, 'grab_image');
  await until('the first frames', () => page.$eval('#fib [data-scale]', (el) => el.textContent !== ''), 60000);
  const rate = async (seconds) => {
    const start = frames.length;
    await page.waitForTimeout(seconds * 1000);
    return (frames.length - start) / seconds;
  };
  const idle = await rate(4);
  await call(host, 'operate', { op: { op: 'move_stage', x: 0.004, relative: true } });
  const moving = await rate(4);
  console.log(`states reaching the store from frames: idle ${idle.toFixed(1)}/s, stage moving ${moving.toFixed(1)}/s`);
  await context.close();
} finally {
  server.close();
  await browser.close();
  await host.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
