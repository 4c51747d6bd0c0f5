// The page's one record of drawn milling and deposition patterns: the patterns in milling order,
// the selection, the active drawing tool, the application files, the latest estimates, the
// settings the next pattern takes and the lamella template. The pattern editor, the patterning
// tab and the pattern-set list share it; the measurement tool shares its drawing-tool slot.

import {
  applyChange, applyOp, errorText, estimatePatterns, fetchApplicationFiles, getState, sendOp, subscribeState,
} from './client.js';
import { fixed } from './format.js';
import { latestRequest } from './senders.js';

/** The five shapes, in the order of every row of shape buttons. */
export const patternShapes = [
  { shape: 'rectangle', label: '矩形' },
  { shape: 'regular_cross_section', label: '截面 RCS' },
  { shape: 'cleaning_cross_section', label: '清洁截面 CCS' },
  { shape: 'line', label: '线' },
  { shape: 'circle', label: '圆' },
];

export function shapeLabel(shape) {
  return patternShapes.find((s) => s.shape === shape)?.label ?? shape;
}

export function isCrossSection(shape) {
  return typeof shape === 'string' && shape.endsWith('cross_section');
}

/** Scan directions of a cross-section; the rotation puts the face on the named side. */
export const scanDirections = [
  { key: 'top_to_bottom', label: '上→下（面朝下）', rotation: 0 },
  { key: 'bottom_to_top', label: '下→上（面朝上）', rotation: Math.PI },
  { key: 'left_to_right', label: '左→右（面朝右）', rotation: Math.PI / 2 },
  { key: 'right_to_left', label: '右→左（面朝左）', rotation: -Math.PI / 2 },
];

/** The key of the scan direction nearest to rotation r; the earlier row wins a tie. */
export function nearestScanDirection(r) {
  let best = scanDirections[0];
  let bestDistance = Infinity;
  for (const row of scanDirections) {
    const d = Math.abs(Math.atan2(Math.sin(row.rotation - r), Math.cos(row.rotation - r)));
    if (d < bestDistance) {
      best = row;
      bestDistance = d;
    }
  }
  return best.key;
}

/** The plane point of local point (a, b) of a pattern: centre + a·(local x) + b·(local y). */
export function localToPlane(p, a, b) {
  const c = Math.cos(p.rotation);
  const s = Math.sin(p.rotation);
  return [p.centre[0] + a * c - b * s, p.centre[1] + a * s + b * c];
}

/** The plane offset d (from the centre) in the pattern's local axes. */
export function planeToLocal(rotation, d) {
  const c = Math.cos(rotation);
  const s = Math.sin(rotation);
  return [d[0] * c + d[1] * s, -d[0] * s + d[1] * c];
}

/** Corners of a rectangle or cross-section; the first two span the face of a cross-section. */
export function patternCorners(p) {
  const [w, h] = p.size;
  return [[-w / 2, -h / 2], [w / 2, -h / 2], [w / 2, h / 2], [-w / 2, h / 2]].map(([a, b]) => localToPlane(p, a, b));
}

/** The two ends of a line pattern. */
export function lineEnds(p) {
  const w = p.size[0];
  return [localToPlane(p, -w / 2, 0), localToPlane(p, w / 2, 0)];
}

/** True when an application file names a gas other than the etch-assisting one: it deposits. */
export const isDepositFile = (file) => file != null && file.gas != null && file.gas !== 'enh_etch';

/** True when the pattern's application file deposits. */
export function isDeposit(p, files) {
  return isDepositFile(files.find((f) => f.id === p.application));
}

/** A pattern's own fields, copied, without the page's id: what a pattern set keeps. */
export function patternFields(p) {
  return {
    shape: p.shape,
    centre: [p.centre[0], p.centre[1]],
    size: [p.size[0], p.size[1]],
    rotation: p.rotation,
    application: p.application,
    depth: p.depth,
    dwell_time: p.dwell_time ?? null,
    overlap: p.overlap ?? null,
    refresh_time: p.refresh_time,
  };
}

/** The core's Pattern JSON of a page pattern: its own fields and no gas. */
export function toCorePattern(p) {
  return { ...patternFields(p), gas: null };
}

/** A simulated duration: hours, minutes and seconds, seconds, milliseconds or microseconds. */
export function formatDuration(s) {
  if (s >= 3600) return `${fixed(s / 3600, 1)} h`;
  if (s >= 60) {
    // Round the whole duration first, so that 119.5 s reads 2 min 0 s rather than 1 min 60 s.
    const total = Math.round(s);
    return `${Math.floor(total / 60)} min ${total % 60} s`;
  }
  if (s >= 1) return `${fixed(s, 1)} s`;
  if (s >= 0.001) return `${fixed(s * 1000, 1)} ms`;
  return `${fixed(s * 1e6, 0)} µs`;
}

