import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  NO_PATTERNS_HINT, STOPPED_TEXT, createPatternStore, formatDuration, isDeposit, nearestScanDirection,
  patternCorners, toCorePattern,
} from '../../src/patternstore.js';
import { setState } from '../../src/client.js';
import { fakeTimers, flush, installBridge } from './bridge.js';
import { state } from './fixtures.js';

const close = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-15, `${what}: ${a} vs ${b}`);

function fresh(handlers) {
  const bridge = installBridge(handlers);
  const timers = fakeTimers();
  const store = createPatternStore({ timers });
  const notes = [];
  store.subscribePatterns((s) => notes.push(s.patterns.length));
  notes.length = 0;
  return { bridge, timers, store, notes };
}

test('durations read in h, min and s, s, ms or µs, and a rounded minute carries', () => {
  const cases = [
    [7200, '2.0 h'], [3600, '1.0 h'], [3599.6, '60 min 0 s'], [119.4, '1 min 59 s'], [119.5, '2 min 0 s'],
    [60, '1 min 0 s'], [59.94, '59.9 s'], [1, '1.0 s'], [0.25, '250.0 ms'], [0.001, '1.0 ms'], [3e-6, '3 µs'], [0, '0 µs'],
  ];
  for (const [s, text] of cases) assert.equal(formatDuration(s), text, String(s));
});

test('the nearest scan direction of a rotation, ties going to the earlier row', () => {
  const cases = [
    [0, 'top_to_bottom'], [Math.PI, 'bottom_to_top'], [-Math.PI, 'bottom_to_top'], [Math.PI / 2, 'left_to_right'],
    [-Math.PI / 2, 'right_to_left'], [Math.PI / 4, 'top_to_bottom'], [(3 * Math.PI) / 4, 'bottom_to_top'],
    [-Math.PI / 4, 'top_to_bottom'], [0.9, 'left_to_right'], [2 * Math.PI + 0.1, 'top_to_bottom'],
  ];
  for (const [r, key] of cases) assert.equal(nearestScanDirection(r), key, String(r));
});

test('a cross-section face is the edge of its first two corners, on the side the rotation names', () => {
  const p = { centre: [1e-6, 2e-6], size: [4e-6, 2e-6], rotation: Math.PI };
  const [a, b] = patternCorners(p);
  close(a[1], 3e-6, 'face above the centre at rotation π');
  close(b[1], 3e-6, 'face above the centre at rotation π');
  close(a[0], 3e-6, 'first corner');
  close(b[0], -1e-6, 'second corner');
});

test('the lamella template and its polishing pair sit where the parameters put them', () => {
  const { store } = fresh();
  assert.equal(store.addPolish(), false, 'no polishing pair before a template');
  assert.equal(store.patterns.length, 0);
  store.toggleTool('lamella');
  store.placeLamella([1e-6, -2e-6], 1.2e-5);
  assert.equal(store.tool, null);
  assert.equal(store.selected, null);
  const rough = store.patterns.map((p) => [p.shape, p.centre[1] - -2e-6, p.rotation, p.size]);
  assert.deepEqual(rough.map(([s, , r, size]) => [s, r, size]), [
    ['regular_cross_section', 0, [1.2e-5, 6e-6]], ['regular_cross_section', Math.PI, [1.2e-5, 6e-6]],
  ]);
  close(rough[0][1], 3.5e-6, 'upper box');
  close(rough[1][1], -3.5e-6, 'lower box');
  // The face of each box (its first edge) lies half the rough gap from the line, facing it.
  close(patternCorners(store.patterns[0])[0][1], -2e-6 + 5e-7, 'upper face');
  close(patternCorners(store.patterns[1])[0][1], -2e-6 - 5e-7, 'lower face');

  store.clearPatterns();
  store.toggleTool('rectangle');
  assert.equal(store.addPolish(), true, 'the pair follows the last template even after clearing');
  assert.equal(store.tool, 'rectangle', 'adding the pair keeps the tool');
  const polish = store.patterns.map((p) => [p.shape, p.rotation, p.size[0], p.centre[0]]);
  assert.deepEqual(polish, [['cleaning_cross_section', 0, 1.2e-5, 1e-6], ['cleaning_cross_section', Math.PI, 1.2e-5, 1e-6]]);
  close(store.patterns[0].centre[1], -2e-6 + 4.5e-7, 'upper polish');
  close(store.patterns[1].centre[1], -2e-6 - 4.5e-7, 'lower polish');
  close(store.patterns[0].size[1], 7e-7, 'polish height');

  store.setLamella({ roughGap: 2e-6, target: 1e-7 });
  store.clearPatterns();
  store.addPolish();
  close(store.patterns[0].size[1], 1.25e-6, 'parameters read when the pair is added');
  close(store.patterns[0].centre[1], -2e-6 + 5e-8 + 6.25e-7, 'centre from the new target');
  store.dispose();
});

