// The measurement tool of one beam view: lines and boxes dragged over the live image, read in
// physical units and optionally corrected for a tilted surface. Measurements live only in the
// page; they are kept in metres about the view centre, so a zoom rescales them about the centre.

import { getState, subscribeState } from './client.js';
import { degree, fixed } from './format.js';
import { subscribePatterns, toggleTool } from './patternstore.js';

const SVG = 'http://www.w3.org/2000/svg';
const NO_STATE_FIELD_WIDTH = 1e-4;

/** A measured length: mm with three decimals, µm with two, else whole nm. */
export function formatMeasureLength(v) {
  const a = Math.abs(v);
  if (a >= 0.001) return `${fixed(v * 1e3, 3)} mm`;
  if (a >= 1e-6) return `${fixed(v * 1e6, 2)} µm`;
  return `${fixed(v * 1e9, 0)} nm`;
}

/** A measured area: µm² with two decimals (also for square millimetres), else whole nm². */
export function formatMeasureArea(v) {
  if (v >= 1e-12) return `${fixed(v * 1e12, 2)} µm²`;
  return `${fixed(v * 1e18, 0)} nm²`;
}

/** The factor applied to y: 1 unticked, else 1/sin of the beam's surface angle (at most 20). */
export function tiltFactor(corrected, state, beam) {
  if (!corrected) return 1;
  const s = state?.[beam]?.surface_angle ?? Math.PI / 2;
  return 1 / Math.max(Math.sin(s), 0.05);
}

/** The read-out of a measurement with tilt factor f. */
export function measureReadout(m, f) {
  const dx = m.b[0] - m.a[0];
  const dy = (m.b[1] - m.a[1]) * f;
  if (m.kind === 'line') {
    return `${formatMeasureLength(Math.hypot(dx, dy))} · ${fixed(Math.atan2(dy, dx) / degree, 1)}°`;
  }
  return `${formatMeasureLength(Math.abs(dx))} × ${formatMeasureLength(Math.abs(dy))} · ${formatMeasureArea(Math.abs(dx * dy))}`;
}

/** Metres per page pixel of a view `width` px wide showing `beam` of `state`. */
export function pixelSize(state, beam, width) {
  const hfw = state?.[beam]?.horizontal_field_width ?? NO_STATE_FIELD_WIDTH;
  return hfw / width;
}

/** Page pixels (from the view's top left) to image-plane metres about the centre, y up. */
export function toMetres([px, py], p, W, H) {
  return [(px - W / 2) * p, (H / 2 - py) * p];
}

export function toPixels([x, y], p, W, H) {
  return [x / p + W / 2, H / 2 - y / p];
}

function svg(doc, name, attributes) {
  const node = doc.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, String(value));
  return node;
}

function button(doc, key, text, title) {
  const b = doc.createElement('button');
  b.dataset.measureTool = key;
  b.textContent = text;
  b.title = title;
  return b;
}

/**
 * Builds the measurement layer and its tool bar on a beam view element. `row`, when given, is a
 * tool row over the same view that takes the tool bar as one of its controls.
 */
