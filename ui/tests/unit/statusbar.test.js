import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fastForwardFor, makeHold, pillsFor } from '../../src/statusbar.js';
import { state } from './fixtures.js';

const sys = (changes) => ({ ...state().systems, ...changes });

test('each condition gives its pill, in display order', () => {
  const gis = state().gis.map((p) => ({ ...p }));
  gis[0] = { ...gis[0], inserted: true, open: true };
  gis[2] = { ...gis[2], inserted: true };
  const cases = [
    ['idle instrument', state(), [['台子 22 °C', 'warn']]],
    ['cold stage not homed', state({ systems: sys({ stage_temperature: -185, homed: false }) }), [['台子 -185 °C', ''], ['台子未 Home', 'warn']]],
    ['-170 exactly', state({ systems: sys({ stage_temperature: -170 }) }), [['台子 -170 °C', '']]],
    ['-180', state({ systems: sys({ stage_temperature: -180 }) }), [['台子 -180 °C', '']]],
    ['-169.5 rounds away from zero', state({ systems: sys({ stage_temperature: -169.5 }) }), [['台子 -170 °C', 'warn']]],
    ['patterning', state({ patterning: { progress: 0.125 } }), [['加工中 13%', 'busy'], ['台子 22 °C', 'warn']]],
    ['gas ports', state({ gis }), [['GIS Pt 已插入 · 阀开', 'warn'], ['GIS W 已插入', 'warn'], ['台子 22 °C', 'warn']]],
    ['needle', state({ manipulator: { status: 'inserted', carrying: true, touch: true } }),
      [['EasyLift 已插入 · 带着块', 'warn'], ['EasyLift Touch Alarm', 'alarm'], ['台子 22 °C', 'warn']]],
    ['touch', state({ touch: 'fib_lens' }), [['Touch Alarm：FIB 物镜', 'alarm'], ['台子 22 °C', 'warn']]],
    ['venting asleep', state({ systems: sys({ vacuum: 'venting', sleeping: true }) }), [['放气中', 'alarm'], ['系统睡眠', 'warn'], ['台子 22 °C', 'warn']]],
    ['devitrified, dewar low', state({ systems: sys({ devitrified: true, dewar_level: 0.149 }) }),
      [['台子 22 °C', 'warn'], ['样品已去玻璃化', 'alarm'], ['液氮 15%', 'warn']]],
    ['dewar at 0.15', state({ systems: sys({ dewar_level: 0.15 }) }), [['台子 22 °C', 'warn']]],
    ['moving', state({ moving: true }), [['台子移动中', ''], ['台子 22 °C', 'warn']]],
  ];
  for (const [name, s, want] of cases) assert.deepEqual(pillsFor(s, makeHold(800, () => 0)), want, name);
});

test('the moving pill is held for 800 ms after the last moving state', () => {
  let t = 0;
  const hold = makeHold(800, () => t);
  const moving = (s) => pillsFor(s, hold).some(([text]) => text === '台子移动中');
  assert.equal(moving(state({ moving: true })), true);
  t = 500;
  assert.equal(moving(state()), true);
  t = 799;
  assert.equal(moving(state()), true);
  t = 900;
  assert.equal(moving(state()), false);
  assert.equal(makeHold(800, () => 1e9)('never', false), false, 'a key never active is long ago');
});

test('the fast-forward button: other kinds at once, moves after 1.5 s of held motion', () => {
  let t = 1000;
  const hold = makeHold(800, () => t);
  let start = null;
  const decide = (pending) => {
    const r = fastForwardFor(state({ pending }), hold, start, t);
    start = r.motionStart;
    return r;
  };
  const heating = decide(['gis_heating']);
  assert.deepEqual([heating.visible, heating.title], [true, '跳过模拟时间，直接完成：GIS 加热']);
  assert.equal(decide([]).visible, false);
  assert.equal(decide([]).title, '跳过模拟时间，直接完成：');
  assert.equal(decide(['stage']).visible, false, 'a move just began');
  t = 1500;
  assert.equal(decide([]).visible, false, 'held over a short pause');
  t = 2000;
  assert.equal(decide(['stage']).visible, false, '1,000 ms of motion');
  assert.equal(start, 1000, 'the run began with the first move');
  t = 2500;
  const late = decide(['stage', 'needle', 'cryo']);
  assert.deepEqual([late.visible, late.title], [true, '跳过模拟时间，直接完成：台子移动、针移动、冷台控温']);
  t = 2600;
  assert.equal(decide(['stage']).visible, true, '1,600 ms after the motion began');
  t = 4000;
  assert.equal(decide([]).visible, false, 'the hold ran out');
  assert.equal(start, null);
  assert.equal(decide(['mystery']).title, '跳过模拟时间，直接完成：', 'an unknown kind has an empty label');
});
