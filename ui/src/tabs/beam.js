// The SEM and FIB tabs: one template with the beam as its parameter. Every control sends a
// partial column update of the fields it changes; the preset lists come from the column's
// presets, fetched again whenever the machine's ion source changes.

import { canonicalText, fetchPresets } from '../client.js';
import { degree, fixed, formatCurrent } from '../format.js';
import { attachSpringSlider, springSliderMarkup } from '../widgets.js';
import {
  byData, checkBox, el, fieldset, labelled, numberField, onEnter, select, setChecked, setRange, setText, setValue,
  shortest, signedOffset, slider,
} from '../panelkit.js';

export const FIELD_WIDTHS_UM = [2000, 1000, 500, 200, 100, 50, 20, 10, 5, 2, 1];
export const LINE_INTEGRATIONS = [1, 2, 4, 8, 16, 32];
export const SCAN_ROTATIONS = [0, 90, 180, 270];
export const SPECIES_NAMES = { xe: 'Xe', ar: 'Ar', o2: 'O₂', n2: 'N₂', ga: 'Ga' };
export const FOCUS_RANGES = [['±10 µm', 10], ['±100 µm', 100], ['±1 mm', 1000]];
export const AUTO_FUNCTIONS = [['focus', '自动对焦'], ['stigmator', '自动消像散'], ['contrast_brightness', '自动亮度对比度']];

export const stigmatorRange = (beam) => (beam === 'ion' ? 3 : 1);

/** A preset voltage: kV in its shortest form (500 V reads 0.5 kV). */
export const voltageText = (v) => `${shortest(v / 1000)} kV`;

/** A preset dwell time: whole ns below 1 µs, else µs in its shortest form. */
export function dwellText(s) {
  if (s < 1e-6) return `${fixed(s * 1e9, 0)} ns`;
  return `${shortest(s * 1e6)} µs`;
}

export const resolutionText = ([w, h]) => `${w}×${h}`;
export const detectorText = ([detector, mode]) => `${String(detector).toUpperCase()} · ${String(mode).toUpperCase()}`;
export const speciesText = (id) => SPECIES_NAMES[id] ?? String(id);

/** A field-width choice in µm: from 1000 µm as mm ("2 mm"), below as µm ("500 µm"). */
export const fieldWidthText = (um) => (um >= 1000 ? `${shortest(um / 1000)} mm` : `${um} µm`);

/** The scan rotation shown by the select: whole degrees brought into 0 … 360 (-90° shows as 270). */
export function scanRotationDegrees(rad) {
  const d = Math.round(rad / degree);
  return ((d % 360) + 360) % 360;
}

/** The status text of a column. */
export function beamStatusText(b) {
  if (b.switching) return '切换气体中…';
  if (b.active) {
    const d = b.probe_diameter;
    return `束斑 ${fixed(d * 1e9, d < 1e-7 ? 1 : 0)} nm`;
  }
  return '束流未到样品';
}

export const surfaceAngleText = (b) => `束–表面 ${fixed(b.surface_angle / degree, 1)}°`;

/** The index of the first entry equal to the current value (keys in any order), or -1. */
export function presetIndex(entries, current) {
  const wanted = canonicalText(current);
  return entries.findIndex((entry) => canonicalText(entry) === wanted);
}

/**
 * A sender of one half of a pair (stigmator, beam shift). The other half comes from the last pair
 * this sender sent while any of its sends is still unanswered, and from the state once all are:
 * a quick change of Y right after X keeps the new X instead of the X of a state that predates it.
 */
export function makePairSender(current, send) {
  let sent = null;
  let unanswered = 0;
  return async function sendHalf(index, value) {
    const base = unanswered > 0 && sent !== null ? sent : current();
    const pair = index === 0 ? [value, base[1]] : [base[0], value];
    sent = pair;
    unanswered += 1;
    try {
      await send(pair);
    } finally {
      unanswered -= 1;
    }
  };
}

/** The preset selects: data-key, the presets list, the state's value, the option text. */
const PRESET_SELECTS = [
  ['voltage', 'voltages', (b) => b.voltage, voltageText],
  ['current', 'currents', (b) => b.current, formatCurrent],
  ['species', 'species', (b) => b.species, speciesText],
  ['dwell_time', 'dwell_times', (b) => b.dwell_time, dwellText],
  ['resolution', 'resolutions', (b) => b.resolution, resolutionText],
  ['detector', 'detectors', (b) => [b.detector, b.mode], detectorText],
];

