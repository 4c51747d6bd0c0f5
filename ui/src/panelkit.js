// Small pieces shared by the control panel's tabs: building elements from properties (never from
// markup text), the update rule (an input that has the keyboard focus is left alone, a text is
// written only when it changes) and the entry rule of the number fields.

import { fixed } from './format.js';

/**
 * A new element of `doc`. `props` sets properties (className, title, type, value, hidden, …),
 * `dataset` entries and plain `attrs`; children are nodes or texts.
 */
export function el(doc, tag, props = {}, ...children) {
  const { dataset, attrs, ...rest } = props;
  const node = doc.createElement(tag);
  Object.assign(node, rest);
  if (dataset) for (const [k, v] of Object.entries(dataset)) node.dataset[k] = String(v);
  if (attrs) for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  node.append(...children.filter((c) => c !== null && c !== undefined));
  return node;
}

/** A fieldset opened by its legend (text or nodes). */
export function fieldset(doc, legend, props = {}, ...children) {
  const head = el(doc, 'legend', {}, ...(Array.isArray(legend) ? legend : [legend]));
  return el(doc, 'fieldset', props, head, ...children);
}

/** A label holding its caption (a text, or texts and nodes kept on one line) and its controls. */
export function labelled(doc, caption, ...controls) {
  const head = Array.isArray(caption) ? el(doc, 'span', {}, ...caption) : caption;
  return el(doc, 'label', {}, head, ...controls);
}

/** A tick box in a label of class check. */
export function checkBox(doc, caption, props = {}) {
  const box = el(doc, 'input', { type: 'checkbox', ...props });
  return el(doc, 'label', { className: 'check' }, box, caption);
}

/** A number field: a text input with the decimal keyboard hint. */
export function numberField(doc, props = {}) {
  return el(doc, 'input', { type: 'text', inputMode: 'decimal', autocomplete: 'off', ...props });
}

/** A range input. */
export function slider(doc, min, max, step, props = {}) {
  return el(doc, 'input', { type: 'range', min: String(min), max: String(max), step: String(step), ...props });
}

/** The options of a select, one per [value, text] pair; the one whose value reads as `current` is selected. */
export function optionList(pairs, current, doc = document) {
  return pairs.map(([value, text]) => {
    const option = el(doc, 'option', { value: String(value), textContent: text });
    option.defaultSelected = option.selected = String(value) === String(current);
    return option;
  });
}

/** A select whose options are [value, text] pairs, the one whose value reads as `current` selected. */
export function select(doc, pairs, current, props = {}) {
  const node = el(doc, 'select', props);
  node.append(...optionList(pairs, current, doc));
  return node;
}

/** The element of `root` whose attribute `name` has the value `value` (texts compared exactly). */
export function byData(root, name, value) {
  for (const node of root.querySelectorAll(`[${name}]`)) {
    if (node.getAttribute(name) === String(value)) return node;
  }
  return null;
}

export const hasFocus = (node) => node.ownerDocument.activeElement === node;

/** Writes a text only when it differs from what is shown. */
export function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

/** Sets an input's value unless it has the keyboard focus (what the trainee types stays). */
export function setValue(input, value) {
  if (hasFocus(input)) return;
  const text = String(value);
  if (input.value !== text) input.value = text;
}

/**
 * Sets a slider to a number unless it has the keyboard focus; a change smaller than half its
 * step is not written (the slider could not show it).
 */
export function setRange(input, value) {
  if (hasFocus(input) || !Number.isFinite(value)) return;
  const step = Number(input.step) > 0 ? Number(input.step) : 1;
  if (Math.abs(Number(input.value) - value) >= step / 2) input.value = String(value);
}

export function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

export function setChecked(box, checked) {
  if (box.checked !== checked) box.checked = checked;
}

/**
 * The number a field's text stands for, or null when it is empty or not a finite number. An
 * empty field is no number: Enter in a cleared field must not send 0.
 */
export function readNumber(text) {
  const trimmed = String(text).trim();
  if (trimmed === '') return null;
  const value = Number(trimmed);
  return Number.isFinite(value) ? value : null;
}

/** What the error line says when a field's text is no number and nothing was sent. */
export function notANumberText(caption) {
  return `「${caption}」要填一个数字，没有发送`;
}

/**
 * Gives a number field its Enter behaviour: a text that is a finite number is handed to
 * `send(number)`; any other text sends nothing and `report` says so. The field keeps the focus.
 */
export function onEnter(input, caption, send, report) {
  input.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    const value = readNumber(input.value);
    if (value === null) report(notANumberText(caption));
    else send(value);
  });
}

/** A signed offset with one decimal: "+0.0", "+12.5", "-3.0". */
export function signedOffset(offset) {
  const text = fixed(offset, 1);
  return text.startsWith('-') ? text : `+${text}`;
}

/** The shortest decimal text of x once the noise of a unit change is removed (3e-6 × 1e6 → "3"). */
export function shortest(x) {
  const r = Number(x.toPrecision(12));
  return String(r === 0 ? 0 : r);
}
