// The pane layout: the three view panes placed freely in the workspace, the control dock below
// them, and the arrangement kept in local storage across reloads.

export const LAYOUT_KEY = 'quorin-layout-v1';
const PANE_KEYS = ['sem', 'fib', 'chamber'];
const DEFAULT_LAYOUT = {
  panes: {
    sem: { x: 0, y: 0, w: 0.59, h: 1 },
    fib: { x: 0.6, y: 0, w: 0.4, h: 0.495 },
    chamber: { x: 0.6, y: 0.505, w: 0.4, h: 0.495 },
  },
  dock: 300,
  collapsed: false,
};
const MIN_PANE_W = 160;
const MIN_PANE_H = 120;
const MIN_DOCK = 120;
const ROOM_ABOVE_DOCK = 200;
// Fractions that add up from stored values may overshoot 1 by rounding.
const SLACK = 1e-6;

/** A fresh copy of the default layout. */
export function defaultLayout() {
  return structuredClone(DEFAULT_LAYOUT);
}

/** min(hi, max(lo, v)): when lo exceeds hi the upper bound wins. */
export function clamp(v, lo, hi) {
  return Math.min(hi, Math.max(lo, v));
}

function validPane(p) {
  if (p === null || typeof p !== 'object') return null;
  const { x, y, w, h } = p;
  if (![x, y, w, h].every(Number.isFinite)) return null;
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > 1 + SLACK || y + h > 1 + SLACK) return null;
  return { x, y, w, h };
}

/**
 * The layout a stored record stands for: null unless all three panes are rectangles inside the
 * workspace; a dock height that is not a non-negative number becomes the default, a `collapsed`
 * that is not a boolean becomes false.
 */
export function validLayout(record) {
  if (record === null || typeof record !== 'object' || record.panes === null || typeof record.panes !== 'object') {
    return null;
  }
  const panes = {};
  for (const key of PANE_KEYS) {
    const pane = validPane(record.panes[key]);
    if (pane === null) return null;
    panes[key] = pane;
  }
  const dock = Number.isFinite(record.dock) && record.dock >= 0 ? record.dock : DEFAULT_LAYOUT.dock;
  const collapsed = typeof record.collapsed === 'boolean' ? record.collapsed : false;
  return { panes, dock, collapsed };
}

/** The stored layout, or the default when storage holds none that is usable. */
export function loadLayout(storage) {
  try {
    const layout = validLayout(JSON.parse(storage.getItem(LAYOUT_KEY)));
    if (layout !== null) return layout;
  } catch {
    // unreadable storage or text that is not JSON: the default below
  }
  return defaultLayout();
}

export function saveLayout(storage, layout) {
  try {
    storage.setItem(LAYOUT_KEY, JSON.stringify(layout));
  } catch {
    // a full or unavailable storage only means the arrangement is not remembered
  }
}

/** A pane's position after a drag of (dx, dy) CSS pixels in a W × H workspace; it stays inside. */
export function movedPane(rect, dx, dy, W, H) {
  return {
    ...rect,
    x: clamp(rect.x + dx / W, 0, 1 - rect.w),
    y: clamp(rect.y + dy / H, 0, 1 - rect.h),
  };
}

/** A pane's size after dragging its grip by (dx, dy): at least 160 × 120 px unless the edge is nearer. */
export function resizedPane(rect, dx, dy, W, H) {
  return {
    ...rect,
    w: clamp(rect.w + dx / W, MIN_PANE_W / W, 1 - rect.x),
    h: clamp(rect.h + dy / H, MIN_PANE_H / H, 1 - rect.y),
  };
}

/** The dock height after dragging its bar by dy in a window of inner height IH. */
export function draggedDock(d0, dy, IH) {
  return clamp(d0 - dy, MIN_DOCK, IH - ROOM_ABOVE_DOCK);
}

/**
 * Follows one pointer from a press on `handle` until release, cancellation or lost capture:
 * onMove(dx, dy) with the offset from the press, onEnd() once.
 */