test('drawing a pattern takes the defaults, selects it and ends the tool', () => {
  const { store, notes } = fresh();
  store.toggleTool('circle');
  store.toggleTool('circle');
  assert.equal(store.tool, null, 'choosing the active tool again leaves none');
  store.toggleTool('rectangle');
  store.editProperties({ depth: 5e-6, dwell_time: 1e-7 });
  const p = store.addPattern('rectangle', [0, 0], [2e-6, 1e-6]);
  assert.deepEqual(p, {
    id: p.id, shape: 'rectangle', centre: [0, 0], size: [2e-6, 1e-6], rotation: 0,
    application: 'si', depth: 5e-6, dwell_time: 1e-7, overlap: null, refresh_time: 0,
  });
  assert.equal(store.selected, p.id);
  assert.equal(store.tool, null);
  assert.equal(store.selectedPattern(), p);
  assert.equal(notes.length, 5);
  store.dispose();
});

test('property edits change the selected pattern and the defaults, or only the defaults', () => {
  const { store, timers, bridge } = fresh({ estimate_patterns: (a) => a.patterns.map(() => ({ seconds: 1 })) });
  store.editProperties({ depth: 3e-6 });
  assert.equal(store.defaults.depth, 3e-6);
  timers.tick(1000);
  assert.equal(bridge.named('estimate_patterns').length, 0, 'no estimate without a selection');
  assert.equal(store.applicationChosen, false);

  const p = store.addPattern('line', [0, 0], [1e-6, 0]);
  timers.tick(1000);
  store.editProperties({ depth: 4e-6, rotation: 1, application: 'c', dwell_time: null, overlap: null });
  assert.equal(p.depth, 4e-6);
  assert.equal(p.rotation, 1);
  assert.equal(p.application, 'c');
  assert.equal(store.defaults.application, 'c');
  assert.equal(store.defaults.depth, 4e-6);
  assert.equal('rotation' in store.defaults, false, 'geometry never becomes a default');
  assert.equal(store.applicationChosen, true);
  timers.tick(1000);
  assert.equal(bridge.named('estimate_patterns').length, 2, 'one estimate after drawing, one after the edit');
  store.dispose();
});

test('moving, deleting and loading sets keep the list consistent', () => {
  const { store, notes } = fresh();
  const a = store.addPattern('rectangle', [0, 0], [1e-6, 1e-6]);
  const b = store.addPattern('circle', [1e-6, 0], [1e-6, 0]);
  notes.length = 0;
  store.movePattern(a.id, -1);
  store.movePattern(b.id, +1);
  store.movePattern(999, 1);
  assert.equal(notes.length, 0, 'moves off either end notify nobody');
  store.movePattern(a.id, +1);
  assert.deepEqual(store.patterns.map((p) => p.id), [b.id, a.id]);

  store.deletePattern();
  assert.deepEqual(store.patterns.map((p) => p.id), [a.id], 'deleting the selected one');
  assert.equal(store.selected, null);

  const set = [{ ...a, id: undefined }, { ...b, id: undefined }].map(({ id, ...rest }) => rest);
  store.selectPattern(a.id);
  store.loadPatternSet(set);
  const first = store.patterns.map((p) => p.id);
  store.loadPatternSet(set);
  const second = store.patterns.map((p) => p.id);
  assert.equal(second.length, 2, 'loading replaces the list');
  assert.equal(new Set([...first, ...second, a.id, b.id]).size, 6, 'every load gets fresh ids');
  assert.equal(store.selected, null);
  store.patterns[0].centre[0] = 5;
  assert.equal(set[0].centre[0], 0, 'the loaded patterns are copies');
  store.dispose();
});

