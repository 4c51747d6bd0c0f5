// The toolbar of a beam view: the pane's bar shows the beam's settings as chips with drop-down
// menus, the scan button, the level sliders and the automatic contrast button.

import { applyOp, errorText, fetchPresets, getState, subscribeState } from './client.js';
import { formatCurrent, formatDwell, formatLength, formatScanTime, formatVoltage } from './format.js';
import { makeCoalescer } from './senders.js';
import { scanTime, statusText } from './beamkeys.js';
import { foldRow } from './fold.js';

// The toolbar wraps up to a quarter of its pane's height (the rest is the image's, with the
// pattern tool row over it); what does not fit then folds behind its "⋯".
const TOOLBAR_SHARE = 0.25;

/** Field widths of the field-width menu, in metres as written. */
export const HFW_MENU = [1e-6, 2e-6, 5e-6, 1e-5, 2e-5, 5e-5, 1e-4, 2e-4, 5e-4, 1e-3, 2e-3];
export const LI_MENU = [1, 2, 4, 8, 16, 32];
export const FILTER_MENU = [
  ['live', 1], ['average', 2], ['average', 4], ['average', 8], ['average', 16],
  ['integrate', 2], ['integrate', 4], ['integrate', 8], ['integrate', 16], ['integrate', 32],
];
export const SPECIES_NAMES = { xe: 'Xe', ar: 'Ar', o2: 'O₂', n2: 'N₂', ga: 'Ga' };

const CHIPS = [
  ['voltage', '加速电压'],
  ['current', '束流'],
  ['species', '离子种类'],
  ['detector', '探测器 / 信号'],
  ['hfw', '视场宽度'],
  ['dwell', '扫描速度（每个像素的驻留时间）：越慢噪声越低、帧越慢；FIB 照射同样的时间'],
  ['resolution', '扫描分辨率'],
  ['li', '线积分：每行扫几遍再走下一行（降噪、减少荷电）'],
  ['filter', '成像滤波（xT Scan 菜单）：Live 原始帧；Average 连续滚动平均 N 帧，可以边看边调；Integrate 累加 N 帧后自动暂停，累加中不要动'],
];
const SCAN_TITLES = {
  electron: '停止扫描：束消隐，不再照射样品',
  ion: '离子束一直扫会把视场慢慢铣掉（冷冻样品尤其快），不看的时候停掉',
};

const upper = (d, m) => `${d.toUpperCase()} ${m.toUpperCase()}`;
const filterLabel = ({ mode, n }) => (mode === 'live' ? 'Live' : `${mode === 'average' ? 'Avg' : 'Int'} ${n}`);

/** The texts the toolbar shows for a beam record and filter setting. */
export function toolbarLabels(b, filter) {
  const scan = !b.on ? '▶ 开束' : b.blanked ? '▶ 扫描' : '⏸ 停止';
  return {
    scan,
    scanning: b.on && !b.blanked,
    voltage: formatVoltage(b.voltage),
    current: formatCurrent(b.current),
    species: b.species == null ? '' : (SPECIES_NAMES[b.species] ?? ''),
    detector: upper(b.detector, b.mode),
    hfw: `HFW ${formatLength(b.horizontal_field_width, 1)}`,
    dwell: formatDwell(b.dwell_time),
    resolution: `${b.resolution[0]}×${b.resolution[1]}`,
    li: b.line_integration > 1 ? `LI ×${b.line_integration}` : 'LI 关',
    filter: filterLabel(filter),
    frameTime: `帧 ${formatScanTime(scanTime(b))}`,
    wd: `WD ${formatLength(b.working_distance, 4)}`,
  };
}

