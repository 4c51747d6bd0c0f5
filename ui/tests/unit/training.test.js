// The training and replay tab's log texts, the unsaved-log question, tagged requests, and the
// pairs of the beam tabs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  carriedOnText, defaultRecordingName, formatLogEntry, hasUnsavedOps, replayLog, replayPosition,
} from '../../src/tabs/training.js';
import { makeTaggedFetch } from '../../src/senders.js';
import { makePairSender } from '../../src/tabs/beam.js';
import { flush } from './bridge.js';

test('log lines: time, label, pattern count, gas, refusal and collision', () => {
  const cases = [
    [{ t: 3.4, op: { op: 'move_stage', x: 0 } }, '    3 s  移台'],
    [{ t: 12.5, op: { op: 'start_patterning', patterns: [{}, {}, {}], speed: 1 }, error: null }, '   13 s  开始加工 ×3'],
    [{ t: 0, op: { op: 'set_gas', gas: 'pt_dep', update: { heat: true } } }, '    0 s  GIS pt_dep'],
    [{ t: 61, op: { op: 'needle_insert' }, error: 'Z 还没正确链接' }, '   61 s  插针  ✗ Z 还没正确链接'],
    [{ t: 7, op: { op: 'move_stage', z: 0 }, touch: true }, '    7 s  移台  ⚠ 碰撞报警'],
    [{ t: 123456, op: { op: 'set_machine' } }, '123456 s  set_machine'],
  ];
  for (const [entry, line] of cases) assert.equal(formatLogEntry(entry), line);
  const ops = [{ t: 0, op: { op: 'pump' } }, { t: 1, op: { op: 'link_z' } }, { t: 2, op: { op: 'vent' } }];
  assert.equal(replayLog(ops, 2), '● 1.     0 s  pump\n● 2.     1 s  Link Z\n○ 3.     2 s  vent');
  assert.equal(replayLog(ops, 0).split('\n').every((l) => l.startsWith('○')), true);
  assert.equal(replayPosition(3, 10), '第 3 / 10 步');
  assert.equal(carriedOnText(3, 4), '已从第 3 步接着操作，当前记录 4 步（要保留就保存）');
});

test('the default recording name is the UTC time in fourteen digits', () => {
  assert.equal(defaultRecordingName(new Date(Date.UTC(2024, 0, 2, 3, 4, 5))), 'session-20240102030405');
});

test('loading asks first only when the live log holds operations no file keeps', () => {
  const rec = (...names) => ({ version: 1, scenario: null, ops: names.map((op, i) => ({ t: i, op: { op } })) });
  const kept = rec('pump', 'link_z', 'vent').ops.map((e) => JSON.stringify(e.op));
  const cases = [
    [rec(), [], false],
    [rec('pump'), [], true],
    [rec('pump', 'link_z', 'vent'), kept, false],
    [rec('pump', 'link_z'), kept, false],
    [rec('pump', 'link_z', 'home_stage'), kept, true],
    [rec('pump', 'link_z', 'vent', 'pump'), kept, true],
    [{ ops: null }, kept, false],
  ];
  for (const [live, k, want] of cases) assert.equal(hasUnsavedOps(live, k), want, JSON.stringify(live.ops));
});

/** A fetch whose calls the test answers in any order. */
function heldFetch() {
  const calls = [];
  const fetch = () => new Promise((resolve, reject) => { calls.push({ resolve, reject }); });
  return { calls, fetch };
}

test('tagged requests: one poll in flight, late replies dropped, older epochs dropped', async () => {
  const { calls, fetch } = heldFetch();
  const shown = [];
  const errors = [];
  let t = 0;
  const tagged = makeTaggedFetch(fetch, (r) => shown.push(r), { onError: (e) => errors.push(e), staleAfterMs: 4000, clock: () => t });

  assert.equal(tagged.poll(), true);
  await flush();
  assert.equal(tagged.poll(), false, 'a second poll waits for the first');
  assert.equal(calls.length, 1);
  calls[0].resolve('a');
  await flush();
  assert.deepEqual(shown, ['a']);

  // A poll from before a scenario start answers after it: dropped.
  tagged.poll();
  await flush();
  tagged.invalidate();
  tagged.now();
  await flush();
  calls[2].resolve('after');
  calls[1].resolve('before');
  await flush();
  assert.deepEqual(shown, ['a', 'after']);

  // Two requests of one epoch answered out of order: the older reply is dropped.
  tagged.now();
  tagged.now();
  await flush();
  calls[4].resolve('newer');
  calls[3].reject('older failure');
  await flush();
  assert.deepEqual(shown, ['a', 'after', 'newer']);
  assert.deepEqual(errors, []);

  // A poll that hangs is given up after staleAfterMs; its late reply is dropped.
  tagged.poll();
  await flush();
  t += 3999;
  assert.equal(tagged.poll(), false);
  t += 1;
  assert.equal(tagged.poll(), true);
  await flush();
  calls[6].reject('offline');
  calls[5].resolve('stale');
  await flush();
  assert.deepEqual(shown, ['a', 'after', 'newer']);
  assert.deepEqual(errors, ['offline']);
});

test('a quick change of one half of a pair keeps the other half just sent', async () => {
  let stateStig = [0, 0];
  const sent = [];
  const pending = [];
  const sendHalf = makePairSender(() => stateStig, (pair) => {
    sent.push(pair);
    return new Promise((resolve, reject) => { pending.push({ resolve, reject }); });
  });
  const refused = [];
  for (const [index, value] of [[0, 0.2], [1, -0.3], [0, 0.25]]) sendHalf(index, value).catch((e) => refused.push(e));
  assert.deepEqual(sent, [[0.2, 0], [0.2, -0.3], [0.25, -0.3]]);
  // Once everything is answered, the state (changed elsewhere, e.g. by the auto stigmator) counts.
  stateStig = [0.5, 0.6];
  pending.forEach((p, i) => (i === 1 ? p.reject('refused') : p.resolve()));
  await flush();
  assert.deepEqual(refused, ['refused']);
  sendHalf(1, 0.1);
  assert.deepEqual(sent.at(-1), [0.5, 0.1]);
});
