// Background tasks of the page: the remote-control badge and the autosave of the session.

import { errorText, fetchCurrentRecording, fetchGrpcStatus, saveRecording, uiFlags } from './client.js';
import { startPoll } from './senders.js';

export const BADGE_INTERVAL_MS = 3000;
export const AUTOSAVE_INTERVAL_MS = 30000;
export const AUTOSAVE_NAME = '自动保存';

/**
 * The badge shows the remote-control server's status text, asked at once and every 3 s. The
 * header may cut a long text short, so the whole text is also the badge's title.
 */
export function startBadge(badge, { timers = globalThis } = {}) {
  return startPoll(fetchGrpcStatus, (text) => {
    const shown = String(text);
    if (badge.textContent !== shown) badge.textContent = shown;
    if (badge.title !== shown) badge.title = shown;
  }, { intervalMs: BADGE_INTERVAL_MS, timers });
}

/**
 * One autosave: saves the session's recording as "自动保存" unless a recording is being
 * replayed (its file must not be replaced by the replayed part) or the log is the one saved last.
 * `last` holds the text of the last saved log between calls. Resolves with true when it saved.
 */
export async function autosaveOnce(last, {
  fetchRecording = fetchCurrentRecording, save = saveRecording, flags = uiFlags,
} = {}) {
  if (flags.replaying) return false;
  const text = JSON.stringify(await fetchRecording());
  if (text === last.text || flags.replaying) return false;
  await save(AUTOSAVE_NAME);
  last.text = text;
  return true;
}

/**
 * Every 30 s, the first time 30 s from now; one save at a time, failures tried again next time.
 * `alarm` (when given) shows why the last autosave failed, and is hidden again by the next one
 * that saves.
 */
export function startAutosave({ timers = globalThis, alarm = null, ...commands } = {}) {
  const last = { text: null };
  const show = (text) => {
    if (!alarm) return;
    alarm.textContent = text;
    alarm.title = text;
    alarm.hidden = text === '';
  };
  return startPoll(() => autosaveOnce(last, commands), (saved) => { if (saved) show(''); }, {
    intervalMs: AUTOSAVE_INTERVAL_MS, immediate: false, timers,
    onError: (error) => show(`自动保存失败：${errorText(error)}`),
  });
}
