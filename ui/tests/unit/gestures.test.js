import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dragMode, floorCos, gestureOps, idleGesture, isIdle } from '../../src/gestures.js';
import { state } from './fixtures.js';

const press = (changes) => ({ altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, button: 0, ...changes });
const g = (changes) => ({ ...idleGesture(), ...changes });
const near = (a, b) => Math.abs(a - b) <= Math.abs(b) * 1e-12 + 1e-300;
const off = { needleDrag: false };
const on = { needleDrag: true };

test('the drag mode of a press', () => {
  const cases = [
    [press({ altKey: true, shiftKey: true }), false, false, 'stig'],
    [press({ ctrlKey: true }), false, false, 'shift'],
    [press({ metaKey: true, button: 2 }), false, false, 'shift'],
    [press({ button: 0 }), true, true, 'needleZ'],
    [press({ button: 2 }), true, true, 'focus'],
    [press({ button: 0 }), true, false, 'pan'],
    [press({ shiftKey: true }), false, false, 'focus'],
    [press({ button: 1 }), false, false, 'pan'],
  ];
  for (const [e, nearEdge, needle, want] of cases) assert.equal(dragMode(e, nearEdge, needle), want, JSON.stringify([e, nearEdge, needle]));
});

test('gathered amounts become operations in their fixed order, all from one state', () => {
  const S = state();
  const p = 2e-4 / 500;
  const ops = gestureOps(S, 'electron', g({ dx: 10, dy: -20, wd: 5, hfwScale: 2, stig: [1, 2], shift: [3, 4] }), 500, 1000, off);
  assert.deepEqual(ops.map((o) => o.op), ['set_beam', 'set_beam', 'move_stage', 'set_focus', 'set_field_width']);
  assert.deepEqual(ops[0].update.stigmator, [2e-4, -4e-4]);
  assert.ok(near(ops[1].update.beam_shift[0], -3 * p) && near(ops[1].update.beam_shift[1], 4 * p));
  assert.ok(near(ops[2].x, 10 * p) && near(ops[2].y, 20 * p) && ops[2].relative === true);
  assert.ok(near(ops[3].working_distance, 0.004 + 5 * p * 0.5 * 3));
  assert.equal(ops[4].horizontal_field_width, 4e-4);
  assert.deepEqual(gestureOps(S, 'electron', idleGesture(), 500, 1000, off), []);
  assert.equal(isIdle(idleGesture()), true);
  assert.equal(isIdle(g({ hfwScale: 1.01 })), false);
});

test('pan, zoom and double-click geometry', () => {
  const p = 2e-4 / 500;
  const tilted = state({ stage: { ...state().stage, tilt: Math.PI / 3 } });
  const cases = [
    ['SEM tilt 0', state(), 'electron', g({ dy: 10 }), (o) => near(o.y, -10 * p)],
    ['SEM tilt 60°', tilted, 'electron', g({ dy: 10 }), (o) => near(o.y, -20 * p)],
    ['double-click 100 px right of centre', state(), 'electron', g({ dx: -100 }), (o) => near(o.x, -100 * p)],
    ['FIB at 90° from the surface', state({ machine: { ...state().machine, column_angle: Math.PI / 2 } }), 'ion', g({ dy: 10 }),
      (o) => Number.isFinite(o.y) && near(o.y, (-10 * p) / 0.1)],
    ['zoom below the bound', state(), 'electron', g({ hfwScale: 1e-6 }), (o) => o.horizontal_field_width === 1e-7],
    ['zoom above the bound', state(), 'electron', g({ hfwScale: 1e6 }), (o) => o.horizontal_field_width === 3e-3],
    ['one notch of deltaY 100', state(), 'electron', g({ hfwScale: Math.exp(0.15) }), (o) => near(o.horizontal_field_width, 2e-4 * Math.exp(0.15))],
  ];
  for (const [name, S, b, amounts, check] of cases) {
    const [op] = gestureOps(S, b, amounts, 500, 1000, off);
    assert.ok(check(op), `${name}: ${JSON.stringify(op)}`);
  }
  assert.equal(floorCos(Math.PI / 2), 0.1);
  assert.equal(floorCos(Math.PI), -1);
  assert.ok(near(floorCos(Math.PI / 2 + 0.01), -0.1));
});

test('in needle mode drags and the height strip move the needle', () => {
  const p = 2e-4 / 500;
  const a = (52 * Math.PI) / 180;
  const inserted = state({ manipulator: { status: 'inserted', carrying: false, touch: false } });
  const [height, pan] = gestureOps(inserted, 'ion', g({ dz: 4, dx: 10, dy: 10 }), 500, 1000, on);
  assert.equal(height.op, 'needle_move');
  assert.ok(near(height.z, -4 * p) && height.needleHeight);
  assert.ok(near(pan.x, 10 * p) && near(pan.y, -10 * p * Math.cos(a)) && near(pan.z, -10 * p * Math.sin(a)));
  const [sem] = gestureOps(inserted, 'electron', g({ dy: 10 }), 500, 1000, on);
  assert.deepEqual([sem.op, sem.z], ['needle_move', -0]);
  const [stage] = gestureOps(state(), 'electron', g({ dz: 4, dy: 10 }), 500, 1000, on);
  assert.equal(stage.op, 'move_stage', 'a retracted needle leaves drags on the stage');
});
