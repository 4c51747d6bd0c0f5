// The stage bar over the chamber pane: read-outs that turn into typed entry, a tilt slider, a
// rotation dial and a Z joystick. Every control sends move_stage and stores the reply.

import { degree, fixed } from './format.js';
import { applyOp, subscribeState } from './client.js';
import { makeCoalescer } from './senders.js';
import { foldRow } from './fold.js';

const SVG = 'http://www.w3.org/2000/svg';

export const AXES = [
  { key: 'x', label: 'X', factor: 0.001, decimals: 3, unit: ' mm' },
  { key: 'y', label: 'Y', factor: 0.001, decimals: 3, unit: ' mm' },
  { key: 'z', label: 'Z', factor: 0.001, decimals: 3, unit: ' mm' },
  { key: 'tilt', label: 'T', factor: degree, decimals: 1, unit: '°' },
  { key: 'rotation', label: 'R', factor: degree, decimals: 1, unit: '°' },
];
export const Z_RATES = [[20, '20µm/s'], [200, '200µm/s'], [2000, '2mm/s']];
const Z_TICK_MS = 100;

/** The read-out text of an axis: 12.500 mm, 52.0°. */
export function axisText(axis, value) {
  return `${fixed(value / axis.factor, axis.decimals)}${axis.unit}`;
}

/** The value a typed text stands for in SI units, or null when it is empty or not a finite number. */
export function typedValue(axis, text) {
  const trimmed = text.trim();
  if (trimmed === '') return null;
  const v = Number(trimmed);
  return Number.isFinite(v) ? v * axis.factor : null;
}

/** The dial angle of a pointer at (px, py) around (cx, cy): 0 straight up, clockwise, in [0, 2π). */
export function dialAngle(px, py, cx, cy) {
  const a = Math.atan2(px - cx, -(py - cy));
  return (a + 2 * Math.PI) % (2 * Math.PI);
}

/** The z step of one joystick tick at deflection u and full-scale rate (µm/s), in metres. */
export function joystickStep(u, rate) {
  return -Math.sign(u) * u * u * rate * 1e-6 * (Z_TICK_MS / 1000);
}

/** The hand's angle in degrees, 0 to 360, for a rotation in radians. */
export function handAngle(rotation) {
  return (((rotation / degree) % 360) + 360) % 360;
}

function el(doc, tag, props = {}, ...children) {
  const node = doc.createElement(tag);
  Object.assign(node, props);
  node.append(...children);
  return node;
}

function svg(doc, tag, attrs) {
  const node = doc.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  return node;
}

