// The samples tab: the two grids' load, mesh and film, loading them, and moving the stage to a
// grid or to the test chip.

import { canonicalText } from '../client.js';
import { el, fieldset, labelled, select, checkBox, hasFocus } from '../panelkit.js';

export const GRID_SELECTS = [
  ['load', '装载', [['cells', '细胞'], ['tissue', '组织块'], ['empty', '空']]],
  ['mesh', '目数', [[100, '100'], [200, '200'], [300, '300'], [400, '400']]],
  ['film', '支持膜', [['holey', '多孔碳膜 R2/1'], ['continuous', '连续碳膜'], ['none', '无']]],
];

const GRIDS = [['grid1', 'Grid 1（样品，x = 0）'], ['grid2', 'Grid 2（接收载网，x = +6 mm）']];

// A stage position is the negative of the holder position it brings under the beams.
export const GOTO_BUTTONS = [['0', 'Grid 1'], ['-6e-3', 'Grid 2'], ['6e-3', '测试芯片']];

export function samplesMarkup(body) {
  const doc = body.ownerDocument;
  for (const [grid, legend] of GRIDS) {
    body.append(fieldset(doc, legend, { dataset: { grid } },
      ...GRID_SELECTS.map(([key, caption, pairs]) => labelled(doc, caption, select(doc, pairs, pairs[0][0], { dataset: { key } })))));
  }
  body.append(fieldset(doc, '应用', {},
    checkBox(doc, '清除加工痕迹', { dataset: { clearEdits: '' } }),
    el(doc, 'button', { type: 'button', textContent: '装载', dataset: { applySamples: '' } })));
  body.append(fieldset(doc, '移到', {},
    ...GOTO_BUTTONS.map(([x, text]) => el(doc, 'button', { type: 'button', textContent: text, dataset: { goto: x } }))));
}

/** The samples the selects of `body` describe. */
export function samplesOf(body) {
  const grid = (name) => {
    const box = body.querySelector(`[data-grid="${name}"]`);
    const value = (key) => box.querySelector(`[data-key="${key}"]`).value;
    return { load: value('load'), mesh: Number(value('mesh')), film: value('film') };
  };
  return { grid1: grid('grid1'), grid2: grid('grid2') };
}

export function bindSamples(body, panel) {
  const clearEdits = body.querySelector('[data-clear-edits]');
  body.querySelector('[data-apply-samples]').addEventListener('click', () => {
    panel.send({ op: 'set_samples', samples: samplesOf(body), clear_edits: clearEdits.checked });
  });
  for (const button of body.querySelectorAll('[data-goto]')) {
    button.addEventListener('click', () => panel.send({ op: 'move_stage', x: Number(button.dataset.goto), y: 0 }));
  }

  // The selects follow the state only when the loaded samples change, so that a choice the
  // trainee made and has not loaded yet stays.
  let shown = null;
  panel.updater((s) => {
    const text = canonicalText(s.samples);
    if (text === shown) return;
    shown = text;
    for (const [grid] of GRIDS) {
      const config = s.samples?.[grid];
      if (!config) continue;
      const box = body.querySelector(`[data-grid="${grid}"]`);
      for (const [key] of GRID_SELECTS) {
        const node = box.querySelector(`[data-key="${key}"]`);
        if (!hasFocus(node)) node.value = String(config[key]);
      }
    }
  });
}
