// The control panel's frame: its sender and error line, the hold rule, the entry rule.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeHoldMoving, makePanelSender, TABS } from '../../src/panel.js';
import { getState } from '../../src/client.js';
import { flush, installBridge } from './bridge.js';
import { notANumberText, readNumber, shortest, signedOffset } from '../../src/panelkit.js';

const line = () => ({ textContent: '' });

test('a success stores the reply and then empties the error line; a failure writes its text and stores nothing', async () => {
  const errorLine = line();
  const stored = [];
  const replies = [
    Promise.reject('x = 0.1 超出允许范围 [-0.055, 0.055]（SI 单位）'),
    Promise.resolve({ stage: 1 }),
    Promise.reject(new Error('thrown')),
  ];
  const sentOps = [];
  const { sendPanelOp, sendBeamUpdate, report } = makePanelSender(errorLine, {
    apply: (op) => {
      sentOps.push(op);
      return replies.shift().then((s) => { stored.push([s, errorLine.textContent]); return s; });
    },
  });
  await sendPanelOp({ op: 'move_stage', x: 0.1 });
  assert.equal(errorLine.textContent, 'x = 0.1 超出允许范围 [-0.055, 0.055]（SI 单位）');
  assert.deepEqual(stored, []);
  await sendBeamUpdate('ion', { on: false });
  assert.deepEqual(sentOps[1], { op: 'set_beam', beam: 'ion', update: { on: false } });
  assert.deepEqual(stored, [[{ stage: 1 }, 'x = 0.1 超出允许范围 [-0.055, 0.055]（SI 单位）']], 'stored before the line is emptied');
  assert.equal(errorLine.textContent, '');
  await sendPanelOp({ op: 'pump' });
  assert.equal(errorLine.textContent, 'thrown');
  report('训练：出错');
  assert.equal(errorLine.textContent, '训练：出错');
});

test('only the reply to the latest operation sets or clears the error line, whatever order the replies come in', async () => {
  const bridge = installBridge();
  const errorLine = line();
  const { sendPanelOp, report } = makePanelSender(errorLine);
  const settle = (i, outcome) => {
    const call = bridge.named('operate')[i];
    if (outcome.fail) call.reject(outcome.fail);
    else call.resolve(outcome.state);
  };
  const cases = [
    // [name, outcome of the first, outcome of the second, order settled, line afterwards, state stored]
    ['older success after a newer failure', { state: { n: 1 } }, { fail: '超出范围' }, [1, 0], '超出范围', { n: 1 }],
    ['older failure after a newer success', { fail: '旧的错误' }, { state: { n: 2 } }, [1, 0], '', { n: 2 }],
    ['in order', { fail: '旧的错误' }, { fail: '新的错误' }, [0, 1], '新的错误', null],
    ['older success after a newer reply that was stored', { state: { n: 3 } }, { state: { n: 4 } }, [1, 0], '', { n: 4 }],
  ];
  for (const [name, first, second, order, want, state] of cases) {
    bridge.calls.length = 0;
    errorLine.textContent = '之前的错误';
    const before = getState();
    const sent = [sendPanelOp({ op: 'stop_stage' }), sendPanelOp({ op: 'stop_stage' })];
    const outcomes = [first, second];
    for (const i of order) {
      settle(i, outcomes[i]);
      await flush();
    }
    await Promise.all(sent);
    assert.equal(errorLine.textContent, want, name);
    assert.deepEqual(getState(), state ?? before, `${name}: the store`);
  }
  bridge.calls.length = 0;
  const pending = sendPanelOp({ op: 'stop_stage' });
  report('「X (mm)」要填一个数字，没有发送');
  bridge.named('operate')[0].resolve({ n: 5 });
  await pending;
  assert.equal(errorLine.textContent, '「X (mm)」要填一个数字，没有发送', 'a text reported after the send stays');
});

test('the moving mark holds for 800 ms after the last state that reported motion', () => {
  let t = 0;
  const hold = makeHoldMoving(() => t);
  const steps = [
    [0, 'stage', false, false],
    [100, 'stage', true, true],
    [600, 'stage', false, true],
    [899, 'stage', false, true],
    [900, 'stage', false, false],
    [900, 'needle', false, false],
    [950, 'needle', true, true],
    [1000, 'stage', false, false],
  ];
  for (const [at, key, moving, want] of steps) {
    t = at;
    assert.equal(hold(key, moving), want, `${key} at ${at} ms`);
  }
});

test('a field counts only a finite number; an empty or cleared field is no number', () => {
  const cases = [['12.5', 12.5], [' -3 ', -3], ['0', 0], ['1e-3', 0.001], ['', null], ['   ', null], ['abc', null], ['1,5', null], ['Infinity', null], ['NaN', null]];
  for (const [text, want] of cases) assert.equal(readNumber(text), want, JSON.stringify(text));
  assert.equal(notANumberText('X (mm)'), '「X (mm)」要填一个数字，没有发送');
});

test('offsets carry their sign, converted numbers their shortest text', () => {
  const offsets = [[0, '+0.0'], [50, '+50.0'], [-3, '-3.0'], [12.25, '+12.3'], [-0.04, '+0.0']];
  for (const [v, text] of offsets) assert.equal(signedOffset(v), text, String(v));
  const numbers = [[3e-6 * 1e6, '3'], [500 / 1000, '0.5'], [30000 / 1000, '30'], [1.5e-6 * 1e6, '1.5']];
  for (const [v, text] of numbers) assert.equal(shortest(v), text);
});

test('the tab bar has eleven tabs in order', () => {
  assert.deepEqual(TABS.map(([, text]) => text), ['台子', 'SEM', 'FIB', '样品', 'GIS / 镀膜', 'EasyLift', '加工', '仿真真值', '训练 / 回放', '系统', '机器']);
});
