// The ground-truth tab: what the simulator knows and a real instrument would not say (true sample
// distance, defocus, astigmatism and landing offset of each beam, the sample's height, the layers
// under the SEM centre cross, the thinnest wall there) and two shortcuts that focus a beam exactly.

import { errorText, fetchThinnest } from '../client.js';
import { degree, fixed } from '../format.js';
import { startPoll } from '../senders.js';
import { el, fieldset, setText } from '../panelkit.js';

export const THINNEST_INTERVAL_MS = 1000;

export const MATERIAL_NAMES = {
  silicon: '硅', oxide: '氧化物', gold: '金', aluminium: '铝（样品座）', copper: '铜（载网）', carbon: '碳（支持膜）', ice: '冰',
  cytoplasm: '细胞质', nucleus: '细胞核', lipid: '脂质', platinum_sputter: '金属 Pt', platinum_gis: 'GIS Pt', tungsten: '钨',
  pt_precursor: 'Pt 前驱体（未固化）',
};

const THINNEST_TITLE = '以中心十字落在样品上的那一点为准，找穿过它的最短实体弦：平躺的片、竖着的片都按真实厚度算';
const READING_LIMIT = 1.999e-5;

export const materialName = (m) => MATERIAL_NAMES[m] ?? String(m);

/** A thickness: the reading's limit as `atLimit`, µm with two decimals from 1 µm, else whole nm. */
export function thicknessText(m, atLimit) {
  if (m >= READING_LIMIT) return atLimit;
  return m >= 1e-6 ? `${fixed(m * 1e6, 2)} µm` : `${fixed(m * 1e9, 0)} nm`;
}

function beamLine(name, b) {
  const d = fixed(b.sample_distance * 1000, 4);
  const f = fixed((b.sample_distance - b.working_distance) * 1e6, 1);
  const a = fixed(b.astigmatism * 1e6, 1);
  const [x, y] = b.image_offset.map((v) => fixed(v * 1e6, 2));
  return `${name}  样品距 ${d} mm  离焦 ${f} µm  像散 ${a} µm  落点偏移 (${x}, ${y}) µm`;
}

/** The four lines of the truth text of a state. */
export function truthText(s) {
  const layers = Array.isArray(s.centre_layers) && s.centre_layers.length > 0
    ? s.centre_layers.map(([m, t]) => `${materialName(m)} ${thicknessText(t, '≥ 20 µm（到读数下限）')}`).join(' / ')
    : '无';
  return [
    beamLine('SEM', s.electron),
    beamLine('FIB', s.ion),
    `样品高度 ${fixed(s.specimen.z * 1e6, 1)} µm（相对共心点）`,
    `SEM 中心十字下沿电子束的实体层（从上往下，20 µm 内）：${layers}`,
  ].join('\n');
}

/** The thinnest text of a `thinnest` reply. */
export function thinnestText(reading) {
  if (reading === null || reading === undefined) return '中心十字处最薄方向厚度：十字下没有样品';
  const u = Math.round(reading.tilt_from_normal / degree);
  const kind = u < 30 ? '接近平躺' : u > 60 ? '接近竖直' : '斜';
  return `中心十字处最薄方向厚度（薄片厚度）：${materialName(reading.material)} ${thicknessText(reading.thickness, '≥ 20 µm')}（最薄方向偏离样品法向 ${u}°，${kind}的片）`;
}

export function truthMarkup(body) {
  const doc = body.ownerDocument;
  body.append(
    el(doc, 'div', { className: 'truth', dataset: { truth: '' } }),
    el(doc, 'div', { className: 'truth', title: THINNEST_TITLE, dataset: { thinnest: '' } }),
    fieldset(doc, '沙盒捷径', {},
      el(doc, 'button', { type: 'button', textContent: 'SEM 对到样品', dataset: { cheatFocus: 'electron' } }),
      el(doc, 'button', { type: 'button', textContent: 'FIB 对到样品', dataset: { cheatFocus: 'ion' } })),
  );
}

export function bindTruth(body, panel) {
  for (const button of body.querySelectorAll('[data-cheat-focus]')) {
    button.addEventListener('click', () => {
      const s = panel.last();
      if (!s) return;
      const beam = button.dataset.cheatFocus;
      panel.sendBeam(beam, { working_distance: s[beam].sample_distance });
    });
  }
  const truth = body.querySelector('[data-truth]');
  panel.updater((s) => setText(truth, truthText(s)));
}

const HIDDEN = Symbol('hidden');

/**
 * Asks for the thinnest-lamella reading every second while the tab is shown, one request at a
 * time; a reply that a newer request overtook is dropped. Errors go to the panel's error line.
 */
export function startTruthPoll(body, panel, { timers = globalThis } = {}) {
  const text = body.querySelector('[data-thinnest]');
  return startPoll(() => (body.hidden ? HIDDEN : fetchThinnest()), (reply) => {
    if (reply !== HIDDEN) setText(text, thinnestText(reply));
  }, {
    intervalMs: THINNEST_INTERVAL_MS,
    immediate: false,
    timers,
    onError: (error) => panel.report(errorText(error)),
  });
}