export const ESTIMATE_DELAY_MS = 150;
export const NO_PATTERNS_HINT = '还没有图形：先选一个形状，在 FIB 图上拖动画出来';
export const STOPPED_TEXT = '已停止（已加工的部分保留）';

const DEFAULT_KEYS = ['application', 'depth', 'dwell_time', 'overlap', 'refresh_time'];

/**
 * A pattern store. The page has one (below); tests make their own. It follows the state store's
 * suggested application file from the moment it is made.
 */
export function createPatternStore({ timers = globalThis } = {}) {
  const subscribers = new Set();
  let nextId = 1;
  let timer = null;
  // Every estimate request carries the sequence number current when it was sent; a reply counts
  // only while no later request was sent or scheduled, so a late reply never labels patterns
  // that have changed since.
  let estimateSequence = 0;
  const askFiles = latestRequest();

  const store = {
    patterns: [],
    selected: null,
    tool: null,
    files: [],
    estimates: [],
    estimateError: '',
    defaults: { application: 'si', depth: 2e-6, dwell_time: null, overlap: null, refresh_time: 0 },
    applicationChosen: false,
    lamella: { target: 2e-7, roughGap: 1e-6, boxHeight: 6e-6, last: null },

    subscribePatterns(callback) {
      subscribers.add(callback);
      callback(store);
      return () => subscribers.delete(callback);
    },

    notifyPatterns({ reestimate = true } = {}) {
      for (const callback of [...subscribers]) callback(store);
      if (reestimate) store.scheduleEstimate();
    },

    selectedPattern() {
      return store.patterns.find((p) => p.id === store.selected) ?? null;
    },

    applicationFile(id) {
      return store.files.find((f) => f.id === id);
    },

    toggleTool(t) {
      store.tool = store.tool === t ? null : t;
      store.notifyPatterns({ reestimate: false });
    },

    addPattern(shape, centre, size, rotation = 0) {
      const pattern = {
        id: nextId,
        shape,
        centre: [centre[0], centre[1]],
        size: [size[0], size[1]],
        rotation,
        ...pick(store.defaults, DEFAULT_KEYS),
      };
      nextId += 1;
      store.patterns.push(pattern);
      store.selected = pattern.id;
      store.tool = null;
      store.notifyPatterns();
      return pattern;
    },

    updatePattern(id, changes, { reestimate = true } = {}) {
      const pattern = store.patterns.find((p) => p.id === id);
      if (!pattern) return;
      Object.assign(pattern, changes);
      store.notifyPatterns({ reestimate });
    },

    placeLamella(centre, width) {
      const [cx, cy] = centre;
      const g = store.lamella.roughGap;
      const b = store.lamella.boxHeight;
      appendPattern('regular_cross_section', [cx, cy + g / 2 + b / 2], [width, b], 0);
      appendPattern('regular_cross_section', [cx, cy - g / 2 - b / 2], [width, b], Math.PI);
      store.lamella.last = { centre: [cx, cy], width };
      store.selected = null;
      store.tool = null;
      store.notifyPatterns();
    },

    addPolish() {
      const last = store.lamella.last;
      if (last === null) return false;
      const [cx, cy] = last.centre;
      const g = store.lamella.roughGap;
      const t = store.lamella.target;
      const n = (g - t) / 2 + 3e-7;
      appendPattern('cleaning_cross_section', [cx, cy + t / 2 + n / 2], [last.width, n], 0);
      appendPattern('cleaning_cross_section', [cx, cy - t / 2 - n / 2], [last.width, n], Math.PI);
      store.selected = null;
      store.notifyPatterns();
      return true;
    },

    setLamella(changes) {
      for (const key of ['target', 'roughGap', 'boxHeight']) {
        if (key in changes) store.lamella[key] = changes[key];
      }
      store.notifyPatterns({ reestimate: false });
    },

    editProperties(changes) {
      if ('application' in changes) store.applicationChosen = true;
      for (const key of DEFAULT_KEYS) {
        if (key in changes) store.defaults[key] = changes[key];
      }
      if (store.selectedPattern() !== null) store.updatePattern(store.selected, changes);
      else store.notifyPatterns({ reestimate: false });
    },

    selectPattern(id) {
      store.selected = id;
      store.notifyPatterns({ reestimate: false });
    },

    deletePattern(id = store.selected) {
      const index = store.patterns.findIndex((p) => p.id === id);
      if (index < 0) return;
      store.patterns.splice(index, 1);
      if (store.selected === id) store.selected = null;
      store.notifyPatterns();
    },

    clearPatterns() {
      store.patterns = [];
      store.selected = null;
      store.notifyPatterns();
    },

    loadPatternSet(list) {
      store.patterns = list.map((p) => {
        const copy = structuredClone(p);
        delete copy.id;
        copy.id = nextId;
        nextId += 1;
        return copy;
      });
      store.selected = null;
      store.notifyPatterns();
    },

    movePattern(id, step) {
      const index = store.patterns.findIndex((p) => p.id === id);
      const other = index + step;
      if (index < 0 || other < 0 || other >= store.patterns.length) return;
      const list = store.patterns;
      [list[index], list[other]] = [list[other], list[index]];
      store.notifyPatterns();
    },

    toCorePattern,

    scheduleEstimate() {
      estimateSequence += 1;
      if (timer !== null) timers.clearTimeout(timer);
      timer = timers.setTimeout(() => {
        timer = null;
        store.runEstimate();
      }, ESTIMATE_DELAY_MS);
    },

    /** Estimates the patterns now; resolves once the reply (or failure) has been handled. */
    async runEstimate() {
      estimateSequence += 1;
      const mine = estimateSequence;
      if (store.patterns.length === 0) {
        store.estimates = [];
        store.estimateError = '';
        store.notifyPatterns({ reestimate: false });
        return;
      }
      let estimates;
      let error = '';
      try {
        estimates = await estimatePatterns(store.patterns.map(toCorePattern));
      } catch (e) {
        estimates = [];
        error = errorText(e);
      }
      if (mine !== estimateSequence) return;
      store.estimates = Array.isArray(estimates) ? estimates : [];
      store.estimateError = error;
      store.notifyPatterns({ reestimate: false });
    },

    /**
     * Fetches the application files of the present ion species. Only the latest fetch's outcome
     * counts: resolves true once its files are stored, false for a fetch overtaken by a later
     * one (its reply or failure is dropped); the latest fetch's failure rejects.
     */
    async loadApplicationFiles() {
      const current = askFiles();
      let files;
      try {
        files = await fetchApplicationFiles();
      } catch (error) {
        if (current()) throw error;
        return false;
      }
      if (!current()) return false;
      store.files = files;
      store.notifyPatterns({ reestimate: false });
      return true;
    },

    /**
     * Stops the running job, or starts one with every pattern at `speed`. `report(text, isError)`
     * shows the outcome. `onStopped` runs after a stop succeeded and before its reply reaches
     * the state store, so that a listener of the store can tell a stop from a finished job.
     */
    async toggleMilling(speed, report, { onStopped = () => {} } = {}) {
      const state = getState();
      try {
        if (state !== null && state.patterning != null) {
          await applyChange(async () => {
            const reply = await sendOp({ op: 'stop_patterning' });
            onStopped();
            return reply;
          });
          report(STOPPED_TEXT, false);
        } else if (store.patterns.length > 0) {
          await applyOp({ op: 'start_patterning', patterns: store.patterns.map(toCorePattern), speed });
          report('', false);
        } else {
          report(NO_PATTERNS_HINT, true);
        }
      } catch (error) {
        report(errorText(error), true);
      }
    },

    formatDuration,

    /** Stops following the state store (tests make stores of their own). */
    dispose() {
      unsubscribe();
      if (timer !== null) timers.clearTimeout(timer);
    },
  };

  function appendPattern(shape, centre, size, rotation) {
    const pattern = { id: nextId, shape, centre, size, rotation, ...pick(store.defaults, DEFAULT_KEYS) };
    nextId += 1;
    store.patterns.push(pattern);
  }

  const unsubscribe = subscribeState((state) => {
    const suggestion = state?.suggested_application;
    if (store.applicationChosen || suggestion == null || suggestion === store.defaults.application) return;
    store.defaults.application = suggestion;
    store.defaults.dwell_time = null;
    store.defaults.overlap = null;
    store.notifyPatterns({ reestimate: false });
  });

  return store;
}

function pick(record, keys) {
  const out = {};
  for (const key of keys) out[key] = record[key];
  return out;
}

/** The page's pattern store. */
export const patternStore = createPatternStore();

export const subscribePatterns = (callback) => patternStore.subscribePatterns(callback);
export const toggleTool = (t) => patternStore.toggleTool(t);
