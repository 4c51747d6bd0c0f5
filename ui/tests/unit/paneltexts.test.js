// Texts and number formats of the control panel's tabs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { columnButtonText, STAGE_FIELDS, stageFieldText, touchText } from '../../src/tabs/stage.js';
import {
  beamStatusText, detectorText, dwellText, fieldWidthText, FIELD_WIDTHS_UM, presetIndex, scanRotationDegrees, surfaceAngleText, voltageText,
} from '../../src/tabs/beam.js';
import { coatingsText, heatText, setpointChoices, temperatureText } from '../../src/tabs/gis.js';
import { centreMove, exponentText, inViewText, loadText, needleStatusText, tipText, viewText } from '../../src/tabs/needle.js';
import { thinnestText, truthText } from '../../src/tabs/truth.js';
import { iceText, pressureText, systemAction } from '../../src/tabs/system.js';
import { customMachine, sourceText } from '../../src/tabs/machine.js';
import { capturePosition, describePosition, positionMove } from '../../src/tabs/positions.js';
import { state } from './fixtures.js';

const deg = Math.PI / 180;

test('stage fields, the column button and the touch badge', () => {
  const field = (key) => STAGE_FIELDS.find((f) => f.key === key);
  const fields = [['x', 0, '0.0000'], ['z', 0.03183, '31.8300'], ['y', -0.00123456, '-1.2346'], ['tilt', 52 * deg, '52.00'], ['rotation', -Math.PI / 2, '-90.00']];
  for (const [key, v, text] of fields) assert.equal(stageFieldText(field(key), v), text, key);
  assert.equal(columnButtonText(0.9424777960769379), '54°');
  assert.equal(columnButtonText(52 * deg), '52°');
  assert.equal(touchText(null), '');
  assert.equal(touchText('fib_lens'), 'Touch Alarm：会撞到FIB 物镜，已停在安全位置');
});

test('preset texts of the beam tabs', () => {
  assert.deepEqual([500, 1000, 2000, 30000].map(voltageText), ['0.5 kV', '1 kV', '2 kV', '30 kV']);
  assert.deepEqual([2.5e-8, 1e-7, 5e-7, 1e-6, 3e-6, 1e-5, 3e-5].map(dwellText), ['25 ns', '100 ns', '500 ns', '1 µs', '3 µs', '10 µs', '30 µs']);
  assert.deepEqual(FIELD_WIDTHS_UM.map(fieldWidthText).slice(0, 4), ['2 mm', '1 mm', '500 µm', '200 µm']);
  assert.equal(detectorText(['etd', 'bse']), 'ETD · BSE');
  const scans = [[0, 0], [-Math.PI / 2, 270], [Math.PI, 180], [4.71238898038469, 270], [0.1, 6]];
  for (const [rad, d] of scans) assert.equal(scanRotationDegrees(rad), d, String(rad));
  assert.equal(presetIndex([[768, 512], [1536, 1024]], [1536, 1024]), 1);
  assert.equal(presetIndex([1000, 2000], 1500), -1);
});

test('the status and angle texts of a column', () => {
  const cases = [
    [{ switching: true, active: false }, '切换气体中…'],
    [{ switching: false, active: true, probe_diameter: 3.46e-9 }, '束斑 3.5 nm'],
    [{ switching: false, active: true, probe_diameter: 1.234e-7 }, '束斑 123 nm'],
    [{ switching: false, active: false, probe_diameter: 1e-9 }, '束流未到样品'],
  ];
  for (const [b, text] of cases) assert.equal(beamStatusText(b), text);
  assert.equal(surfaceAngleText({ surface_angle: Math.PI / 2 }), '束–表面 90.0°');
});

test('GIS rows: set points, heat and temperature texts', () => {
  assert.deepEqual(setpointChoices(40).map(([, t]) => t), ['25 °C', '30 °C', '35 °C', '40 °C（常用）', '45 °C', '50 °C', '55 °C', '60 °C', '65 °C']);
  assert.deepEqual(setpointChoices(22).map(([v]) => v), [22, 25, 30, 35, 40, 45]);
  assert.equal(heatText({ heat: 'heating', heat_progress: 0.425 }), '加热中 43%');
  assert.equal(heatText({ heat: 'warm' }), '已热');
  assert.equal(temperatureText({ heat: 'cold', temperature: 22 }), '22.0 °C');
  assert.equal(temperatureText({ heat: 'warm', temperature: 45, flux: 1.414 }), '45.0 °C · 出气 141%');
});

test('the coatings text', () => {
  const cases = [
    [[], 0, '无'],
    [[['platinum_sputter', 4e-9], ['platinum_gis', 1.5e-6]], 0, '金属 Pt 4.0 nm，GIS Pt（有机金属） 1.50 µm'],
    [[['gold', 1e-6]], 0, 'gold 1.00 µm'],
    [[['pt_precursor', 2e-7]], 0.375, 'GIS Pt 前驱体 200.0 nm。最上层 Pt 前驱体已被束固化 38%（刚喷完发亮，成像/离子束扫描后逐渐变暗）'],
  ];
  for (const [coatings, cured, text] of cases) assert.equal(coatingsText(coatings, cured), text);
});

