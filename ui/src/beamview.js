// A beam view: the live image of one beam in its view element. An endless loop grabs frames
// sized to the view, draws them (revealed row by row on slow scans), filters them on request and
// hands each frame's state to the store under the mutating-call guard.

import {
  applyFrameState, applyOp, currentGeneration, errorText, getState, grabFrame, subscribeState,
} from './client.js';
import { formatLength, scaleBarLength } from './format.js';
import { filterStep, frameRequest, beamKey, sceneKey, scanTime } from './beamkeys.js';
import { BeamToolbar } from './toolbar.js';
import { attachGestures } from './gestures.js';

const IDLE_SLEEP_MS = 200;
const ERROR_PAUSE_MS = 500;
const FROZEN_NAP_MS = 500;
const SETTLE_WAIT_MS = 250;
const REVEAL_TICK_MS = 16;
const REVEAL_MIN_SCAN_S = 0.15;

const now = () => performance.now();
const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

function div(doc, className, props = {}) {
  const node = doc.createElement('div');
  node.className = className;
  Object.assign(node, props);
  return node;
}

/** Builds the live view of `beam` ("electron" or "ion") in `element`; returns {stop}. */
export function BeamView(element, beam) {
  const doc = element.ownerDocument;
  element.classList.add('beam');
  const canvas = doc.createElement('canvas');
  const offscreen = doc.createElement('canvas');
  const info = doc.createElement('span');
  info.dataset.info = '';
  const fps = doc.createElement('span');
  fps.dataset.fps = '';
  fps.className = 'muted';
  const top = div(doc, 'overlay top');
  top.append(info, fps);
  const scalebar = div(doc, 'scalebar');
  const scaleLabel = doc.createElement('span');
  scaleLabel.dataset.scale = '';
  const bottom = div(doc, 'overlay bottom');
  bottom.append(scalebar, scaleLabel);
  const cross = div(doc, 'centre-cross', { title: '视场中心' });
  const progressBar = div(doc, '');
  const progress = div(doc, 'integrate-progress', { hidden: true });
  progress.append(progressBar);
  element.append(canvas, top, bottom, cross, progress);

  const v = {
    element, beam, doc, canvas, offscreen,
    ctx: canvas.getContext('2d'),
    offctx: offscreen.getContext('2d'),
    info, fps, scalebar, scaleLabel, progress, progressBar,
    hasActiveImage: false,
    revealProgress: 1,
    lastTick: 0,
    filter: { mode: 'live', n: 1 },
    acc: null,
    lastSceneKey: null,
    sawPatterning: false,
    fpsStart: now(),
    fpsCount: 0,
    stopped: false,
    wake: null,
    errorShown: false,
    sceneReplaced: false,
  };
  v.showError = (error) => {
    setInfo(v, errorText(error), true);
  };
  v.setBeam = (update) => applyOp({ op: 'set_beam', beam, update }).catch(v.showError);
  v.integrating = () => v.filter.mode === 'integrate' && v.acc !== null;

  v.toolbar = BeamToolbar(v);
  attachGestures(v);
  subscribeState(() => {
    if (v.wake) v.wake();
  });
  // A restore or a training start replaces the simulator: the picture starts over with the new
  // scene (the event comes after the new state is stored).
  globalThis.addEventListener?.('quorin-reset', () => {
    v.sceneReplaced = true;
    if (v.wake) v.wake();
  });
  acquisitionLoop(v);
  return {
    stop() {
      v.stopped = true;
      if (v.wake) v.wake();
    },
  };
}

/** Writes the info line; an error is shown in red and stays until a frame clears it. */
export function setInfo(v, text, isError = false) {
  if (v.info.textContent !== text) v.info.textContent = text;
  v.info.classList.toggle('error', isError);
  v.errorShown = isError;
}

/** Ends after `ms` or at the next state put into the store, whichever comes first. */
function nap(v, ms) {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      if (v.wake === done) v.wake = null;
      resolve();
    };
    const timer = setTimeout(done, ms);
    v.wake = done;
  });
}

