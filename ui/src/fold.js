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
 *
 * A fold moves only the controls that change sides, one at a time from the boundary between the
 * row and the panel, and it never moves a control in use: one that holds the focus, one pressed
 * by a pointer not yet released (a slider being dragged) or one whose menu is open (it says so
 * with aria-expanded "true"). Where such a control stands at the boundary the fold stops there
 * and is done again once the control is let go. An open panel stays open, with its scroll.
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

  // The control (a child of the row or of the panel) that holds `node`, or null.
  const controlOf = (node) => {
    let c = node;
    while (c && c.parentElement !== row && c.parentElement !== panel) c = c.parentElement;
    return c && c !== more && c !== panel ? c : null;
  };
  let pressed = null;
  const inUse = (c) => c === pressed || c.contains(doc.activeElement) || c.getAttribute('aria-expanded') === 'true';
  // Set when a fold stopped at a control in use: it is done again once that control is let go.
  let held = false;

  /**
   * Places the panel beside the row (in the panel's containing block), within the room the row's
   * own positioned ancestor leaves above or below it.
   */
  function place() {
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

  function open() {
    panel.hidden = false;
    place();
  }

  function refold() {
    held = false;
    // Controls appended since the last fold come after every control there was.
    const children = [...row.children];
    for (const c of children.slice(children.indexOf(more) + 1).filter((c) => c !== panel)) {
      if (panel.children.length > 0) panel.append(c);
      else row.insertBefore(c, more);
    }
    // Fold from the row's end while it does not fit ...
    let folded = false;
    while (!fits()) {
      const last = more.previousElementSibling;
      if (last === null) break;
      if (inUse(last)) {
        held = true;
        break;
      }
      panel.prepend(last);
      more.hidden = false;
      folded = true;
    }
    // ... or unfold from the panel's front while the row still fits with the next control.
    while (!folded && panel.firstElementChild !== null && fits()) {
      const first = panel.firstElementChild;
      if (inUse(first)) {
        held = true;
        break;
      }
      row.insertBefore(first, more);
      more.hidden = panel.children.length === 0;
      if (!fits()) {
        panel.prepend(first);
        more.hidden = false;
        break;
      }
    }
    if (panel.children.length === 0) panel.hidden = true;
    if (!panel.hidden) place();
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
  // The press is watched before the page's own handlers, which may stop it.
  doc.addEventListener('pointerdown', (e) => {
    pressed = controlOf(e.target);
    if (panel.hidden || panel.contains(e.target) || more.contains(e.target)) return;
    if (e.target.closest?.('.beam-menu')) return;
    panel.hidden = true;
  }, true);
  const letGo = () => {
    if (held) schedule();
  };
  const release = () => {
    pressed = null;
    letGo();
  };
  doc.addEventListener('pointerup', release, true);
  doc.addEventListener('pointercancel', release, true);
  doc.addEventListener('focusout', letGo, true);

  refold();
  return { refold };
}