export function beamMarkup(body, beam) {
  const doc = body.ownerDocument;
  const presetSelect = (key) => el(doc, 'select', { dataset: { key } });
  const range = stigmatorRange(beam);

  body.append(fieldset(doc, '束流', {},
    labelled(doc, '电压', presetSelect('voltage')),
    labelled(doc, '束流', presetSelect('current')),
    beam === 'ion' ? labelled(doc, '离子', presetSelect('species')) : null,
    checkBox(doc, '开', { dataset: { key: 'on' } }),
    checkBox(doc, '消隐', { dataset: { key: 'blanked' } }),
    el(doc, 'span', { className: 'muted', dataset: { status: '' } })));

  const hfwRow = el(doc, 'div', { className: 'step-row' },
    numberField(doc, { dataset: { key: 'horizontal_field_width' } }),
    select(doc, [['', '预设'], ...FIELD_WIDTHS_UM.map((um) => [um, fieldWidthText(um)])], '', { title: '常用视场', dataset: { hfwPreset: '' } }),
    el(doc, 'button', { type: 'button', textContent: '÷2', title: '放大一倍', dataset: { hfwZoom: '0.5' } }),
    el(doc, 'button', { type: 'button', textContent: '×2', title: '缩小一倍', dataset: { hfwZoom: '2' } }));
  const stig = (axis, key) => labelled(doc, [`像散 ${axis} `, el(doc, 'span', { dataset: { value: key } })],
    slider(doc, -range, range, 0.001, { value: '0', dataset: { range: key } }));
  body.append(fieldset(doc, ['聚焦与像散 ', el(doc, 'span', { className: 'muted', dataset: { angle: '' } })], {},
    labelled(doc, 'WD (mm)', numberField(doc, { dataset: { key: 'working_distance' } })),
    springSliderMarkup(`wd-${beam}`, '对焦（拖动，松手回中）', FOCUS_RANGES, 1, doc),
    labelled(doc, 'HFW (µm)', hfwRow),
    stig('X', 'stig_x'),
    stig('Y', 'stig_y')));

  const shift = (axis, key) => labelled(doc, `Shift ${axis} (µm)`, el(doc, 'div', { className: 'step-row' },
    slider(doc, -50, 50, 0.05, { value: '0', dataset: { range: key } }),
    numberField(doc, { className: 'narrow', dataset: { key } })));
  body.append(fieldset(doc, '扫描', {},
    shift('X', 'shift_x'),
    shift('Y', 'shift_y'),
    labelled(doc, '扫描旋转', select(doc, SCAN_ROTATIONS.map((d) => [d, `${d}°`]), 0, { dataset: { key: 'scan_rotation' } })),
    labelled(doc, 'Dwell', presetSelect('dwell_time')),
    labelled(doc, '行积分', select(doc, LINE_INTEGRATIONS.map((n) => [n, String(n)]), 1, { dataset: { key: 'line_integration' } })),
    labelled(doc, '分辨率', presetSelect('resolution'))));

  const level = (caption, key) => labelled(doc, [`${caption} `, el(doc, 'span', { dataset: { value: key } })],
    slider(doc, 0, 1, 0.005, { value: '0', dataset: { key } }));
  body.append(fieldset(doc, '探测器', {},
    labelled(doc, '探测器 / 信号', presetSelect('detector')),
    level('亮度', 'brightness'),
    level('对比度', 'contrast')));

  body.append(fieldset(doc, '自动', {},
    ...AUTO_FUNCTIONS.map(([fn, text]) => el(doc, 'button', { type: 'button', textContent: text, dataset: { auto: fn } }))));
}

