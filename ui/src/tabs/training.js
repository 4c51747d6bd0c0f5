// The training and replay tab: training scenarios started, checked and scored; the session's
// operation log saved as a recording, recordings loaded and replayed step by step, with the live
// log's length watched so that operating after a step leaves the replay.

import {
  applyRestore, applyTrainingStart, canonicalText, errorText, fetchCurrentRecording, fetchTrainingScenarios, fetchTrainingStatus,
  listRecordings, loadRecording, saveRecording, setReplaying, stopTraining,
} from '../client.js';
import { el, fieldset, labelled, setHidden, setText } from '../panelkit.js';
import { makeTaggedFetch } from '../senders.js';

export const POLL_MS = 1000;

export const OPERATION_LABELS = {
  move_stage: '移台', stop_stage: '停台', link_z: 'Link Z', set_pretilt: '座子预倾', set_beam: '束设置', set_focus: '对焦',
  set_field_width: '视场', start_patterning: '开始加工', stop_patterning: '停止加工', needle_insert: '插针', needle_retract: '退针',
  needle_stop: '停针', needle_move: '移针', needle_rotate: '转针', lift_out: '提起', place_down: '放下', set_gas: 'GIS',
  sputter_coat: '溅射镀膜', set_samples: '装样品',
};

const NO_SCENARIO = '没有进行中的场景。选一个场景点「开始」。';
const START_TITLE = '把显微镜重置到这个场景的起始状态（当前操作记录会清空，需要的话先保存）';
const REPLAY_NOTE = '拖到哪一步，显微镜就回到那一步之后的状态；在这里接着操作就从这一步继续。';

/** "session-" and the UTC time as fourteen digits. */
export function defaultRecordingName(date = new Date()) {
  return `session-${date.toISOString().slice(0, 19).replace(/[-:T]/g, '')}`;
}

/** One line of the operation log. */
export function formatLogEntry(entry) {
  const op = entry?.op ?? {};
  const name = String(op.op ?? '');
  let line = `${String(Math.round(Number(entry?.t) || 0)).padStart(5)} s  ${OPERATION_LABELS[name] ?? name}`;
  if (name === 'start_patterning') line += ` ×${Array.isArray(op.patterns) ? op.patterns.length : 0}`;
  if (name === 'set_gas') line += ` ${op.gas}`;
  if (entry?.error !== null && entry?.error !== undefined) line += `  ✗ ${entry.error}`;
  if (entry?.touch === true) line += '  ⚠ 碰撞报警';
  return line;
}

/** The replay log: the first p operations marked ●, the rest ○, numbered from 1. */
export function replayLog(ops, p) {
  return ops.map((entry, i) => `${i < p ? '●' : '○'} ${i + 1}. ${formatLogEntry(entry)}`).join('\n');
}

export const replayPosition = (p, n) => `第 ${p} / ${n} 步`;
export const carriedOnText = (p, count) => `已从第 ${p} 步接着操作，当前记录 ${count} 步（要保留就保存）`;
export const liveCountText = (count) => `当前记录 ${count} 步`;
export const unsavedText = (count) => `当前记录有 ${count} 步操作还没保存，载入会替换它：再点一次「载入」确认，或先「保存当前记录」`;

const opTexts = (recording) => (Array.isArray(recording?.ops) ? recording.ops.map((entry) => canonicalText(entry?.op)) : []);

/**
 * Whether loading a recording would lose operations of the live log: it has some, and they are
 * not the start of the operations known to be kept in a file (`kept`, texts of their ops).
 */
export function hasUnsavedOps(live, kept) {
  const ops = opTexts(live);
  if (ops.length === 0) return false;
  if (ops.length > kept.length) return true;
  return ops.some((text, i) => text !== kept[i]);
}

