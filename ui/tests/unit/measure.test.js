import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  formatMeasureArea, formatMeasureLength, measureReadout, pixelSize, tiltFactor, toMetres, toPixels,
} from '../../src/measure.js';
import { clearanceReadout, isToggleKey } from '../../src/needleoverlay.js';
import { state } from './fixtures.js';

test('lengths and areas read in their fixed units and decimals', () => {
  const lengths = [[0.0015, '1.500 mm'], [-0.001, '-1.000 mm'], [5e-6, '5.00 µm'], [9.995e-4, '999.50 µm'], [1e-6, '1.00 µm'], [5e-7, '500 nm'], [0, '0 nm']];
  for (const [v, text] of lengths) assert.equal(formatMeasureLength(v), text, String(v));
  const areas = [[1e-6, '1000000.00 µm²'], [1e-12, '1.00 µm²'], [2.5e-11, '25.00 µm²'], [5e-13, '500000 nm²'], [0, '0 nm²']];
  for (const [v, text] of areas) assert.equal(formatMeasureArea(v), text, String(v));
});

test('a line reads its length and angle, a box its sides and area', () => {
  const cases = [
    ['3-4-5 line', { kind: 'line', a: [0, 0], b: [3e-6, 4e-6] }, 1, '5.00 µm · 53.1°'],
    ['leftward line', { kind: 'line', a: [0, 0], b: [-2e-6, 0] }, 1, '2.00 µm · 180.0°'],
    ['downward line', { kind: 'line', a: [0, 0], b: [0, -1e-6] }, 1, '1.00 µm · -90.0°'],
    ['line, tilt corrected', { kind: 'line', a: [0, 0], b: [0, 1e-6] }, 2, '2.00 µm · 90.0°'],
    ['1 mm box', { kind: 'box', a: [0, 0], b: [1e-3, -1e-3] }, 1, '1.000 mm × 1.000 mm · 1000000.00 µm²'],
    ['box, tilt corrected', { kind: 'box', a: [1e-6, 1e-6], b: [0, 0] }, 20, '1.00 µm × 20.00 µm · 20.00 µm²'],
  ];
  for (const [name, m, f, text] of cases) assert.equal(measureReadout(m, f), text, name);
});

test('the tilt factor divides by the sine of the surface angle and is capped at 20', () => {
  const s = (angle) => state({ ion: { ...state().ion, surface_angle: angle } });
  const cases = [
    [false, s(0.3), 1], [true, null, 1], [true, s(Math.PI / 2), 1], [true, s(0), 20], [true, s(Math.PI / 6), 2],
  ];
  for (const [ticked, st, f] of cases) assert.ok(Math.abs(tiltFactor(ticked, st, 'ion') - f) < 1e-12, `${ticked} ${f}`);
});

test('view pixels and image-plane metres convert both ways about the centre', () => {
  const p = pixelSize(null, 'electron', 500);
  assert.equal(p, 1e-4 / 500, 'without a state the field is 100 µm');
  assert.equal(pixelSize(state(), 'ion', 400), 5e-7);
  const cases = [[[250, 150], [0, 0]], [[280, 110], [30 * p, 40 * p]], [[250.5, 150], [0.5 * p, 0]], [[0, 300], [-250 * p, -150 * p]]];
  for (const [px, m] of cases) {
    const got = toMetres(px, p, 500, 300);
    assert.ok(Math.abs(got[0] - m[0]) < 1e-18 && Math.abs(got[1] - m[1]) < 1e-18, String(px));
    const back = toPixels(got, p, 500, 300);
    assert.ok(Math.abs(back[0] - px[0]) < 1e-9 && Math.abs(back[1] - px[1]) < 1e-9);
  }
  // Halving the field width doubles a drawn line's length on the screen.
  const line = [toMetres([250, 150], p, 500, 300), toMetres([350, 150], p, 500, 300)];
  const drawn = line.map((m) => toPixels(m, p / 2, 500, 300));
  assert.equal(drawn[1][0] - drawn[0][0], 200);
});

test('the clearance read-out names the distance and how close it is', () => {
  const cases = [
    [{ clearance: null, touch: true }, '接触！Touch Alarm', 'touch'],
    [{ clearance: null, touch: false }, '下方 2 mm 内无样品', ''],
    [{ clearance: 3e-6, touch: true }, '接触！Touch Alarm · 离表面 3.0 µm', 'touch'],
    [{ clearance: 5e-7, touch: false }, '离表面 500 nm', 'near'],
    [{ clearance: 1e-6, touch: false }, '离表面 1.0 µm', 'close'],
    [{ clearance: 9.99e-6, touch: false }, '离表面 10.0 µm', 'close'],
    [{ clearance: 1e-5, touch: false }, '离表面 10.0 µm', ''],
    [{ clearance: 3.2e-5, touch: false }, '离表面 32.0 µm', ''],
    [{ clearance: 2e-4, touch: false }, '离表面 200 µm', ''],
  ];
  for (const [m, text, kind] of cases) assert.deepEqual(clearanceReadout(m), { text, kind }, text);
});

test('Ctrl+J and ⌘+J toggle the needle mode, nothing else does', () => {
  const cases = [
    [{ ctrlKey: true, key: 'j' }, true], [{ metaKey: true, key: 'J' }, true], [{ key: 'j' }, false],
    [{ ctrlKey: true, key: 'k' }, false], [{ altKey: true, key: 'j' }, false],
  ];
  for (const [e, want] of cases) assert.equal(isToggleKey(e), want, JSON.stringify(e));
});