test('needle: status, tip, in-view and load texts', () => {
  assert.equal(needleStatusText({ status: 'inserted', carrying: true, adaptor: true }, true), '已插入 · 移动中 · 带着块 · 装着铜块');
  assert.equal(needleStatusText({ status: 'retracted' }, false), '已退出');
  assert.equal(tipText([0.01019338, 0.00674562, 0.00889435]), '针尖 (10193.38, 6745.62, 8894.35) µm');
  const views = [
    [3e-5, 0, 2e-5, 0.5, '视场外（右 20 µm）'],
    [1e-5, 0, 2e-5, 0.5, '视场内'],
    [-2e-5, -1e-5, 2e-5, 0.5, '视场外（左 10 µm、下 5 µm）'],
    [0, 6e-6, 2e-5, 0, '视场内'],
    [0, 7e-6, 2e-5, NaN, '视场外（上 0 µm）'],
  ];
  for (const [dx, dy, hfw, r, text] of views) assert.equal(inViewText(dx, dy, hfw, r), text, `${dx} ${dy} ${r}`);
  const s = state({ manipulator: { status: 'retracted', tip: [0, 0, 0] } });
  assert.equal(viewText(s, 0.5, 0.5), '');
  s.manipulator = { status: 'inserted', tip: [3e-5, 0, 0] };
  s.electron.horizontal_field_width = 2e-5;
  s.electron.image_offset = [0, 0];
  s.ion.image_offset = [0, 0];
  assert.equal(viewText(s, 0.5, 0.5), 'SEM：视场外（右 20 µm）；FIB：视场内');
  // In the FIB image the tip's height counts at the column angle: y cos a + z sin a.
  s.manipulator.tip = [0, 1e-5, 1e-4];
  assert.equal(viewText(s, 0.5, 0.5), 'SEM：视场外（上 5 µm）；FIB：视场外（上 35 µm）');
  s.ion.image_offset = [0, 4e-5];
  assert.equal(viewText(s, 0.5, 0.5), 'SEM：视场外（上 5 µm）；FIB：视场内');
  assert.equal(exponentText(1.5e-9), '1.5e-9');
  assert.equal(exponentText(2000), '2.0e+3');
  const load = { mass: 1.234e-15, weight: 1.21e-14, force_capacity: 3e-6, moment_capacity: 4.5e-12, force: 0, moment: 0, swung: 0 };
  assert.equal(loadText(load), '块质量 1.23 pg，重 1.2e-14 N｜焊点能承受拉力 3.0e-6 N、弯矩 4.5e-12 N·m');
  assert.equal(loadText({ ...load, force: 2e-7, moment: 1e-13, swung: 0.1 }),
    '块质量 1.23 pg，重 1.2e-14 N｜焊点能承受拉力 3.0e-6 N、弯矩 4.5e-12 N·m｜上次放下受力 2.0e-7 N、弯矩 1.0e-13 N·m｜已绕焊点转 5.7°（转多了焊点会裂开）');
  assert.equal(loadText(null), '');
});

test('the centre move puts the tip, or the adaptor corner, over the SEM beam shift', () => {
  assert.deepEqual(centreMove(null), { op: 'needle_move', x: 0, y: 0 });
  const s = state({ manipulator: { status: 'inserted', tip: [1e-5, 2e-5, 3e-5], adaptor_corner: null } });
  s.electron.beam_shift = [1e-6, -2e-6];
  assert.deepEqual(centreMove(s), { op: 'needle_move', x: 1e-6, y: -2e-6 });
  s.manipulator.adaptor_corner = [1.5e-5, 1e-5, 2e-5];
  const move = centreMove(s);
  assert.ok(Math.abs(move.x - (1e-6 - 5e-6)) < 1e-18 && Math.abs(move.y - (-2e-6 + 1e-5)) < 1e-18, JSON.stringify(move));
  assert.equal('z' in move, false);
});