/** Builds the stage bar at the end of `pane` and follows the state store. */
export function StageBar(pane) {
  const doc = pane.ownerDocument;
  let seen = null;

  const sendStageMove = makeCoalescer((fields) => applyOp({ op: 'move_stage', ...fields }));

  const bar = el(doc, 'div', { className: 'stage-bar' });
  const readouts = new Map();
  for (const axis of AXES) {
    const button = el(doc, 'button', { className: 'axis-value', title: '点击输入，回车移动' });
    button.dataset.axis = axis.key;
    button.addEventListener('click', () => startEntry(axis, button));
    readouts.set(axis.key, button);
    bar.append(el(doc, 'span', { className: 'axis' }, el(doc, 'b', {}, axis.label), button));
  }

  const tilt = el(doc, 'input', { type: 'range', step: '0.1' });
  tilt.dataset.dialT = '';
  tilt.addEventListener('input', () => sendStageMove({ tilt: Number(tilt.value) * degree }));
  const tiltGroup = el(doc, 'label', { className: 'mini', title: 'T 倾转' }, 'T', tilt);

  const dial = svg(doc, 'svg', { viewBox: '-12 -12 24 24', class: 'mini-dial', 'data-dial-r': '' });
  const dialTitle = svg(doc, 'title', {});
  dialTitle.textContent = 'R：拖动转台子';
  const hand = svg(doc, 'line', { x1: '0', y1: '0', x2: '0', y2: '-10', class: 'dial-hand', 'data-dial-r-hand': '' });
  dial.append(dialTitle, svg(doc, 'circle', { cx: '0', cy: '0', r: '10', class: 'dial-ring' }), hand);
  attachDial(dial, (rotation) => sendStageMove({ rotation }));

  bar.append(el(doc, 'span', { className: 'stage-tools' }, tiltGroup, dial));

  const joystick = el(doc, 'input', { type: 'range', min: '-1', max: '1', step: '0.0025', value: '0' });
  joystick.dataset.dialZ = '';
  let rateIndex = 1;
  const rateButton = el(doc, 'button', { className: 'z-range', textContent: Z_RATES[rateIndex][1] });
  rateButton.dataset.dialZRange = '';
  rateButton.addEventListener('click', () => {
    rateIndex = (rateIndex + 1) % Z_RATES.length;
    rateButton.textContent = Z_RATES[rateIndex][1];
  });
  attachJoystick(joystick, () => Z_RATES[rateIndex][0]);
  const zBlock = el(doc, 'div', {
    className: 'stage-z',
    title: 'Z：按住往上拖样品升高（离物镜更近），往下拖降低，拖得越远走得越快，松手停；下面是满偏时每秒走多少，点它切换',
  }, 'Z', joystick, rateButton);

  pane.append(bar, zBlock);
  // The read-out wraps as far as it can without taking the image below half its pane's height.
  const outer = pane.closest('.pane') ?? pane;
  foldRow(bar, { limit: () => pane.clientHeight - outer.clientHeight / 2, opens: 'up', watch: [pane, outer] });
  // The read-out and the camera buttons keep beside the Z control's column at the right edge.
  if (typeof ResizeObserver === 'function') {
    new ResizeObserver(() => {
      pane.style.setProperty('--stage-z-width', `${zBlock.offsetWidth}px`);
    }).observe(zBlock);
  }

  function startEntry(axis, button) {
    if (seen === null) return;
    const input = el(doc, 'input', {
      className: 'axis-input', inputMode: 'decimal',
      value: fixed(seen.stage_target[axis.key] / axis.factor, axis.decimals + 1),
    });
    let ended = false;
    const end = (commit) => {
      if (ended) return;
      ended = true;
      input.replaceWith(button);
      const v = commit ? typedValue(axis, input.value) : null;
      if (v !== null) sendStageMove({ [axis.key]: v });
    };
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') end(true);
      else if (e.key === 'Escape') end(false);
    });
    input.addEventListener('blur', () => end(false));
    button.replaceWith(input);
    input.focus();
    input.select();
  }

  subscribeState((s) => {
    if (!s) return;
    seen = s;
    for (const axis of AXES) {
      const text = axisText(axis, s.stage[axis.key]);
      const button = readouts.get(axis.key);
      if (button.textContent !== text) button.textContent = text;
    }
    const transform = `rotate(${handAngle(s.stage.rotation)})`;
    if (hand.getAttribute('transform') !== transform) hand.setAttribute('transform', transform);
    const [lo, hi] = s.machine.tilt_range;
    const min = fixed(lo / degree, 1);
    const max = fixed(hi / degree, 1);
    if (tilt.min !== min) tilt.min = min;
    if (tilt.max !== max) tilt.max = max;
    if (doc.activeElement !== tilt) tilt.value = String(s.stage.tilt / degree);
  });

  return { sendStageMove };
}

/** The dial sends the pointer's angle on press and on every move until release or cancel. */
function attachDial(dial, send) {
  const angleOf = (e) => {
    const r = dial.getBoundingClientRect();
    return dialAngle(e.pageX, e.pageY, r.left + globalThis.scrollX + r.width / 2, r.top + globalThis.scrollY + r.height / 2);
  };
  dial.addEventListener('pointerdown', (e) => {
    const id = e.pointerId;
    try {
      dial.setPointerCapture(id);
    } catch {
      // the pointer is already gone; the end events still come
    }
    send(angleOf(e));
    const move = (m) => {
      if (m.pointerId === id) send(angleOf(m));
    };
    const end = (m) => {
      if (m.pointerId !== id) return;
      dial.removeEventListener('pointermove', move);
      for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) dial.removeEventListener(type, end);
    };
    dial.addEventListener('pointermove', move);
    for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) dial.addEventListener(type, end);
  });
}

/**
 * The Z joystick: while held, a tick every 100 ms (after the previous reply) sends a relative z
 * step that grows with the square of the deflection; release springs it back to 0.
 */
function attachJoystick(input, rate) {
  let held = false;
  let chain = false;
  let timer = null;
  async function tick() {
    timer = null;
    const u = Number(input.value);
    if (u !== 0) {
      try {
        await applyOp({ op: 'move_stage', relative: true, z: joystickStep(u, rate()) });
      } catch {
        // a refused step shows nothing; the next tick tries again
      }
    }
    if (held) timer = setTimeout(tick, Z_TICK_MS);
    else chain = false;
  }
  input.addEventListener('pointerdown', () => {
    held = true;
    if (chain) return;
    chain = true;
    tick();
  });
  const release = () => {
    held = false;
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
      chain = false;
    }
    input.value = '0';
    input.blur();
  };
  for (const type of ['change', 'pointerup', 'pointercancel', 'lostpointercapture']) {
    input.addEventListener(type, release);
  }
}
