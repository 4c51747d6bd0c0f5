// The machine tab: one of the built-in machine presets, or a geometry set by hand (angle between
// the columns, coincident working distances, ion source, stage tilt range).

import { applyChange, canonicalText, errorText, fetchMachinePresets, sendOp, subscribeState } from '../client.js';
import { degree, fixed } from '../format.js';
import {
  byData, el, fieldset, labelled, notANumberText, numberField, readNumber, select, setText, setValue, slider,
} from '../panelkit.js';

export const ION_SOURCES = [['plasma', '等离子（Xe/Ar/O₂/N₂）'], ['gallium', 'Ga 液态金属']];
const NOTE = '换机器会停掉正在进行的加工；换离子源时离子束流会换到最接近的档位。样品留在原来相对共心点的位置，两个镜筒自动对焦到新的共心工作距离。';

/** The typed geometry fields: data-m key, caption (for messages), factor to SI. */
export const GEOMETRY_FIELDS = [
  ['angle', '两镜筒夹角', degree],
  ['sem_wd', 'SEM 共心工作距离 (mm)', 0.001],
  ['fib_wd', 'FIB 共心工作距离 (mm)', 0.001],
  ['tilt_min', '台子倾转范围 (°)', degree],
  ['tilt_max', '台子倾转范围 (°)', degree],
];

/**
 * The hand-set machine the fields describe ({texts} by data-m key), or {refused: caption} for the
 * first field whose text is not a number: nothing is sent then.
 */
export function customMachine(texts, ionSource) {
  const values = {};
  for (const [key, caption, factor] of GEOMETRY_FIELDS) {
    const v = readNumber(texts[key]);
    if (v === null) return { refused: caption };
    values[key] = v * factor;
  }
  return {
    machine: {
      preset: 'custom',
      column_angle: values.angle,
      sem_wd: values.sem_wd,
      fib_wd: values.fib_wd,
      ion_source: ionSource,
      tilt_range: [values.tilt_min, values.tilt_max],
    },
  };
}

/** The source line of a machine: where the preset's geometry comes from, or "自定义参数". */
export function sourceText(presets, preset) {
  const entry = presets.find((p) => p.id === preset);
  return entry ? `数据来源：${entry.source}` : '自定义参数';
}

export function MachineTab(body, report) {
  const doc = body.ownerDocument;
  const m = (key, node) => {
    node.dataset.m = key;
    return node;
  };
  const presetSelect = m('preset', el(doc, 'select'));
  const source = el(doc, 'span', { className: 'muted', textContent: '自定义参数', dataset: { mSource: '' } });
  body.append(fieldset(doc, '机型', { className: 'machine-preset' }, labelled(doc, '预设', presetSelect), source));

  const angleRange = m('angle-range', slider(doc, 30, 90, 0.5, { value: '52' }));
  const field = (key) => m(key, numberField(doc, { className: 'narrow' }));
  const angle = field('angle');
  const angleText = el(doc, 'span', { dataset: { mAngleValue: '' } });
  const ionSource = m('ion_source', select(doc, ION_SOURCES, 'plasma'));
  const fields = { angle, sem_wd: field('sem_wd'), fib_wd: field('fib_wd'), tilt_min: field('tilt_min'), tilt_max: field('tilt_max') };
  body.append(fieldset(doc, '几何（改完点「应用」）', {},
    labelled(doc, ['两镜筒夹角 ', angleText], el(doc, 'div', { className: 'step-row' }, angleRange, angle)),
    labelled(doc, 'SEM 共心工作距离 (mm)', fields.sem_wd),
    labelled(doc, 'FIB 共心工作距离 (mm)', fields.fib_wd),
    labelled(doc, '离子源', ionSource),
    labelled(doc, '台子倾转范围 (°)', el(doc, 'div', { className: 'step-row' }, fields.tilt_min, '–', fields.tilt_max)),
    el(doc, 'button', { type: 'button', textContent: '应用', dataset: { mApply: '' } }),
    el(doc, 'span', { className: 'muted', textContent: NOTE, dataset: { mNote: '' } })));

  let presets = [];
  let last = null;
  let dirty = false;
  let shownText = '';

  function show(machine) {
    if (presetSelect.value !== machine.preset) presetSelect.value = machine.preset;
    setText(source, sourceText(presets, machine.preset));
    if (dirty) return;
    const degrees = fixed(machine.column_angle / degree, 1);
    setValue(angle, degrees);
    setText(angleText, `${degrees}°`);
    setValue(angleRange, Number(degrees));
    setValue(fields.sem_wd, fixed(machine.sem_wd * 1000, 2));
    setValue(fields.fib_wd, fixed(machine.fib_wd * 1000, 2));
    setValue(ionSource, machine.ion_source);
    setValue(fields.tilt_min, fixed(machine.tilt_range[0] / degree, 1));
    setValue(fields.tilt_max, fixed(machine.tilt_range[1] / degree, 1));
  }

  async function send(machine) {
    try {
      await applyChange(async () => {
        const reply = await sendOp({ op: 'set_machine', machine });
        dirty = false;
        return reply;
      });
    } catch (error) {
      report(errorText(error));
    }
  }

  fetchMachinePresets().then((list) => {
    presets = Array.isArray(list) ? list : [];
    presetSelect.replaceChildren(
      ...presets.map((p) => el(doc, 'option', { value: String(p.id), textContent: String(p.name) })),
      el(doc, 'option', { value: 'custom', textContent: '自定义' }),
    );
    if (last) show(last.machine);
  }, (error) => report(errorText(error)));

  presetSelect.addEventListener('change', () => {
    const entry = presets.find((p) => p.id === presetSelect.value);
    if (entry) send(entry.machine);
  });
  for (const node of [...Object.values(fields), ionSource]) {
    node.addEventListener('input', () => { dirty = true; });
  }
  angleRange.addEventListener('input', () => {
    angle.value = angleRange.value;
    setText(angleText, `${angleRange.value}°`);
    dirty = true;
  });
  angle.addEventListener('change', () => {
    const v = readNumber(angle.value);
    if (v !== null) angleRange.value = String(v);
  });
  byData(body, 'data-m-apply', '').addEventListener('click', () => {
    const texts = Object.fromEntries(Object.entries(fields).map(([k, node]) => [k, node.value]));
    const result = customMachine(texts, ionSource.value);
    if (result.refused) report(notANumberText(result.refused));
    else send(result.machine);
  });

  subscribeState((state) => {
    if (!state) return;
    last = state;
    const text = canonicalText(state.machine);
    if (text === shownText) return;
    shownText = text;
    show(state.machine);
  });
}
