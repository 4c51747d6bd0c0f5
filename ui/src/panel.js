// The control panel in the page's dock: the tab bar with its error line, the tab bodies, the
// panel's sender (reply into the store, error text into the error line) and the updaters that
// bring every tab in line with each state.

import { applyOp, errorText, subscribeState } from './client.js';
import { el } from './panelkit.js';
import { HOLD_MS, makeHold } from './statusbar.js';
import { PatterningTab } from './patterningtab.js';
import { stageMarkup, bindStage } from './tabs/stage.js';
import { beamMarkup, bindBeam } from './tabs/beam.js';
import { samplesMarkup, bindSamples } from './tabs/samples.js';
import { gisMarkup, bindGis } from './tabs/gis.js';
import { needleMarkup, bindNeedle } from './tabs/needle.js';
import { truthMarkup, bindTruth, startTruthPoll } from './tabs/truth.js';
import { TrainingTab } from './tabs/training.js';
import { PositionList } from './tabs/positions.js';
import { MachineTab } from './tabs/machine.js';
import { SystemTab } from './tabs/system.js';

/** The tabs in the order of the tab bar: [key, button text]. */
export const TABS = [
  ['stage', '台子'],
  ['electron', 'SEM'],
  ['ion', 'FIB'],
  ['samples', '样品'],
  ['gis', 'GIS / 镀膜'],
  ['needle', 'EasyLift'],
  ['patterning', '加工'],
  ['truth', '仿真真值'],
  ['training', '训练 / 回放'],
  ['system', '系统'],
  ['machine', '机器'],
];

/**
 * The panel's senders around its error line: `sendPanelOp(op)` sends through `apply` (the page's
 * road for changes, which stores the reply) and then empties the line, or writes the error's text
 * into it; it never fails itself. Only the outcome of the panel's latest operation touches the
 * line: an older operation's success or failure that arrives after a newer one was sent (or after
 * a newer text was reported) leaves it alone. `report(text)` writes a text into the line (the
 * hosted tabs' errors).
 */
export function makePanelSender(errorLine, { apply = applyOp } = {}) {
  let newest = 0;
  const show = (text) => {
    const shown = String(text);
    if (errorLine.textContent !== shown) errorLine.textContent = shown;
  };
  const report = (text) => {
    newest += 1;
    show(text);
  };
  async function sendPanelOp(op) {
    newest += 1;
    const mine = newest;
    let text = '';
    try {
      await apply(op);
    } catch (error) {
      text = errorText(error);
    }
    if (mine === newest) show(text);
  }
  const sendBeamUpdate = (beam, update) => sendPanelOp({ op: 'set_beam', beam, update });
  return { sendPanelOp, sendBeamUpdate, report };
}

/** The hold rule of the moving marks: true while moving and for 800 ms after the last such state. */
export function makeHoldMoving(clock = () => performance.now()) {
  return makeHold(HOLD_MS, clock);
}

/** Shows the body of `key` and marks its button; every other body is hidden. */
function showTab(nav, bodies, key) {
  for (const button of nav.querySelectorAll('[data-tab]')) button.classList.toggle('active', button.dataset.tab === key);
  for (const body of bodies) body.hidden = body.dataset.tabBody !== key;
}

/**
 * Builds the control panel into the dock element: the tab bar, every tab, the hosted components,
 * the ground-truth poll, and one subscription that runs every tab's updaters for each state.
 */
export function ControlPanel(dock) {
  const doc = dock.ownerDocument;
  const nav = el(doc, 'nav', { className: 'tabs' });
  for (const [key, text] of TABS) {
    nav.append(el(doc, 'button', { type: 'button', className: key === 'stage' ? 'active' : '', textContent: text, dataset: { tab: key } }));
  }
  const errorLine = el(doc, 'span', { className: 'error', dataset: { error: '' } });
  nav.append(el(doc, 'span', { className: 'spacer' }), errorLine);
  const bodies = TABS.map(([key]) => el(doc, 'div', { className: 'tab-body', hidden: key !== 'stage', dataset: { tabBody: key } }));
  dock.append(nav, ...bodies);
  const body = (key) => bodies.find((b) => b.dataset.tabBody === key);

  // 1. The markup of the tabs the panel binds itself.
  stageMarkup(body('stage'));
  beamMarkup(body('electron'), 'electron');
  beamMarkup(body('ion'), 'ion');
  samplesMarkup(body('samples'));
  gisMarkup(body('gis'));
  needleMarkup(body('needle'));
  truthMarkup(body('truth'));

  const { sendPanelOp, sendBeamUpdate, report } = makePanelSender(errorLine);
  let last = null;
  const updaters = [];
  const runUpdaters = () => {
    if (last === null) return;
    for (const update of updaters) update(last);
  };
  const panel = {
    doc,
    last: () => last,
    send: sendPanelOp,
    sendBeam: sendBeamUpdate,
    report,
    hold: makeHoldMoving(),
    updater: (fn) => { updaters.push(fn); },
    refresh: runUpdaters,
  };

  // 2. The hosted components; the last three subscribe to the store before the panel does.
  TrainingTab(body('training'), report);
  PositionList(dock.querySelector('[data-position-list]'));
  PatterningTab(body('patterning'), report);
  MachineTab(body('machine'), report);
  SystemTab(body('system'), report);

  // 3. The tab buttons.
  nav.addEventListener('click', (e) => {
    const button = e.target.closest?.('[data-tab]');
    if (button && nav.contains(button)) showTab(nav, bodies, button.dataset.tab);
  });

  // 4. The tabs' controls and updaters, in the order their updaters run.
  bindStage(body('stage'), panel);
  bindBeam(body('electron'), 'electron', panel);
  bindBeam(body('ion'), 'ion', panel);
  bindSamples(body('samples'), panel);
  bindGis(body('gis'), panel);
  bindNeedle(body('needle'), panel);
  bindTruth(body('truth'), panel);

  // 5. The thinnest-lamella reading, asked only while its tab is shown.
  startTruthPoll(body('truth'), panel);

  // 6. Every state runs every updater, in list order.
  subscribeState((state) => {
    if (state === null || state === undefined) return;
    last = state;
    runUpdaters();
  });
}
