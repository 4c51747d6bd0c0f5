import { test } from 'node:test';
import assert from 'node:assert/strict';
import { AXES, axisText, dialAngle, handAngle, joystickStep, typedValue } from '../../src/stagebar.js';

const axis = (key) => AXES.find((a) => a.key === key);
const near = (a, b) => Math.abs(a - b) < 1e-15;

test('read-outs and typed values', () => {
  assert.equal(axisText(axis('x'), 0.0125), '12.500 mm');
  assert.equal(axisText(axis('tilt'), (52 * Math.PI) / 180), '52.0°');
  assert.equal(axisText(axis('rotation'), -Math.PI / 2), '-90.0°');
  const cases = [['x', '12.5', 0.0125], ['x', '  -3 ', -0.003], ['tilt', '90', Math.PI / 2], ['x', 'abc', null], ['x', '', null], ['x', '   ', null], ['y', 'Infinity', null], ['z', '1e400', null]];
  for (const [key, text, want] of cases) {
    const got = typedValue(axis(key), text);
    assert.ok(want === null ? got === null : near(got, want), `${key} ${text}: ${got}`);
  }
});

test('dial and joystick', () => {
  assert.ok(near(dialAngle(10, 0, 0, 0), Math.PI / 2), 'right of the centre');
  assert.ok(near(dialAngle(0, 10, 0, 0), Math.PI), 'below');
  assert.equal(dialAngle(0, -10, 0, 0), 0, 'above');
  assert.ok(near(dialAngle(-10, 0, 0, 0), 1.5 * Math.PI), 'left');
  assert.equal(handAngle(-Math.PI / 2), 270);
  assert.ok(near(joystickStep(0.5, 2000), -5e-5));
  assert.ok(near(joystickStep(-1, 20), 2e-6));
  assert.ok(near(joystickStep(1, 200), -2e-5));
});