async function acquisitionLoop(v) {
  const { element, beam } = v;
  while (!v.stopped) {
    if (v.doc.hidden || element.clientWidth === 0 || element.clientHeight === 0) {
      restartRate(v);
      await sleep(IDLE_SLEEP_MS);
      continue;
    }
    const state = getState();
    const b = state[beam];
    const patterning = state.patterning != null;
    const replaced = v.sceneReplaced;
    v.sceneReplaced = false;
    if (replaced) {
      v.hasActiveImage = false;
      v.acc = null;
    }
    const paused = b.on && b.blanked && !patterning;
    if (paused && replaced && v.lastSceneKey !== null) {
      await drawPreview(v);
    } else if (paused && beam === 'ion' && v.sawPatterning) {
      await drawPreview(v, { asPatterning: true });
    }
    v.sawPatterning = patterning;
    if (v.lastSceneKey !== null && paused) {
      restartRate(v);
      await nap(v, FROZEN_NAP_MS);
      continue;
    }
    const { width, height, dwell } = frameRequest(element.clientWidth, element.clientHeight, globalThis.devicePixelRatio, b);
    try {
      const g = currentGeneration();
      const frame = await grabFrame(beam, width, height, dwell);
      const key = sceneKey(frame.state, beam, width, height);
      await drawFrame(v, frame, key);
      v.lastSceneKey = key;
      applyFrameState(g, frame);
    } catch (error) {
      v.showError(error);
      await sleep(ERROR_PAUSE_MS);
    }
    countFrame(v);
    const latest = getState();
    if (v.revealProgress < 1 || latest.moving || latest.patterning != null) continue;
    const deadline = now() + SETTLE_WAIT_MS;
    while (!v.stopped) {
      const left = deadline - now();
      if (left <= 0) break;
      await nap(v, left);
      if (sceneKey(getState(), beam, width, height) !== v.lastSceneKey) break;
    }
  }
}

/**
 * One preview frame of the paused beam, as if it scanned: after milling it refreshes the pattern
 * areas (`asPatterning`); after the scene was replaced it is drawn whole, so a paused view never
 * keeps a picture of a scene that is gone.
 */
async function drawPreview(v, { asPatterning = false } = {}) {
  const width = Math.max(16, v.canvas.width);
  const height = Math.max(16, v.canvas.height);
  try {
    const frame = await grabFrame(v.beam, width, height, null, { preview: true });
    await drawFrame(v, frame, sceneKey(frame.state, v.beam, width, height), { asPatterning });
  } catch (error) {
    v.showError(error);
  }
}

/**
 * While no frames are grabbed (frozen, hidden, no size) there is no frame rate: the text goes and
 * the next window starts when grabbing does, so the pause never counts as one slow frame.
 */
function restartRate(v) {
  v.fpsStart = now();
  v.fpsCount = 0;
  if (v.fps.textContent !== '') v.fps.textContent = '';
}

function countFrame(v) {
  v.fpsCount += 1;
  const elapsed = now() - v.fpsStart;
  if (elapsed <= 1000) return;
  const rate = (v.fpsCount * 1000) / elapsed;
  const text = rate >= 1 ? `${Math.round(rate)} fps` : `${(elapsed / v.fpsCount / 1000).toFixed(1)} s/帧`;
  if (v.fps.textContent !== text) v.fps.textContent = text;
  v.fpsStart = now();
  v.fpsCount = 0;
}

// Grey level → RGBA word (little-endian: alpha in the high byte).
const GREY = new Uint32Array(256).map((_, i) => (0xff000000 | (i << 16) | (i << 8) | i) >>> 0);

