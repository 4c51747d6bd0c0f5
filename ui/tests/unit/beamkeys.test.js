import { test } from 'node:test';
import assert from 'node:assert/strict';
import { filterStep, frameRequest, sceneKey, beamKey, scanTime, statusText } from '../../src/beamkeys.js';
import { beamState, state } from './fixtures.js';

const beam = (changes) => ({ ...beamState('electron'), ...changes });

test('the frame request follows the view size, the scan resolution and the dose', () => {
  const cases = [
    ['10 px wide view', [10, 10, 1, beam()], { width: 16, height: 16, dwell: 1e-7 * 96 * 96 }],
    ['wider than 1024 device px', [1400, 700, 1, beam()], { width: 1024, height: 512, dwell: 1e-7 * 2.25 }],
    ['scan 768 wide', [1400, 700, 1, beam({ resolution: [768, 512] })], { width: 768, height: 384, dwell: 1e-7 }],
    ['device pixel ratio 2', [300, 200, 2, beam()], { width: 600, height: 400, dwell: 1e-7 * 2.56 ** 2 }],
    ['no ratio reported', [300, 200, undefined, beam()], { width: 300, height: 200, dwell: 1e-7 * 5.12 ** 2 }],
    ['1536 scan, 100 ns, LI 2', [1024, 683, 1, beam({ line_integration: 2 })], { width: 1024, height: 683, dwell: 4.5e-7 }],
    ['dose above 1 ms is clamped', [1024, 683, 1, beam({ resolution: [6144, 4096], dwell_time: 3e-5, line_integration: 32 })],
      { width: 1024, height: 683, dwell: 1e-3 }],
    ['very tall view', [10, 100000, 1, beam()], { width: 16, height: 8192, dwell: 1e-7 * 96 * 96 }],
  ];
  for (const [name, args, want] of cases) {
    const got = frameRequest(...args);
    assert.equal(got.width, want.width, name);
    assert.equal(got.height, want.height, name);
    assert.ok(Math.abs(got.dwell - want.dwell) <= want.dwell * 1e-12, `${name}: ${got.dwell} vs ${want.dwell}`);
  }
});

test('scene and beam keys change with what changes the picture', () => {
  const s0 = state();
  const key = sceneKey(s0, 'electron', 100, 80);
  const changed = [
    state({ stage: { ...s0.stage, x: 1e-6 } }),
    state({ electron: { ...s0.electron, working_distance: 0.0041 } }),
    state({ electron: { ...s0.electron, brightness: 0.4 } }),
    state({ electron: { ...s0.electron, blanked: true } }),
  ];
  for (const s of changed) assert.notEqual(sceneKey(s, 'electron', 100, 80), key);
  assert.notEqual(sceneKey(s0, 'electron', 100, 81), key);
  assert.equal(sceneKey(state({ ion: { ...s0.ion, voltage: 2000 } }), 'electron', 100, 80), key, 'the other beam');
  assert.equal(beamKey(state({ electron: { ...s0.electron, stigmator: [0.1, 0] } }), 'electron'), beamKey(s0, 'electron'));
  assert.equal(sceneKey(null, 'electron', 1, 1), null);
  assert.ok(Math.abs(scanTime(s0.electron) - 0.1572864) < 1e-12);
});

test('the info line status follows the beam', () => {
  const s = state();
  const cases = [
    [{ switching: true }, 'ion', '切换气体中…'],
    [{ blanked: true }, 'ion', '已停止扫描（画面定格）'],
    [{}, 'ion', ''],
    [{ on: false }, 'electron', '束流关'],
  ];
  for (const [changes, b, want] of cases) assert.equal(statusText({ ...s[b], ...changes }, s, b), want);
  const milling = state({ patterning: { progress: 0 } });
  assert.equal(statusText({ ...s.ion, blanked: true }, milling, 'ion'), '加工中：只扫图形区域');
  assert.equal(statusText({ ...s.electron, blanked: true }, milling, 'electron'), '已停止扫描（画面定格）');
});

test('the client filter: live, running average, integration that stops at n', () => {
  const px = (v) => Uint8Array.from([v, v]);
  let r = filterStep({ mode: 'live', n: 1 }, { key: 'k', sum: new Float32Array(2), count: 3 }, 'k', px(9));
  assert.equal(r.acc, null);
  assert.deepEqual([...r.image], [9, 9]);

  let acc = null;
  const avg = { mode: 'average', n: 4 };
  const outs = [];
  for (const v of [100, 0, 0, 0, 200]) {
    r = filterStep(avg, acc, 'a', px(v));
    acc = r.acc;
    outs.push(r.image[0]);
  }
  assert.deepEqual(outs, [100, 50, 33, 25, 68], 'mean of the first 4, then weight 1/4');
  r = filterStep(avg, acc, 'b', px(10));
  assert.deepEqual([r.acc.count, r.image[0]], [1, 10], 'a new key starts over');

  acc = null;
  const int = { mode: 'integrate', n: 3 };
  const counts = [];
  for (const v of [30, 60, 90, 255]) {
    r = filterStep(int, acc, 'i', px(v));
    acc = r.acc;
    counts.push([acc.count, r.image && r.image[0]]);
  }
  assert.deepEqual(counts, [[1, 30], [2, 45], [3, 60], [3, null]]);
  r = filterStep(int, acc, 'i', Uint8Array.from([1, 2, 3]));
  assert.equal(r.acc.count, 1, 'another pixel count starts over');
});

test('the scene key of a state is the same whichever order its keys come in', () => {
  const s0 = state();
  const reordered = state({ stage: { rotation: 0, tilt: 0, z: 0.004, y: 0, x: 0 } });
  assert.equal(sceneKey(reordered, 'electron', 100, 80), sceneKey(s0, 'electron', 100, 80));
});
