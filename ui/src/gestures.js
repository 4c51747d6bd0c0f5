// Pointer gestures on a beam view: drag to move the stage (or the needle), Shift/right-drag to
// focus, Alt-drag for the stigmator, Ctrl/Cmd-drag for beam shift, the wheel to zoom and a
// double-click to centre. Amounts gather while an operation is on its way and one sequential
// sender sends them in a fixed order.

import { applyOp, getState, uiFlags } from './client.js';

export const STIG_GAIN = { electron: 2e-4, ion: 0.004 };
export const FOCUS_GAIN = { electron: 3, ion: 25 };
export const HFW_MIN = 1e-7;
export const HFW_MAX = 3e-3;
const ZOOM_PER_DELTA = 0.0015;
const NEEDLE_STRIP_PX = 72;
const NEEDLE_REPEAT_MS = 100;
// At grazing views the stage's y foreshortens as cos t; below this the pan would run away.
export const MIN_COS = 0.1;

/** Fresh, idle gesture amounts. */
export function idleGesture() {
  return { dx: 0, dy: 0, dz: 0, wd: 0, hfwScale: 1, stig: [0, 0], shift: [0, 0] };
}

export function isIdle(g) {
  return g.dx === 0 && g.dy === 0 && g.dz === 0 && g.wd === 0 && g.hfwScale === 1 &&
    g.stig[0] === 0 && g.stig[1] === 0 && g.shift[0] === 0 && g.shift[1] === 0;
}

/** True when drags move the needle: the flag is on and the needle is inserted. */
export function needleMode(state, flags = uiFlags) {
  return flags.needleDrag && state?.manipulator?.status === 'inserted';
}

/** The drag mode of a press: buttons and modifier keys as on the instrument. */
export function dragMode({ altKey, ctrlKey, metaKey, shiftKey, button }, nearRightEdge, needle) {
  if (altKey) return 'stig';
  if (ctrlKey || metaKey) return 'shift';
  if (button === 0 && needle && nearRightEdge) return 'needleZ';
  if (shiftKey || button === 2) return 'focus';
  return 'pan';
}

/** cos t kept at least MIN_COS from zero, with its sign. */
export function floorCos(t) {
  const c = Math.cos(t);
  if (Math.abs(c) >= MIN_COS) return c;
  return c < 0 ? -MIN_COS : MIN_COS;
}

/**
 * The operations one round of gathered amounts `g` stands for, all computed from the state S:
 * stigmator, beam shift, needle height, pan, focus, zoom, in that order. `clientW` and `canvasW`
 * are the view's width in CSS and canvas pixels.
 */
export function gestureOps(S, beam, g, clientW, canvasW, flags = uiFlags) {
  const b = S[beam];
  const p = b.horizontal_field_width / clientW;
  const needle = needleMode(S, flags);
  const ops = [];
  if (g.stig[0] !== 0 || g.stig[1] !== 0) {
    const k = STIG_GAIN[beam];
    ops.push({ op: 'set_beam', beam, update: { stigmator: [b.stigmator[0] + g.stig[0] * k, b.stigmator[1] - g.stig[1] * k] } });
  }
  if (g.shift[0] !== 0 || g.shift[1] !== 0) {
    ops.push({ op: 'set_beam', beam, update: { beam_shift: [b.beam_shift[0] - g.shift[0] * p, b.beam_shift[1] + g.shift[1] * p] } });
  }
  if (g.dz !== 0 && needle) {
    ops.push({ op: 'needle_move', relative: true, z: -g.dz * p, needleHeight: true });
  }
  if (g.dx !== 0 || g.dy !== 0) {
    if (needle) {
      const a = S.machine.column_angle;
      const [u1, u2] = beam === 'ion' ? [Math.cos(a), Math.sin(a)] : [1, 0];
      const h = -g.dy * p;
      ops.push({ op: 'needle_move', relative: true, x: g.dx * p, y: h * u1, z: h * u2 });
    } else {
      const t = beam === 'ion' ? S.machine.column_angle - S.stage.tilt : S.stage.tilt;
      ops.push({ op: 'move_stage', relative: true, x: g.dx * p, y: (-g.dy * p) / floorCos(t) });
    }
  }
  if (g.wd !== 0) {
    const gain = FOCUS_GAIN[beam];
    ops.push({ op: 'set_focus', beam, working_distance: b.working_distance + g.wd * p * (clientW / canvasW) * gain });
  }
  if (g.hfwScale !== 1) {
    const w = Math.min(HFW_MAX, Math.max(HFW_MIN, b.horizontal_field_width * g.hfwScale));
    ops.push({ op: 'set_field_width', beam, horizontal_field_width: w });
  }
  return ops;
}

