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
// The share of the height below the header that the workspace keeps before a dock of the
// default height (a dock the trainee has sized gives way only where a pane needs the room).
const WORKSPACE_SHARE = 0.6;
// The tool rows that lie across the bottom of a view, over its image.
const ROWS_OVER_IMAGE = '.pattern-tools, .stage-bar';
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
 * The height the dock is shown at: its own height `dock`, unless the workspace it shares `room`
 * pixels with would then be lower than `needed`; then it gives way, down to MIN_DOCK (a dock
 * already lower keeps its height).
 */
export function shownDock(dock, room, needed) {
  return Math.max(Math.min(dock, MIN_DOCK), Math.min(dock, Math.floor(room - needed)));
}

/**
 * The height a bar or row takes on one line: its tallest control with the row's own padding and
 * border. A row of controls needs no more: what does not fit on its lines folds behind its "⋯"
 * (fold.js).
 */
function oneLine(row) {
  const controls = [...row.children].filter((c) => !c.classList.contains('fold-panel') && c.getClientRects().length > 0);
  if (controls.length === 0) return row.offsetHeight;
  const s = getComputedStyle(row);
  const frame = ['paddingTop', 'paddingBottom', 'borderTopWidth', 'borderBottomWidth']
    .reduce((sum, key) => sum + (Number.parseFloat(s[key]) || 0), 0);
  return frame + Math.max(...controls.map((c) => c.getBoundingClientRect().height));
}

/**
 * The height a pane needs for at least half of it to show its image: twice what its bar and the
 * rows across the bottom of its view take on one line.
 */
function paneNeeds(pane) {
  const bar = pane.querySelector('.pane-bar');
  const view = pane.querySelector('.view');
  let taken = bar ? oneLine(bar) : 0;
  if (view) {
    const bottom = view.getBoundingClientRect().bottom;
    for (const row of view.querySelectorAll(ROWS_OVER_IMAGE)) {
      if (row.getClientRects().length === 0) continue;
      taken += oneLine(row) + Math.max(0, bottom - row.getBoundingClientRect().bottom);
    }
  }
  return 2 * taken;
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
  let dockShown = layout.dock;

  // The workspace height the panes need in the `room` it shares with the dock: its share of it
  // beside a dock of the default height, and more where a pane's bars and rows, as they are now
  // laid out, need more. A pane that would not get what it needs even from the lowest dock (one
  // made very small on purpose) asks for nothing more.
  function workspaceNeeds(room) {
    let needed = layout.dock === DEFAULT_LAYOUT.dock ? WORKSPACE_SHARE * room : 0;
    for (const [key, el] of Object.entries(panes)) {
      const r = layout.panes[key];
      if (!r) continue;
      const n = paneNeeds(el) / r.h;
      if (n <= room - MIN_DOCK) needed = Math.max(needed, n);
    }
    return needed;
  }

  function apply() {
    if (!layout.collapsed) {
      const room = workspace.clientHeight + (controls.classList.contains('collapsed') ? 0 : controls.offsetHeight);
      dockShown = shownDock(layout.dock, room, workspaceNeeds(room));
      doc.documentElement.style.setProperty('--dock-height', `${dockShown}px`);
    }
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
      if (e.target.closest('button, input, select, label, .fold-panel')) return;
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
    const d0 = dockShown;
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

  // A new window size, or bars that wrap differently, lay the page out again at the next frame
  // (the dock giving way resizes the workspace, which must not happen inside the observer).
  let pending = false;
  const observer = new win.ResizeObserver(() => {
    if (pending) return;
    pending = true;
    win.requestAnimationFrame(() => {
      pending = false;
      apply();
    });
  });
  observer.observe(workspace);
  for (const pane of Object.values(panes)) {
    const view = pane.querySelector('.view');
    if (view) observer.observe(view);
  }
  apply();
}
