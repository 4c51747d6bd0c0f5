// The drawing layer on the FIB view: every pattern of the pattern store at its true place and
// size over the live image, drawing with the chosen tool, the lamella template, selecting,
// moving, resizing and deleting, and the tool bar that starts, stops and skips the job. While a
// job runs it marks the running pattern and its scan line, and it gives the FIB view the
// outlines of the patterns so that only their areas refresh.

import {
  applyFastForward, errorText, getState, subscribeState,
} from './client.js';
import { fixed } from './format.js';
import { foldRow } from './fold.js';
import {
  formatDuration, isCrossSection, isDeposit, lineEnds, localToPlane, patternCorners, patternShapes, patternStore,
  planeToLocal,
} from './patternstore.js';

const SVG = 'http://www.w3.org/2000/svg';
const NO_STATE_FIELD_WIDTH = 1e-4;
const HANDLE_PX = 8;
const LABEL_DROP_PX = 12;
const DEFAULT_SPEED = 10;
export const DONE_TEXT = '加工完成（图形保留，可删除或再加工）';
export const STOPPED_BY_TRAINEE_TEXT = '已停止（已加工的部分保留）';

/** Metres per CSS pixel of the FIB view. */
export function viewScale(state, width) {
  return (state?.ion?.horizontal_field_width ?? NO_STATE_FIELD_WIDTH) / Math.max(1, width);
}

/** A plane point (metres about the image centre, y up) in view pixels, and back. */
export function planeToView([x, y], p, W, H) {
  return [x / p + W / 2, H / 2 - y / p];
}

export function viewToPlane([px, py], p, W, H) {
  return [(px - W / 2) * p, (H / 2 - py) * p];
}

/** A length on a pattern label: µm with one decimal from 10 µm, two below (zeros dropped), else nm. */
export function formatPatternLength(m) {
  if (m >= 1e-6) {
    const v = m * 1e6;
    return `${Number(fixed(v, v >= 10 ? 1 : 2))} µm`;
  }
  return `${fixed(m * 1e9, 0)} nm`;
}

/** The size label of a pattern: its size, its depth and, when estimated, its time. */
export function sizeLabel(p, estimate) {
  let size;
  if (p.shape === 'circle') size = `⌀ ${formatPatternLength(p.size[0])}`;
  else if (p.shape === 'line') size = formatPatternLength(p.size[0]);
  else size = `${formatPatternLength(p.size[0])} × ${formatPatternLength(p.size[1])}`;
  const parts = [size, `Z ${formatPatternLength(p.depth)}`];
  if (estimate) parts.push(formatDuration(estimate.seconds));
  return parts.join(' · ');
}

/**
 * The geometry a drawing drag from P0 to P gives with `tool`: {shape, centre, size, rotation}.
 * The lamella tool draws a horizontal line at the press height.
 */
export function dragGeometry(tool, [x0, y0], [x, y]) {
  switch (tool) {
    case 'lamella':
      return { shape: 'line', centre: [(x0 + x) / 2, y0], size: [Math.abs(x - x0), 0], rotation: 0 };
    case 'line':
      return {
        shape: 'line', centre: [(x0 + x) / 2, (y0 + y) / 2], size: [Math.hypot(x - x0, y - y0), 0],
        rotation: Math.atan2(y - y0, x - x0),
      };
    case 'circle':
      return { shape: 'circle', centre: [x0, y0], size: [2 * Math.hypot(x - x0, y - y0), 0], rotation: 0 };
    default:
      return {
        shape: tool, centre: [(x0 + x) / 2, (y0 + y) / 2], size: [Math.abs(x - x0), Math.abs(y - y0)],
        rotation: isCrossSection(tool) && y > y0 ? Math.PI : 0,
      };
  }
}

/** The handles of a pattern: [name, local point]. */
export function handlesOf(p) {
  const [w, h] = p.size;
  if (p.shape === 'circle') return [['r', [w / 2, 0]]];
  if (p.shape === 'line') return [['-1,0', [-w / 2, 0]], ['1,0', [w / 2, 0]]];
  return [[-1, -1], [1, -1], [1, 1], [-1, 1]].map(([qx, qy]) => [`${qx},${qy}`, [(qx * w) / 2, (qy * h) / 2]]);
}

/**
 * The centre and size after dragging handle `name` of pattern `start` (as it was at the press) to
 * plane point P. The opposite corner or end stays put; the rotation never changes.
 */
