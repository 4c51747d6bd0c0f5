// The page's start-up: the layout first, then the first state of the simulator, then every
// component that needs it, the status bar and the background tasks.

import './style.css';
import { applyOp, errorText } from './client.js';
import { PaneLayout } from './layout.js';
import { ControlPanel } from './panel.js';
import { BeamView } from './beamview.js';
import { StageBar } from './stagebar.js';
import { ChamberView } from './chamber.js';
import { PatternEditor } from './patterneditor.js';
import { NeedleOverlay } from './needleoverlay.js';
import { MeasureTool } from './measure.js';
import { StatusBar, attachFastForward } from './statusbar.js';
import { startAutosave, startBadge } from './background.js';

const RETRY_FIRST_MS = 1000;
const RETRY_MAX_MS = 10000;

/**
 * The first state, asked again until it arrives and stored; while it fails the status element says so.
 */
async function firstState(statusEl) {
  let delay = RETRY_FIRST_MS;
  for (;;) {
    try {
      return await applyOp({ op: 'get_state' });
    } catch (error) {
      const pill = document.createElement('span');
      pill.className = 'pill alarm';
      pill.textContent = `读取模拟器状态失败：${errorText(error)}（${Math.round(delay / 1000)} 秒后重试）`;
      statusEl.replaceChildren(pill);
      await new Promise((resolve) => { setTimeout(resolve, delay); });
      delay = Math.min(RETRY_MAX_MS, delay * 2);
    }
  }
}

async function start() {
  PaneLayout();
  ControlPanel(document.getElementById('controls'));
  const sem = document.getElementById('sem');
  const fib = document.getElementById('fib');
  const aspect = (el) => () => el.clientWidth / Math.max(1, el.clientHeight);
  const chamber = ChamberView(document.getElementById('chamber'), { semAspect: aspect(sem), fibAspect: aspect(fib) });
  const cameraButtons = [...document.querySelectorAll('[data-camera]')];
  for (const button of cameraButtons) {
    button.addEventListener('click', () => {
      for (const other of cameraButtons) other.classList.toggle('active', other === button);
      chamber.setMode(button.dataset.camera);
    });
  }
  const statusEl = document.getElementById('status');
  await firstState(statusEl);
  BeamView(sem, 'electron');
  BeamView(fib, 'ion');
  // The overlays stack in the order they are added.
  const patternEditor = PatternEditor(fib);
  StageBar(document.getElementById('chamber'));
  NeedleOverlay([sem, fib]);
  MeasureTool(sem, 'electron');
  // On the FIB image the measuring buttons sit in the pattern tool row, leaving the image's
  // corners free to draw patterns from.
  MeasureTool(fib, 'ion', { row: patternEditor.tools });
  const fastForwardButton = document.getElementById('fast-forward');
  attachFastForward(fastForwardButton);
  StatusBar(statusEl, fastForwardButton);
  startBadge(document.getElementById('grpc'));
  startAutosave({ alarm: document.getElementById('autosave-alarm') });
}

start();
