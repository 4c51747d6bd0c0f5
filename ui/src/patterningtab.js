// The control panel's patterning tab: the shape and lamella tools, the properties of the selected
// pattern (or of the next one to be drawn), the FIB current and the time acceleration, start and
// stop, the estimates of every pattern, the saved pattern sets and the ordered pattern table.

import {
  applyOp, canonicalText, errorText, fetchPresets, getState, subscribeState,
} from './client.js';
import { degree, fixed, formatCurrent } from './format.js';
import {
  formatDuration, isCrossSection, isDepositFile, nearestScanDirection, patternShapes, patternStore, scanDirections, shapeLabel,
} from './patternstore.js';
import { optionList } from './panelkit.js';
import { PatternSetList } from './savedlists.js';
import { latestRequest } from './senders.js';

export const roughGapChoices = [[6e-7, '0.6 µm'], [8e-7, '0.8 µm'], [1e-6, '1.0 µm'], [1.5e-6, '1.5 µm'], [2e-6, '2 µm']];
export const boxHeightChoices = [[4e-6, '4 µm'], [6e-6, '6 µm'], [8e-6, '8 µm'], [1e-5, '10 µm'], [1.5e-5, '15 µm']];
export const targetChoices = [[1e-7, '100 nm'], [1.5e-7, '150 nm'], [2e-7, '200 nm'], [2.5e-7, '250 nm'], [3e-7, '300 nm']];
export const depthPresets = [0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 20, 25, 30, 50];
export const dwellChoices = [2.5e-8, 5e-8, 1e-7, 2e-7, 5e-7, 1e-6, 2e-6, 5e-6, 1e-5];
export const overlapChoices = [-1, -0.5, -0.25, 0, 0.25, 0.5, 0.75, 0.9];
export const refreshChoices = [0, 0.001, 0.005, 0.01, 0.05, 0.1];
export const speedChoices = [[1, '×1'], [10, '×10'], [100, '×100'], [1000, '×1000']];
const FILE_DEFAULT = '文件默认';
const NEXT_PATTERN_TITLE = '属性：下一个画的图形（选中图形后改的是它）';
const DEFAULT_DEPOSITION_DENSITY = [2, 10];

/** A dwell-time choice: whole ns below 1 µs, else µs as a plain number. */
export function formatDwellChoice(s) {
  if (s < 1e-6) return `${Math.round(s * 1e9)} ns`;
  return `${Number((s * 1e6).toPrecision(12))} µs`;
}

/** A milled depth or grown height: µm with two decimals from 1 µm, else whole nm. */
export function formatResultDepth(m) {
  if (Math.abs(m) >= 1e-6) return `${fixed(m * 1e6, 2)} µm`;
  return `${fixed(m * 1e9, 0)} nm`;
}

/** x to three significant digits. */
export function threeDigits(x) {
  const text = x.toPrecision(3);
  return text.includes('e') ? String(Number(text)) : text;
}

export function overlapText(o) {
  return `${Math.round(o * 100)}%`;
}

export function refreshText(s) {
  return s === 0 ? '0' : `${Number((s * 1000).toPrecision(12))} ms`;
}

/** The density text and its colour class ('', 'error', 'warn-text' or 'ok-text'). */
export function densityText(estimate, file) {
  const d = estimate.current_density;
  const text = `${fixed(d, d < 0.1 ? 3 : 1)} pA/µm²`;
  if (estimate.deposition_efficiency == null) return { text, className: '' };
  const [min, max] = file?.current_density ?? DEFAULT_DEPOSITION_DENSITY;
  let className = 'ok-text';
  if (d > 2 * max) className = 'error';
  else if (d > max || d < min / 4) className = 'warn-text';
  return { text, className };
}

/**
 * The result of a pattern as parts [text, class]: the grown height or, for a deposition that
 * mills, the milled depth; for milling the depth along the beam and the vertical depth at the
 * ion beam's surface angle a.
 */
