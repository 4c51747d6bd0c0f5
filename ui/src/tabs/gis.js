// The GIS and coating tab: one row per gas injection port (heating, insertion, valve, crucible
// set point), the sputter coater, the coatings on the sample and the way to the Pt target.

import { fixed } from '../format.js';
import { el, fieldset, labelled, select, setHidden, setText, setValue } from '../panelkit.js';

/** Each gas: its name in this tab and its short name in the header's pills. */
export const GASES = {
  pt_dep: { name: 'Pt 沉积', short: 'Pt' },
  c_dep: { name: 'C 沉积', short: 'C' },
  w_dep: { name: 'W 沉积', short: 'W' },
  ins_dep: { name: '绝缘沉积', short: '绝缘' },
  enh_etch: { name: '增强刻蚀', short: '增强刻蚀' },
};
export const COATING_NAMES = {
  platinum_gis: 'GIS Pt（有机金属）', pt_precursor: 'GIS Pt 前驱体', platinum_sputter: '金属 Pt', carbon: 'C', oxide: '绝缘层',
};
export const COAT_SECONDS = [5, 10, 15, 30, 60, 120];
export const COAT_CURRENTS = [10, 20, 30, 40];

const SETPOINT_TITLE = '坩埚温度：到温才能开阀。温度越高前驱体蒸气压越高，出气越多，喷镀越厚、沉积越快（约每 10 °C 翻一倍）';
const VALVE_TITLE = '开阀 = 不打束直接喷镀（冷冻喷镀），一直开着会一直镀。用束沉积（画带气体的图形）不需要开阀，加工时自动供气';

/** The crucible set points offered for a working temperature w: 25, 30, … up to w + 25, and w. */
export function setpointChoices(w) {
  const values = [];
  for (let t = 25; t <= w + 25; t += 5) values.push(t);
  if (!values.includes(w)) values.push(w);
  values.sort((a, b) => a - b);
  return values.map((t) => [t, `${t} °C${t === w ? '（常用）' : ''}`]);
}

export function heatText(g) {
  if (g.heat === 'heating') return `加热中 ${Math.round(g.heat_progress * 100)}%`;
  return g.heat === 'cold' ? '冷' : '已热';
}

export function temperatureText(g) {
  const t = `${fixed(g.temperature, 1)} °C`;
  return g.heat === 'cold' ? t : `${t} · 出气 ${Math.round(g.flux * 100)}%`;
}

/** A coating thickness: µm with two decimals from 1 µm, else nm with one decimal. */
export function coatingThickness(m) {
  return m >= 1e-6 ? `${fixed(m * 1e6, 2)} µm` : `${fixed(m * 1e9, 1)} nm`;
}

/** The text of the coatings on the sample, with the cure of a Pt precursor on top. */
export function coatingsText(coatings, cured) {
  if (!Array.isArray(coatings) || coatings.length === 0) return '无';
  const text = coatings.map(([material, m]) => `${COATING_NAMES[material] ?? material} ${coatingThickness(m)}`).join('，');
  if (!coatings.some(([material]) => material === 'pt_precursor')) return text;
  return `${text}。最上层 Pt 前驱体已被束固化 ${Math.round(cured * 100)}%（刚喷完发亮，成像/离子束扫描后逐渐变暗）`;
}

export function gisMarkup(body) {
  const doc = body.ownerDocument;
  body.append(fieldset(doc, 'GIS（同一时间只能插一根针；束沉积只需加热+插入，开阀是不打束的喷镀）', {},
    el(doc, 'table', { className: 'gis' }, el(doc, 'tbody', { dataset: { gis: '' } }))));
  body.append(fieldset(doc, '舱内溅射镀膜仪（金属 Pt）', {},
    labelled(doc, '时间', select(doc, COAT_SECONDS.map((n) => [n, `${n} s`]), 15, { dataset: { coatSeconds: '' } })),
    labelled(doc, '电流', select(doc, COAT_CURRENTS.map((n) => [n, `${n} mA`]), 30, { dataset: { coatCurrent: '' } })),
    el(doc, 'button', { type: 'button', textContent: '开始镀膜', dataset: { coat: '' } })));
  body.append(fieldset(doc, '已镀膜', {}, el(doc, 'span', { className: 'muted', dataset: { coatings: '' } })));
  body.append(fieldset(doc, 'Pt 靶（座子上 y = +2.3 mm）', {},
    el(doc, 'button', { type: 'button', textContent: '移到 Pt 靶', dataset: { gotoTarget: '' } }),
    el(doc, 'span', { className: 'muted', textContent: '在 FIB 下用大束流铣靶，溅射出的 Pt 会镀到载网上' })));
}

