import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  degree, fixed, formatCurrent, formatDwell, formatLength, formatScanTime, formatVoltage, roundHalfAway, scaleBarLength,
} from '../../src/format.js';

test('formatters print SI values as the page shows them', () => {
  const cases = [
    [formatLength, [0], '0 nm'],
    [formatLength, [-0.0015], '-1.500 mm'],
    [formatLength, [2e-5, 0], '20 µm'],
    [formatLength, [0.001, 1], '1.0 mm'],
    [formatLength, [2e-4, 1], '200 µm'],
    [formatLength, [5e-6, 1], '5 µm'],
    [formatLength, [0.004, 4], '4.0000 mm'],
    [formatLength, [1e-7, 1], '100 nm'],
    [formatLength, [5e-7], '500 nm'],
    [formatLength, [-1e-13], '0 nm'],
    [formatCurrent, [0], '0 pA'],
    [formatCurrent, [1e-6], '1 µA'],
    [formatCurrent, [1.6e-12], '1.6 pA'],
    [formatCurrent, [5e-11], '50 pA'],
    [formatCurrent, [1.3e-6], '1.3 µA'],
    [formatCurrent, [1.2345e-9], '1.23 nA'],
    [formatCurrent, [6.5e-5], '65 µA'],
    [formatVoltage, [500], '0.5 kV'],
    [formatVoltage, [5000], '5 kV'],
    [formatVoltage, [30000], '30 kV'],
    [formatVoltage, [999], '1.0 kV'],
    [formatVoltage, [1000], '1 kV'],
    [formatDwell, [2.5e-8], '25 ns'],
    [formatDwell, [1e-6], '1 µs'],
    [formatDwell, [1.5e-6], '1.5 µs'],
    [formatDwell, [3e-5], '30 µs'],
    [formatDwell, [1e-7], '100 ns'],
    [formatScanTime, [0.157286], '157 ms'],
    [formatScanTime, [1.5], '1.5 s'],
    [formatScanTime, [90], '1.5 min'],
    [formatScanTime, [59.99], '60.0 s'],
  ];
  for (const [f, args, want] of cases) assert.equal(f(...args), want, `${f.name}(${args})`);
});

test('rounding goes half away from zero and never shows -0', () => {
  const cases = [
    [() => fixed(1.25, 1), '1.3'],
    [() => fixed(-1.25, 1), '-1.3'],
    [() => fixed(-0.0004, 3), '0.000'],
    [() => fixed(-0.4, 0), '0'],
    [() => String(roundHalfAway(-185)), '-185'],
    [() => String(roundHalfAway(-0.4)), '0'],
    [() => String(roundHalfAway(2.5)), '3'],
    [() => String(roundHalfAway(-2.5)), '-3'],
  ];
  for (const [f, want] of cases) assert.equal(f(), want, f.toString());
});

test('scaleBarLength picks 5, 2 or 1 times a power of ten', () => {
  const cases = [
    [3.7e-5, 2e-5], [6e-4, 5e-4], [4e-5, 2e-5], [1e-5, 1e-5], [1.9e-6, 1e-6], [5e-4, 5e-4],
    [2e-4 / 5, 2e-5], [0.00099, 5e-4], [0, 0], [-1, 0], [NaN, 0],
  ];
  for (const [x, want] of cases) assert.equal(scaleBarLength(x), want, `scaleBarLength(${x})`);
  assert.equal(degree, Math.PI / 180);
});