/** The items of a menu: {value (as compared for the active mark), label, update or filter}. */
export function menuItems(key, presets) {
  switch (key) {
    case 'voltage':
      return presets.voltages.map((v) => ({ value: String(v), label: formatVoltage(v), update: { voltage: v } }));
    case 'current':
      return presets.currents.map((c) => ({ value: String(c), label: formatCurrent(c), update: { current: c } }));
    case 'species':
      return presets.species.map((s) => ({ value: SPECIES_NAMES[s] ?? s, label: SPECIES_NAMES[s] ?? s, update: { species: s } }));
    case 'detector':
      return presets.detectors.map(([d, m]) => ({
        value: `${d}/${m}`, label: `${d.toUpperCase()} · ${m.toUpperCase()}`, update: { detector: d, mode: m },
      }));
    case 'hfw':
      return HFW_MENU.map((w) => ({ value: String(w), label: `HFW ${formatLength(w, 1)}`, update: { horizontal_field_width: w } }));
    case 'dwell':
      return presets.dwell_times.map((t) => ({ value: String(t), label: formatDwell(t), update: { dwell_time: t } }));
    case 'resolution':
      return presets.resolutions.map(([w, h]) => ({ value: `${w}x${h}`, label: `${w}×${h}`, update: { resolution: [w, h] } }));
    case 'li':
      return LI_MENU.map((n) => ({ value: String(n), label: n === 1 ? '线积分 关' : `线积分 ×${n}`, update: { line_integration: n } }));
    case 'filter':
      return FILTER_MENU.map(([mode, n]) => ({
        value: `${mode}${n}`,
        label: mode === 'live' ? 'Live' : `${mode === 'average' ? 'Average 平均' : 'Integrate 累积'} ${n} 帧`,
        filter: { mode, n },
      }));
    default:
      return [];
  }
}

