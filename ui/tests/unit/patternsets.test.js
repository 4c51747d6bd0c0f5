import { test } from 'node:test';
import assert from 'node:assert/strict';
import { patternSetFault } from '../../src/savedlists.js';

const good = {
  shape: 'regular_cross_section', centre: [1e-6, -2e-6], size: [1e-5, 6e-6], rotation: Math.PI,
  application: 'si', depth: 2e-6, dwell_time: null, overlap: null, refresh_time: 0,
};

test('a stored pattern set is checked pattern by pattern, and the first fault is named', () => {
  assert.equal(patternSetFault([good, { ...good, shape: 'circle', size: [3e-6, 0], dwell_time: 1e-6, overlap: -0.5 }]), null);
  assert.equal(patternSetFault([{ ...good, dwell_time: undefined, overlap: undefined }]), null, 'unset dwell and overlap');
  const cases = [
    [{ list: 1 }, '这一项不是图形组'],
    [[], '图形组是空的'],
    [[good, null], '第 2 个图形不是对象'],
    [[good, [1, 2]], '第 2 个图形不是对象'],
    [[{ ...good, shape: 'star' }], '第 1 个图形的 shape 不是已知的形状'],
    [[good, good, { ...good, centre: [0] }], '第 3 个图形的 centre 应为两个有限的数'],
    [[{ ...good, centre: ['1', 0] }], '第 1 个图形的 centre 应为两个有限的数'],
    [[{ ...good, size: undefined }], '第 1 个图形的 size 应为两个数，宽大于 0、高不小于 0'],
    [[{ ...good, size: [0, 1e-6] }], '第 1 个图形的 size 应为两个数，宽大于 0、高不小于 0'],
    [[{ ...good, size: [1e-6, -1e-6] }], '第 1 个图形的 size 应为两个数，宽大于 0、高不小于 0'],
    [[{ ...good, rotation: null }], '第 1 个图形的 rotation 应为有限的数'],
    [[{ ...good, application: '' }], '第 1 个图形的 application 应为应用文件名'],
    [[{ ...good, depth: 0 }], '第 1 个图形的 depth 应为大于 0 的数'],
    [[{ ...good, dwell_time: 'long' }], '第 1 个图形的 dwell_time 应为空或大于 0 的数'],
    [[{ ...good, overlap: Infinity }], '第 1 个图形的 overlap 应为空或有限的数'],
    [[{ ...good, refresh_time: undefined }], '第 1 个图形的 refresh_time 应为不小于 0 的数'],
  ];
  for (const [data, text] of cases) assert.equal(patternSetFault(data), text, JSON.stringify(data));
});
