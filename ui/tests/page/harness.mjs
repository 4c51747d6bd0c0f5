// Shared pieces of the page tests: the test host with a temporary data folder, Debian's chromium
// driven by playwright-core, and small helpers to read what the page did.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';
import { LAYOUT_KEY, defaultLayout } from '../../src/layout.js';

export const CHROMIUM = '/usr/bin/chromium';
export const ARTIFACTS = process.env.QUORIN_UI_ARTIFACTS ?? path.join(os.tmpdir(), 'quorin-page-artifacts');
// Each test file keeps its screenshots in a folder of its own, named after the file: files run
// side by side, and two of them may take shots of the same name. The test runner runs each file
// in a process of its own with the file as its script.
const SHOTS = path.join(ARTIFACTS, path.basename(process.argv[1] ?? 'page', '.test.mjs'));
const FLAGS = [
  '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run', '--disable-quic',
];

/**
 * Starts `quorin-host --http 0` with a fresh XDG_DATA_HOME and the remote-control server on a
 * free loopback port; resolves once it printed its line. stop() ends it by its process id.
 * `env` adds to or replaces the host's environment (for example another remote-control address).
 */
export async function startHost({ env = {} } = {}) {
  const HOST = process.env.QUORIN_HOST;
  if (!HOST) throw new Error('QUORIN_HOST is not set');
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-page-data-'));
  const child = spawn(HOST, ['--http', '0'], {
    env: { ...process.env, XDG_DATA_HOME: data, QUORIN_GRPC_ADDR: '127.0.0.1:0', QUORIN_RENDERER: 'cpu', ...env },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => { child.once('exit', resolve); });
  const line = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('quorin-host printed no line within 30 s')), 30000);
    readline.createInterface({ input: child.stdout }).once('line', (text) => { clearTimeout(timer); resolve(text); });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`quorin-host exited with ${code}`)); });
  });
  const match = /^quorin-host http=(\S+)(?: grpc=(\S+))? status=(.*)$/.exec(line);
  if (!match) throw new Error(`unexpected line from quorin-host: ${line}`);
  const url = new URL(match[1]);
  return {
    url: url.href,
    origin: url.origin,
    token: url.searchParams.get('token'),
    status: match[3],
    data,
    pid: child.pid,
    async stop() {
      if (child.exitCode === null) process.kill(child.pid, 'SIGTERM');
      await exited;
      fs.rmSync(data, { recursive: true, force: true });
    },
  };
}

export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS });
}

// The SEM and FIB panes of a test that does not look at their frames' size (fractions of the
// workspace).
const SMALL_PANES = {
  sem: { x: 0, y: 0, w: 0.3, h: 0.45 },
  fib: { x: 0.3, y: 0, w: 0.3, h: 0.45 },
};

// The SEM and FIB panes of a test that never looks at their images nor points into them, and
// reads only the states their frames bring: little more than the smallest panes a user can make.
const TINY_PANES = {
  sem: { x: 0, y: 0, w: 0.12, h: 0.25 },
  fib: { x: 0.3, y: 0, w: 0.12, h: 0.25 },
};

/**
 * The stored layout a test starts with. The CPU renderer's frames cost time in proportion to
 * their pixels and the views grab all the time, so a test that does not look at the size of a
 * view's frames starts with small SEM and FIB panes: `views` names the panes kept at their
 * default size ('full' for all of them, which is the page's own default layout), `images` those
 * of the others whose images the test looks at or points into; the rest start tiny.
 */
function startLayout(views, images) {
  if (views === 'full') return null;
  const layout = defaultLayout();
  for (const key of Object.keys(SMALL_PANES)) {
    if (!views.includes(key)) layout.panes[key] = images.includes(key) ? SMALL_PANES[key] : TINY_PANES[key];
  }
  return JSON.stringify(layout);
}

/**
 * Opens the page of `host` in a fresh browser context. Page errors are collected in `errors`
 * (a test checks it stays empty). `clock: true` installs playwright's clock before the page loads.
 * `views` (default none) lists the view panes that keep their full size, or is 'full'; the others
 * start small unless the page has stored a layout of its own (a reload keeps what it stored).
 * `images` (default both) lists the small views whose images the test looks at or points into;
 * the others start tiny, for tests that need their frames only for the states they bring.
 * `frames: false` tells the page it is hidden, so that its views grab nothing: for tests of the
 * page's frame that never look at an image.
 */
