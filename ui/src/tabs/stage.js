// The stage tab: typed coordinates, stop, the touch alarm, the Z spring slider and steps, the tilt
// and rotation sliders with the column button, the holder's pretilt, the Z link and, at its foot,
// the saved positions.

import { degree, fixed } from '../format.js';
import { attachSpringSlider, springSliderMarkup } from '../widgets.js';
import {
  byData, el, fieldset, labelled, numberField, onEnter, select, setHidden, setRange, setText, setValue, signedOffset,
  slider,
} from '../panelkit.js';

/** The typed fields: key, caption, factor (SI per shown unit) and decimals shown. */
export const STAGE_FIELDS = [
  { key: 'x', caption: 'X (mm)', factor: 0.001, decimals: 4 },
  { key: 'y', caption: 'Y (mm)', factor: 0.001, decimals: 4 },
  { key: 'z', caption: 'Z (mm)', factor: 0.001, decimals: 4 },
  { key: 'tilt', caption: 'T (°)', factor: degree, decimals: 2 },
  { key: 'rotation', caption: 'R (°)', factor: degree, decimals: 2 },
];

export const HARDWARE_NAMES = {
  sem_pole_piece: 'SEM 物镜', fib_lens: 'FIB 物镜', gis_nozzle: 'GIS 针', easylift_needle: 'EasyLift 针',
};

export const LINK_TEXTS = {
  disabled: 'Z 未链接', unknown: 'Z 链接：未知', rough: 'Z 链接：粗略', correct: 'Z 链接：正确',
};

export const Z_SPRING_RANGES = [['±20 µm', 20], ['±200 µm', 200], ['±2 mm', 2000]];
export const Z_STEPS = [1, 5, 10, 50, 100, 500];

/** The text a stage field shows for a value in SI units. */
export function stageFieldText(field, value) {
  return fixed(value / field.factor, field.decimals);
}

/** The touch badge's text, or '' when no part was touched. */
export function touchText(touch) {
  if (touch === null || touch === undefined) return '';
  return `Touch Alarm：会撞到${HARDWARE_NAMES[touch] ?? touch}，已停在安全位置`;
}

/** The column button's text: the angle between the columns in whole degrees. */
export function columnButtonText(columnAngle) {
  return `${fixed(columnAngle / degree, 0)}°`;
}

export function stageMarkup(body) {
  const doc = body.ownerDocument;
  const moving = el(doc, 'span', { className: 'muted', dataset: { moving: '' } });
  const fields = STAGE_FIELDS.map((f) => labelled(doc, f.caption, numberField(doc, { dataset: { key: f.key } })));
  const touch = el(doc, 'span', { className: 'badge alarm', hidden: true, dataset: { stageTouch: '' } });
  body.append(fieldset(doc, ['台子（Enter 移动到） ', moving], { dataset: { group: 'stage' } },
    ...fields,
    el(doc, 'button', { type: 'button', textContent: '停止', dataset: { stop: '' } }),
    touch));

  const zStep = el(doc, 'div', { className: 'step-row' },
    el(doc, 'button', { type: 'button', textContent: 'Z− 上升', title: 'Z 减小：样品上升，离物镜更近（原始坐标）', dataset: { zStep: -1 } }),
    select(doc, Z_STEPS.map((n) => [n, `${n} µm`]), 10, { dataset: { zStepSize: '' } }),
    el(doc, 'button', { type: 'button', textContent: 'Z+ 下降', title: 'Z 增大：样品下降，离物镜更远（原始坐标）', dataset: { zStep: 1 } }));
  const tiltButtons = el(doc, 'div', { className: 'step-row' },
    el(doc, 'button', { type: 'button', textContent: '0°', dataset: { tiltTo: '0' } }),
    el(doc, 'button', { type: 'button', textContent: '52°', title: 'FIB 垂直于台面：台子倾转 = 两镜筒夹角', dataset: { tiltTo: 'column' } }),
    el(doc, 'button', { type: 'button', textContent: '−1°', dataset: { tiltStep: -1 } }),
    el(doc, 'button', { type: 'button', textContent: '+1°', dataset: { tiltStep: 1 } }));
  body.append(fieldset(doc, '拖动调节', { className: 'stage-drag' },
    springSliderMarkup('z', 'Z 高度（右拖 Z 增大＝样品下降、离物镜远；松手回中）', Z_SPRING_RANGES, 1, doc),
    labelled(doc, 'Z 步进', zStep),
    labelled(doc, ['T ', el(doc, 'span', { dataset: { sliderValue: 'tilt' } })],
      slider(doc, -38, 90.3, 0.1, { className: 'wide', value: '0', dataset: { slider: 'tilt' } }), tiltButtons),
    labelled(doc, ['R ', el(doc, 'span', { dataset: { sliderValue: 'rotation' } })],
      slider(doc, -180, 180, 0.5, { className: 'wide', value: '0', dataset: { slider: 'rotation' } }))));

  body.append(fieldset(doc, '座子与 Z', {},
    labelled(doc, ['座子预倾 ', el(doc, 'span', { dataset: { pretiltValue: '' } })],
      slider(doc, -70, 70, 0.5, { value: '0', dataset: { pretilt: '' } })),
    el(doc, 'button', { type: 'button', textContent: 'Link Z to FWD', title: '把当前 SEM 焦距写成台子 Z（先对好焦）', dataset: { link: '' } }),
    el(doc, 'span', { className: 'badge', dataset: { linkState: '' } })));

  body.append(el(doc, 'div', { dataset: { positionList: '' } }));
}

