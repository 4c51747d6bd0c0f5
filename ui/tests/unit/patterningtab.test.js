import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  densityText, dwellChoices, estimateParts, formatDwellChoice, formatResultDepth, micrometres, overlapChoices,
  overlapText, refreshChoices, refreshText, resultParts, scanDirectionChange, sizeCell, threeDigits,
} from '../../src/patterningtab.js';
import { defaultItemName, patternSetOf } from '../../src/savedlists.js';

const joined = (parts) => parts.map(([t]) => t).join('');

test('menu texts: dwell times, overlaps and refresh times', () => {
  assert.deepEqual(dwellChoices.map(formatDwellChoice), ['25 ns', '50 ns', '100 ns', '200 ns', '500 ns', '1 µs', '2 µs', '5 µs', '10 µs']);
  assert.deepEqual(overlapChoices.map(overlapText), ['-100%', '-50%', '-25%', '0%', '25%', '50%', '75%', '90%']);
  assert.deepEqual(refreshChoices.map(refreshText), ['0', '1 ms', '5 ms', '10 ms', '50 ms', '100 ms']);
  assert.equal(formatDwellChoice(3e-7), '300 ns');
  assert.equal(formatDwellChoice(1.5e-6), '1.5 µs');
});

test('numbers of the tab: result depths, three significant digits, table sizes', () => {
  const depths = [[2.5e-6, '2.50 µm'], [1e-6, '1.00 µm'], [-3e-6, '-3.00 µm'], [4.5e-7, '450 nm'], [0, '0 nm']];
  for (const [m, text] of depths) assert.equal(formatResultDepth(m), text, String(m));
  const digits = [[2, '2.00'], [0.27, '0.270'], [25, '25.0'], [200, '200'], [0.1234, '0.123'], [1234, '1230']];
  for (const [x, text] of digits) assert.equal(threeDigits(x), text, String(x));
  const sizes = [
    [{ shape: 'circle', size: [3e-6, 0] }, '⌀3.00'], [{ shape: 'line', size: [1.25e-5, 0] }, '12.50'],
    [{ shape: 'regular_cross_section', size: [1e-5, 6e-6] }, '10.00×6.00'],
  ];
  for (const [p, text] of sizes) assert.equal(sizeCell(p), text);
});

test('typed sizes count only as finite numbers above zero', () => {
  // Typed decimals give exactly the metres the same decimal would (25 × 1e-6 is not 25e-6).
  const cases = [['2.5', 2.5e-6], [' 10 ', 1e-5], ['25', 25e-6], ['0.45', 0.45e-6], ['0.2', 0.2e-6], ['+30', 30e-6], ['.5', 0.5e-6],
    ['1e3', 1e-3], ['', null], ['0', null], ['-1', null], ['abc', null], ['Infinity', null], ['1e400', null], ['1e-320', null]];
  for (const [text, m] of cases) assert.equal(micrometres(text), m, JSON.stringify(text));
});

test('a quarter turn of the scan direction swaps width and height, a half turn keeps them', () => {
  const p = { rotation: 0, size: [1e-5, 2e-6] };
  assert.deepEqual(scanDirectionChange(p, Math.PI / 2), { rotation: Math.PI / 2, size: [2e-6, 1e-5] });
  assert.deepEqual(scanDirectionChange(p, -Math.PI / 2), { rotation: -Math.PI / 2, size: [2e-6, 1e-5] });
  assert.deepEqual(scanDirectionChange(p, Math.PI), { rotation: Math.PI });
  assert.deepEqual(scanDirectionChange({ ...p, rotation: Math.PI / 2 }, Math.PI), { rotation: Math.PI, size: [2e-6, 1e-5] });
});