export function bindBeam(body, beam, panel) {
  const last = panel.last;
  const beamOf = () => last()?.[beam] ?? null;
  const send = (update) => panel.sendBeam(beam, update);
  const key = (k) => byData(body, 'data-key', k);
  const rangeInput = (k) => byData(body, 'data-range', k);
  const valueText = (k) => byData(body, 'data-value', k);

  // Lengths typed in mm or µm.
  const wd = key('working_distance');
  const hfw = key('horizontal_field_width');
  onEnter(wd, 'WD (mm)', (v) => send({ working_distance: v * 0.001 }), panel.report);
  onEnter(hfw, 'HFW (µm)', (v) => send({ horizontal_field_width: v * 1e-6 }), panel.report);
  attachSpringSlider(body, `wd-${beam}`, {
    base: () => (beamOf() ? beamOf().working_distance * 1e6 : 0),
    move: (um) => send({ working_distance: um * 1e-6 }),
    format: (offset) => `${signedOffset(offset)} µm`,
  });
  const hfwPreset = body.querySelector('[data-hfw-preset]');
  hfwPreset.addEventListener('change', () => {
    const um = hfwPreset.value;
    hfwPreset.value = '';
    if (um !== '') send({ horizontal_field_width: Number(um) * 1e-6 });
  });
  for (const button of body.querySelectorAll('[data-hfw-zoom]')) {
    button.addEventListener('click', () => {
      if (beamOf()) send({ horizontal_field_width: beamOf().horizontal_field_width * Number(button.dataset.hfwZoom) });
    });
  }

  // The pairs: stigmator (no unit) and beam shift (µm on the page, metres sent).
  const sendStigmator = makePairSender(() => beamOf()?.stigmator ?? [0, 0], (pair) => send({ stigmator: pair }));
  const sendShift = makePairSender(() => beamOf()?.beam_shift ?? [0, 0], (pair) => send({ beam_shift: pair }));
  const pairSliders = [['stig_x', 0, sendStigmator, 1], ['stig_y', 1, sendStigmator, 1], ['shift_x', 0, sendShift, 1e-6], ['shift_y', 1, sendShift, 1e-6]];
  for (const [k, index, sendHalf, factor] of pairSliders) {
    const input = rangeInput(k);
    input.addEventListener('input', () => sendHalf(index, Number(input.value) * factor));
    input.addEventListener('pointerup', () => input.blur());
  }
  onEnter(key('shift_x'), 'Shift X (µm)', (v) => sendShift(0, v * 1e-6), panel.report);
  onEnter(key('shift_y'), 'Shift Y (µm)', (v) => sendShift(1, v * 1e-6), panel.report);

  const scanRotation = key('scan_rotation');
  scanRotation.addEventListener('change', () => send({ scan_rotation: Number(scanRotation.value) * degree }));
  const lineIntegration = key('line_integration');
  lineIntegration.addEventListener('change', () => send({ line_integration: Number(lineIntegration.value) }));
  for (const k of ['on', 'blanked']) {
    const box = key(k);
    box.addEventListener('change', () => send({ [k]: box.checked }));
  }
  for (const k of ['brightness', 'contrast']) {
    const input = key(k);
    input.addEventListener('input', () => send({ [k]: Number(input.value) }));
  }
  for (const button of body.querySelectorAll('[data-auto]')) {
    button.addEventListener('click', async () => {
      button.disabled = true;
      try {
        await panel.send({ op: 'auto_function', beam, function: button.dataset.auto });
      } finally {
        button.disabled = false;
      }
    });
  }

  // Presets: the reply of the newest fetch, for the ion source last seen.
  let presets = null;
  let ionSource = null;
  let asked = 0;
  for (const [k, list] of PRESET_SELECTS) {
    const node = key(k);
    if (!node) continue;
    node.addEventListener('change', () => {
      const entry = presets?.[list]?.[Number(node.value)];
      if (entry === undefined) return;
      send(k === 'detector' ? { detector: entry[0], mode: entry[1] } : { [k]: entry });
    });
  }

  // Updaters, in the order the tab shows them.
  panel.updater((s) => setValue(wd, fixed(s[beam].working_distance * 1000, 4)));
  panel.updater((s) => setValue(hfw, fixed(s[beam].horizontal_field_width * 1e6, 2)));
  for (const [k, index] of [['stig_x', 0], ['stig_y', 1]]) {
    const input = rangeInput(k);
    const text = valueText(k);
    panel.updater((s) => {
      const v = s[beam].stigmator[index];
      setRange(input, v);
      setText(text, fixed(v, 3));
    });
  }
  for (const [k, index] of [['shift_x', 0], ['shift_y', 1]]) {
    const input = rangeInput(k);
    panel.updater((s) => setRange(input, s[beam].beam_shift[index] * 1e6));
  }
  for (const [k, index] of [['shift_x', 0], ['shift_y', 1]]) {
    const input = key(k);
    panel.updater((s) => setValue(input, fixed(s[beam].beam_shift[index] * 1e6, 2)));
  }
  panel.updater((s) => {
    if (scanRotation.ownerDocument.activeElement === scanRotation) return;
    const d = scanRotationDegrees(s[beam].scan_rotation);
    const index = SCAN_ROTATIONS.indexOf(d);
    if (scanRotation.selectedIndex !== index) scanRotation.selectedIndex = index;
  });
  panel.updater((s) => {
    if (lineIntegration.ownerDocument.activeElement === lineIntegration) return;
    const index = LINE_INTEGRATIONS.indexOf(s[beam].line_integration);
    if (lineIntegration.selectedIndex !== index) lineIntegration.selectedIndex = index;
  });
  for (const k of ['on', 'blanked']) {
    const box = key(k);
    panel.updater((s) => setChecked(box, Boolean(s[beam][k])));
  }
  for (const k of ['brightness', 'contrast']) {
    const input = key(k);
    const text = valueText(k);
    panel.updater((s) => {
      setRange(input, s[beam][k]);
      setText(text, `${Math.round(s[beam][k] * 100)}%`);
    });
  }
  const status = body.querySelector('[data-status]');
  const angle = body.querySelector('[data-angle]');
  panel.updater((s) => {
    setText(status, beamStatusText(s[beam]));
    setText(angle, surfaceAngleText(s[beam]));
  });
  for (const [k, list, current, text] of PRESET_SELECTS) {
    const node = key(k);
    if (!node) continue;
    let written = null;
    panel.updater((s) => {
      if (presets === null || node.ownerDocument.activeElement === node) return;
      const entries = Array.isArray(presets[list]) ? presets[list] : [];
      const texts = entries.map(text);
      const signature = JSON.stringify(texts);
      if (signature !== written) {
        node.replaceChildren(...texts.map((t, i) => el(node.ownerDocument, 'option', { value: String(i), textContent: t })));
        written = signature;
      }
      const index = presetIndex(entries, current(s[beam]));
      if (node.selectedIndex !== index) node.selectedIndex = index;
    });
  }
  panel.updater((s) => {
    const source = s.machine.ion_source;
    if (source === ionSource) return;
    ionSource = source;
    asked += 1;
    const mine = asked;
    fetchPresets(beam).then((reply) => {
      if (mine !== asked) return;
      presets = reply;
      panel.refresh();
    }, () => {});
  });
}