/** Draws one frame (filtered, whole, revealed or clipped to the pattern outlines). */
export async function drawFrame(v, frame, key, { asPatterning = false } = {}) {
  const { canvas, offscreen } = v;
  if (frame.width !== canvas.width || frame.height !== canvas.height) {
    canvas.width = offscreen.width = frame.width;
    canvas.height = offscreen.height = frame.height;
    v.hasActiveImage = false;
  }
  const b = frame.state[v.beam];
  // A frame that leaves the picture as it is also ends a sweep that was cut short: there is
  // nothing left to reveal, and the loop waits again between frames.
  if (!b.active && v.hasActiveImage) {
    v.revealProgress = 1;
    drawScaleBar(v, frame);
    return;
  }
  const image = applyFilter(v, frame, key);
  if (image === null) {
    v.revealProgress = 1;
    drawScaleBar(v, frame);
    return;
  }
  const rgba = new ImageData(frame.width, frame.height);
  const words = new Uint32Array(rgba.data.buffer);
  for (let i = 0; i < image.length; i += 1) words[i] = GREY[image[i]];
  v.offctx.putImageData(rgba, 0, 0);

  const patterning = asPatterning || frame.state.patterning != null;
  const clip = v.beam === 'ion' && patterning && v.hasActiveImage && typeof v.element.patternClip === 'function'
    ? v.element.patternClip() : null;
  if (clip && clip.length > 0) {
    v.revealProgress = 1;
    drawClipped(v, clip);
  } else if (b.active && v.hasActiveImage && scanTime(b) > REVEAL_MIN_SCAN_S) {
    await revealRows(v, scanTime(b), key);
  } else {
    v.revealProgress = 1;
    v.ctx.drawImage(offscreen, 0, 0);
  }
  v.hasActiveImage = v.hasActiveImage || b.active;
  drawScaleBar(v, frame);
}

function drawClipped(v, polygons) {
  const { ctx, canvas } = v;
  const k = canvas.width / v.element.clientWidth;
  ctx.save();
  ctx.beginPath();
  for (const polygon of polygons) {
    polygon.forEach(([x, y], i) => {
      if (i === 0) ctx.moveTo(x * k, y * k);
      else ctx.lineTo(x * k, y * k);
    });
    ctx.closePath();
  }
  ctx.clip('nonzero');
  ctx.drawImage(v.offscreen, 0, 0);
  ctx.restore();
}

/**
 * Emulates the scan line of a slow scan: copies the rows of the newest frame into view over the
 * scan time T. A sweep cut short by a change of the scene goes on with the next frame.
 */
async function revealRows(v, T, key) {
  const { canvas, offscreen, ctx } = v;
  if (v.revealProgress >= 1) {
    v.revealProgress = 0;
    v.lastTick = now();
  }
  for (;;) {
    const t = now();
    const p = Math.min(1, v.revealProgress + (t - v.lastTick) / (T * 1000));
    v.lastTick = t;
    const h = canvas.height;
    const r0 = Math.floor(v.revealProgress * h);
    const r1 = Math.ceil(p * h);
    if (r1 > r0) ctx.drawImage(offscreen, 0, r0, canvas.width, r1 - r0, 0, r0, canvas.width, r1 - r0);
    v.revealProgress = p;
    if (p >= 1 || v.stopped) return;
    if (sceneKey(getState(), v.beam, canvas.width, canvas.height) !== key) return;
    await sleep(REVEAL_TICK_MS);
  }
}

/** The frame through the client filter, with the integration's progress and its final blank. */
function applyFilter(v, frame, key) {
  if (v.filter.mode !== 'integrate') v.progress.hidden = true;
  const filterKey = v.filter.mode === 'average' ? beamKey(frame.state, v.beam) + frame.width : key;
  const { acc, image } = filterStep(v.filter, v.acc, filterKey, frame.pixels);
  v.acc = acc;
  if (v.filter.mode === 'integrate' && image !== null) {
    const { n } = v.filter;
    const { count } = acc;
    setInfo(v, count < n ? `累积 ${count}/${n}` : `累积完成 ${n} 帧（已暂停扫描）`);
    v.progress.hidden = false;
    v.progressBar.style.width = `${(100 * count) / n}%`;
    if (count === n) v.setBeam({ blanked: true });
  }
  return image;
}

/** The scale bar: a round length near a fifth of the field width; clears a shown error. */
export function drawScaleBar(v, frame) {
  if (v.errorShown) setInfo(v, '');
  const hfw = frame.state[v.beam].horizontal_field_width;
  const length = scaleBarLength(hfw / 5);
  const width = `${(length * v.element.clientWidth) / hfw}px`;
  if (v.scalebar.style.width !== width) v.scalebar.style.width = width;
  const label = formatLength(length, 0);
  if (v.scaleLabel.textContent !== label) v.scaleLabel.textContent = label;
}
