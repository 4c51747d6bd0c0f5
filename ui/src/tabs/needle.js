// The needle tab: insert, retract and stop the needle, bring it over the SEM field, jog it along
// the chamber axes, turn it, fit the copper adaptor and lift a piece out; with the needle's status,
// tip, whether the tip is in the SEM and FIB fields, the last lift-out event and the weld's load.

import { degree, fixed } from '../format.js';
import { setNeedleDrag } from '../client.js';
import { el, fieldset, labelled, select, setHidden, setRange, setText, slider } from '../panelkit.js';

export const JOG_STEPS_UM = [[0.1, '0.1 µm'], [0.5, '0.5 µm'], [1, '1 µm'], [5, '5 µm'], [20, '20 µm']];

const LIFT_NOTE = '冷冻下 GIS 只能整片喷，焊接全靠反沉积：针尖贴到块上（或留不到 2 µm 的缝），在交界旁边铣一个小框，溅出来的材料填进缝里把它们焊上（装了铜块就铣铜块靠近块的边缘，铜焊得更牢）。四周和底部都要切开，没切干净提的时候焊点会断。放到载网上：把块降到网格条上方不到 2 µm，在块边缘旁边的网格条上铣一下反沉积焊上，再用 FIB 在针和块之间铣一刀切断连接（FIB 切哪断哪；没焊住就切断，块会粘在它碰到的地方）。常温样品才能用 Pt dep 图形局部焊。';
const ADAPTOR_TITLE = '冷冻 lift-out：针尖前装一块铜适配块，用 FIB 铣铜块边缘，溅射出的铜反沉积到铜块和块之间把它们焊在一起（冷冻下 GIS Pt 不能局部焊）';

/** A force or moment: one decimal of mantissa and a signed exponent (1.5e-9, 2.0e+3). */
export const exponentText = (x) => x.toExponential(1);

/** The needle's status text. */
export function needleStatusText(m, moving) {
  let text = m.status === 'inserted' ? '已插入' : '已退出';
  if (moving) text += ' · 移动中';
  if (m.carrying) text += ' · 带着块';
  if (m.adaptor) text += ' · 装着铜块';
  return text;
}

export const tipText = (tip) => `针尖 (${tip.map((v) => fixed(v * 1e6, 2)).join(', ')}) µm`;

/**
 * Whether a tip offset (dx, dy) from a field's centre lies in a field of width `hfw` whose pane
 * has the height-to-width ratio `ratio` (0.66 when the pane has no size).
 */
export function inViewText(dx, dy, hfw, ratio) {
  const r = ratio > 0 && Number.isFinite(ratio) ? ratio : 0.66;
  const w = hfw / 2;
  const h = w * r;
  if (Math.abs(dx) <= w && Math.abs(dy) <= h) return '视场内';
  const parts = [];
  if (Math.abs(dx) > w) parts.push(`${dx > 0 ? '右' : '左'} ${fixed((Math.abs(dx) - w) * 1e6, 0)} µm`);
  if (Math.abs(dy) > h) parts.push(`${dy > 0 ? '上' : '下'} ${fixed((Math.abs(dy) - h) * 1e6, 0)} µm`);
  return `视场外（${parts.join('、')}）`;
}

/** The in-view text of both beams, or '' while the needle is not inserted. */
export function viewText(s, semRatio, fibRatio) {
  const m = s.manipulator;
  if (m.status !== 'inserted') return '';
  const [x, y, z] = m.tip;
  const a = s.machine.column_angle;
  const sem = inViewText(x - s.electron.image_offset[0], y - s.electron.image_offset[1], s.electron.horizontal_field_width, semRatio);
  const fib = inViewText(x - s.ion.image_offset[0], y * Math.cos(a) + z * Math.sin(a) - s.ion.image_offset[1],
    s.ion.horizontal_field_width, fibRatio);
  return `SEM：${sem}；FIB：${fib}`;
}

/** The weld's load text, or '' without a carried piece. */
export function loadText(load) {
  if (load === null || load === undefined) return '';
  let text = `块质量 ${fixed(load.mass * 1e15, 2)} pg，重 ${exponentText(load.weight)} N｜焊点能承受拉力 ${exponentText(load.force_capacity)} N、弯矩 ${exponentText(load.moment_capacity)} N·m`;
  if (load.force > 0) text += `｜上次放下受力 ${exponentText(load.force)} N、弯矩 ${exponentText(load.moment)} N·m`;
  if (load.swung > 0) text += `｜已绕焊点转 ${fixed(load.swung / degree, 1)}°（转多了焊点会裂开）`;
  return text;
}

/**
 * The move that puts the tip, or the adaptor's lowest corner when one is fitted, over the SEM
 * field's centre at its present height.
 */
export function centreMove(s) {
  const b = s?.electron?.beam_shift ?? [0, 0];
  const m = s?.manipulator;
  const corner = m?.adaptor_corner;
  const o = corner && m?.tip ? [corner[0] - m.tip[0], corner[1] - m.tip[1]] : [0, 0];
  return { op: 'needle_move', x: b[0] - o[0], y: b[1] - o[1] };
}