/** Wires the gestures of view `v` to its canvas. */
export function attachGestures(v) {
  const { canvas, element, beam } = v;
  let pending = idleGesture();
  let drag = null;
  let sending = false;

  async function sendGestures() {
    if (sending) return;
    sending = true;
    try {
      while (!isIdle(pending)) {
        const S = getState();
        const g = pending;
        pending = idleGesture();
        for (const { needleHeight, ...op } of gestureOps(S, beam, g, element.clientWidth, canvas.width)) {
          try {
            await applyOp(op);
          } catch (error) {
            v.showError(error);
            if (!needleHeight) return;
          }
        }
      }
    } finally {
      sending = false;
    }
  }

  const endDrag = () => {
    if (drag === null) return;
    if (drag.timer !== null) clearInterval(drag.timer);
    const { pointerId } = drag;
    drag = null;
    element.classList.remove('dragging', 'focusing');
    try {
      if (canvas.hasPointerCapture(pointerId)) canvas.releasePointerCapture(pointerId);
    } catch {
      // already released
    }
  };

  canvas.addEventListener('pointerdown', (e) => {
    const S = getState();
    if (S === null) return;
    endDrag();
    const rect = canvas.getBoundingClientRect();
    const mode = dragMode(e, rect.right - e.clientX <= NEEDLE_STRIP_PX, needleMode(S));
    drag = { pointerId: e.pointerId, x: e.clientX, y: e.clientY, y0: e.clientY, offset: 0, mode, timer: null };
    element.classList.add(mode === 'focus' || mode === 'stig' ? 'focusing' : 'dragging');
    try {
      canvas.setPointerCapture(e.pointerId);
    } catch {
      // the pointer is gone already
    }
    if (mode === 'needleZ') {
      const mine = drag;
      mine.timer = setInterval(() => {
        const o = mine.offset;
        if (drag !== mine || o === 0) return;
        pending.dz += (Math.sign(o) * o * o) / 100;
        sendGestures();
      }, NEEDLE_REPEAT_MS);
    }
  });

  canvas.addEventListener('pointermove', (e) => {
    if (drag === null || e.pointerId !== drag.pointerId) return;
    const dx = e.clientX - drag.x;
    const dy = e.clientY - drag.y;
    drag.x = e.clientX;
    drag.y = e.clientY;
    switch (drag.mode) {
      case 'focus': pending.wd += dx; break;
      case 'stig': pending.stig[0] += dx; pending.stig[1] += dy; break;
      case 'shift': pending.shift[0] += dx; pending.shift[1] += dy; break;
      case 'needleZ': drag.offset = e.clientY - drag.y0; break;
      default: pending.dx += dx; pending.dy += dy;
    }
    sendGestures();
  });

  for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) {
    canvas.addEventListener(type, (e) => {
      if (drag !== null && e.pointerId === drag.pointerId) endDrag();
    });
  }

  canvas.addEventListener('contextmenu', (e) => e.preventDefault());

  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    if (getState() === null) return;
    pending.hfwScale *= Math.exp(ZOOM_PER_DELTA * e.deltaY);
    sendGestures();
  }, { passive: false });

  canvas.addEventListener('dblclick', (e) => {
    if (getState() === null) return;
    const rect = canvas.getBoundingClientRect();
    pending.dx += rect.width / 2 - (e.clientX - rect.left);
    pending.dy += rect.height / 2 - (e.clientY - rect.top);
    sendGestures();
  });
}