export function resultParts(pattern, estimate, file, a) {
  const r = estimate.result_depth;
  if (estimate.deposition_efficiency != null) {
    return r < 0 ? [[`会铣掉 ${formatResultDepth(-r)}`, 'error']] : [[`长 ${formatResultDepth(r)}`, '']];
  }
  const ratio = pattern.depth > 0 ? r / pattern.depth : 1;
  const off = file != null && (ratio > 1.5 || ratio < 0.67);
  const v = r * Math.sin(a);
  return [
    [`深 ${formatResultDepth(r)}`, off ? 'warn-text' : ''],
    [`（垂直约 ${formatResultDepth(v)}）`, a < 0.6 && v < 2e-6 ? 'warn-text' : 'muted'],
  ];
}

/** The detail line of the selected pattern i with estimate e, as parts [text, class]. */
export function estimateParts(i, pattern, estimate, file, a) {
  const density = densityText(estimate, file);
  const passes = estimate.passes >= 1 ? `${Math.round(estimate.passes)} 遍` : '不足 1 遍';
  const parts = [
    [`#${i + 1}：时间 ${formatDuration(estimate.seconds)} · 电流密度 `, ''],
    [density.text, density.className],
    [` · ${passes}（每遍 ${formatDuration(estimate.loop_time)}）· `, ''],
    ...resultParts(pattern, estimate, file, a),
  ];
  if (estimate.deposition_efficiency != null) {
    const [min, max] = file?.current_density ?? DEFAULT_DEPOSITION_DENSITY;
    parts.push([` · 沉积效率 ${Math.round(estimate.deposition_efficiency * 100)}%（${file?.name ?? '沉积'} 宜 ${min}–${max} pA/µm²；`
      + '太高、驻留太长或重叠为正会耗尽气体，变成铣削）', '']);
  } else if (file != null) {
    parts.push([` · 按 ${file.name} 的 ${threeDigits(file.volume_per_dose)} µm³/nC 定剂量，实际深度看样品材料`, '']);
  }
  return parts;
}

/** The size cell of the pattern table, in µm. */
export function sizeCell(p) {
  const w = fixed(p.size[0] * 1e6, 2);
  if (p.shape === 'circle') return `⌀${w}`;
  if (p.shape === 'line') return w;
  return `${w}×${fixed(p.size[1] * 1e6, 2)}`;
}

/** The rotation and size a new scan direction gives: a quarter turn swaps width and height. */
export function scanDirectionChange(p, rotation) {
  const changes = { rotation };
  if (Math.abs(Math.sin(rotation - p.rotation)) > 0.5) changes.size = [p.size[1], p.size[0]];
  return changes;
}

/**
 * The typed value of a size field in metres, or null when it is not a finite number above 0.
 * A plain decimal is read with its exponent shifted, so "25" gives exactly the double of 25e-6
 * (25 × 1e-6 would not).
 */
export function micrometres(text) {
  if (typeof text !== 'string' || text.trim() === '') return null;
  const v = Number(text);
  if (!(Number.isFinite(v) && v > 0)) return null;
  const plain = text.trim();
  const m = /^\+?(\d+\.?\d*|\.\d+)$/.test(plain) ? Number(`${plain}e-6`) : v / 1e6;
  return m > 0 ? m : null;
}

function el(doc, tag, props = {}, children = []) {
  const node = doc.createElement(tag);
  Object.assign(node, props);
  node.append(...children);
  return node;
}

function fieldset(doc, legendText, className) {
  const box = el(doc, 'fieldset', { className });
  const legend = el(doc, 'legend', { textContent: legendText });
  box.append(legend);
  return { box, legend };
}

function labelled(doc, text, ...controls) {
  return el(doc, 'label', {}, [text, ...controls]);
}

function select(doc, pairs, current) {
  const s = el(doc, 'select');
  s.append(...optionList(pairs, current, doc));
  return s;
}

function spans(doc, parts) {
  return parts.map(([text, className]) => el(doc, 'span', { textContent: text, className }));
}