export function resizeByHandle(start, name, P) {
  const c = start.centre;
  if (name === 'r') return { centre: [c[0], c[1]], size: [2 * Math.hypot(P[0] - c[0], P[1] - c[1]), 0] };
  const [qx, qy] = name.split(',').map(Number);
  const [w, h] = start.size;
  const [lx, ly] = planeToLocal(start.rotation, [P[0] - c[0], P[1] - c[1]]);
  const ax = (-qx * w) / 2;
  const ay = (-qy * h) / 2;
  const size = [qx !== 0 ? Math.abs(lx - ax) : w, qy !== 0 ? Math.abs(ly - ay) : h];
  const local = [qx !== 0 ? (lx + ax) / 2 : 0, qy !== 0 ? (ly + ay) / 2 : 0];
  return { centre: localToPlane(start, local[0], local[1]), size };
}

/**
 * How far to move each label down so that no two overlap: `boxes` are {x, y, width, height} in
 * view pixels; the labels are taken from the top, and one that meets a label already placed goes
 * just below it (`gap` pixels apart). Returns the shift of each box, in the given order.
 */
export function stackLabels(boxes, gap = 2) {
  const order = boxes.map((box, i) => i).sort((a, b) => boxes[a].y - boxes[b].y || boxes[a].x - boxes[b].x);
  const shifts = boxes.map(() => 0);
  const placed = [];
  for (const i of order) {
    const { x, y, width, height } = boxes[i];
    let top = y;
    for (let moved = true; moved;) {
      moved = false;
      for (const other of placed) {
        const apart = x >= other.x + other.width || other.x >= x + width
          || top >= other.y + other.height + gap || other.y >= top + height + gap;
        if (!apart) {
          top = other.y + other.height + gap;
          moved = true;
        }
      }
    }
    shifts[i] = top - y;
    placed.push({ x, y: top, width, height });
  }
  return shifts;
}

/**
 * How far to move each pattern number right so that no two overlap: `boxes` are {x, y, width,
 * height} in view pixels, in pattern order. An earlier number keeps its place; one that meets a
 * number already placed steps to just right of it (`gap` pixels apart), as often as it has to.
 * Returns the shift of each box, in the given order.
 */
export function sideStepLabels(boxes, gap = 2) {
  const placed = [];
  return boxes.map(({ x, y, width, height }) => {
    let left = x;
    for (let moved = true; moved;) {
      moved = false;
      for (const other of placed) {
        const apart = left >= other.x + other.width + gap || other.x >= left + width + gap
          || y >= other.y + other.height || other.y >= y + height;
        if (!apart) {
          left = other.x + other.width + gap;
          moved = true;
        }
      }
    }
    placed.push({ x: left, y, width, height });
    return left - x;
  });
}

/** The outline of each pattern in view pixels, for the FIB view's clipped refresh. */
export function clipPolygons(patterns, p, W, H) {
  const toView = (pt) => planeToView(pt, p, W, H);
  return patterns.map((pattern) => {
    if (pattern.shape === 'circle') {
      const r = pattern.size[0] / 2;
      return Array.from({ length: 24 }, (_, k) => {
        const a = (k * 15 * Math.PI) / 180;
        return toView([pattern.centre[0] + r * Math.cos(a), pattern.centre[1] + r * Math.sin(a)]);
      });
    }
    if (pattern.shape === 'line') {
      const s = Math.max(1.5, 1e-9 / p);
      const [[x1, y1], [x2, y2]] = lineEnds(pattern).map(toView);
      return [[x1, y1 - s], [x2, y2 - s], [x2, y2 + s], [x1, y1 + s]];
    }
    return patternCorners(pattern).map(toView);
  });
}

/** The scan line of a running cross-section at pattern progress f: from the far edge to the face. */
export function scanLineEnds(p, f) {
  const [w, h] = p.size;
  const y = h / 2 - h * f;
  return [localToPlane(p, -w / 2, y), localToPlane(p, w / 2, y)];
}

/** The status text of a running job. */
export function runningText(job) {
  const remaining = Math.max(0, job.total - job.elapsed);
  return `加工中 ${Math.round(job.progress * 100)}% · 第 ${job.current + 1}/${job.count} 个 · 剩余 ${formatDuration(remaining)}（模拟时间）`;
}

function svg(doc, name, attributes) {
  const node = doc.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, String(value));
  return node;
}

function isTyping(doc) {
  const el = doc.activeElement;
  return el != null && ['INPUT', 'SELECT', 'TEXTAREA'].includes(el.tagName);
}

