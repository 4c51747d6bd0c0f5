import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  clipPolygons, dragGeometry, formatPatternLength, handlesOf, planeToView, resizeByHandle, runningText, scanLineEnds,
  sideStepLabels, sizeLabel, stackLabels, viewScale, viewToPlane,
} from '../../src/patterneditor.js';
import { patternCorners } from '../../src/patternstore.js';
import { state } from './fixtures.js';

const near = (a, b, eps = 1e-15) => Math.abs(a - b) <= eps;
const nearAll = (got, want, what, eps = 1e-15) => {
  assert.equal(got.length, want.length, what);
  got.forEach((g, i) => {
    if (Array.isArray(g)) nearAll(g, want[i], `${what}[${i}]`, eps);
    else assert.ok(near(g, want[i], eps), `${what}[${i}]: ${g} vs ${want[i]}`);
  });
};

test('drawing drags give each shape its centre, size and rotation', () => {
  const P0 = [1e-6, 1e-6];
  const cases = [
    ['rectangle', [3e-6, -1e-6], [2e-6, 0], [2e-6, 2e-6], 0],
    ['rectangle, vertical', [1e-6, 5e-6], [1e-6, 3e-6], [0, 4e-6], 0],
    ['regular_cross_section, ending below', [5e-6, 0], [3e-6, 0.5e-6], [4e-6, 1e-6], 0],
    ['regular_cross_section, ending above', [5e-6, 2e-6], [3e-6, 1.5e-6], [4e-6, 1e-6], Math.PI],
    ['cleaning_cross_section, ending above', [-3e-6, 2e-6], [-1e-6, 1.5e-6], [4e-6, 1e-6], Math.PI],
    ['line, vertical', [1e-6, 5e-6], [1e-6, 3e-6], [4e-6, 0], Math.PI / 2],
    ['line, down-left', [-2e-6, -3e-6], [-0.5e-6, -1e-6], [5e-6, 0], Math.atan2(-4e-6, -3e-6)],
    ['circle', [4e-6, 5e-6], [1e-6, 1e-6], [10e-6, 0], 0],
    ['lamella', [9e-6, 7e-6], [5e-6, 1e-6], [8e-6, 0], 0],
  ];
  for (const [name, P, centre, size, rotation] of cases) {
    const tool = name.split(',')[0];
    const g = dragGeometry(tool, P0, P);
    nearAll(g.centre, centre, `${name} centre`, 1e-20);
    nearAll(g.size, size, `${name} size`, 1e-20);
    assert.ok(near(g.rotation, rotation), `${name} rotation ${g.rotation}`);
  }
});

test('a corner handle keeps the opposite corner, flips past it and never turns the pattern', () => {
  const start = { shape: 'rectangle', centre: [0, 0], size: [4e-6, 2e-6], rotation: 0 };
  const cases = [
    ['grow the top right', '1,1', [3e-6, 2e-6], [0.5e-6, 0.5e-6], [5e-6, 3e-6]],
    ['past the opposite corner', '1,1', [-4e-6, -3e-6], [-3e-6, -2e-6], [2e-6, 2e-6]],
    ['bottom left', '-1,-1', [-1e-6, -2e-6], [0.5e-6, -0.5e-6], [3e-6, 3e-6]],
  ];
  for (const [name, handle, P, centre, size] of cases) {
    const r = resizeByHandle(start, handle, P);
    nearAll(r.centre, centre, `${name} centre`, 1e-20);
    nearAll(r.size, size, `${name} size`, 1e-20);
  }
  // Turned by 90°: the anchor corner of handle 1,1 stays where it was in the plane.
  const turned = { ...start, rotation: Math.PI / 2 };
  const anchor = patternCorners(turned)[0];
  const r = resizeByHandle(turned, '1,1', [-3e-6, 4e-6]);
  const after = patternCorners({ ...turned, ...r })[0];
  nearAll(after, anchor, 'anchor', 1e-20);
  nearAll(r.size, [6e-6, 4e-6], 'turned size', 1e-20);
});

test('a line end moves only along the line, a circle handle sets the radius', () => {
  const line = { shape: 'line', centre: [0, 0], size: [4e-6, 0], rotation: 0 };
  const r = resizeByHandle(line, '1,0', [6e-6, 3e-6]);
  nearAll(r.centre, [2e-6, 0], 'line centre', 1e-20);
  nearAll(r.size, [8e-6, 0], 'line size', 1e-20);
  const circle = { shape: 'circle', centre: [1e-6, 1e-6], size: [2e-6, 0], rotation: 0 };
  nearAll(resizeByHandle(circle, 'r', [4e-6, 5e-6]).size, [10e-6, 0], 'circle');
  assert.deepEqual(handlesOf(circle).map(([n]) => n), ['r']);
  assert.deepEqual(handlesOf(line).map(([n]) => n), ['-1,0', '1,0']);
  assert.deepEqual(handlesOf({ ...line, shape: 'rectangle' }).map(([n]) => n), ['-1,-1', '1,-1', '1,1', '-1,1']);
});

