// The system tab: the vacuum with its pressures, the cryo stage (temperatures, nitrogen flow, heat
// exchanger, dewar, cold shield, ice contamination, devitrification), sleep, wake-up and homing.

import { applyOp, errorText, subscribeState } from '../client.js';
import { fixed } from '../format.js';
import { el, fieldset, labelled, select, setHidden, setText, slider, byData, hasFocus } from '../panelkit.js';

export const VACUUM_NAMES = { vented: '已放气', pumping: '抽真空中', pumped: '高真空', venting: '放气中' };
export const FLOW_PRESETS = [['', '常用'], [190, '190'], [200, '200'], [220, '220'], [250, '250'], [50, '50（过夜待机）'], [0, '0']];

/** A pressure: one decimal of mantissa, "×10^" and the signed exponent (2.0×10^-4 Pa). */
export const pressureText = (p) => `${p.toExponential(1).replace('e', '×10^')} Pa`;
export const temperatureText = (t) => `${fixed(t, 1)} °C`;

export function iceText(systems) {
  const note = systems.shield_in ? '冷屏在，约 3 nm/h' : '无冷屏，约 45 nm/h';
  return `${fixed(systems.contamination * 1e9, 1)} nm（${note}）`;
}

/** The operation a system-tab button sends, given the last state (null when it needs one and has none). */
export function systemAction(act, last) {
  if (act === 'refill') return { op: 'set_cryo', update: { refill_dewar: true } };
  if (act === 'exchanger' || act === 'shield') {
    if (!last) return null;
    const key = act === 'exchanger' ? 'heat_exchanger_in' : 'shield_in';
    return { op: 'set_cryo', update: { [key]: !last.systems[key] } };
  }
  return { op: act };
}

