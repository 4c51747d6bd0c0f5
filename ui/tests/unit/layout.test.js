import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  LAYOUT_KEY, clamp, defaultLayout, draggedDock, loadLayout, movedPane, resizedPane, saveLayout, shownDock, validLayout,
} from '../../src/layout.js';

const DEFAULT_TEXT = '{"panes":{"sem":{"x":0,"y":0,"w":0.59,"h":1},"fib":{"x":0.6,"y":0,"w":0.4,"h":0.495},'
  + '"chamber":{"x":0.6,"y":0.505,"w":0.4,"h":0.495}},"dock":300,"collapsed":false}';

function storage(text) {
  const items = new Map(text === undefined ? [] : [[LAYOUT_KEY, text]]);
  return { getItem: (k) => items.get(k) ?? null, setItem: (k, v) => items.set(k, v), items };
}

test('the default layout is stored as compact JSON in key order', () => {
  const s = storage();
  saveLayout(s, defaultLayout());
  assert.equal(s.items.get(LAYOUT_KEY), DEFAULT_TEXT);
  const a = defaultLayout();
  a.panes.sem.x = 0.5;
  assert.equal(defaultLayout().panes.sem.x, 0, 'each call gives a fresh copy');
});

test('a stored layout is used only when its panes are rectangles inside the workspace', () => {
  const good = JSON.parse(DEFAULT_TEXT);
  good.panes.fib = { x: 0.1, y: 0.2, w: 0.3, h: 0.4 };
  good.dock = 450;
  good.collapsed = true;
  const variant = (f) => { const r = structuredClone(good); f(r); return JSON.stringify(r); };
  const cases = [
    ['missing', undefined, defaultLayout()],
    ['null', 'null', defaultLayout()],
    ['not JSON', '{oops', defaultLayout()],
    ['pane missing', variant((r) => { delete r.panes.chamber; }), defaultLayout()],
    ['pane not an object', variant((r) => { r.panes.sem = true; }), defaultLayout()],
    ['width missing', variant((r) => { delete r.panes.sem.w; }), defaultLayout()],
    ['text number', variant((r) => { r.panes.sem.x = '0'; }), defaultLayout()],
    ['negative', variant((r) => { r.panes.sem.y = -0.1; }), defaultLayout()],
    ['past the edge', variant((r) => { r.panes.fib.x = 0.8; }), defaultLayout()],
    ['zero size', variant((r) => { r.panes.fib.h = 0; }), defaultLayout()],
    ['good', JSON.stringify(good), good],
    ['dock not a number', variant((r) => { r.dock = 'x'; }), { ...good, dock: 300 }],
    ['dock missing', variant((r) => { delete r.dock; }), { ...good, dock: 300 }],
    ['collapsed missing', variant((r) => { delete r.collapsed; }), { ...good, collapsed: false }],
  ];
  for (const [name, text, want] of cases) assert.deepEqual(loadLayout(storage(text)), want, name);
  assert.equal(validLayout({ panes: null }), null);
});

test('storage that throws falls back to the default and a failed save is dropped', () => {
  const broken = { getItem() { throw new Error('denied'); }, setItem() { throw new Error('full'); } };
  assert.deepEqual(loadLayout(broken), defaultLayout());
  assert.doesNotThrow(() => saveLayout(broken, defaultLayout()));
});

test('drags keep panes inside the workspace and the dock within its bounds', () => {
  const rect = { x: 0.6, y: 0, w: 0.4, h: 0.495 };
  const cases = [
    ['far right', movedPane(rect, 5000, 0, 1000, 800), { ...rect, x: 0.6 }],
    ['above the top', movedPane({ ...rect, y: 0.3 }, 0, -900, 1000, 800), { ...rect, y: 0 }],
    ['left by 100 px', movedPane(rect, -100, 40, 1000, 800), { ...rect, x: 0.5, y: 0.05 }],
    ['resize at x 0.9', resizedPane({ x: 0.9, y: 0, w: 0.05, h: 0.5 }, 400, 0, 1000, 800), { x: 0.9, y: 0, w: 0.1, h: 0.5 }],
    ['resize below the minimum', resizedPane({ x: 0, y: 0, w: 0.5, h: 0.5 }, -900, -900, 1000, 800), { x: 0, y: 0, w: 0.16, h: 0.15 }],
  ];
  for (const [name, got, want] of cases) {
    for (const k of ['x', 'y', 'w', 'h']) assert.ok(Math.abs(got[k] - want[k]) < 1e-12, `${name}: ${k} ${got[k]} vs ${want[k]}`);
  }
  assert.equal(draggedDock(300, -500, 900), 700);
  assert.equal(draggedDock(300, 500, 900), 120);
  assert.equal(draggedDock(300, 0, 300), 100, 'a low window: the upper bound wins');
  assert.equal(clamp(5, 10, 2), 2);
});

test('the dock gives way to the workspace down to its lowest height, and never grows', () => {
  const cases = [
    // [dock, room, needed, shown]
    [300, 816, 490, 300], // fits: kept
    [300, 556, 334, 222], // gives way
    [300, 556, 500, 120], // as far as it can
    [100, 556, 500, 100], // a dock already lower than that keeps its height
    [700, 816, 340, 476],
    [300, 556, 333.5, 222], // whole pixels, the workspace rounded up
  ];
  for (const [dock, room, needed, shown] of cases) {
    assert.equal(shownDock(dock, room, needed), shown, JSON.stringify([dock, room, needed]));
  }
});
