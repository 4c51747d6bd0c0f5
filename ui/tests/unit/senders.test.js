import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeCoalescer, startPoll } from '../../src/senders.js';

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

test('the coalescer keeps one call in flight and sends the latest value of each field after it', async () => {
  const sent = [];
  const replies = [];
  const calls = [];
  const push = makeCoalescer((fields) => {
    sent.push(fields);
    const d = deferred();
    calls.push(d);
    return d.promise;
  }, { onReply: (r) => replies.push(r), onError: (e) => replies.push(`error ${e}`) });

  push({ brightness: 0.1 });
  push({ brightness: 0.2 });
  push({ contrast: 0.5 });
  push({ brightness: 0.3 });
  assert.deepEqual(sent, [{ brightness: 0.1 }], 'one call in flight');
  calls[0].resolve('r1');
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(sent[1], { brightness: 0.3, contrast: 0.5 }, 'merged, latest wins');
  const last = push({ contrast: 0.6 });
  calls[1].reject('refused');
  await new Promise((r) => setImmediate(r));
  calls[2].resolve('r3');
  await last;
  assert.deepEqual(sent, [{ brightness: 0.1 }, { brightness: 0.3, contrast: 0.5 }, { contrast: 0.6 }]);
  assert.deepEqual(replies, ['r1', 'error refused', 'r3']);
  push({ x: 1 });
  assert.equal(sent.length, 4, 'idle again: the next push sends at once');
  calls[3].resolve('r4');
});

function fakeTimers() {
  let t = 0;
  const intervals = new Map();
  let next = 1;
  return {
    now: () => t,
    setInterval(fn, ms) { intervals.set(next, { fn, ms, due: t + ms }); return next++; },
    clearInterval(id) { intervals.delete(id); },
    advance(ms) {
      const end = t + ms;
      for (;;) {
        const due = [...intervals.values()].filter((i) => i.due <= end).sort((a, b) => a.due - b.due)[0];
        if (!due) break;
        t = due.due;
        due.due += due.ms;
        due.fn();
      }
      t = end;
    },
  };
}
const settle = () => new Promise((r) => setImmediate(r));

test('a poll keeps one request in flight and never lets an older reply land after a newer one', async () => {
  const timers = fakeTimers();
  const requests = [];
  const shown = [];
  const stop = startPoll(() => {
    const d = deferred();
    requests.push(d);
    return d.promise;
  }, (r) => shown.push(r), { intervalMs: 3000, staleAfterMs: 9000, timers, now: timers.now });
  await settle();
  assert.equal(requests.length, 1, 'asked at once');
  timers.advance(3000);
  timers.advance(3000);
  await settle();
  assert.equal(requests.length, 1, 'ticks skipped while the first is in flight');
  requests[0].resolve('a');
  await settle();
  timers.advance(3000);
  await settle();
  assert.equal(requests.length, 2);
  timers.advance(9000);
  await settle();
  assert.equal(requests.length, 3, 'a request in flight for too long is given up');
  requests[2].resolve('c');
  await settle();
  requests[1].resolve('b');
  await settle();
  assert.deepEqual(shown, ['a', 'c'], 'the stale reply is dropped');
  stop();
  timers.advance(30000);
  await settle();
  assert.equal(requests.length, 3, 'stopped');
});

test('a failed poll is reported and the next tick tries again', async () => {
  const timers = fakeTimers();
  let n = 0;
  const errors = [];
  startPoll(() => { n += 1; return n === 1 ? Promise.reject('down') : Promise.resolve('up'); }, () => {}, {
    intervalMs: 1000, timers, now: timers.now, onError: (e) => errors.push(e), immediate: false,
  });
  await settle();
  assert.equal(n, 0, 'not immediate');
  timers.advance(1000);
  await settle();
  timers.advance(1000);
  await settle();
  assert.equal(n, 2);
  assert.deepEqual(errors, ['down']);
});