/** The current value of a menu's setting, as text comparable with its items' values. */
export function currentValue(key, b, filter) {
  switch (key) {
    case 'voltage': return String(b.voltage);
    case 'current': return String(b.current);
    case 'species': return b.species == null ? '' : (SPECIES_NAMES[b.species] ?? b.species);
    case 'detector': return `${b.detector}/${b.mode}`;
    case 'hfw': return String(b.horizontal_field_width);
    case 'dwell': return String(b.dwell_time);
    case 'resolution': return `${b.resolution[0]}x${b.resolution[1]}`;
    case 'li': return String(b.line_integration);
    case 'filter': return `${filter.mode}${filter.n}`;
    default: return '';
  }
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

/** Turns the view's pane bar into its toolbar; returns {refresh}. */
export function BeamToolbar(v) {
  const { doc, beam } = v;
  const pane = v.element.closest('.pane');
  const bar = pane.querySelector('.pane-bar');
  const make = (tag, props = {}, data = {}) => {
    const node = doc.createElement(tag);
    Object.assign(node, props);
    Object.assign(node.dataset, data);
    return node;
  };

  const tag = make('span', { className: 'tag', textContent: beam === 'ion' ? 'FIB' : 'SEM' });
  const scan = make('button', { title: SCAN_TITLES[beam] }, { scan: '' });
  const chips = new Map();
  for (const [key, title] of CHIPS) {
    if (key === 'species' && beam !== 'ion') continue;
    chips.set(key, make('button', { className: 'chip', title }, { menu: key }));
  }
  const frameTime = make('span', { className: 'muted', title: '一帧扫描时间' }, { frameTime: '' });
  const wd = make('span', {}, { wd: '' });
  const levels = {};
  const sliderLabel = (key, text, title) => {
    const input = make('input', { type: 'range', min: '0', max: '1', step: '0.005' }, { level: key });
    levels[key] = input;
    const label = make('label', { className: 'bar-slider', title });
    label.append(text, input);
    return label;
  };
  const auto = make('button', { className: 'chip', textContent: '自动', title: '自动亮度对比度' }, { autoCb: '' });
  bar.classList.add('beam-toolbar');
  bar.replaceChildren(
    tag, scan, ...chips.values(), frameTime, wd,
    sliderLabel('brightness', '亮', '亮度'), sliderLabel('contrast', '对', '对比度'), auto,
  );

  const menu = make('div', { className: 'beam-menu', hidden: true });
  pane.append(menu);

  let presets = null;
  let presetsSource = {};
  let presetsRequest = 0;

  // The chip whose menu is open says so (aria-expanded), which also keeps the row's fold from
  // moving it away from its menu.
  let openChip = null;
  const closeMenu = () => {
    menu.hidden = true;
    delete menu.dataset.key;
    openChip?.removeAttribute('aria-expanded');
    openChip = null;
  };

  function openMenu(key, chip) {
    const state = getState();
    const current = currentValue(key, state[beam], v.filter);
    menu.replaceChildren(...menuItems(key, presets).map((item) => {
      const button = make('button', { textContent: item.label });
      if (item.value === current) button.classList.add('active');
      button.addEventListener('click', () => {
        closeMenu();
        if (item.filter) {
          v.filter = { ...item.filter };
          v.acc = null;
          refresh(getState());
        } else {
          v.setBeam(item.update);
        }
      });
      return button;
    }));
    menu.dataset.key = key;
    openChip?.removeAttribute('aria-expanded');
    openChip = chip;
    chip.setAttribute('aria-expanded', 'true');
    const p = pane.getBoundingClientRect();
    const c = chip.getBoundingClientRect();
    menu.style.left = `${c.left - p.left}px`;
    menu.style.top = `${c.bottom - p.top + 4}px`;
    menu.hidden = false;
  }

  for (const [key, chip] of chips) {
    chip.addEventListener('click', (e) => {
      e.stopPropagation();
      if (presets === null || (!menu.hidden && menu.dataset.key === key)) {
        closeMenu();
        return;
      }
      openMenu(key, chip);
    });
  }
  doc.addEventListener('pointerdown', (e) => {
    if (menu.hidden) return;
    if (menu.contains(e.target) || e.target.closest?.('.chip')) return;
    closeMenu();
  });

  scan.addEventListener('click', () => {
    const b = getState()[beam];
    v.setBeam(b.on ? { blanked: !b.blanked } : { on: true, blanked: false });
  });

  // Level sliders fire on every step of a drag: one set_beam at a time, the latest values win.
  const sendLevels = makeCoalescer((update) => applyOp({ op: 'set_beam', beam, update }), {
    onError: v.showError,
  });
  for (const [key, input] of Object.entries(levels)) {
    input.addEventListener('input', () => sendLevels({ [key]: Number(input.value) }));
  }

  auto.addEventListener('click', () => {
    applyOp({ op: 'auto_function', beam, function: 'contrast_brightness' }).catch(v.showError);
  });

  function refresh(state) {
    const b = state[beam];
    const labels = toolbarLabels(b, v.filter);
    setText(scan, labels.scan);
    scan.classList.toggle('scanning', labels.scanning);
    for (const [key, chip] of chips) setText(chip, labels[key]);
    setText(frameTime, labels.frameTime);
    setText(wd, labels.wd);
    for (const [key, input] of Object.entries(levels)) {
      if (doc.activeElement !== input) input.value = String(b[key]);
    }
    if (!v.errorShown && !v.integrating()) {
      const text = statusText(b, state, beam);
      if (v.info.textContent !== text) v.info.textContent = text;
    }
    const source = state.machine.ion_source;
    if (source !== presetsSource) {
      presetsSource = source;
      const mine = ++presetsRequest;
      fetchPresets(beam).then((reply) => {
        if (mine === presetsRequest) presets = reply;
      }, (error) => console.warn('presets failed:', errorText(error)));
    }
  }
  subscribeState(refresh);
  // Folded once its labels are written, so that the first frame is asked for at the view's size.
  foldRow(bar, { limit: () => pane.clientHeight * TOOLBAR_SHARE, opens: 'down', watch: [pane] });
  return { refresh };
}
