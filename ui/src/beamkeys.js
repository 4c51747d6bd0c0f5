// What a beam view computes from a state: the frame it asks for, the keys that tell whether the
// picture is still current, the scan time and the status line.

import { canonicalText } from './client.js';

/** The simulator's bounds of an image request. */
export const DWELL_MIN = 1e-8;
export const DWELL_MAX = 1e-3;
export const SIZE_MIN = 16;
export const SIZE_MAX = 8192;
const WIDTH_CAP = 1024;
const bounded = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

/**
 * The frame a view of clientW × clientH CSS pixels asks for: at most 1024 device pixels and the
 * scan width across, the view's aspect ratio, and the dwell time that gives each displayed pixel
 * the dose of the scan pixels it stands for, kept inside what the simulator accepts.
 */
export function frameRequest(clientW, clientH, dpr, b) {
  const r = Math.min(dpr || 1, WIDTH_CAP / clientW);
  const w0 = Math.max(SIZE_MIN, Math.round(clientW * r));
  const width = Math.max(SIZE_MIN, Math.min(w0, b.resolution[0]));
  const height = bounded(Math.round((width * clientH) / clientW), SIZE_MIN, SIZE_MAX);
  const ratio = b.resolution[0] / width;
  const dwell = bounded(b.dwell_time * b.line_integration * ratio * ratio, DWELL_MIN, DWELL_MAX);
  return { width, height, dwell };
}

/** The settings of a beam that change the picture without moving it. */
export function beamKey(state, beam) {
  const b = state[beam];
  return canonicalText([
    b.voltage, b.current, b.species, b.dwell_time, b.resolution, b.line_integration, b.horizontal_field_width,
    b.detector, b.mode, b.brightness, b.contrast, b.on, b.blanked, b.scan_rotation,
  ]);
}

/** Everything that changes a frame of `beam` at width × height; null without a state. */
export function sceneKey(state, beam, width, height) {
  if (!state) return null;
  const b = state[beam];
  return canonicalText([state.stage, beamKey(state, beam), b.working_distance, b.stigmator, b.beam_shift, width, height]);
}

/** Seconds for one full scan of the beam's settings. */
export function scanTime(b) {
  return b.dwell_time * b.line_integration * b.resolution[0] * b.resolution[1];
}

/** The status text of the info line for a beam record. */
export function statusText(b, state, beam) {
  if (b.switching) return '切换气体中…';
  if (b.on && b.blanked && beam === 'ion' && state.patterning != null) return '加工中：只扫图形区域';
  if (b.on && b.blanked) return '已停止扫描（画面定格）';
  if (b.on) return '';
  return '束流关';
}

/**
 * One frame through the client filter. Live passes the pixels through and drops the
 * accumulator; average keeps a running mean over the first n frames and then an exponential one
 * with weight 1/n; integrate takes the mean of n frames and then takes no more (image null).
 * Returns {acc, image}.
 */
export function filterStep(filter, acc, key, pixels) {
  if (filter.mode === 'live') return { acc: null, image: pixels };
  let a = acc;
  if (a === null || a.key !== key || a.sum.length !== pixels.length) {
    a = { key, sum: new Float32Array(pixels.length), count: 0 };
  }
  if (filter.mode === 'integrate' && a.count >= filter.n) return { acc: a, image: null };
  a.count += 1;
  const w = filter.mode === 'average' ? 1 / Math.min(a.count, filter.n) : 1 / a.count;
  const { sum } = a;
  const image = new Uint8Array(pixels.length);
  for (let i = 0; i < pixels.length; i += 1) {
    sum[i] += (pixels[i] - sum[i]) * w;
    image[i] = sum[i];
  }
  return { acc: a, image };
}
