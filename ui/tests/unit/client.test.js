import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as client from '../../src/client.js';

function reply(header, pixelCount, { length } = {}) {
  const head = new TextEncoder().encode(typeof header === 'string' ? header : JSON.stringify(header));
  const buffer = new ArrayBuffer(4 + head.length + pixelCount);
  new DataView(buffer).setUint32(0, length ?? head.length, true);
  new Uint8Array(buffer, 4).set(head);
  new Uint8Array(buffer, 4 + head.length).fill(7);
  return buffer;
}
const header = { beam: 'electron', height: 2, pixel_size: 1e-7, state: { moving: false }, width: 3 };

test('a well-formed image reply parses into a frame whose pixels view the buffer', () => {
  const buffer = reply(header, 6);
  const frame = client.parseFrame(buffer);
  assert.equal(frame.width, 3);
  assert.equal(frame.height, 2);
  assert.equal(frame.beam, 'electron');
  assert.deepEqual(frame.state, { moving: false });
  assert.equal(frame.pixels.buffer, buffer);
  assert.deepEqual([...frame.pixels], [7, 7, 7, 7, 7, 7]);
});

test('a malformed image reply is refused with a text', () => {
  const cases = [
    ['not binary', { width: 1 }, /不是二进制/],
    ['too short', new ArrayBuffer(3), /太短：3 字节/],
    ['header past the end', reply(header, 6, { length: 5000 }), /头部长度 5000 超出/],
    ['header not JSON', reply('{"width":', 6), /不是有效的 JSON/],
    ['header not UTF-8', (() => { const b = reply('xx', 0); new Uint8Array(b)[4] = 0xff; return b; })(), /不是有效的 JSON/],
    ['header an array', reply([1, 2], 0), /不是对象/],
    ['size missing', reply({ beam: 'ion' }, 0), /尺寸无效/],
    ['size not whole', reply({ ...header, width: 2.5 }, 5), /尺寸无效/],
    ['pixels short', reply(header, 5), /有 5 个像素，3×2 应有 6 个/],
    ['pixels long', reply(header, 7), /有 7 个像素/],
  ];
  for (const [name, buffer, text] of cases) {
    assert.throws(() => client.parseFrame(buffer), (e) => text.test(e.message), name);
  }
});

test('grabFrame asks grab_image or grab_preview with the request and parses the reply', async () => {
  const calls = [];
  globalThis.invoke = async (name, args) => { calls.push([name, args]); return reply(header, 6); };
  const frame = await client.grabFrame('ion', 3, 2, 4.5e-7);
  await client.grabFrame('electron', 16, 16, undefined, { preview: true });
  globalThis.invoke = async () => ({ not: 'bytes' });
  await assert.rejects(client.grabFrame('ion', 3, 2), /不是二进制/);
  assert.equal(frame.width, 3);
  assert.deepEqual(calls[0], ['grab_image', { request: { beam: 'ion', width: 3, height: 2, dwell_time: 4.5e-7 } }]);
  assert.deepEqual(calls[1], ['grab_preview', { request: { beam: 'electron', width: 16, height: 16, dwell_time: null } }]);
});

test('wrappers send the command names and argument objects of the desktop commands', async () => {
  const calls = [];
  globalThis.invoke = async (name, args) => { calls.push([name, args]); return null; };
  const cases = [
    [() => client.sendOp({ op: 'pump' }), ['operate', { op: { op: 'pump' } }]],
    [() => client.fastForward(), ['operate', { op: { op: 'fast_forward', which: [] } }]],
    [() => client.fastForward(['stage']), ['operate', { op: { op: 'fast_forward', which: ['stage'] } }]],
    [() => client.fetchPresets('ion'), ['presets', { beam: 'ion' }]],
    [() => client.fetchChamberLayout(), ['chamber_layout', {}]],
    [() => client.estimatePatterns([]), ['estimate_patterns', { patterns: [] }]],
    [() => client.fetchApplicationFiles(), ['application_files', {}]],
    [() => client.fetchThinnest(), ['thinnest', {}]],
    [() => client.fetchTrainingScenarios(), ['training_scenarios', {}]],
    [() => client.startTraining('lamella'), ['training_start', { id: 'lamella' }]],
    [() => client.stopTraining(), ['training_stop', {}]],
    [() => client.fetchTrainingStatus(), ['training_status', {}]],
    [() => client.fetchCurrentRecording(), ['recording_current', {}]],
    [() => client.saveRecording('a'), ['recording_save', { name: 'a' }]],
    [() => client.listRecordings(), ['recording_list', {}]],
    [() => client.loadRecording('a'), ['recording_load', { name: 'a' }]],
    [() => client.restoreRecording({ version: 1 }, 3), ['restore', { recording: { version: 1 }, upto: 3 }]],
    [() => client.loadList('positions'), ['library_load', { list: 'positions' }]],
    [() => client.saveList('positions', [1]), ['library_save', { list: 'positions', items: [1] }]],
    [() => client.fetchGrpcStatus(), ['grpc_status', {}]],
    [() => client.fetchMachinePresets(), ['machine_presets', {}]],
  ];
  for (const [call, want] of cases) {
    calls.length = 0;
    await call();
    assert.deepEqual(calls, [want]);
  }
});

