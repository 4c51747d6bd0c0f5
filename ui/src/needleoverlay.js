// The needle-drag mode over both beam views: while the needle is inserted and the page flag
// needleDrag is on, a badge, the Z strip at the view's right edge and the clearance read-out show,
// and the beam views' drags move the needle. Inserting the needle turns the mode on, retracting it
// turns it off, and Ctrl/⌘+J toggles it while the needle is in.

import { setNeedleDrag, subscribeState, subscribeUiFlags, uiFlags } from './client.js';
import { fixed } from './format.js';

/** Distance from the needle (or what it carries) down to the sample: µm, µm with one decimal, nm. */
export function formatClearance(c) {
  if (c >= 1e-4) return `${fixed(c * 1e6, 0)} µm`;
  if (c >= 1e-6) return `${fixed(c * 1e6, 1)} µm`;
  return `${fixed(c * 1e9, 0)} nm`;
}

/** The read-out text and its kind ("touch", "near", "close" or "") for a manipulator state. */
export function clearanceReadout({ clearance = null, touch = false }) {
  if (clearance == null) return touch ? { text: '接触！Touch Alarm', kind: 'touch' } : { text: '下方 2 mm 内无样品', kind: '' };
  const d = formatClearance(clearance);
  if (touch) return { text: `接触！Touch Alarm · 离表面 ${d}`, kind: 'touch' };
  let kind = '';
  if (clearance < 1e-6) kind = 'near';
  else if (clearance < 1e-5) kind = 'close';
  return { text: `离表面 ${d}`, kind };
}

/** True for Ctrl+J or ⌘+J. */
export function isToggleKey(e) {
  return Boolean(e.ctrlKey || e.metaKey) && (e.key === 'j' || e.key === 'J');
}

function part(doc, tag, className, text = '') {
  const node = doc.createElement(tag);
  node.className = className;
  node.textContent = text;
  return node;
}

/** Builds the needle-mode layer on each of the given view elements. */
export function NeedleOverlay(elements) {
  const layers = [];
  const gaps = [];
  for (const element of elements) {
    const doc = element.ownerDocument;
    const layer = part(doc, 'div', 'needle-mode');
    layer.hidden = true;
    const badge = part(doc, 'div', 'needle-badge', 'EasyLift · 拖动移针 · 右侧 Z 区上下拖调高度 · ⌘/Ctrl+J 切换');
    badge.title = 'Ctrl/⌘+J 切回移台';
    const strip = part(doc, 'div', 'needle-zstrip');
    strip.title = '在这一栏里按住左键上下拖：针升高 / 下降';
    const gap = part(doc, 'div', 'needle-gap');
    gap.dataset.needleGap = '';
    gap.title = '针尖（或带着的块/铜块的最低角）到正下方样品表面的距离';
    strip.append(
      part(doc, 'span', 'needle-zstrip-label', 'Z+'),
      part(doc, 'span', 'needle-zstrip-arrow', '⇕'),
      part(doc, 'span', 'needle-zstrip-label', 'Z\u2212'),
      gap,
    );
    layer.append(badge, strip);
    element.append(layer);
    layers.push(layer);
    gaps.push(gap);
  }

  let inserted = false;

  function showMode() {
    const on = uiFlags.needleDrag && inserted;
    for (const layer of layers) {
      layer.hidden = !on;
      // The view's own tools keep clear of the Z strip while it is shown.
      layer.parentElement?.classList.toggle('needle-on', on);
    }
    const box = globalThis.document?.querySelector('[data-needle-drag]');
    if (box) box.checked = uiFlags.needleDrag;
  }

  subscribeState((state) => {
    if (!state) return;
    const { text, kind } = clearanceReadout(state.manipulator);
    for (const gap of gaps) {
      if (gap.textContent !== text) gap.textContent = text;
      if (gap.dataset.kind !== kind) gap.dataset.kind = kind;
    }
    const now = state.manipulator.status === 'inserted';
    if (now !== inserted) {
      inserted = now;
      setNeedleDrag(now);
      showMode();
    }
  });
  subscribeUiFlags(showMode);

  globalThis.addEventListener?.('keydown', (e) => {
    if (!isToggleKey(e) || !inserted) return;
    e.preventDefault();
    setNeedleDrag(!uiFlags.needleDrag);
  });
}