export function followPointer(handle, down, onMove, onEnd) {
  const id = down.pointerId;
  const x0 = down.clientX;
  const y0 = down.clientY;
  try {
    handle.setPointerCapture(id);
  } catch {
    // the pointer is gone already; the end events below still arrive
  }
  const move = (e) => {
    if (e.pointerId === id) onMove(e.clientX - x0, e.clientY - y0);
  };
  const end = (e) => {
    if (e.pointerId !== id) return;
    handle.removeEventListener('pointermove', move);
    for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) handle.removeEventListener(type, end);
    try {
      if (handle.hasPointerCapture(id)) handle.releasePointerCapture(id);
    } catch {
      // already released
    }
    onEnd();
  };
  handle.addEventListener('pointermove', move);
  for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) handle.addEventListener(type, end);
}

/** Lays out the panes and the dock, and makes them movable, resizable and foldable. */
export function PaneLayout(doc = document, storage = globalThis.localStorage) {
  const win = doc.defaultView;
  const workspace = doc.getElementById('workspace');
  const dockBar = doc.getElementById('dock-bar');
  const toggle = dockBar.querySelector('[data-dock-toggle]');
  const controls = doc.getElementById('controls');
  const reset = doc.querySelector('[data-reset-layout]');
  const panes = {};
  for (const el of workspace.querySelectorAll('[data-pane]')) panes[el.dataset.pane] = el;
  let layout = loadLayout(storage);
  let raised = 1;

  function apply() {
    const W = workspace.clientWidth;
    const H = workspace.clientHeight;
    for (const [key, el] of Object.entries(panes)) {
      const r = layout.panes[key];
      if (!r) continue;
      el.style.left = `${r.x * W}px`;
      el.style.top = `${r.y * H}px`;
      el.style.width = `${r.w * W}px`;
      el.style.height = `${r.h * H}px`;
    }
    doc.documentElement.style.setProperty('--dock-height', `${layout.dock}px`);
    controls.classList.toggle('collapsed', layout.collapsed);
    const label = layout.collapsed ? '展开' : '收起';
    if (toggle.textContent !== label) toggle.textContent = label;
  }
  const save = () => saveLayout(storage, layout);

  for (const [key, pane] of Object.entries(panes)) {
    const grip = doc.createElement('div');
    grip.className = 'pane-resize';
    grip.title = '拖动调整大小';
    pane.append(grip);

    pane.addEventListener('pointerdown', () => {
      raised += 1;
      pane.style.zIndex = String(raised);
    }, { capture: true });

    const bar = pane.querySelector('.pane-bar');
    bar.addEventListener('pointerdown', (e) => {
      if (e.target.closest('button, input, select, label')) return;
      e.preventDefault();
      const start = layout.panes[key];
      const W = workspace.clientWidth;
      const H = workspace.clientHeight;
      followPointer(bar, e, (dx, dy) => {
        layout.panes[key] = movedPane(start, dx, dy, W, H);
        apply();
      }, save);
    });

    grip.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      const start = layout.panes[key];
      const W = workspace.clientWidth;
      const H = workspace.clientHeight;
      followPointer(grip, e, (dx, dy) => {
        layout.panes[key] = resizedPane(start, dx, dy, W, H);
        apply();
      }, save);
    });
  }

  dockBar.addEventListener('pointerdown', (e) => {
    if (e.target.closest('button')) return;
    e.preventDefault();
    layout.collapsed = false;
    apply();
    const d0 = layout.dock;
    const IH = win.innerHeight;
    followPointer(dockBar, e, (dx, dy) => {
      layout.dock = draggedDock(d0, dy, IH);
      apply();
    }, save);
  });

  toggle.addEventListener('click', () => {
    layout.collapsed = !layout.collapsed;
    apply();
    save();
  });

  reset.addEventListener('click', () => {
    layout = defaultLayout();
    apply();
    save();
  });

  new win.ResizeObserver(apply).observe(workspace);
  apply();
}