export function MeasureTool(element, beam, { row = null } = {}) {
  const doc = element.ownerDocument;
  const layer = svg(doc, 'svg', { class: 'measure', 'data-measure': '' });
  const bar = doc.createElement('div');
  bar.className = 'measure-tools';
  const lineButton = button(doc, 'line', '📏 直线', '拖动量长度和角度');
  const boxButton = button(doc, 'box', '▭ 方框', '拖动量宽、高和面积');
  const tiltLabel = doc.createElement('label');
  tiltLabel.className = 'check';
  tiltLabel.title = 'Y 方向长度除以 sin(束–表面角)：量倾斜表面上的真实长度';
  const tilt = doc.createElement('input');
  tilt.type = 'checkbox';
  tilt.dataset.tiltCorrect = '';
  tiltLabel.append(tilt, '倾斜校正');
  const clear = doc.createElement('button');
  clear.dataset.measureClear = '';
  clear.textContent = '清除';
  clear.title = '清除所有测量';
  bar.append(lineButton, boxButton, tiltLabel, clear);
  element.append(layer);
  (row ?? element).append(bar);

  let tool = null;
  let finished = [];
  let dragging = null;
  let patternTool = null;

  function scale() {
    const W = element.clientWidth;
    const H = element.clientHeight;
    return { W, H, p: pixelSize(getState(), beam, Math.max(1, W)) };
  }

  function redraw() {
    const { W, H, p } = scale();
    const f = tiltFactor(tilt.checked, getState(), beam);
    const groups = [...finished, ...(dragging ? [dragging] : [])].map((m) => {
      const g = svg(doc, 'g', {});
      const [ax, ay] = toPixels(m.a, p, W, H);
      const [bx, by] = toPixels(m.b, p, W, H);
      let text;
      if (m.kind === 'line') {
        g.append(
          svg(doc, 'line', { x1: ax, y1: ay, x2: bx, y2: by }),
          svg(doc, 'circle', { cx: ax, cy: ay, r: 2.5 }),
          svg(doc, 'circle', { cx: bx, cy: by, r: 2.5 }),
        );
        text = svg(doc, 'text', { x: bx + 6, y: by - 4 });
      } else {
        g.append(svg(doc, 'rect', {
          x: Math.min(ax, bx), y: Math.min(ay, by), width: Math.abs(bx - ax), height: Math.abs(by - ay),
        }));
        text = svg(doc, 'text', { x: Math.min(ax, bx), y: Math.max(ay, by) + 14 });
      }
      text.textContent = measureReadout(m, f);
      g.append(text);
      return g;
    });
    layer.replaceChildren(...groups);
    layer.classList.toggle('active', tool !== null);
    lineButton.classList.toggle('active', tool === 'line');
    boxButton.classList.toggle('active', tool === 'box');
  }

  function choose(kind) {
    tool = tool === kind ? null : kind;
    if (tool !== null && patternTool !== null) toggleTool(patternTool);
    redraw();
  }

  lineButton.addEventListener('click', () => choose('line'));
  boxButton.addEventListener('click', () => choose('box'));
  clear.addEventListener('click', () => {
    finished = [];
    tool = null;
    redraw();
  });
  tilt.addEventListener('change', redraw);
  // Escape that ends a measuring tool does only that: the tool hears the key first (capture) and
  // marks it handled, so the pattern editor's Escape leaves the pattern selection alone.
  globalThis.addEventListener?.('keydown', (e) => {
    if (e.key === 'Escape' && tool !== null) {
      e.preventDefault();
      tool = null;
      redraw();
    }
  }, true);

  layer.addEventListener('pointerdown', (e) => {
    if (tool === null) return;
    e.preventDefault();
    e.stopPropagation();
    const rect = element.getBoundingClientRect();
    const { W, H, p } = scale();
    const at = (event) => toMetres([event.clientX - rect.left, event.clientY - rect.top], p, W, H);
    const start = at(e);
    dragging = { kind: tool, a: start, b: start };
    try {
      layer.setPointerCapture(e.pointerId);
    } catch {
      // the pointer is gone already
    }
    const move = (event) => {
      if (dragging === null) return;
      dragging.b = at(event);
      redraw();
    };
    const release = () => {
      layer.removeEventListener('pointermove', move);
      layer.removeEventListener('pointerup', release);
      layer.removeEventListener('pointercancel', release);
      const m = dragging;
      dragging = null;
      if (m !== null && Math.hypot(m.b[0] - m.a[0], m.b[1] - m.a[1]) > 0) finished.push(m);
      redraw();
    };
    layer.addEventListener('pointermove', move);
    layer.addEventListener('pointerup', release);
    layer.addEventListener('pointercancel', release);
  });

  subscribeState(redraw);
  subscribePatterns((store) => {
    patternTool = store.tool;
    if (store.tool !== null && tool !== null) {
      tool = null;
      redraw();
    }
  });
  if (typeof ResizeObserver === 'function') new ResizeObserver(redraw).observe(element);
  redraw();
}
