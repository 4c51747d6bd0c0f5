// The saved stage positions at the foot of the stage tab, kept in the data folder's "positions".

import { applyOp, getState } from '../client.js';
import { degree, fixed } from '../format.js';
import { SavedList } from '../savedlists.js';

const AXES = ['x', 'y', 'z', 'tilt', 'rotation'];

/** The pose of a state's stage as a position keeps it, or null before the first state. */
export function capturePosition(state) {
  if (!state?.stage) return null;
  const { x, y, z, tilt, rotation } = state.stage;
  return { x, y, z, tilt, rotation };
}

/** "X 0.000 Y 0.000 Z 31.830 mm · T 0.0° R 0.0°"; '' for an item that is not a pose. */
export function describePosition(p) {
  if (!p || !AXES.every((k) => typeof p[k] === 'number')) return '';
  const mm = (v) => fixed(v * 1000, 3);
  const deg = (v) => fixed(v / degree, 1);
  return `X ${mm(p.x)} Y ${mm(p.y)} Z ${mm(p.z)} mm · T ${deg(p.tilt)}° R ${deg(p.rotation)}°`;
}

/** The move to a saved position: every axis absolute. */
export function positionMove(p) {
  if (!p || !AXES.every((k) => typeof p[k] === 'number')) throw '这一项不是台子位置';
  return { op: 'move_stage', x: p.x, y: p.y, z: p.z, tilt: p.tilt, rotation: p.rotation };
}

export function PositionList(container) {
  return SavedList(container, {
    list: 'positions',
    title: '位置列表',
    placeholder: '位置名…',
    empty: '还没有保存的位置',
    capture: () => capturePosition(getState()),
    apply: (data) => applyOp(positionMove(data)),
    describe: describePosition,
  });
}