export function SystemTab(body, report) {
  const doc = body.ownerDocument;
  const readout = (key) => el(doc, 'span', { className: 'readout', dataset: { s: key } });
  const act = (key, text, props = {}) => el(doc, 'button', { type: 'button', textContent: text, ...props, dataset: { act: key } });
  const skip = (key, text, title) => el(doc, 'button', {
    type: 'button', className: 'fast-forward', textContent: text, title, hidden: true, dataset: { skip: key },
  });

  body.append(fieldset(doc, ['真空 ', el(doc, 'span', { className: 'badge', dataset: { s: 'vacuum' } })], {},
    labelled(doc, '样品室', readout('chamber')),
    labelled(doc, '电子枪', readout('gun')),
    labelled(doc, '离子镜筒', readout('column')),
    act('pump', '抽真空'),
    skip('vacuum', '⏩ 快进', '跳过模拟时间，直接抽好/放完'),
    act('vent', '放气', { title: '放气前要关束、退针，冷台要先回温到室温以上' })));

  const flow = slider(doc, 0, 300, 5, { value: '0', dataset: { s: 'flow' } });
  const flowPreset = select(doc, FLOW_PRESETS, '', { dataset: { s: 'flow-preset' } });
  const devitrified = el(doc, 'span', { className: 'badge alarm', textContent: '样品已去玻璃化（台子升到 −135 °C 以上）', hidden: true, dataset: { s: 'devitrified' } });
  body.append(fieldset(doc, '冷冻台（N₂ 气冷，换热器浸液氮）', {},
    labelled(doc, '台子温度', readout('stage')),
    labelled(doc, '冷屏温度', readout('shield')),
    skip('cryo', '⏩ 快进到目标温度', '跳过模拟时间，直接降到/回到目标温度'),
    labelled(doc, ['N₂ 流量 ', el(doc, 'span', { dataset: { s: 'flow-value' } })], el(doc, 'div', { className: 'step-row' }, flow, flowPreset)),
    act('exchanger', ''),
    labelled(doc, '液氮杜瓦', el(doc, 'div', { className: 'step-row' },
      el(doc, 'meter', { min: 0, max: 1, low: 0.2, optimum: 1, dataset: { s: 'dewar' } }),
      el(doc, 'span', { dataset: { s: 'dewar-value' } }))),
    act('refill', '加注液氮'),
    act('shield', ''),
    labelled(doc, '样品上的冰污染', readout('ice')),
    devitrified));

  body.append(fieldset(doc, '系统', {},
    act('sleep', 'Sleep'),
    act('wake_up', 'Wake Up'),
    el(doc, 'span', { className: 'muted', dataset: { s: 'sleep' } }),
    act('home_stage', 'Home 台子', { title: '开机后台子要先 Home 一次' }),
    el(doc, 'span', { className: 'muted', dataset: { s: 'homed' } })));

  let last = null;
  const send = (op) => applyOp(op).catch((error) => report(errorText(error)));
  body.addEventListener('click', (e) => {
    const button = e.target.closest?.('button');
    if (!button || !body.contains(button)) return;
    if (button.dataset.skip) {
      send({ op: 'fast_forward', which: [button.dataset.skip] });
    } else if (button.dataset.act) {
      const op = systemAction(button.dataset.act, last);
      if (op) send(op);
    }
  });
  const flowValue = byData(body, 'data-s', 'flow-value');
  flow.addEventListener('input', () => setText(flowValue, `${flow.value} mg/s`));
  flow.addEventListener('change', () => send({ op: 'set_cryo', update: { n2_flow: Number(flow.value) } }));
  flowPreset.addEventListener('change', () => {
    const value = flowPreset.value;
    flowPreset.value = '';
    if (value !== '') send({ op: 'set_cryo', update: { n2_flow: Number(value) } });
  });

  const s = (key) => byData(body, 'data-s', key);
  const parts = {
    vacuum: s('vacuum'), chamber: s('chamber'), gun: s('gun'), column: s('column'), stage: s('stage'), shield: s('shield'),
    dewar: s('dewar'), dewarValue: s('dewar-value'), ice: s('ice'), sleep: s('sleep'), homed: s('homed'),
    exchanger: byData(body, 'data-act', 'exchanger'), shieldButton: byData(body, 'data-act', 'shield'),
    skipVacuum: byData(body, 'data-skip', 'vacuum'), skipCryo: byData(body, 'data-skip', 'cryo'),
  };
  subscribeState((state) => {
    if (!state) return;
    last = state;
    const y = state.systems;
    const pending = Array.isArray(state.pending) ? state.pending : [];
    setHidden(parts.skipVacuum, !pending.includes('vacuum'));
    setHidden(parts.skipCryo, !pending.includes('cryo'));
    setText(parts.vacuum, VACUUM_NAMES[y.vacuum] ?? String(y.vacuum));
    parts.vacuum.classList.toggle('alarm', y.vacuum !== 'pumped');
    setText(parts.chamber, pressureText(y.chamber_pressure));
    setText(parts.gun, pressureText(y.gun_pressure));
    setText(parts.column, pressureText(y.ion_column_pressure));
    setText(parts.stage, temperatureText(y.stage_temperature));
    setText(parts.shield, temperatureText(y.shield_temperature));
    setText(parts.exchanger, y.heat_exchanger_in ? '换热器取出液氮（回温）' : '换热器放入液氮（降温）');
    if (parts.dewar.value !== y.dewar_level) parts.dewar.value = y.dewar_level;
    setText(parts.dewarValue, `${Math.round(y.dewar_level * 100)}%`);
    setText(parts.shieldButton, y.shield_in ? '退出冷屏' : '插入冷屏');
    setText(parts.ice, iceText(y));
    setHidden(devitrified, !y.devitrified);
    setText(parts.sleep, y.sleeping ? '睡眠中（束 HV 关、GIS 加热关）' : '工作中');
    setText(parts.homed, y.homed ? '台子已 Home' : '台子还没 Home');
    if (!hasFocus(flow)) {
      if (Number(flow.value) !== y.n2_flow) flow.value = String(y.n2_flow);
      setText(flowValue, `${fixed(y.n2_flow, 0)} mg/s`);
    }
  });
}