test('the guard drops frame states whenever a mutating call overlapped the grab', async () => {
  let finish;
  globalThis.invoke = (name) => (name === 'operate' ? new Promise((resolve, reject) => { finish = { resolve, reject }; }) : null);
  const g0 = client.currentGeneration();
  assert.equal(client.mayApplyImageState(g0), true);

  const op = client.sendOp({ op: 'pump' });
  assert.equal(client.mayApplyImageState(g0), false, 'in flight at the check');
  const g1 = client.currentGeneration();
  assert.equal(client.mayApplyImageState(g1), false, 'still in flight');
  finish.reject('refused');
  await assert.rejects(op, (e) => e === 'refused');
  assert.equal(client.currentGeneration(), g0 + 2, 'a failed call still raises the generation twice');
  assert.equal(client.mayApplyImageState(g1), false, 'ended during the grab');
  assert.equal(client.mayApplyImageState(g0 + 2), true, 'settled before the grab');

  const read = client.fetchGrpcStatus();
  assert.equal(client.mayApplyImageState(g0 + 2), true, 'other commands leave the guard alone');
  await read;
});

test('the store notifies in subscription order, once per listener, and at once when filled', () => {
  const seen = [];
  const a = (s) => seen.push(['a', s.n]);
  const b = (s) => seen.push(['b', s.n]);
  client.subscribeState(a);
  client.subscribeState(b);
  client.subscribeState(a);
  assert.deepEqual(seen, [], 'nothing stored yet');
  client.setState({ n: 1 });
  client.setState({ n: 1 });
  const late = client.subscribeState((s) => seen.push(['late', s.n]));
  assert.deepEqual(seen, [['a', 1], ['b', 1], ['a', 1], ['b', 1], ['late', 1]]);
  late();
  client.setState({ n: 2 });
  assert.deepEqual(seen.slice(5), [['a', 2], ['b', 2]]);
  assert.deepEqual(client.getState(), { n: 2 });
});

test('flags notify only on a change; a new flag listener is called at once', () => {
  const seen = [];
  client.subscribeUiFlags((f) => seen.push([f.needleDrag, f.replaying]));
  client.setNeedleDrag(false);
  client.setNeedleDrag(true);
  client.setNeedleDrag(true);
  client.setReplaying(true);
  assert.deepEqual(seen, [[false, false], [true, false], [true, true]]);
});

test('errorText gives the command text or the error message', () => {
  assert.equal(client.errorText('x = 2 超出允许范围 [0, 1]（SI 单位）'), 'x = 2 超出允许范围 [0, 1]（SI 单位）');
  assert.equal(client.errorText(new Error('bad')), 'bad');
  assert.equal(client.errorText(42), '42');
});

test('canonicalText is the same for equal values whatever their key order, and differs for other values', () => {
  const cases = [
    [{ a: 1, b: { c: [1, { d: 2, e: null }] } }, { b: { c: [1, { e: null, d: 2 }] }, a: 1 }, true],
    [{ a: [1, 2] }, { a: [2, 1] }, false],
    [{ a: 1 }, { a: 1, b: 2 }, false],
    [null, null, true],
    [[{ y: 1, x: 2 }], [{ x: 2, y: 1 }], true],
  ];
  for (const [a, b, same] of cases) assert.equal(client.canonicalText(a) === client.canonicalText(b), same, JSON.stringify([a, b]));
});

test('a frame state taken before the newest one stored is dropped; one taken at the same instant or later is stored', () => {
  const stored = [];
  const stop = client.subscribeState((s) => stored.push(s.n));
  const g = client.currentGeneration();
  const frame = (n, time) => ({ state: { n }, time });
  const applied = [[1, 10], [2, 12.5], [3, 11], [4, 12.5], [5, 13], [6, undefined]]
    .map(([n, time]) => client.applyFrameState(g, frame(n, time)));
  stop();
  assert.deepEqual(applied, [true, true, false, true, true, false]);
  assert.deepEqual(stored.slice(-4), [1, 2, 4, 5]);
  assert.equal(client.applyFrameState(g - 1, frame(7, 99)), false, 'the guard still applies');
});