export async function openPage(browser, host, {
  viewport = { width: 1440, height: 900 }, deviceScaleFactor = 1, clock = false, init, views = [],
  images = ['sem', 'fib'], frames = true,
} = {}) {
  const context = await browser.newContext({ viewport, deviceScaleFactor });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  trackCommands(page);
  const layout = startLayout(views, images);
  if (layout !== null) {
    await page.addInitScript(([key, text]) => {
      if (localStorage.getItem(key) === null) localStorage.setItem(key, text);
    }, [LAYOUT_KEY, layout]);
  }
  if (!frames) {
    await page.addInitScript(() => Object.defineProperty(document, 'hidden', { value: true, configurable: true }));
  }
  if (clock) await page.clock.install();
  if (init) await init(page);
  await page.goto(host.url);
  return { context, page, errors };
}

// The page's command requests, per page: every /invoke/ call but the frame grabs and the
// reads the page repeats on its own every second or so (a loaded host can keep one of those in
// flight most of the time, and they change nothing).
const commands = new WeakMap();
const REPEATED = new Set(['grab_image', 'recording_current', 'grpc_status', 'training_status', 'thinnest']);

function trackCommands(page) {
  const seen = { inFlight: new Set(), started: 0 };
  const isCommand = (request) => {
    const { pathname } = new URL(request.url());
    return pathname.startsWith('/invoke/') && !REPEATED.has(pathname.slice('/invoke/'.length));
  };
  page.on('request', (request) => {
    if (!isCommand(request)) return;
    seen.inFlight.add(request);
    seen.started += 1;
  });
  const done = (request) => { seen.inFlight.delete(request); };
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  commands.set(page, seen);
}

/**
 * One turn of the page's event loop (a message, which a test clock does not hold back). A request
 * the page made before it is reported to the test before this resolves.
 */
export function turn(page) {
  return page.evaluate(() => new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(null);
  }));
}

/**
 * Waits until the page has settled: none of its commands in flight and none started over two
 * turns of its event loop in a row. The browser reports a request before it answers a script
 * evaluated after it, so what the page's handlers sent before this call is counted. Use it before
 * checking that an action sent nothing (a held route never settles).
 */
export async function settled(page) {
  const seen = commands.get(page);
  let quiet = 0;
  await until('the page\'s commands to settle', async () => {
    const before = seen.started;
    await turn(page);
    quiet = seen.inFlight.size === 0 && seen.started === before ? quiet + 1 : 0;
    return quiet >= 2;
  });
}

/**
 * Waits until `count` more frame grabs of the page have been answered: each brings a state, so
 * the page has put that many newer states into its store by then.
 */
export async function framesLater(page, count = 2) {
  for (let i = 0; i < count; i += 1) {
    await page.waitForResponse((r) => new URL(r.url()).pathname === '/invoke/grab_image', { timeout: 120000 });
  }
}

/** Waits until the page has asked `command` `count` more times (its own polls: a clock of the page). */
export async function callsLater(page, command, count = 2) {
  for (let i = 0; i < count; i += 1) {
    await page.waitForRequest((r) => new URL(r.url()).pathname === `/invoke/${command}`, { timeout: 60000 });
  }
}

/** Runs `body` with a fresh host and page, and always closes both; `options.env` goes to the host. */
export async function withPage(browser, options, body) {
  const host = await startHost({ env: options?.env });
  let opened = null;
  try {
    opened = await openPage(browser, host, options);
    await body({ ...opened, host });
  } finally {
    if (opened) await opened.context.close();
    await host.stop();
  }
}

/** Calls a desktop command through the page's own invoke bridge. */
export function invoke(page, name, args = {}) {
  return page.evaluate(([n, a]) => globalThis.invoke(n, a), [name, args]);
}

/** A logged operation as it was sent: the log writes every field, an absent one as null. */
export function withoutNulls(value) {
  if (Array.isArray(value)) return value.map(withoutNulls);
  if (value === null || typeof value !== 'object') return value;
  return Object.fromEntries(Object.entries(value).filter(([, v]) => v !== null).map(([k, v]) => [k, withoutNulls(v)]));
}

/** The operations logged in the session so far, each {...op, error} (error null when it worked). */
export async function loggedOps(page) {
  const recording = await invoke(page, 'recording_current');
  return recording.ops.map((entry) => ({ ...entry.op, error: entry.error ?? null }));
}

/** loggedOps with the null fields left out, so an operation reads as the page sent it. */
export async function sentOps(page) {
  return (await loggedOps(page)).map(({ error, ...op }) => ({ ...withoutNulls(op), error }));
}

/**
 * The operations logged after the first `n`, each without its error, its absent fields (null) and
 * a default relative flag (false): what a panel sent, as a test writes it.
 */