/** One port's row; every button names its gas. */
function gasRow(doc, g) {
  const gas = g.gas;
  const button = (action, props = {}) => el(doc, 'button', { type: 'button', ...props, dataset: { action, gas } });
  const skip = el(doc, 'button', {
    type: 'button', className: 'fast-forward', textContent: '⏩', title: '跳过模拟时间，直接到温', hidden: true, dataset: { gas, skip: '' },
  });
  const setpoint = gas === 'enh_etch' ? null
    : select(doc, setpointChoices(g.working_temperature), g.setpoint, { title: SETPOINT_TITLE, dataset: { setpoint: '', gas } });
  return el(doc, 'tr', { dataset: { row: gas } },
    el(doc, 'td', { textContent: GASES[gas]?.name ?? gas }),
    el(doc, 'td', { className: 'muted' }, el(doc, 'span', { dataset: { heat: '' } }), ' ', skip),
    el(doc, 'td', { className: 'muted' }, el(doc, 'span', { dataset: { temp: '' } })),
    el(doc, 'td', {}, setpoint),
    el(doc, 'td', {}, button('heat')),
    el(doc, 'td', {}, button('insert')),
    el(doc, 'td', {}, button('open', { title: VALVE_TITLE })));
}

export function bindGis(body, panel) {
  const doc = body.ownerDocument;
  const rows = body.querySelector('[data-gis]');
  const gasState = (gas) => panel.last()?.gis?.find((g) => g.gas === gas) ?? null;
  const setGas = (gas, update) => panel.send({ op: 'set_gas', gas, update });

  rows.addEventListener('click', (e) => {
    const button = e.target.closest?.('button');
    if (!button || !rows.contains(button)) return;
    const g = gasState(button.dataset.gas);
    if (g === null) return;
    if (button.dataset.skip !== undefined) {
      panel.send({ op: 'fast_forward', which: ['gis_heating'] });
      return;
    }
    if (button.dataset.action === 'heat') setGas(g.gas, { heat: g.heat === 'cold' });
    else if (button.dataset.action === 'insert') setGas(g.gas, { insert: !g.inserted });
    else if (button.dataset.action === 'open') setGas(g.gas, { open: !g.open });
  });
  rows.addEventListener('change', (e) => {
    const node = e.target;
    if (node.dataset?.setpoint === undefined || gasState(node.dataset.gas) === null) return;
    setGas(node.dataset.gas, { temperature: Number(node.value) });
  });

  const secondsSelect = body.querySelector('[data-coat-seconds]');
  const currentSelect = body.querySelector('[data-coat-current]');
  body.querySelector('[data-coat]').addEventListener('click', () => {
    panel.send({ op: 'sputter_coat', seconds: Number(secondsSelect.value), current_ma: Number(currentSelect.value) });
  });
  body.querySelector('[data-goto-target]').addEventListener('click', () => panel.send({ op: 'move_stage', x: 0, y: -0.0023 }));

  panel.updater((s) => {
    if (!Array.isArray(s.gis)) return;
    if (rows.children.length === 0) rows.append(...s.gis.map((g) => gasRow(doc, g)));
    for (const g of s.gis) {
      const row = [...rows.children].find((r) => r.dataset.row === g.gas);
      if (!row) continue;
      const part = (selector) => row.querySelector(selector);
      setText(part('[data-heat]'), heatText(g));
      setHidden(part('[data-skip]'), g.heat !== 'heating');
      setText(part('[data-temp]'), temperatureText(g));
      const setpoint = part('[data-setpoint]');
      if (setpoint) setValue(setpoint, g.setpoint);
      const heat = part('[data-action="heat"]');
      setText(heat, g.heat === 'cold' ? '加热' : '冷却');
      const insert = part('[data-action="insert"]');
      setText(insert, g.inserted ? '退出' : '插入');
      insert.classList.toggle('active', Boolean(g.inserted));
      const valve = part('[data-action="open"]');
      setText(valve, g.open ? '关阀（正在喷镀）' : '开阀喷镀');
      valve.classList.toggle('active', Boolean(g.open));
    }
  });
  const coatings = body.querySelector('[data-coatings]');
  panel.updater((s) => setText(coatings, coatingsText(s.coatings, s.precursor_cured)));
}
