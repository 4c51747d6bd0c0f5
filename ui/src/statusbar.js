// The header's status pills and the fast-forward button, both following the state store.

import { applyFastForward, subscribeState } from './client.js';
import { roundHalfAway } from './format.js';
import { GASES } from './tabs/gis.js';

const HARDWARE_LABELS = {
  sem_pole_piece: 'SEM 物镜', fib_lens: 'FIB 物镜', gis_nozzle: 'GIS 针', easylift_needle: 'EasyLift 针',
};
const VACUUM_LABELS = { vented: '已放气', pumping: '抽真空中', venting: '放气中' };
export const PENDING_LABELS = {
  patterning: '加工', stage: '台子移动', needle: '针移动', gis_heating: 'GIS 加热', vacuum: '抽/放气', cryo: '冷台控温',
};
/** A moving mark stays this long after the last state that reported the motion. */
export const HOLD_MS = 800;
// Stage and needle moves offer the skip only once they have run this long.
const MOTION_GRACE_MS = 1500;

const now = () => performance.now();

/**
 * Returns hold(key, active): true while active, and for `holdMs` after the last call that
 * reported the key active.
 */
export function makeHold(holdMs, clock = now) {
  const last = new Map();
  return function hold(key, active) {
    const t = clock();
    if (active) last.set(key, t);
    return active || (last.has(key) && t - last.get(key) < holdMs);
  };
}

const percent = (fraction) => Math.round(fraction * 100);

/** The pills of a state as [text, class word] pairs, in display order. */
export function pillsFor(s, hold) {
  const pills = [];
  if (hold('stage', s.moving)) pills.push(['台子移动中', '']);
  if (s.patterning !== null && s.patterning !== undefined) {
    pills.push([`加工中 ${percent(s.patterning.progress)}%`, 'busy']);
  }
  for (const port of s.gis ?? []) {
    if (port.inserted) {
      pills.push([`GIS ${GASES[port.gas]?.short ?? ''} 已插入${port.open ? ' · 阀开' : ''}`, 'warn']);
    }
  }
  const needle = s.manipulator ?? {};
  if (needle.status === 'inserted') pills.push([`EasyLift 已插入${needle.carrying ? ' · 带着块' : ''}`, 'warn']);
  if (needle.touch) pills.push(['EasyLift Touch Alarm', 'alarm']);
  if (s.touch !== null && s.touch !== undefined) pills.push([`Touch Alarm：${HARDWARE_LABELS[s.touch] ?? ''}`, 'alarm']);
  const sys = s.systems;
  if (sys.vacuum !== 'pumped') pills.push([VACUUM_LABELS[sys.vacuum] ?? '', 'alarm']);
  if (sys.sleeping) pills.push(['系统睡眠', 'warn']);
  pills.push([`台子 ${roundHalfAway(sys.stage_temperature)} °C`, sys.stage_temperature > -170 ? 'warn' : '']);
  if (sys.devitrified) pills.push(['样品已去玻璃化', 'alarm']);
  if (sys.dewar_level < 0.15) pills.push([`液氮 ${percent(sys.dewar_level)}%`, 'warn']);
  if (!sys.homed) pills.push(['台子未 Home', 'warn']);
  return pills;
}

/**
 * Decides the fast-forward button for a state. `motion` holds the instant the held stage or
 * needle motion began (null when none); returns {visible, title, motionStart}.
 */
export function fastForwardFor(s, hold, motionStart, t) {
  const pending = s.pending ?? [];
  const motion = pending.includes('stage') || pending.includes('needle');
  const other = pending.some((k) => k !== 'stage' && k !== 'needle');
  const held = hold('pending-move', motion);
  const start = held ? (motionStart ?? t) : null;
  return {
    visible: other || (held && t - start > MOTION_GRACE_MS),
    title: `跳过模拟时间，直接完成：${pending.map((k) => PENDING_LABELS[k] ?? '').join('、')}`,
    motionStart: start,
  };
}

/** Writes the pills and the fast-forward button from every state put into the store. */
export function StatusBar(statusEl, button, clock = now) {
  const hold = makeHold(HOLD_MS, clock);
  let motionStart = null;
  let shown = '';
  subscribeState((s) => {
    const pills = pillsFor(s, hold);
    const signature = JSON.stringify(pills);
    if (signature !== shown) {
      shown = signature;
      statusEl.replaceChildren(...pills.map(([text, cls]) => {
        const span = statusEl.ownerDocument.createElement('span');
        span.className = `pill ${cls}`;
        span.textContent = text;
        return span;
      }));
      // A header too narrow for every pill cuts the last ones; their texts stay in the title.
      statusEl.title = pills.map(([text]) => text).join(' · ');
    }
    const ff = fastForwardFor(s, hold, motionStart, clock());
    motionStart = ff.motionStart;
    const visibility = ff.visible ? 'visible' : 'hidden';
    if (button.style.visibility !== visibility) button.style.visibility = visibility;
    if (button.title !== ff.title) button.title = ff.title;
  });
}

/** The fast-forward button skips every pending process; a failure goes to the console only. */
export function attachFastForward(button) {
  button.addEventListener('click', () => {
    applyFastForward([]).catch((error) => console.error('fast_forward failed:', error));
  });
}