export async function opsAfter(page, n) {
  const strip = (v) => (v !== null && typeof v === 'object' && !Array.isArray(v)
    ? Object.fromEntries(Object.entries(v)
      .filter(([k, x]) => x !== null && !(k === 'relative' && x === false))
      .map(([k, x]) => [k, strip(x)]))
    : v);
  return (await loggedOps(page)).slice(n).map(({ error, ...op }) => strip(op));
}

/** Drags the mouse from `from` to `to` (page points) with the left button, through the midpoint. */
export async function dragPointer(page, from, to) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move((from.x + to.x) / 2, (from.y + to.y) / 2);
  await page.mouse.move(to.x, to.y);
  await page.mouse.up();
}

/**
 * A page point on the image of view `id` where a press reaches the image itself, not one of the
 * tool bars drawn over it, and so does the point (dx, dy) further on: the first such point of a
 * grid over the view, from its top left.
 */
export async function openSpot(page, id, dx = 0, dy = 0) {
  const spot = await page.evaluate(([view, ox, oy]) => {
    const canvas = document.querySelector(`#${view} canvas`);
    const r = canvas.getBoundingClientRect();
    const bare = (x, y) => document.elementFromPoint(x, y) === canvas;
    for (let fy = 0.1; fy < 0.95; fy += 0.05) {
      for (let fx = 0.1; fx < 0.95; fx += 0.05) {
        const x = Math.round(r.left + fx * r.width);
        const y = Math.round(r.top + fy * r.height);
        if (bare(x, y) && bare(x + ox, y + oy)) return { x, y };
      }
    }
    return null;
  }, [id, dx, dy]);
  if (spot === null) throw new Error(`no bare spot on the ${id} image`);
  return spot;
}

/** The control panel's error line. */
export function errorLine(page) {
  return page.$eval('#controls [data-error]', (el) => el.textContent);
}

/** True once the view `id` has drawn a frame (its scale bar has a text); the view may not exist yet. */
export function framed(page, id) {
  return page.evaluate((view) => (document.querySelector(`#${view} [data-scale]`)?.textContent ?? '') !== '', id);
}

/**
 * Polls `probe` until it returns a truthy value; fails with `what` after `timeoutMs`. A probe that
 * throws (an element the page has not built yet) counts as not yet. The bound only keeps a broken
 * page from hanging the run: a frame of the CPU renderer on a busy machine can take seconds.
 */
export async function until(what, probe, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
    } catch (error) {
      last = `threw: ${error.message}`;
      if (/Target (page, context or browser )?(has been )?closed/i.test(error.message)) throw error;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
      await new Promise((r) => { setTimeout(r, 100); });
      continue;
    }
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await new Promise((r) => { setTimeout(r, 100); });
  }
}

/** Saves a screenshot of the page (or of one element) in the test file's folder of the test artifacts. */
export async function screenshot(target, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  const file = path.join(SHOTS, `${name}.png`);
  await target.screenshot({ path: file });
  return file;
}

/** Records the JSON bodies of the page's calls of one command, as they are sent. */
export function recordRequests(page, command) {
  const bodies = [];
  page.on('request', (request) => {
    if (request.method() === 'POST' && new URL(request.url()).pathname === `/invoke/${command}`) {
      bodies.push(JSON.parse(request.postData() || '{}'));
    }
  });
  return bodies;
}

/** Texts of the status pills with their class words. */
export function pills(page) {
  return page.$$eval('#status .pill', (spans) => spans.map((s) => [s.textContent, s.className]));
}

// The first frame of a freshly started simulator can take a while on a loaded machine.
export const FIRST_FRAME_MS = 60000;

/**
 * Waits for the first FIB frame and measures the FIB view: its box, `p` (metres of the image per
 * CSS pixel), at(dx, dy), the page point dx right and dy down (CSS pixels) from the view's
 * centre, and atPlane([x, y]), the page point of an image-plane point (metres from the centre,
 * y up).
 */
export async function fibView(page) {
  await until('a FIB frame', () => framed(page, 'fib'), FIRST_FRAME_MS);
  const box = await page.locator('#fib').boundingBox();
  const [hfw, width, height] = await page.evaluate(async () => {
    const s = await globalThis.invoke('operate', { op: { op: 'get_state' } });
    const fib = document.getElementById('fib');
    return [s.ion.horizontal_field_width, fib.clientWidth, fib.clientHeight];
  });
  const p = hfw / width;
  const at = (dx, dy) => ({ x: box.x + width / 2 + dx, y: box.y + height / 2 + dy });
  return { box, p, at, atPlane: ([x, y]) => at(x / p, -y / p) };
}
