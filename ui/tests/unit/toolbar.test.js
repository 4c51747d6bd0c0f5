import { test } from 'node:test';
import assert from 'node:assert/strict';
import { currentValue, menuItems, toolbarLabels } from '../../src/toolbar.js';
import { beamState } from './fixtures.js';

const live = { mode: 'live', n: 1 };

test('toolbar labels of the default SEM and FIB and of changed settings', () => {
  assert.deepEqual(toolbarLabels(beamState('electron'), live), {
    scan: '⏸ 停止', scanning: true, voltage: '5 kV', current: '50 pA', species: '', detector: 'ETD SE',
    hfw: 'HFW 200 µm', dwell: '100 ns', resolution: '1536×1024', li: 'LI 关', filter: 'Live',
    frameTime: '帧 157 ms', wd: 'WD 4.0000 mm',
  });
  const ion = toolbarLabels(beamState('ion'), { mode: 'integrate', n: 8 });
  assert.deepEqual([ion.voltage, ion.current, ion.species, ion.detector, ion.wd, ion.filter], ['30 kV', '100 pA', 'Xe', 'ICE SE', 'WD 16.5000 mm', 'Int 8']);
  const cases = [
    [{ blanked: true }, 'scan', '▶ 扫描'],
    [{ on: false }, 'scan', '▶ 开束'],
    [{ blanked: true }, 'scanning', false],
    [{ line_integration: 4 }, 'li', 'LI ×4'],
    [{ dwell_time: 3e-5, line_integration: 32, resolution: [6144, 4096] }, 'frameTime', '帧 402.7 min'],
    [{ dwell_time: 1e-6 }, 'frameTime', '帧 1.6 s'],
    [{ horizontal_field_width: 0.001 }, 'hfw', 'HFW 1.0 mm'],
    [{ species: 'o2' }, 'species', 'O₂'],
  ];
  for (const [changes, key, want] of cases) assert.equal(toolbarLabels({ ...beamState('ion'), ...changes }, live)[key], want, key);
  assert.equal(toolbarLabels(beamState('electron'), { mode: 'average', n: 4 }).filter, 'Avg 4');
});

const presets = {
  voltages: [500, 1000, 2000, 5000, 30000],
  currents: [1.6e-12, 5e-11, 1.3e-6],
  resolutions: [[768, 512], [1536, 1024], [3072, 2048], [6144, 4096]],
  dwell_times: [2.5e-8, 5e-8, 1e-7, 3e-7, 5e-7, 1e-6, 3e-6, 1e-5, 3e-5],
  species: ['xe', 'ar', 'o2', 'n2'],
  detectors: [['etd', 'se'], ['ice', 'si']],
};

test('menu items carry labels, updates and the values that mark the active one', () => {
  const active = (key, b, filter = live) => menuItems(key, presets).filter((i) => i.value === currentValue(key, b, filter)).map((i) => i.label);
  const b = beamState('ion');
  assert.deepEqual(menuItems('hfw', presets).map((i) => i.label), [
    'HFW 1 µm', 'HFW 2 µm', 'HFW 5 µm', 'HFW 10 µm', 'HFW 20 µm', 'HFW 50 µm', 'HFW 100 µm', 'HFW 200 µm', 'HFW 500 µm',
    'HFW 1.0 mm', 'HFW 2.0 mm']);
  assert.deepEqual(menuItems('hfw', presets)[2].update, { horizontal_field_width: 5e-6 });
  assert.deepEqual(menuItems('voltage', presets).map((i) => i.label), ['0.5 kV', '1 kV', '2 kV', '5 kV', '30 kV']);
  assert.deepEqual(menuItems('current', presets).map((i) => i.label), ['1.6 pA', '50 pA', '1.3 µA']);
  assert.deepEqual(menuItems('species', presets).map((i) => i.label), ['Xe', 'Ar', 'O₂', 'N₂']);
  assert.deepEqual(menuItems('detector', presets)[1], { value: 'ice/si', label: 'ICE · SI', update: { detector: 'ice', mode: 'si' } });
  assert.deepEqual(menuItems('resolution', presets)[3], { value: '6144x4096', label: '6144×4096', update: { resolution: [6144, 4096] } });
  assert.deepEqual(menuItems('li', presets).map((i) => i.label), ['线积分 关', '线积分 ×2', '线积分 ×4', '线积分 ×8', '线积分 ×16', '线积分 ×32']);
  assert.deepEqual(menuItems('dwell', presets).map((i) => i.label), ['25 ns', '50 ns', '100 ns', '300 ns', '500 ns', '1 µs', '3 µs', '10 µs', '30 µs']);
  assert.deepEqual(menuItems('filter', presets).map((i) => i.label), ['Live', 'Average 平均 2 帧', 'Average 平均 4 帧', 'Average 平均 8 帧',
    'Average 平均 16 帧', 'Integrate 累积 2 帧', 'Integrate 累积 4 帧', 'Integrate 累积 8 帧', 'Integrate 累积 16 帧', 'Integrate 累积 32 帧']);
  const cases = [
    ['voltage', '30 kV'], ['hfw', 'HFW 200 µm'], ['dwell', '100 ns'], ['resolution', '1536×1024'], ['li', '线积分 关'],
    ['species', 'Xe'], ['filter', 'Live'],
  ];
  for (const [key, label] of cases) assert.deepEqual(active(key, b), [label], key);
  assert.deepEqual(active('filter', b, { mode: 'average', n: 4 }), ['Average 平均 4 帧']);
  assert.deepEqual(active('detector', { ...b, detector: 'ice', mode: 'si' }), ['ICE · SI']);
  assert.deepEqual(active('current', b), [], 'a current not offered marks nothing');
});