export function bindStage(body, panel) {
  const last = panel.last;
  const move = (fields) => panel.send({ op: 'move_stage', ...fields });
  const q = (selector) => body.querySelector(selector);

  // Typed coordinates: an absolute move of one axis; the field keeps the focus and its text.
  for (const f of STAGE_FIELDS) {
    const input = byData(body, 'data-key', f.key);
    onEnter(input, f.caption, (v) => move({ [f.key]: v * f.factor }), panel.report);
  }
  q('[data-stop]').addEventListener('click', () => panel.send({ op: 'stop_stage' }));

  // Z height: the spring slider drives the target around the value it had when grabbed.
  attachSpringSlider(body, 'z', {
    base: () => (last() ? last().stage_target.z * 1e6 : 0),
    move: (um) => move({ z: um * 1e-6 }),
    format: (offset) => `${signedOffset(offset)} µm`,
  });
  const stepSize = q('[data-z-step-size]');
  for (const button of body.querySelectorAll('[data-z-step]')) {
    button.addEventListener('click', () => {
      move({ z: Number(button.dataset.zStep) * Number(stepSize.value) * 1e-6, relative: true });
    });
  }

  const tilt = byData(body, 'data-slider', 'tilt');
  const rotation = byData(body, 'data-slider', 'rotation');
  tilt.addEventListener('input', () => move({ tilt: Number(tilt.value) * degree }));
  rotation.addEventListener('input', () => move({ rotation: Number(rotation.value) * degree }));
  const column = byData(body, 'data-tilt-to', 'column');
  byData(body, 'data-tilt-to', '0').addEventListener('click', () => move({ tilt: 0 }));
  column.addEventListener('click', () => {
    if (last()) move({ tilt: last().machine.column_angle });
  });
  for (const button of body.querySelectorAll('[data-tilt-step]')) {
    button.addEventListener('click', () => move({ tilt: Number(button.dataset.tiltStep) * degree, relative: true }));
  }

  const pretilt = q('[data-pretilt]');
  const pretiltValue = q('[data-pretilt-value]');
  pretilt.addEventListener('input', () => {
    setText(pretiltValue, `${fixed(Number(pretilt.value), 1)}°`);
    panel.send({ op: 'set_pretilt', pretilt: Number(pretilt.value) * degree });
  });
  q('button[data-link]').addEventListener('click', () => panel.send({ op: 'link_z' }));

  for (const f of STAGE_FIELDS) {
    const input = byData(body, 'data-key', f.key);
    panel.updater((s) => setValue(input, stageFieldText(f, s.stage[f.key])));
  }
  for (const [key, input] of [['tilt', tilt], ['rotation', rotation]]) {
    const text = byData(body, 'data-slider-value', key);
    panel.updater((s) => {
      const degrees = s.stage_target[key] / degree;
      setRange(input, degrees);
      setText(text, `${fixed(degrees, 1)} °`);
    });
  }
  panel.updater((s) => setText(column, columnButtonText(s.machine.column_angle)));

  const touch = q('[data-stage-touch]');
  const moving = q('[data-moving]');
  const link = q('[data-link-state]');
  panel.updater((s) => {
    const touched = touchText(s.touch);
    setHidden(touch, touched === '');
    setText(touch, touched);
    setText(moving, panel.hold('stage', s.moving) ? '移动中…' : '');
    setText(link, LINK_TEXTS[s.link] ?? String(s.link));
    if (link.dataset.link !== s.link) link.dataset.link = s.link;
    if (pretilt.ownerDocument.activeElement !== pretilt) {
      setRange(pretilt, Number(fixed(s.holder.pretilt / degree, 1)));
      setText(pretiltValue, `${pretilt.value}°`);
    }
  });
}