/** Builds the pattern layer and tool bar on the FIB view element; returns {tools}, the tool row. */
export function PatternEditor(view, store = patternStore) {
  const doc = view.ownerDocument;
  const layer = svg(doc, 'svg', { class: 'patterns', 'data-patterns': '' });
  const bar = doc.createElement('div');
  bar.className = 'pattern-tools';
  const toolButtons = [];
  const toolButton = (tool, text, title) => {
    const b = doc.createElement('button');
    b.dataset.shape = tool;
    b.textContent = text;
    b.title = title;
    b.addEventListener('click', () => store.toggleTool(tool));
    toolButtons.push(b);
    return b;
  };
  for (const { shape, label } of patternShapes) bar.append(toolButton(shape, label, `画${label}（画完自动选中，Esc 取消）`));
  bar.append(toolButton('lamella', '薄片', '薄片模板：沿薄片方向横拖一条线穿过细胞中部，自动生成相对的两个截面'));
  const del = doc.createElement('button');
  del.dataset.delete = '';
  del.textContent = '删除';
  del.title = '删除选中的图形（Delete 键）';
  const mill = doc.createElement('button');
  mill.dataset.mill = '';
  mill.textContent = '开始加工';
  const skip = doc.createElement('button');
  skip.dataset.millSkip = '';
  skip.className = 'fast-forward';
  skip.textContent = '⏩ 快进';
  skip.title = '跳过模拟时间，直接加工完';
  skip.hidden = true;
  const status = doc.createElement('span');
  status.dataset.millStatus = '';
  bar.append(del, mill, skip, status);
  view.append(layer, bar);
  // The row wraps as far as it can without taking the image below half its pane's height.
  const pane = view.closest('.pane') ?? view;
  foldRow(bar, { limit: () => view.clientHeight - pane.clientHeight / 2, opens: 'up', watch: [view, pane] });

  let preview = null;
  let drag = null;
  let sawJob = false;
  let stoppedByTrainee = false;

  const report = (text, isError = false) => {
    if (status.textContent !== text) status.textContent = text;
    status.classList.toggle('error', isError);
  };

  function scale() {
    const W = view.clientWidth;
    const H = view.clientHeight;
    return { W, H, p: viewScale(getState(), W) };
  }

  function shapeElement(p, className, toView) {
    if (p.shape === 'circle') {
      const [cx, cy] = toView(p.centre);
      return svg(doc, 'circle', { class: className, cx, cy, r: p.size[0] / 2 / scale().p });
    }
    if (p.shape === 'line') {
      const [[x1, y1], [x2, y2]] = lineEnds(p).map(toView);
      return svg(doc, 'line', { class: className, x1, y1, x2, y2 });
    }
    const points = patternCorners(p).map(toView).map(([x, y]) => `${x},${y}`).join(' ');
    return svg(doc, 'polygon', { class: className, points });
  }

  function labelAnchor(p, toView) {
    let points;
    if (p.shape === 'circle') points = [toView([p.centre[0], p.centre[1] - p.size[0] / 2])];
    else if (p.shape === 'line') points = lineEnds(p).map(toView);
    else points = patternCorners(p).map(toView);
    const x = points.reduce((sum, [px]) => sum + px, 0) / points.length;
    const y = Math.max(...points.map(([, py]) => py)) + LABEL_DROP_PX;
    const above = Math.min(...points.map(([, py]) => py)) - LABEL_DROP_PX;
    return [x, y, above];
  }

  // A label that would lie under the tool row goes above its pattern instead, where that is
  // inside the view and clear of the other labels.
  function keepLabelsOffTools() {
    const labels = [...layer.querySelectorAll('.pattern-size')];
    if (labels.length === 0 || typeof labels[0].getBBox !== 'function') return;
    const boxes = labels.map((label) => {
      const { x, y, width, height } = label.getBBox();
      return { x, y, width, height };
    });
    const meets = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
    labels.forEach((label, i) => {
      const box = boxes[i];
      if (box.y + box.height <= bar.offsetTop) return;
      const moved = { ...box, y: Number(label.dataset.above) - box.height };
      if (moved.y < 0 || boxes.some((other, j) => j !== i && meets(moved, other))) return;
      label.setAttribute('y', String(moved.y));
      boxes[i] = moved;
    });
  }

  // Size labels of patterns that lie close together (a polishing pair, the trenches above and
  // below it) would be written over each other: each one that meets another moves down below it.
  function separateSizeLabels() {
    const labels = [...layer.querySelectorAll('.pattern-size')];
    if (labels.length < 2 || typeof labels[0].getBBox !== 'function') return;
    const boxes = labels.map((label) => {
      const { x, y, width, height } = label.getBBox();
      return { x, y, width, height };
    });
    stackLabels(boxes).forEach((dy, i) => {
      if (dy > 0) labels[i].setAttribute('y', String(Number(labels[i].getAttribute('y')) + dy));
    });
  }

  // The numbers sit at the patterns' centres, so those of patterns drawn close together (the
  // polishing pair between the trenches of a lamella) would be printed over each other: each one
  // that meets an earlier number steps aside to its right.
  function separateNumbers() {
    const numbers = [...layer.querySelectorAll('.pattern-number')];
    if (numbers.length < 2 || typeof numbers[0].getBBox !== 'function') return;
    sideStepLabels(numbers.map((n) => n.getBBox())).forEach((dx, i) => {
      if (dx > 0) numbers[i].setAttribute('x', String(Number(numbers[i].getAttribute('x')) + dx));
    });
  }

  function redraw() {
    const { W, H, p } = scale();
    const toView = (pt) => planeToView(pt, p, W, H);
    const job = getState()?.patterning ?? null;
    const nodes = [];
    const drawn = store.patterns.map((pattern, i) => [pattern, i, store.estimates[i]]);
    if (preview !== null) drawn.push([preview, store.patterns.length, undefined]);
    for (const [pattern, i, estimate] of drawn) {
      let className = 'pattern';
      if (job !== null && pattern.id !== -1 && job.current === i) className += ' running';
      if (isDeposit(pattern, store.files)) className += ' deposit';
      if (pattern.id === store.selected) className += ' selected';
      const shape = shapeElement(pattern, className, toView);
      shape.setAttribute('data-id', String(pattern.id));
      nodes.push(shape);
      if (isCrossSection(pattern.shape)) {
        const [[x1, y1], [x2, y2]] = patternCorners(pattern).slice(0, 2).map(toView);
        nodes.push(svg(doc, 'line', { class: 'face', x1, y1, x2, y2 }));
      }
      const [cx, cy] = toView(pattern.centre);
      const number = svg(doc, 'text', { class: 'pattern-number', x: cx, y: cy });
      number.textContent = String(i + 1);
      nodes.push(number);
      if (job !== null && pattern.id !== -1 && job.current === i && isCrossSection(pattern.shape)) {
        const [[x1, y1], [x2, y2]] = scanLineEnds(pattern, job.current_progress ?? 0).map(toView);
        nodes.push(svg(doc, 'line', { class: 'scan-line', x1, y1, x2, y2 }));
      }
      const [lx, ly, above] = labelAnchor(pattern, toView);
      const label = svg(doc, 'text', { class: 'pattern-size', x: lx, y: ly, 'data-above': above });
      label.textContent = sizeLabel(pattern, pattern.id === -1 ? undefined : estimate);
      nodes.push(label);
    }
    const selected = store.selectedPattern();
    if (selected !== null && job === null) {
      for (const [name, [a, b]] of handlesOf(selected)) {
        const [hx, hy] = toView(localToPlane(selected, a, b));
        nodes.push(svg(doc, 'rect', {
          class: 'handle', 'data-handle': name, x: hx - HANDLE_PX / 2, y: hy - HANDLE_PX / 2, width: HANDLE_PX, height: HANDLE_PX,
        }));
      }
    }
    layer.replaceChildren(...nodes);
    separateSizeLabels();
    keepLabelsOffTools();
    separateNumbers();
    const drawing = store.tool !== null;
    layer.classList.toggle('drawing', drawing);
    view.classList.toggle('drawing-mode', drawing);
    for (const b of toolButtons) b.classList.toggle('active', b.dataset.shape === store.tool);
    del.disabled = selected === null;
  }

  layer.addEventListener('pointerdown', (e) => {
    if (getState()?.patterning != null) return;
    // One drag at a time. A second pointer pressed while the first still drags is kept from the
    // view and otherwise ignored; a drag whose pointer the layer no longer holds (its release
    // never came) is ended before the new one starts.
    if (drag !== null) {
      if (drag.pointerId !== e.pointerId && layer.hasPointerCapture?.(drag.pointerId)) {
        e.preventDefault();
        e.stopPropagation();
        return;
      }
      drag.end();
    }
    const rect = view.getBoundingClientRect();
    const { W, H, p } = scale();
    const at = (event) => viewToPlane([event.clientX - rect.left, event.clientY - rect.top], p, W, H);
    const P0 = at(e);
    const tool = store.tool;
    let onMove;
    let onRelease;
    if (tool !== null) {
      const begin = dragGeometry(tool, P0, P0);
      preview = { id: -1, ...begin, ...store.defaults };
      onMove = (P) => {
        Object.assign(preview, dragGeometry(tool, P0, P));
      };
      onRelease = () => {
        const done = preview;
        preview = null;
        if (!(done.size[0] > 0)) return;
        if (tool === 'lamella') store.placeLamella(done.centre, done.size[0]);
        else store.addPattern(tool, done.centre, done.size, done.rotation);
      };
    } else {
      const handle = e.target?.getAttribute?.('data-handle');
      const idText = e.target?.getAttribute?.('data-id');
      const pattern = handle ? store.selectedPattern() : store.patterns.find((q) => String(q.id) === idText);
      if (!pattern) {
        store.selectPattern(null);
        return;
      }
      const start = structuredClone(pattern);
      if (!handle) store.selectPattern(pattern.id);
      onMove = (P) => {
        const changes = handle
          ? resizeByHandle(start, handle, P)
          : { centre: [start.centre[0] + P[0] - P0[0], start.centre[1] + P[1] - P0[1]] };
        store.updatePattern(pattern.id, changes, { reestimate: false });
      };
      onRelease = () => store.updatePattern(pattern.id, {});
    }
    e.preventDefault();
    e.stopPropagation();
    const move = (event) => {
      if (event.pointerId !== mine.pointerId) return;
      onMove(at(event));
      redraw();
    };
    const end = () => {
      drag = null;
      layer.removeEventListener('pointermove', move);
      for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) layer.removeEventListener(type, release);
      onRelease();
      redraw();
    };
    const release = (event) => {
      if (event.pointerId === mine.pointerId && drag === mine) end();
    };
    const mine = { pointerId: e.pointerId, end };
    drag = mine;
    try {
      layer.setPointerCapture(e.pointerId);
    } catch {
      // the pointer is gone already
    }
    layer.addEventListener('pointermove', move);
    for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) layer.addEventListener(type, release);
    redraw();
  });

  globalThis.addEventListener?.('keydown', (e) => {
    if (isTyping(doc)) return;
    if (e.key === 'Escape') {
      // A press that ended a measuring tool is marked handled and does nothing more here.
      if (e.defaultPrevented) return;
      if (store.tool !== null) store.toggleTool(store.tool);
      else store.selectPattern(null);
    } else if ((e.key === 'Delete' || e.key === 'Backspace') && store.selected !== null) {
      e.preventDefault();
      store.deletePattern();
    }
  });

  del.addEventListener('click', () => store.deletePattern());
  mill.addEventListener('click', () => {
    const menu = doc.querySelector('[data-speed]');
    const speed = menu ? Number(menu.value) : DEFAULT_SPEED;
    // The stop mark is set only once the simulator has accepted the stop, so a refused stop never
    // turns the later end of the job into "stopped".
    store.toggleMilling(speed, report, { onStopped: () => { stoppedByTrainee = true; } });
  });
  skip.addEventListener('click', async () => {
    try {
      await applyFastForward(['patterning']);
    } catch (error) {
      report(errorText(error), true);
    }
  });

  subscribeState((state) => {
    const job = state.patterning;
    const running = job != null;
    const text = running ? '停止加工' : '开始加工';
    if (mill.textContent !== text) mill.textContent = text;
    skip.hidden = !running;
    if (running) {
      report(runningText(job), false);
    } else if (sawJob) {
      report(stoppedByTrainee ? STOPPED_BY_TRAINEE_TEXT : DONE_TEXT, false);
      stoppedByTrainee = false;
    }
    sawJob = running;
    redraw();
  });
  store.subscribePatterns(redraw);
  globalThis.addEventListener?.('quorin-reset', () => {
    store.clearPatterns();
    report('', false);
    redraw();
  });
  if (typeof ResizeObserver === 'function') {
    new ResizeObserver(() => redraw()).observe(view);
    // The view's scale bar keeps above the tool row as the row wraps or shows its status.
    new ResizeObserver(() => {
      view.style.setProperty('--pattern-tools-height', `${bar.offsetHeight}px`);
      redraw();
    }).observe(bar);
  }

  view.patternClip = () => {
    const { W, H, p } = scale();
    return clipPolygons(store.patterns, p, W, H);
  };
  redraw();
  return { tools: bar };
}