test('the density of a deposition is coloured against the file range, a milling one is plain', () => {
  const pt = { name: 'Pt dep', current_density: [2, 10] };
  const cases = [
    [{ current_density: 0.05, deposition_efficiency: null }, pt, '0.050 pA/µm²', ''],
    [{ current_density: 30, deposition_efficiency: null }, pt, '30.0 pA/µm²', ''],
    [{ current_density: 5, deposition_efficiency: 0.8 }, pt, '5.0 pA/µm²', 'ok-text'],
    [{ current_density: 12, deposition_efficiency: 0.8 }, pt, '12.0 pA/µm²', 'warn-text'],
    [{ current_density: 0.4, deposition_efficiency: 0.8 }, pt, '0.4 pA/µm²', 'warn-text'],
    [{ current_density: 20.5, deposition_efficiency: 0.8 }, pt, '20.5 pA/µm²', 'error'],
    [{ current_density: 25, deposition_efficiency: 0.8 }, { current_density: [5, 20] }, '25.0 pA/µm²', 'warn-text'],
    [{ current_density: 21, deposition_efficiency: 0.8 }, undefined, '21.0 pA/µm²', 'error'],
  ];
  for (const [e, file, text, className] of cases) assert.deepEqual(densityText(e, file), { text, className }, `${text} ${className}`);
});

test('the result reads the milled depth, its vertical part, or what a deposition does', () => {
  const si = { name: 'Si', volume_per_dose: 0.27 };
  const p = { depth: 2e-6 };
  const cases = [
    ['milling on target', { result_depth: 2e-6 }, si, Math.PI / 2, [['深 2.00 µm', ''], ['（垂直约 2.00 µm）', 'muted']]],
    ['milling too deep', { result_depth: 3.1e-6 }, si, Math.PI / 2, [['深 3.10 µm', 'warn-text'], ['（垂直约 3.10 µm）', 'muted']]],
    ['too deep, file unknown', { result_depth: 3.1e-6 }, undefined, Math.PI / 2, [['深 3.10 µm', ''], ['（垂直约 3.10 µm）', 'muted']]],
    ['grazing, shallow', { result_depth: 2e-6 }, si, 0.5, [['深 2.00 µm', ''], ['（垂直约 959 nm）', 'warn-text']]],
    ['deposition grows', { result_depth: 5e-7, deposition_efficiency: 0.9 }, si, 0.5, [['长 500 nm', '']]],
    ['deposition mills', { result_depth: -2e-7, deposition_efficiency: 0.1 }, si, 0.5, [['会铣掉 200 nm', 'error']]],
  ];
  for (const [name, e, file, a, parts] of cases) assert.deepEqual(resultParts(p, e, file, a), parts, name);
});

test('the estimate line of the selected pattern, for milling and for deposition', () => {
  const milling = { seconds: 119.4, current_density: 1.25, loop_time: 0.25, passes: 12.4, result_depth: 2e-6, deposition_efficiency: null };
  assert.equal(
    joined(estimateParts(0, { depth: 2e-6 }, milling, { name: 'Si', volume_per_dose: 0.27 }, Math.PI / 2)),
    '#1：时间 1 min 59 s · 电流密度 1.3 pA/µm² · 12 遍（每遍 250.0 ms）· 深 2.00 µm（垂直约 2.00 µm） · 按 Si 的 0.270 µm³/nC 定剂量，实际深度看样品材料',
  );
  const deposit = { seconds: 30, current_density: 5, loop_time: 0.002, passes: 0.4, result_depth: 1e-6, deposition_efficiency: 0.85 };
  assert.equal(
    joined(estimateParts(2, { depth: 1e-6 }, deposit, undefined, 0.5)),
    '#3：时间 30.0 s · 电流密度 5.0 pA/µm² · 不足 1 遍（每遍 2.0 ms）· 长 1.00 µm · 沉积效率 85%（沉积 宜 2–10 pA/µm²；太高、驻留太长或重叠为正会耗尽气体，变成铣削）',
  );
});

test('a pattern set keeps the patterns without their ids, and unnamed items are numbered', () => {
  const p = {
    id: 4, shape: 'line', centre: [1, 2], size: [3, 0], rotation: 0.5, application: 'si', depth: 1e-6,
    dwell_time: undefined, overlap: 0.5, refresh_time: 0,
  };
  const [saved] = patternSetOf([p]);
  assert.deepEqual(Object.keys(saved), ['shape', 'centre', 'size', 'rotation', 'application', 'depth', 'dwell_time', 'overlap', 'refresh_time']);
  assert.equal(saved.dwell_time, null);
  saved.centre[0] = 9;
  assert.equal(p.centre[0], 1, 'a copy');
  assert.equal(defaultItemName('位置名…', 2), '位置名 3');
  assert.equal(defaultItemName('图形组名…', 0), '图形组名 1');
});