/** Builds the tab in `body`; `report(text)` shows a text in the control panel's error line. */
export function PatterningTab(body, report, store = patternStore) {
  const doc = body.ownerDocument;
  const focused = (control) => doc.activeElement === control;

  // Tools.
  const tools = fieldset(doc, '图形', 'pp-tools');
  const toolButtons = [];
  const toolButton = (tool, text, title) => {
    const b = el(doc, 'button', { textContent: text });
    b.dataset.ppShape = tool;
    if (title) b.title = title;
    b.addEventListener('click', () => store.toggleTool(tool));
    toolButtons.push(b);
    return b;
  };
  for (const { shape, label } of patternShapes) tools.box.append(toolButton(shape, label));
  const deleteSelected = el(doc, 'button', { textContent: '删除所选' });
  deleteSelected.addEventListener('click', () => store.deletePattern());
  const clearAll = el(doc, 'button', { textContent: '全部清除' });
  clearAll.addEventListener('click', () => store.clearPatterns());
  tools.box.append(deleteSelected, clearAll);

  // Lamella template.
  const lamella = fieldset(doc, '薄片模板', 'pp-lamella');
  const lamellaMenu = (text, key, choices) => {
    const menu = select(doc, choices, store.lamella[key]);
    menu.addEventListener('change', () => store.setLamella({ [key]: Number(menu.value) }));
    return labelled(doc, text, menu);
  };
  const polish = el(doc, 'button', { textContent: '加抛光 CCS（贴着目标厚度）', disabled: true });
  polish.addEventListener('click', () => store.addPolish());
  lamella.box.append(
    toolButton('lamella', '在 FIB 图上横拖放置', '在 FIB 图上沿薄片方向横拖一条线，穿过细胞中部'),
    lamellaMenu('粗铣间隙', 'roughGap', roughGapChoices),
    lamellaMenu('框高', 'boxHeight', boxHeightChoices),
    lamellaMenu('目标厚度', 'target', targetChoices),
    polish,
    el(doc, 'div', {
      className: 'muted',
      textContent: '先用大束流（0.3–1 nA）粗铣两个截面，不移台，再加抛光 CCS、换小束流（10–50 pA）抛两面。Z 是沿束深度，掠射角下要 25–30 µm。',
    }),
  );

  // Properties.
  const props = fieldset(doc, NEXT_PATTERN_TITLE, 'pp-props');
  const application = el(doc, 'select');
  application.dataset.ppApplication = '';
  const xField = el(doc, 'input', { type: 'text' });
  xField.dataset.ppX = '';
  const yField = el(doc, 'input', { type: 'text' });
  yField.dataset.ppY = '';
  const zField = el(doc, 'input', { type: 'text' });
  zField.dataset.ppZ = '';
  const depthMenu = select(doc, [['', '常用'], ...depthPresets.map((v) => [v, `${v} µm`])], '');
  depthMenu.dataset.ppDepth = '';
  const scanMenu = select(doc, scanDirections.map((d) => [d.key, d.label]), '');
  scanMenu.dataset.ppScan = '';
  const scanRow = labelled(doc, '扫描方向', scanMenu);
  const rotation = el(doc, 'input', { type: 'range', min: '-180', max: '180', step: '1', value: '0' });
  rotation.dataset.ppRotation = '';
  const rotationText = el(doc, 'span');
  const rotationRow = labelled(doc, '旋转', rotation, rotationText);
  const dwellMenu = select(doc, [['', FILE_DEFAULT], ...dwellChoices.map((v) => [v, formatDwellChoice(v)])], '');
  const overlapMenu = select(doc, [['', FILE_DEFAULT], ...overlapChoices.map((v) => [v, overlapText(v)])], '');
  const refreshMenu = select(doc, refreshChoices.map((v) => [v, refreshText(v)]), 0);
  dwellMenu.dataset.ppDwell = '';
  overlapMenu.dataset.ppOverlap = '';
  refreshMenu.dataset.ppRefresh = '';
  props.box.append(
    labelled(doc, '应用文件', application),
    labelled(doc, 'X 尺寸 (µm)', xField),
    labelled(doc, 'Y 尺寸 (µm)', yField),
    labelled(doc, 'Z 尺寸 (µm)', zField),
    depthMenu,
    scanRow,
    rotationRow,
    labelled(doc, '驻留时间', dwellMenu),
    labelled(doc, '重叠', overlapMenu),
    labelled(doc, '刷新时间', refreshMenu),
  );

  // Run.
  const run = fieldset(doc, '运行', 'pp-run');
  const currentMenu = el(doc, 'select');
  currentMenu.dataset.ppCurrent = '';
  const speedMenu = select(doc, speedChoices, 10);
  speedMenu.dataset.speed = '';
  speedMenu.title = '模拟时间加速，开始加工时生效';
  const mill = el(doc, 'button', { textContent: '开始加工' });
  mill.dataset.ppMill = '';
  const status = el(doc, 'span');
  status.dataset.ppStatus = '';
  run.box.append(labelled(doc, 'FIB 束流', currentMenu), labelled(doc, '加速', speedMenu), mill, status);

  const estimateText = el(doc, 'div', { className: 'pp-estimate' });
  const sets = el(doc, 'div');
  const table = el(doc, 'table', { className: 'pp-list' });
  const head = el(doc, 'thead');
  const headRow = el(doc, 'tr');
  for (const text of ['#', '类型', '应用文件', '尺寸 (µm)', 'Z', '时间', '电流密度', '结果', '']) headRow.append(el(doc, 'th', { textContent: text }));
  head.append(headRow);
  const rows = el(doc, 'tbody');
  table.append(head, rows);
  body.append(tools.box, lamella.box, props.box, run.box, estimateText, sets, table);
  PatternSetList(sets, store);

  let currents = [];
  const askCurrents = latestRequest();
  let lastSource;
  let lastSpecies;
  let lastKey = null;
  let surfaceAngle = Math.PI / 2;
  let sawJob = false;

  const setStatus = (text, isError = false) => {
    if (status.textContent !== text) status.textContent = text;
    status.classList.toggle('error', isError);
  };

  const target = () => store.selectedPattern() ?? store.defaults;

  function fillApplications() {
    const groups = [['铣削', (f) => !isDepositFile(f)], ['沉积', isDepositFile]];
    for (const [label, wanted] of groups) {
      const group = el(doc, 'optgroup', { label });
      for (const file of store.files.filter(wanted)) {
        group.append(el(doc, 'option', { value: file.id, textContent: `${file.name}（${threeDigits(file.volume_per_dose)} µm³/nC）` }));
      }
      application.append(group);
    }
  }

  function setValue(control, value) {
    if (!focused(control) && control.value !== value) control.value = value;
  }

  function showProperties() {
    for (const b of toolButtons) b.classList.toggle('active', b.dataset.ppShape === store.tool);
    polish.disabled = store.lamella.last === null;
    const selected = store.selectedPattern();
    const index = selected ? store.patterns.indexOf(selected) : -1;
    const legend = selected ? `属性：#${index + 1} ${shapeLabel(selected.shape)}` : NEXT_PATTERN_TITLE;
    if (props.legend.textContent !== legend) props.legend.textContent = legend;

    const t = target();
    if (application.options.length === 0 && store.files.length > 0) fillApplications();
    setValue(application, t.application ?? 'si');

    const flat = selected && (selected.shape === 'line' || selected.shape === 'circle');
    setValue(xField, selected ? fixed(selected.size[0] * 1e6, 2) : '');
    setValue(yField, selected && !flat ? fixed(selected.size[1] * 1e6, 2) : '');
    xField.disabled = !selected;
    yField.disabled = !selected || flat;
    setValue(zField, threeDigits(t.depth * 1e6));

    scanRow.hidden = !(selected && isCrossSection(selected.shape));
    rotationRow.hidden = !(selected && !isCrossSection(selected.shape));
    if (selected && isCrossSection(selected.shape)) setValue(scanMenu, nearestScanDirection(selected.rotation));
    if (selected && !isCrossSection(selected.shape)) {
      const degrees = Math.round(selected.rotation / degree);
      setValue(rotation, String(degrees));
      const text = `${degrees}°`;
      if (rotationText.textContent !== text) rotationText.textContent = text;
    }

    setValue(dwellMenu, t.dwell_time == null ? '' : String(t.dwell_time));
    setValue(overlapMenu, t.overlap == null ? '' : String(t.overlap));
    setValue(refreshMenu, String(t.refresh_time ?? 0));
    const file = store.applicationFile(t.application);
    const dwellDefault = file ? `${FILE_DEFAULT}（${formatDwellChoice(file.dwell_time)}）` : FILE_DEFAULT;
    const overlapDefault = file ? `${FILE_DEFAULT}（${overlapText(file.overlap)}）` : FILE_DEFAULT;
    if (dwellMenu.options[0].textContent !== dwellDefault) dwellMenu.options[0].textContent = dwellDefault;
    if (overlapMenu.options[0].textContent !== overlapDefault) overlapMenu.options[0].textContent = overlapDefault;
  }

  function showEstimates() {
    const nodes = [];
    if (store.estimateError) nodes.push(el(doc, 'span', { className: 'error', textContent: store.estimateError }));
    const selected = store.selectedPattern();
    const index = selected ? store.patterns.indexOf(selected) : -1;
    const estimate = index >= 0 ? store.estimates[index] : undefined;
    if (estimate) {
      nodes.push(...spans(doc, estimateParts(index, selected, estimate, store.applicationFile(selected.application), surfaceAngle)));
    }
    if (store.patterns.length > 0) {
      const total = store.estimates.reduce((sum, e) => sum + (e?.seconds ?? 0), 0);
      nodes.push(el(doc, 'div', { textContent: `合计 ${store.patterns.length} 个图形，${formatDuration(total)}（串行）` }));
    }
    estimateText.replaceChildren(...nodes);
  }

  function rowButton(text, title, onClick) {
    const b = el(doc, 'button', { textContent: text, title });
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      onClick();
    });
    return b;
  }

  // The table keeps one row per pattern id and brings its cells up to date in place: a row is made
  // when its pattern appears and dropped when it goes, so a button under a pressed pointer stays
  // the same element through every redraw (an estimate reply lands about 150 ms after an edit).
  const tableRows = new Map();

  function tableRow(id) {
    let row = tableRows.get(id);
    if (row !== undefined) return row;
    const cells = Array.from({ length: 8 }, () => el(doc, 'td'));
    const tr = el(doc, 'tr', {}, [...cells, el(doc, 'td', {}, [
      rowButton('↑', '提前', () => store.movePattern(id, -1)),
      rowButton('↓', '推后', () => store.movePattern(id, +1)),
      rowButton('×', '删除', () => store.deletePattern(id)),
    ])]);
    tr.addEventListener('click', () => store.selectPattern(id));
    row = { tr, cells, shown: [] };
    tableRows.set(id, row);
    return row;
  }

  /** Shows parts [text, class] in cell i of a row, as spans when any part has a class. */
  function setCell(row, i, parts) {
    const key = JSON.stringify(parts);
    if (row.shown[i] === key) return;
    row.shown[i] = key;
    if (parts.every(([, className]) => className === '')) row.cells[i].textContent = parts.map(([text]) => text).join('');
    else row.cells[i].replaceChildren(...spans(doc, parts));
  }

  function showTable() {
    const wanted = store.patterns.map((p, i) => {
      const estimate = store.estimates[i];
      const file = store.applicationFile(p.application);
      const row = tableRow(p.id);
      const className = p.id === store.selected ? 'selected' : '';
      if (row.tr.className !== className) row.tr.className = className;
      const density = estimate ? densityText(estimate, file) : null;
      const texts = [
        String(i + 1), shapeLabel(p.shape), file?.name ?? p.application, sizeCell(p), threeDigits(p.depth * 1e6),
        estimate ? formatDuration(estimate.seconds) : '',
      ];
      texts.forEach((text, k) => setCell(row, k, [[text, '']]));
      setCell(row, 6, density ? [[density.text, density.className]] : []);
      setCell(row, 7, estimate ? resultParts(p, estimate, file, surfaceAngle) : []);
      return row.tr;
    });
    const ids = new Set(store.patterns.map((p) => p.id));
    for (const id of tableRows.keys()) {
      if (!ids.has(id)) tableRows.delete(id);
    }
    // Rows are moved only where the order changed.
    wanted.forEach((tr, i) => {
      if (rows.children[i] !== tr) rows.insertBefore(tr, rows.children[i] ?? null);
    });
    while (rows.children.length > wanted.length) rows.lastElementChild.remove();
  }

  function show() {
    showProperties();
    showEstimates();
    showTable();
  }

  // Editing.
  application.addEventListener('change', () => store.editProperties({ application: application.value, dwell_time: null, overlap: null }));
  const sizeField = (field, changesFor) => {
    const take = () => {
      const v = micrometres(field.value);
      if (v === null) return;
      const changes = changesFor(v);
      if (changes) store.editProperties(changes);
    };
    field.addEventListener('change', take);
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') take();
    });
  };
  sizeField(xField, (v) => {
    const p = store.selectedPattern();
    return p ? { size: [v, p.size[1]] } : null;
  });
  sizeField(yField, (v) => {
    const p = store.selectedPattern();
    return p ? { size: [p.size[0], v] } : null;
  });
  sizeField(zField, (v) => ({ depth: v }));
  depthMenu.addEventListener('change', () => {
    if (depthMenu.value !== '') store.editProperties({ depth: micrometres(depthMenu.value) });
    depthMenu.value = '';
  });
  scanMenu.addEventListener('change', () => {
    const p = store.selectedPattern();
    const direction = scanDirections.find((d) => d.key === scanMenu.value);
    if (p && direction) store.editProperties(scanDirectionChange(p, direction.rotation));
  });
  rotation.addEventListener('input', () => {
    rotationText.textContent = `${rotation.value}°`;
    store.editProperties({ rotation: Number(rotation.value) * degree });
  });
  dwellMenu.addEventListener('change', () => store.editProperties({ dwell_time: dwellMenu.value === '' ? null : Number(dwellMenu.value) }));
  overlapMenu.addEventListener('change', () => store.editProperties({ overlap: overlapMenu.value === '' ? null : Number(overlapMenu.value) }));
  refreshMenu.addEventListener('change', () => store.editProperties({ refresh_time: Number(refreshMenu.value) }));
  currentMenu.addEventListener('change', async () => {
    const c = currents[Number(currentMenu.value)];
    if (c === undefined) return;
    try {
      await applyOp({ op: 'set_beam', beam: 'ion', update: { current: c } });
    } catch (error) {
      report(errorText(error));
    }
  });
  mill.addEventListener('click', () => store.toggleMilling(Number(speedMenu.value), setStatus));

  function selectCurrent(current) {
    const index = currents.findIndex((c) => c === current);
    if (currentMenu.selectedIndex !== index) currentMenu.selectedIndex = index;
  }

  subscribeState((state) => {
    const ion = state.ion;
    if (state.machine.ion_source !== lastSource) {
      lastSource = state.machine.ion_source;
      const current = askCurrents();
      fetchPresets('ion').then((presets) => {
        if (!current()) return;
        currents = presets.currents;
        currentMenu.replaceChildren(...currents.map((c, i) => el(doc, 'option', { value: String(i), textContent: formatCurrent(c) })));
        selectCurrent(getState().ion.current);
      }, () => {});
    }
    if (!focused(currentMenu)) selectCurrent(ion.current);
    if (ion.species !== lastSpecies) {
      lastSpecies = ion.species;
      store.loadApplicationFiles().then((latest) => {
        if (!latest) return;
        application.replaceChildren();
        show();
      }, (error) => report(errorText(error)));
    }
    surfaceAngle = ion.surface_angle ?? Math.PI / 2;
    const key = canonicalText([ion.current, ion.species, state.stage_target, state.patterning == null]);
    if (key !== lastKey) {
      lastKey = key;
      store.runEstimate();
    }
    const running = state.patterning != null;
    const text = running ? '停止加工' : '开始加工';
    if (mill.textContent !== text) mill.textContent = text;
    if (running) setStatus(`加工中 ${Math.round(state.patterning.progress * 100)}%`);
    else if (sawJob) setStatus('加工完成');
    sawJob = running;
  });
  store.subscribePatterns(show);
}