export function TrainingTab(body, report, { timers = globalThis } = {}) {
  const doc = body.ownerDocument;
  const button = (text, key, props = {}) => el(doc, 'button', { type: 'button', textContent: text, ...props, dataset: { [key]: '' } });

  const scenarioMenu = el(doc, 'select', { dataset: { scenario: '' } });
  const goal = el(doc, 'div', { className: 'training-goal', textContent: NO_SCENARIO });
  const hints = el(doc, 'ol', { className: 'muted' });
  const checks = el(doc, 'ul', { className: 'training-checks' });
  const score = el(doc, 'div', { className: 'training-score' });
  body.append(fieldset(doc, '训练场景', {},
    scenarioMenu,
    button('开始', 'start', { title: START_TITLE }),
    button('结束场景', 'stop'),
    goal, hints, checks, score));

  const nameField = el(doc, 'input', { type: 'text', dataset: { name: '' } });
  const recordingsMenu = el(doc, 'select', { dataset: { recordings: '' } });
  const message = el(doc, 'div', { className: 'muted', dataset: { message: '' } });
  const position = el(doc, 'span', { className: 'replay-position' });
  const stepSlider = el(doc, 'input', { type: 'range', min: '0', max: '0', step: '1', value: '0' });
  const log = el(doc, 'pre', { className: 'training-log' });
  const replayBlock = el(doc, 'div', { hidden: true, dataset: { replay: '' } },
    position, stepSlider, button('上一步', 'prev'), button('下一步', 'next'), el(doc, 'span', { className: 'muted', textContent: REPLAY_NOTE }), log);
  const loadButton = button('载入', 'load');
  body.append(fieldset(doc, '记录与回放', {},
    labelled(doc, '记录名', nameField),
    button('保存当前记录', 'save'),
    recordingsMenu,
    loadButton,
    message,
    replayBlock));

  let latched = null;
  let replay = null;
  let restoring = false;
  let busy = 0;
  let kept = [];
  let confirming = null;
  let shownStatus = null;

  const say = (text) => setText(message, text);
  const reset = () => globalThis.dispatchEvent?.(new Event('quorin-reset'));

  function fillScenarios(list) {
    scenarioMenu.replaceChildren(...(Array.isArray(list) ? list : []).map((s) => el(doc, 'option', { value: String(s.id), textContent: String(s.title) })));
  }
  function fillRecordings(names) {
    const chosen = recordingsMenu.value;
    recordingsMenu.replaceChildren(...(Array.isArray(names) ? names : []).map((n) => el(doc, 'option', { value: String(n), textContent: String(n) })));
    if ([...recordingsMenu.options].some((o) => o.value === chosen)) recordingsMenu.value = chosen;
  }
  const refillRecordings = () => listRecordings().then(fillRecordings, (error) => report(errorText(error)));

  function showStatus(status) {
    const text = JSON.stringify(status);
    if (!status) {
      if (shownStatus === text) return;
      shownStatus = text;
      setText(goal, NO_SCENARIO);
      hints.replaceChildren();
      checks.replaceChildren();
      score.replaceChildren();
      return;
    }
    const { info, evaluation } = status;
    if (evaluation?.done && latched === null) latched = evaluation;
    const signature = JSON.stringify([status, latched]);
    if (signature === shownStatus) return;
    shownStatus = signature;
    setText(goal, `${info.title}：${info.goal}`);
    hints.replaceChildren(...(info.hints ?? []).map((h) => el(doc, 'li', { textContent: String(h) })));
    checks.replaceChildren(...(evaluation?.checks ?? []).map((c) => el(doc, 'li', { className: c.ok ? 'ok' : '' },
      `${c.ok ? '✓' : '○'} ${c.label}`,
      c.detail ? el(doc, 'span', { className: 'muted', textContent: `（${c.detail}）` }) : null)));
    if (latched === null) {
      score.replaceChildren(el(doc, 'span', { className: 'muted', textContent: '全部检查通过后显示得分。' }));
      return;
    }
    const rows = (latched.score ?? []).map((item) => el(doc, 'tr', {},
      el(doc, 'td', { textContent: String(item.label) }),
      el(doc, 'td', { textContent: `${Math.round(item.points)} / ${item.max}` }),
      el(doc, 'td', { className: 'muted', textContent: String(item.detail ?? '') })));
    score.replaceChildren(el(doc, 'b', { textContent: `完成！得分 ${Math.round(latched.total)} / 100` }), el(doc, 'table', {}, ...rows));
  }
  const status = makeTaggedFetch(fetchTrainingStatus, showStatus, { onError: (error) => report(errorText(error)) });

  function leaveReplay(text) {
    replay = null;
    setHidden(replayBlock, true);
    setReplaying(false);
    say(text);
  }

  function onLive(recording) {
    if (restoring) return;
    const count = Array.isArray(recording?.ops) ? recording.ops.length : 0;
    const at = Number(stepSlider.value);
    if (replay !== null) {
      if (count !== at) leaveReplay(carriedOnText(at, count));
    } else if (confirming === null && !message.textContent.startsWith('已')) {
      say(liveCountText(count));
    }
  }
  const live = makeTaggedFetch(fetchCurrentRecording, onLive, { onError: (error) => report(errorText(error)) });

  /** Runs a call that replaces the simulator: older status and live-log replies become stale. */
  async function replacing(call) {
    busy += 1;
    status.invalidate();
    live.invalidate();
    try {
      return await call();
    } finally {
      busy -= 1;
      status.invalidate();
      live.invalidate();
    }
  }

  body.querySelector('[data-start]').addEventListener('click', async () => {
    const id = scenarioMenu.value;
    if (!id) return;
    try {
      await replacing(() => applyTrainingStart(id));
      reset();
      confirming = null;
      if (replay !== null) leaveReplay('');
      else say('');
      latched = null;
      status.now();
    } catch (error) {
      report(errorText(error));
    }
  });

  body.querySelector('[data-stop]').addEventListener('click', async () => {
    try {
      await replacing(() => stopTraining());
    } catch {
      // A failed stop is not shown; the status below tells what runs.
    }
    latched = null;
    status.now();
  });

  body.querySelector('[data-save]').addEventListener('click', async () => {
    try {
      const current = await fetchCurrentRecording();
      const path = await saveRecording(nameField.value);
      kept = opTexts(current);
      confirming = null;
      say(`已保存：${path}`);
      nameField.value = defaultRecordingName();
      refillRecordings();
    } catch (error) {
      report(errorText(error));
    }
  });

  recordingsMenu.addEventListener('change', () => {
    if (confirming === null) return;
    confirming = null;
    say('');
  });

  // Restores run one at a time: a step asked for while one runs waits, and a later ask replaces
  // a waiting one, so quick steps end on the last step asked for, which the slider shows.
  let waiting = null;
  async function goToStep(p) {
    if (replay === null) return;
    const n = replay.ops.length;
    const step = Math.min(Math.max(0, Math.round(p)), n);
    stepSlider.value = String(step);
    setText(position, replayPosition(step, n));
    setText(log, replayLog(replay.ops, step));
    waiting = { recording: replay, step };
    if (restoring) return;
    restoring = true;
    try {
      while (waiting !== null) {
        const { recording, step: upto } = waiting;
        waiting = null;
        try {
          await replacing(() => applyRestore(recording, upto));
          reset();
          latched = null;
          status.now();
        } catch (error) {
          report(errorText(error));
        }
      }
    } finally {
      restoring = false;
    }
  }

  loadButton.addEventListener('click', async () => {
    const name = recordingsMenu.value;
    if (!name) return;
    try {
      if (confirming !== name) {
        const current = await fetchCurrentRecording();
        if (hasUnsavedOps(current, kept)) {
          confirming = name;
          say(unsavedText(current.ops.length));
          return;
        }
      }
      confirming = null;
      const recording = await loadRecording(name);
      if (!Array.isArray(recording?.ops)) throw `记录「${name}」里没有操作列表`;
      replay = recording;
      kept = opTexts(recording);
      say('');
      setReplaying(true);
      stepSlider.max = String(recording.ops.length);
      setHidden(replayBlock, false);
      await goToStep(recording.ops.length);
    } catch (error) {
      report(errorText(error));
    }
  });

  stepSlider.addEventListener('change', () => goToStep(Number(stepSlider.value)));
  body.querySelector('[data-prev]').addEventListener('click', () => goToStep(Number(stepSlider.value) - 1));
  body.querySelector('[data-next]').addEventListener('click', () => goToStep(Number(stepSlider.value) + 1));

  // Building: the menus, the default name and the status once; then the two watches.
  fetchTrainingScenarios().then(fillScenarios, (error) => report(errorText(error)));
  refillRecordings();
  nameField.value = defaultRecordingName();
  status.now();
  timers.setInterval(() => {
    if (!body.hidden && busy === 0) status.poll();
  }, POLL_MS);
  timers.setInterval(() => {
    if (!restoring && busy === 0) live.poll();
  }, POLL_MS);
}