test('the core form drops the id, sends unset values as null and never a gas', () => {
  const p = {
    id: 7, shape: 'circle', centre: [1, 2], size: [3, 0], rotation: 0.5, application: 'pt_dep', depth: 1e-6,
    dwell_time: undefined, overlap: null, refresh_time: 0.01,
  };
  const core = toCorePattern(p);
  assert.deepEqual(Object.keys(core), ['shape', 'centre', 'size', 'rotation', 'application', 'depth', 'dwell_time', 'overlap', 'refresh_time', 'gas']);
  assert.deepEqual(core, {
    shape: 'circle', centre: [1, 2], size: [3, 0], rotation: 0.5, application: 'pt_dep', depth: 1e-6,
    dwell_time: null, overlap: null, refresh_time: 0.01, gas: null,
  });
  const files = [{ id: 'pt_dep', gas: 'pt_dep' }, { id: 'si_enh_etch', gas: 'enh_etch' }, { id: 'si', gas: null }];
  assert.deepEqual(['pt_dep', 'si_enh_etch', 'si', 'unknown'].map((application) => isDeposit({ application }, files)), [true, false, false, false]);
});

test('a burst of changes costs one estimate 150 ms after the last', async () => {
  const { store, timers, bridge } = fresh({ estimate_patterns: (a) => a.patterns.map((p) => ({ seconds: p.depth })) });
  const p = store.addPattern('rectangle', [0, 0], [1e-6, 1e-6]);
  timers.tick(100);
  store.updatePattern(p.id, { depth: 3e-6 });
  timers.tick(100);
  store.updatePattern(p.id, { depth: 4e-6 });
  timers.tick(149);
  assert.equal(bridge.named('estimate_patterns').length, 0);
  timers.tick(1);
  await flush();
  const sent = bridge.named('estimate_patterns');
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0].args.patterns, [toCorePattern(p)]);
  assert.deepEqual(store.estimates, [{ seconds: 4e-6 }]);

  store.clearPatterns();
  store.estimateError = 'old';
  timers.tick(150);
  await flush();
  assert.equal(bridge.named('estimate_patterns').length, 1, 'no patterns: nothing sent');
  assert.deepEqual([store.estimates, store.estimateError], [[], '']);
  store.dispose();
});

test('a failed estimate empties the estimates and keeps the text', async () => {
  const { store } = fresh({ estimate_patterns: () => { throw '图形超出样品范围'; } });
  store.addPattern('rectangle', [0, 0], [1e-6, 1e-6]);
  store.estimates = [{ seconds: 1 }];
  await store.runEstimate();
  assert.deepEqual([store.estimates, store.estimateError], [[], '图形超出样品范围']);
  store.dispose();
});

test('a late estimate reply is dropped once a newer estimate was asked for', async () => {
  const { store, timers, bridge } = fresh();
  const a = store.addPattern('rectangle', [0, 0], [1e-6, 1e-6]);
  const first = store.runEstimate();
  store.addPattern('circle', [0, 0], [1e-6, 0]);
  timers.tick(150);
  const [old, latest] = bridge.named('estimate_patterns');
  assert.equal(latest.args.patterns.length, 2);
  latest.resolve([{ seconds: 2 }, { seconds: 3 }]);
  await flush();
  old.resolve([{ seconds: 99 }]);
  await first;
  assert.deepEqual(store.estimates, [{ seconds: 2 }, { seconds: 3 }], 'the older reply does not replace the newer');

  // A reply that arrives after a change that re-arms the timer is dropped as well.
  const pending = store.runEstimate();
  store.updatePattern(a.id, { depth: 9e-6 });
  bridge.named('estimate_patterns')[2].reject('旧的失败');
  await pending;
  assert.equal(store.estimateError, '', 'a stale failure is dropped too');
  assert.deepEqual(store.estimates, [{ seconds: 2 }, { seconds: 3 }]);
  store.dispose();
});

