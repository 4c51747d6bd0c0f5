// Pieces shared by the page tests of the pattern table, the pattern sets and the pattern
// editor's keys and pointers.
import { dragPointer } from './harness.mjs';

/** Draws a rectangle on the FIB view from (dx0, dy0) to (dx1, dy1) about its centre. */
export async function drawRectangle(page, fib, [dx0, dy0], [dx1, dy1]) {
  await page.click('#fib [data-shape="rectangle"]');
  await dragPointer(page, fib.at(dx0, dy0), fib.at(dx1, dy1));
}

export const openPatterningTab = (page) => page.click('[data-tab="patterning"]');

/** The texts of column `n` (from 1) of the pattern table, row by row. */
export function tableColumn(page, n) {
  return page.$$eval(`.pp-list tbody tr td:nth-child(${n})`, (cells) => cells.map((c) => c.textContent));
}

/** The shapes drawn on the FIB view: [class, points or centre] each. */
export function drawnPatterns(page) {
  return page.$$eval('#fib [data-patterns] .pattern', (shapes) => shapes.map((s) => [s.getAttribute('class'), s.getAttribute('points')]));
}