/** A pane's height over its width (NaN when it has no width). */
function paneRatio(id) {
  const pane = globalThis.document?.getElementById(id);
  return pane ? pane.clientHeight / pane.clientWidth : NaN;
}

export function needleMarkup(body) {
  const doc = body.ownerDocument;
  const op = (name, text) => el(doc, 'button', { type: 'button', textContent: text, dataset: { needle: name } });
  const drag = el(doc, 'label', { className: 'check', title: '针插入时自动打开；⌘/Ctrl+J 切换' },
    el(doc, 'input', { type: 'checkbox', dataset: { needleDrag: '' } }), '在 SEM / FIB 图上拖动移针（图右侧 Z 区上下拖调高度）');
  body.append(fieldset(doc, ['针 ', el(doc, 'span', { className: 'muted', dataset: { needleStatus: '' } }), ' ',
    el(doc, 'span', { className: 'badge alarm', textContent: 'Touch Alarm', hidden: true, dataset: { touch: '' } })], {},
  op('needle_insert', '插入'), op('needle_retract', '退出'), op('needle_stop', '停止'),
  el(doc, 'button', {
    type: 'button', textContent: '移到视场中心上方', title: '针尖（装了铜块时是铜块最低角，焊接点）移到 SEM 视场中心正上方，高度不变', dataset: { needleCentre: '' },
  }),
  drag));

  const jogs = [];
  for (const axis of ['x', 'y', 'z']) {
    for (const sign of [-1, 1]) {
      jogs.push(el(doc, 'button', { type: 'button', textContent: `${axis.toUpperCase()}${sign < 0 ? '−' : '+'}`, dataset: { jog: axis, sign } }));
    }
  }
  body.append(fieldset(doc, '步进移动（腔体坐标：X 右、Y 上、Z 朝 SEM）', {},
    labelled(doc, '步长', select(doc, JOG_STEPS_UM, 1, { dataset: { needleStep: '' } })),
    el(doc, 'div', { className: 'step-row' }, ...jogs),
    el(doc, 'span', { className: 'muted', dataset: { needleTip: '' } }),
    el(doc, 'span', { className: 'muted', dataset: { needleView: '' } })));

  body.append(fieldset(doc, '旋转（EX）', {},
    labelled(doc, ['R ', el(doc, 'span', { textContent: '0°', dataset: { needleRotationValue: '' } })],
      slider(doc, -180, 180, 1, { className: 'wide', value: '0', dataset: { needleRotation: '' } }))));

  body.append(fieldset(doc, 'Lift-out', {},
    el(doc, 'button', { type: 'button', title: ADAPTOR_TITLE, dataset: { adaptor: '' } }),
    op('lift_out', '提起'),
    el(doc, 'span', { className: 'muted', textContent: LIFT_NOTE }),
    el(doc, 'span', { className: 'badge', hidden: true, dataset: { liftEvent: '' } }),
    el(doc, 'span', { className: 'muted', hidden: true, dataset: { pieceLoad: '' } })));
}

export function bindNeedle(body, panel) {
  const q = (selector) => body.querySelector(selector);
  for (const button of body.querySelectorAll('[data-needle]')) {
    button.addEventListener('click', () => panel.send({ op: button.dataset.needle }));
  }
  q('[data-needle-centre]').addEventListener('click', () => panel.send(centreMove(panel.last())));
  const drag = q('[data-needle-drag]');
  drag.addEventListener('change', () => setNeedleDrag(drag.checked));

  const step = q('[data-needle-step]');
  for (const button of body.querySelectorAll('[data-jog]')) {
    button.addEventListener('click', () => {
      const value = Number(button.dataset.sign) * Number(step.value) * 1e-6;
      panel.send({ op: 'needle_move', relative: true, [button.dataset.jog]: value });
    });
  }

  const rotation = q('[data-needle-rotation]');
  const rotationValue = q('[data-needle-rotation-value]');
  rotation.addEventListener('input', () => setText(rotationValue, `${rotation.value}°`));
  rotation.addEventListener('change', () => panel.send({ op: 'needle_rotate', rotation: Number(rotation.value) * degree }));

  const adaptor = q('[data-adaptor]');
  adaptor.addEventListener('click', () => panel.send({ op: 'needle_adaptor', on: !(panel.last()?.manipulator?.adaptor ?? false) }));

  const event = q('[data-lift-event]');
  const load = q('[data-piece-load]');
  panel.updater((s) => {
    const m = s.manipulator;
    setText(adaptor, m.adaptor ? '卸下铜块' : '装上铜块');
    const eventText = m.event ?? '';
    setHidden(event, eventText === '');
    setText(event, eventText);
    const loaded = loadText(m.load);
    setHidden(load, loaded === '');
    setText(load, loaded);
  });

  const status = q('[data-needle-status]');
  const touch = q('[data-touch]');
  const view = q('[data-needle-view]');
  const tip = q('[data-needle-tip]');
  panel.updater((s) => {
    const m = s.manipulator;
    setText(status, needleStatusText(m, panel.hold('needle', m.moving)));
    setHidden(touch, !m.touch);
    setText(view, viewText(s, paneRatio('sem'), paneRatio('fib')));
    setText(tip, tipText(m.tip));
    setRange(rotation, Number(fixed(m.rotation / degree, 1)));
  });
}