test('the clip outlines: 24 points on a circle, a band around a line, four corners otherwise', () => {
  const p = 1e-7;
  const [W, H] = [400, 300];
  const [circle, line, thin, box] = clipPolygons([
    { shape: 'circle', centre: [0, 0], size: [2e-6, 0], rotation: 0 },
    { shape: 'line', centre: [0, 0], size: [2e-6, 0], rotation: 0 },
    { shape: 'line', centre: [0, 0], size: [2e-6, 0], rotation: 0 },
    { shape: 'regular_cross_section', centre: [1e-6, 0], size: [2e-6, 1e-6], rotation: 0 },
  ], p, W, H);
  assert.equal(circle.length, 24);
  nearAll(circle[0], [210, 150], 'circle at 0°', 1e-9);
  nearAll(circle[6], [200, 140], 'circle at 90°', 1e-9);
  nearAll(line, [[190, 148.5], [210, 148.5], [210, 151.5], [190, 151.5]], 'line band', 1e-9);
  assert.equal(thin.length, 4);
  const [wide] = clipPolygons([{ shape: 'line', centre: [0, 0], size: [2e-6, 0], rotation: 0 }], 1e-10, W, H);
  nearAll(wide.map(([, y]) => y), [140, 140, 160, 160], 'a band of 1 nm either side when that is wider', 1e-9);
  nearAll(box, [[200, 155], [220, 155], [220, 145], [200, 145]], 'corners', 1e-9);
});

test('view points and plane points convert through the FIB field width', () => {
  const p = viewScale(state(), 400);
  assert.equal(p, 5e-7);
  assert.equal(viewScale(null, 1000), 1e-4 / 1000, 'a field of 100 µm before the first state');
  nearAll(viewToPlane([300, 50], p, 400, 300), [5e-5, 5e-5], 'to plane', 1e-18);
  nearAll(planeToView([5e-5, 5e-5], p, 400, 300), [300, 50], 'to view', 1e-9);
});

test('size labels read size, depth and time', () => {
  const lengths = [[2.5e-6, '2.5 µm'], [1e-5, '10 µm'], [1.234e-5, '12.3 µm'], [1.006e-6, '1.01 µm'], [1.2e-6, '1.2 µm'], [9.999e-6, '10 µm'], [5e-7, '500 nm']];
  for (const [m, text] of lengths) assert.equal(formatPatternLength(m), text, String(m));
  const cases = [
    [{ shape: 'rectangle', size: [1e-5, 2.5e-6], depth: 2e-6 }, undefined, '10 µm × 2.5 µm · Z 2 µm'],
    [{ shape: 'circle', size: [3e-6, 0], depth: 5e-7 }, { seconds: 119.4 }, '⌀ 3 µm · Z 500 nm · 1 min 59 s'],
    [{ shape: 'line', size: [4e-6, 0], depth: 1e-6 }, { seconds: 0.25 }, '4 µm · Z 1 µm · 250.0 ms'],
  ];
  for (const [p, estimate, text] of cases) assert.equal(sizeLabel(p, estimate), text);
});

test('the scan line runs from the far edge to the face, and the running status counts down', () => {
  const p = { centre: [0, 0], size: [4e-6, 2e-6], rotation: 0 };
  nearAll(scanLineEnds(p, 0), [[-2e-6, 1e-6], [2e-6, 1e-6]], 'progress 0', 1e-20);
  nearAll(scanLineEnds(p, 1), [[-2e-6, -1e-6], [2e-6, -1e-6]], 'progress 1 at the face', 1e-20);
  nearAll(scanLineEnds({ ...p, rotation: Math.PI }, 0.25), [[2e-6, -0.5e-6], [-2e-6, -0.5e-6]], 'turned', 1e-20);
  const job = { current: 1, count: 4, progress: 0.125, current_progress: 0.5, elapsed: 30, total: 149.4 };
  assert.equal(runningText(job), '加工中 13% · 第 2/4 个 · 剩余 1 min 59 s（模拟时间）');
  assert.equal(runningText({ ...job, elapsed: 200 }), '加工中 13% · 第 2/4 个 · 剩余 0 µs（模拟时间）');
});

test('size labels that meet are stacked downwards; labels apart stay where they are', () => {
  const box = (x, y, width = 100, height = 14) => ({ x, y, width, height });
  const cases = [
    ['apart side by side', [box(0, 0), box(120, 0)], [0, 0]],
    ['apart one above the other', [box(0, 0), box(0, 20)], [0, 0]],
    ['the same place', [box(0, 10), box(0, 10)], [0, 16]],
    ['overlapping, given bottom first', [box(30, 15), box(0, 10)], [11, 0]],
    // The third meets the first, moves below it, then meets the moved second and goes below that.
    ['a pile of three', [box(0, 0), box(10, 5), box(20, 8)], [0, 11, 24]],
    ['touching within the gap', [box(0, 0), box(0, 15)], [0, 1]],
  ];
  for (const [what, boxes, want] of cases) assert.deepEqual(stackLabels(boxes), want, what);
});

test('pattern numbers that meet step right of the earlier ones; numbers apart stay where they are', () => {
  const box = (x, y, width = 7, height = 13) => ({ x, y, width, height });
  const cases = [
    ['apart one above the other', [box(0, 0), box(0, 13)], [0, 0]],
    ['apart side by side', [box(0, 0), box(9, 0)], [0, 0]],
    ['the same place', [box(0, 0), box(0, 0)], [0, 9]],
    ['the earlier one stays, given right first', [box(4, 0), box(0, 3)], [0, 13]],
    // The fourth meets the first, steps right of it, then meets the moved third and steps again.
    ['a lamella: trenches apart, the polishing pair between them', [box(0, -10), box(0, 10), box(0, -1), box(0, 1)], [0, 0, 9, 18]],
  ];
  for (const [what, boxes, want] of cases) assert.deepEqual(sideStepLabels(boxes), want, what);
});
