// Building blocks shared by the stage bar and the control panel's tabs: the spring slider.

import { byData, optionList } from './panelkit.js';

/**
 * The elements of one spring slider, as a fragment: a label (class spring) with the text and a
 * value read-out (data-spring-value), holding a row (class spring-row) with the slider
 * (data-spring, -1 to 1) and the select of its full scale (data-spring-range), one option per
 * [text, full scale] entry of `ranges`, the entry at `defaultIndex` selected.
 */
export function springSliderMarkup(key, label, ranges, defaultIndex = 1, doc = document) {
  const box = doc.createElement('label');
  box.className = 'spring';
  const head = doc.createElement('span');
  const value = doc.createElement('span');
  value.className = 'muted';
  value.dataset.springValue = key;
  head.append(`${label} `, value);
  const row = doc.createElement('div');
  row.className = 'spring-row';
  const slider = doc.createElement('input');
  slider.type = 'range';
  slider.dataset.spring = key;
  slider.min = '-1';
  slider.max = '1';
  slider.step = '0.0025';
  slider.value = '0';
  const range = doc.createElement('select');
  range.dataset.springRange = key;
  range.title = '拉条满程';
  range.append(...optionList(ranges.map(([text, fullScale]) => [fullScale, text]), ranges[defaultIndex]?.[1], doc));
  row.append(slider, range);
  box.append(head, row);
  const fragment = doc.createDocumentFragment();
  fragment.append(box);
  return fragment;
}

/**
 * Gives the spring slider `key` inside `root` its behaviour: grabbed, it moves the value by up to
 * ± the full scale around `base()` through `move(value)`, shows `format(offset)`, and springs back
 * to 0 on release, change, cancel or lost capture.
 */
export function attachSpringSlider(root, key, { base, move, format }) {
  const slider = byData(root, 'data-spring', key);
  const range = byData(root, 'data-spring-range', key);
  const readout = byData(root, 'data-spring-value', key);
  let from = null;
  slider.addEventListener('pointerdown', () => {
    from = base();
  });
  slider.addEventListener('input', () => {
    if (from === null) from = base();
    const offset = Number(slider.value) * Number(range.value);
    readout.textContent = format(offset);
    move(from + offset);
  });
  const release = () => {
    slider.value = '0';
    from = null;
    readout.textContent = '';
    slider.blur();
  };
  for (const type of ['change', 'pointerup', 'pointercancel', 'lostpointercapture']) {
    slider.addEventListener(type, release);
  }
}
