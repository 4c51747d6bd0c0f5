// A row of controls that keeps every control in sight: it wraps while it keeps within the height
// its owner allows, and past that the controls that do not fit go, from the end of the row, into
// a panel that a "⋯" button at the row's end opens. Nothing is scrolled out of sight.

/**
 * Makes `row` (a flex row that wraps) fold. `limit()` gives the most height, in CSS pixels, the
 * row may take; it always keeps one line. The panel (class `fold-panel`) is the row's last child,
 * laid out by its positioned ancestor: it opens below the row (`opens` "down") or above it
 * ("up"), right-aligned with it, so the row's own style rules still apply to the controls in it.
 * Controls appended to the row later take part too. The row is folded again whenever it, one of
 * its controls or one of the elements in `watch` (those its limit depends on) changes size.
 */
export function foldRow(row, { limit, opens = 'down', watch = [] }) {
  const doc = row.ownerDocument;
  const more = doc.createElement('button');
  more.type = 'button';
  more.className = 'fold-more';
  more.textContent = '⋯';
  more.title = '更多：这一栏放不下的控件';
  more.hidden = true;
  const panel = doc.createElement('div');
  panel.className = 'fold-panel';
  panel.dataset.fold = opens;
  panel.hidden = true;
  row.append(more, panel);

  const controls = () => [...row.children].filter((c) => c !== more && c !== panel);
  // One line: every shown control crosses one horizontal line (the row centres its lines).
  const oneLine = () => {
    const boxes = [...row.children].filter((c) => c !== panel && c.getClientRects().length > 0)
      .map((c) => c.getBoundingClientRect());
    return Math.max(...boxes.map((b) => b.top)) < Math.min(...boxes.map((b) => b.bottom));
  };
  const fits = () => row.scrollWidth <= row.clientWidth + 1 && (row.offsetHeight <= limit() + 0.5 || oneLine());

  /**
   * Shows the panel beside the row (placed in the panel's containing block), within the room the
   * row's own positioned ancestor leaves above or below it.
   */
  function open() {
    panel.hidden = false;
    const cb = panel.offsetParent.getBoundingClientRect();
    const area = (row.offsetParent ?? panel.offsetParent).getBoundingClientRect();
    const r = row.getBoundingClientRect();
    panel.style.right = `${Math.max(0, cb.right - r.right)}px`;
    panel.style.maxWidth = `${r.width}px`;
    if (opens === 'up') {
      panel.style.top = 'auto';
      panel.style.bottom = `${cb.bottom - r.top + 4}px`;
      panel.style.maxHeight = `${Math.max(40, r.top - area.top - 4)}px`;
    } else {
      panel.style.bottom = 'auto';
      panel.style.top = `${r.bottom - cb.top + 2}px`;
      panel.style.maxHeight = `${Math.max(40, area.bottom - r.bottom - 4)}px`;
    }
  }

  function refold() {
    const wasOpen = !panel.hidden;
    panel.hidden = true;
    for (const c of [...panel.children]) row.insertBefore(c, more);
    row.append(more, panel);
    more.hidden = true;
    if (!fits()) {
      more.hidden = false;
      const items = controls();
      for (let i = items.length - 1; i >= 0 && !fits(); i -= 1) panel.prepend(items[i]);
    }
    if (wasOpen && panel.children.length > 0) open();
    observeAll();
  }

  // Size changes are gathered and folded once per frame, after the layout that caused them.
  let scheduled = false;
  const schedule = () => {
    if (scheduled) return;
    scheduled = true;
    requestAnimationFrame(() => {
      scheduled = false;
      refold();
    });
  };
  const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(schedule) : null;
  const watched = new WeakSet();
  function observeAll() {
    if (!observer) return;
    for (const el of [row, ...watch, ...controls(), ...panel.children]) {
      if (watched.has(el)) continue;
      watched.add(el);
      observer.observe(el);
    }
  }

  more.addEventListener('click', (e) => {
    e.stopPropagation();
    if (panel.hidden && panel.children.length > 0) {
      open();
    } else {
      panel.hidden = true;
    }
  });
  // A press anywhere else closes the panel, except in a menu that one of its controls opened.
  doc.addEventListener('pointerdown', (e) => {
    if (panel.hidden || panel.contains(e.target) || more.contains(e.target)) return;
    if (e.target.closest?.('.beam-menu')) return;
    panel.hidden = true;
  });

  refold();
  return { refold };
}