test('ground truth: the four lines and the thinnest reading', () => {
  const s = state({ specimen: { z: -1.25e-6 }, centre_layers: [['platinum_sputter', 5e-7], ['silicon', 2.5e-5], ['void', 1e-6]] });
  Object.assign(s.electron, { sample_distance: 0.004003, working_distance: 0.004, astigmatism: 1.26e-7, image_offset: [1.234e-6, -5e-8] });
  Object.assign(s.ion, { sample_distance: 0.0165, working_distance: 0.016503, astigmatism: 0, image_offset: [0, 0] });
  assert.equal(truthText(s), [
    'SEM  样品距 4.0030 mm  离焦 3.0 µm  像散 0.1 µm  落点偏移 (1.23, -0.05) µm',
    'FIB  样品距 16.5000 mm  离焦 -3.0 µm  像散 0.0 µm  落点偏移 (0.00, 0.00) µm',
    '样品高度 -1.3 µm（相对共心点）',
    'SEM 中心十字下沿电子束的实体层（从上往下，20 µm 内）：金属 Pt 500 nm / 硅 ≥ 20 µm（到读数下限） / void 1.00 µm',
  ].join('\n'));
  s.centre_layers = [];
  assert.match(truthText(s), /20 µm 内）：无$/);
  const readings = [
    [null, '中心十字处最薄方向厚度：十字下没有样品'],
    [{ material: 'silicon', thickness: 1.5e-7, tilt_from_normal: 29.4 * deg }, '中心十字处最薄方向厚度（薄片厚度）：硅 150 nm（最薄方向偏离样品法向 29°，接近平躺的片）'],
    [{ material: 'ice', thickness: 3e-5, tilt_from_normal: 30 * deg }, '中心十字处最薄方向厚度（薄片厚度）：冰 ≥ 20 µm（最薄方向偏离样品法向 30°，斜的片）'],
    [{ material: 'oxide', thickness: 1e-6, tilt_from_normal: 60 * deg }, '中心十字处最薄方向厚度（薄片厚度）：氧化物 1.00 µm（最薄方向偏离样品法向 60°，斜的片）'],
    [{ material: 'gold', thickness: 2e-7, tilt_from_normal: 61 * deg }, '中心十字处最薄方向厚度（薄片厚度）：金 200 nm（最薄方向偏离样品法向 61°，接近竖直的片）'],
  ];
  for (const [reading, text] of readings) assert.equal(thinnestText(reading), text);
});

test('system texts and the operations of its buttons', () => {
  const pressures = [[2e-4, '2.0×10^-4 Pa'], [1e5, '1.0×10^+5 Pa'], [3.456e-7, '3.5×10^-7 Pa'], [1, '1.0×10^+0 Pa']];
  for (const [p, text] of pressures) assert.equal(pressureText(p), text);
  assert.equal(iceText({ contamination: 1.25e-9, shield_in: true }), '1.3 nm（冷屏在，约 3 nm/h）');
  assert.equal(iceText({ contamination: 0, shield_in: false }), '0.0 nm（无冷屏，约 45 nm/h）');
  const s = state();
  s.systems.heat_exchanger_in = true;
  s.systems.shield_in = false;
  const actions = [
    ['pump', null, { op: 'pump' }],
    ['refill', null, { op: 'set_cryo', update: { refill_dewar: true } }],
    ['exchanger', null, null],
    ['exchanger', s, { op: 'set_cryo', update: { heat_exchanger_in: false } }],
    ['shield', s, { op: 'set_cryo', update: { shield_in: true } }],
    ['home_stage', s, { op: 'home_stage' }],
  ];
  for (const [act, last, op] of actions) assert.deepEqual(systemAction(act, last), op, act);
});

test('a hand-set machine is sent only when every field is a number', () => {
  const texts = { angle: '52', sem_wd: '4', fib_wd: '16.5', tilt_min: '-38', tilt_max: '90.3' };
  const { machine } = customMachine(texts, 'gallium');
  assert.equal(machine.preset, 'custom');
  assert.equal(machine.ion_source, 'gallium');
  assert.equal(machine.sem_wd, 0.004);
  assert.equal(machine.fib_wd, 0.0165);
  assert.equal(machine.column_angle, 52 * deg);
  assert.deepEqual(machine.tilt_range, [-38 * deg, 90.3 * deg]);
  assert.deepEqual(customMachine({ ...texts, fib_wd: '' }, 'plasma'), { refused: 'FIB 共心工作距离 (mm)' });
  assert.deepEqual(customMachine({ ...texts, tilt_max: '9o' }, 'plasma'), { refused: '台子倾转范围 (°)' });
  const presets = [{ id: 'helios_hydra', source: '厂家资料' }];
  assert.equal(sourceText(presets, 'helios_hydra'), '数据来源：厂家资料');
  assert.equal(sourceText(presets, 'custom'), '自定义参数');
  assert.equal(sourceText([], 'helios_hydra'), '自定义参数');
});

test('saved positions: what is kept, how it reads, where it goes', () => {
  assert.equal(capturePosition(null), null);
  const s = state({ stage: { x: 0.0125, y: -0.001, z: 0.03183, tilt: 52 * deg, rotation: -Math.PI / 2 } });
  const p = capturePosition(s);
  assert.deepEqual(Object.keys(p), ['x', 'y', 'z', 'tilt', 'rotation']);
  assert.equal(describePosition(p), 'X 12.500 Y -1.000 Z 31.830 mm · T 52.0° R -90.0°');
  assert.equal(describePosition({ x: 0, y: 0, z: 0.03183, tilt: 0, rotation: 0 }), 'X 0.000 Y 0.000 Z 31.830 mm · T 0.0° R 0.0°');
  assert.equal(describePosition({ x: 'a' }), '');
  assert.deepEqual(positionMove(p), { op: 'move_stage', ...p });
  assert.throws(() => positionMove([1, 2]));
});