test('the default application file follows the suggestion until the trainee picks one', () => {
  const { store, notes } = fresh();
  store.editProperties({ dwell_time: 1e-6 });
  notes.length = 0;
  setState(state({ suggested_application: 'si' }));
  assert.equal(notes.length, 0, 'a suggestion equal to the default notifies nobody');
  setState(state({ suggested_application: null }));
  assert.equal(notes.length, 0);
  const p = store.addPattern('rectangle', [0, 0], [1e-6, 1e-6]);
  notes.length = 0;
  setState(state({ suggested_application: 'ice' }));
  assert.equal(notes.length, 1);
  assert.deepEqual([store.defaults.application, store.defaults.dwell_time, store.defaults.overlap], ['ice', null, null]);
  assert.equal(p.application, 'si', 'drawn patterns keep their file');
  store.selectPattern(null);
  store.editProperties({ application: 'au', dwell_time: null, overlap: null });
  setState(state({ suggested_application: 'ice' }));
  assert.equal(store.defaults.application, 'au', 'a picked file is kept');
  store.dispose();
});

test('start, stop and the empty start report what happened', async () => {
  const { store, bridge } = fresh({
    operate: ({ op }) => {
      if (op.op === 'start_patterning') return state({ patterning: { current: 0, count: 1, progress: 0 } });
      if (op.op === 'stop_patterning') return state({ patterning: null });
      throw '?';
    },
  });
  const reports = [];
  const report = (text, isError) => reports.push([text, isError]);
  setState(state());
  await store.toggleMilling(10, report);
  assert.deepEqual(reports.pop(), [NO_PATTERNS_HINT, true]);
  assert.equal(bridge.calls.length, 0, 'an empty start sends nothing');

  const p = store.addPattern('rectangle', [0, 0], [1e-6, 1e-6]);
  await store.toggleMilling(100, report);
  assert.deepEqual(reports.pop(), ['', false]);
  assert.deepEqual(bridge.named('operate')[0].args.op, { op: 'start_patterning', patterns: [toCorePattern(p)], speed: 100 });

  const order = [];
  const { subscribeState } = await import('../../src/client.js');
  const off = subscribeState((s) => order.push(s.patterning === null ? 'state' : 'running'));
  order.length = 0;
  await store.toggleMilling(100, report, { onStopped: () => order.push('stopped') });
  off();
  assert.deepEqual(order, ['stopped', 'state'], 'the stop mark comes before the reply reaches the store');
  assert.deepEqual(reports.pop(), [STOPPED_TEXT, false]);

  globalThis.invoke = () => Promise.reject('离子束关着');
  setState(state({ patterning: { current: 0, count: 1, progress: 0.5 } }));
  let marked = false;
  await store.toggleMilling(10, report, { onStopped: () => { marked = true; } });
  assert.deepEqual(reports.pop(), ['离子束关着', true]);
  assert.equal(marked, false, 'a failed stop leaves no stop mark');
  store.dispose();
});

test('only the latest application-file request is applied, whichever reply comes first', async () => {
  const older = [{ id: 'si', gas: null }];
  const newer = [{ id: 'pt_dep', gas: 'pt_dep' }];
  const cases = [
    ['older reply last', [1, 0], { resolve: older }, { resolve: newer }, newer, [false, true]],
    ['older failure last', [1, 0], { reject: '旧的失败' }, { resolve: newer }, newer, [false, true]],
    ['newer failure last', [0, 1], { resolve: older }, { reject: '新的失败' }, [], [false, '新的失败']],
  ];
  for (const [name, order, first, second, want, outcomes] of cases) {
    const { bridge, store } = fresh();
    const asked = [store.loadApplicationFiles(), store.loadApplicationFiles()].map((p) => p.then((v) => v, (e) => e));
    const calls = bridge.named('application_files');
    assert.equal(calls.length, 2, name);
    const replies = [first, second];
    for (const i of order) {
      if (replies[i].resolve) calls[i].resolve(replies[i].resolve);
      else calls[i].reject(replies[i].reject);
      await flush();
    }
    assert.deepEqual(await Promise.all(asked), outcomes, name);
    assert.deepEqual(store.files, want, name);
  }
});
