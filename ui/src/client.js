// The page's one road to the simulator and its one copy of the simulator's state: a wrapper per
// desktop command, the mutating-call guard, the state store, the page-wide flags and the parser
// of the binary image reply.

/** The text of a rejected call: the command's own text, or the message of a thrown error. */
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

/**
 * Calls the desktop command `name` with the argument object `args` through the invoke bridge the
 * shell puts into the page's global scope. Resolves with parsed JSON or an ArrayBuffer; rejects
 * with the command's error text.
 */
export function invokeCommand(name, args = {}) {
  const bridge = globalThis.invoke;
  if (typeof bridge !== 'function') return Promise.reject('invoke bridge missing');
  try {
    return Promise.resolve(bridge(name, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

// The mutating-call guard: frames carry the state they were rendered in, and that state may only
// replace the store when no call that changes the simulator ran at any time during the grab.
let generation = 0;
let inFlight = 0;

/** The same call as invokeCommand, inside the mutating-call guard. */
export async function invokeMutating(name, args = {}) {
  generation += 1;
  inFlight += 1;
  try {
    return await invokeCommand(name, args);
  } finally {
    inFlight -= 1;
    generation += 1;
  }
}

export function currentGeneration() {
  return generation;
}

export function mayApplyImageState(g) {
  return inFlight === 0 && generation === g;
}

// The instant (header "time") of the newest frame state in the store. The two views grab side by
// side, so a frame whose state was taken earlier can arrive after one taken later.
let newestFrameTime = -Infinity;

/**
 * Puts the state of `frame`, asked for at generation `g`, into the store when the guard allows it
 * and no state taken later has been stored from a frame already: the store never goes back in
 * time. Returns whether it stored it. (An operation's reply is always newer than the frames stored
 * before it, and the guard keeps out the frames grabbed while it ran.)
 */
export function applyFrameState(g, frame) {
  if (!mayApplyImageState(g) || !(frame.time >= newestFrameTime)) return false;
  newestFrameTime = frame.time;
  setState(frame.state);
  return true;
}

/**
 * The JSON text of a value with the keys of every object in sorted order: two values that are
 * equal give the same text whichever order their keys came in (frames and operation replies
 * carry the same state with its keys in different orders).
 */
export function canonicalText(value) {
  return JSON.stringify(value, (_key, v) => {
    if (v === null || typeof v !== 'object' || Array.isArray(v)) return v;
    const sorted = {};
    for (const key of Object.keys(v).sort()) sorted[key] = v[key];
    return sorted;
  });
}

// The state store.
let stored = null;
const stateListeners = new Set();

export function getState() {
  return stored;
}

/**
 * Calls each listener with `value`, in order. A listener that throws is reported as an uncaught
 * error would be and the rest are still called, so one faulty view cannot freeze the others.
 */
function notifyEach(listeners, value) {
  for (const listener of [...listeners]) {
    try {
      listener(value);
    } catch (error) {
      if (typeof globalThis.reportError === 'function') globalThis.reportError(error);
      else console.error(error);
    }
  }
}

/** Stores the state and notifies every subscriber, in subscription order. */
export function setState(state) {
  stored = state;
  notifyEach(stateListeners, state);
}

/** Adds a listener (called at once when a state is stored); returns its removal. */
export function subscribeState(listener) {
  stateListeners.add(listener);
  if (stored !== null) notifyEach([listener], stored);
  return () => stateListeners.delete(listener);
}

// Page-wide flags. `needleDrag`: beam-view drags move the inserted needle instead of the stage.
// `replaying`: a recording is being replayed, so the autosave leaves the recordings alone.
export const uiFlags = { needleDrag: false, replaying: false };
const flagListeners = new Set();

function setFlag(key, on) {
  const value = Boolean(on);
  if (uiFlags[key] === value) return;
  uiFlags[key] = value;
  notifyEach(flagListeners, uiFlags);
}

export function setNeedleDrag(on) {
  setFlag('needleDrag', on);
}

export function setReplaying(on) {
  setFlag('replaying', on);
}

export function subscribeUiFlags(listener) {
  flagListeners.add(listener);
  notifyEach([listener], uiFlags);
  return () => flagListeners.delete(listener);
}

/**
 * Parses a binary image reply: a 4-byte little-endian header length L, L bytes of UTF-8 JSON
 * (beam, height, pixel_size, state, time, width), then width × height grey levels. The pixels are a view
 * on the reply's own buffer. A reply that does not hold exactly that is refused with a text.
 */
export function parseFrame(buffer) {
  if (!(buffer instanceof ArrayBuffer)) throw new Error('图像回复不是二进制数据');
  const size = buffer.byteLength;
  if (size < 4) throw new Error(`图像回复太短：${size} 字节`);
  const length = new DataView(buffer).getUint32(0, true);
  if (length > size - 4) throw new Error(`图像回复的头部长度 ${length} 超出回复的 ${size} 字节`);
  let header;
  try {
    header = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(new Uint8Array(buffer, 4, length)));
  } catch {
    throw new Error('图像回复的头部不是有效的 JSON');
  }
  if (header === null || typeof header !== 'object' || Array.isArray(header)) {
    throw new Error('图像回复的头部不是对象');
  }
  const { width, height } = header;
  if (!Number.isInteger(width) || !Number.isInteger(height) || width < 1 || height < 1) {
    throw new Error(`图像回复的尺寸无效：${width}×${height}`);
  }
  const pixels = size - 4 - length;
  if (pixels !== width * height) {
    throw new Error(`图像回复有 ${pixels} 个像素，${width}×${height} 应有 ${width * height} 个`);
  }
  return { ...header, pixels: new Uint8Array(buffer, 4 + length, pixels) };
}

// Every change to the simulator goes through `applyChange`: the call is counted in the order it
// was sent, and its reply goes into the store only when no call sent after it has had its reply
// stored already, so a slow older reply never undoes a newer one. The caller gets the reply (or
// the rejection) either way and keeps only how it shows an error.
let changesSent = 0;
let newestStored = 0;

/**
 * Sends one change (`send` returns the promise of a MicroscopeState), stores its reply unless a
 * later change's reply is stored already, and resolves with the reply either way.
 */
export async function applyChange(send) {
  changesSent += 1;
  const mine = changesSent;
  const reply = await send();
  if (mine > newestStored) {
    newestStored = mine;
    setState(reply);
  }
  return reply;
}

/** Sends the operation `op`, stores its reply (the latest-reply rule above) and returns the reply. */
export const applyOp = (op) => applyChange(() => sendOp(op));

/** Runs the pending processes `which` (every one for the empty list) to their end; stores and returns the state. */
export const applyFastForward = (which = []) => applyChange(() => fastForward(which));

/** Starts a training scenario and stores the new state; returns it. */
export const applyTrainingStart = (id) => applyChange(() => startTraining(id));

/** Restores `recording` up to `upto` operations and stores the resulting state; returns it. */
export const applyRestore = (recording, upto) => applyChange(() => restoreRecording(recording, upto));

// One wrapper per desktop command. None of them puts a reply into the store: changes go through
// applyChange above, which does.

export function sendOp(op) {
  return invokeMutating('operate', { op });
}

export function fastForward(which = []) {
  return invokeMutating('operate', { op: { op: 'fast_forward', which } });
}

/** One frame of `beam` at width × height; dwell null takes the beam's own dwell time. */
export async function grabFrame(beam, width, height, dwell = null, { preview = false } = {}) {
  const request = { beam, width, height, dwell_time: dwell ?? null };
  const reply = await invokeCommand(preview ? 'grab_preview' : 'grab_image', { request });
  return parseFrame(reply);
}

export const fetchPresets = (beam) => invokeCommand('presets', { beam });
export const fetchChamberLayout = () => invokeCommand('chamber_layout');
export const estimatePatterns = (patterns) => invokeCommand('estimate_patterns', { patterns });
export const fetchApplicationFiles = () => invokeCommand('application_files');
export const fetchThinnest = () => invokeCommand('thinnest');
export const fetchTrainingScenarios = () => invokeCommand('training_scenarios');
export const startTraining = (id) => invokeMutating('training_start', { id });
export const stopTraining = () => invokeCommand('training_stop');
export const fetchTrainingStatus = () => invokeCommand('training_status');
export const fetchCurrentRecording = () => invokeCommand('recording_current');
export const saveRecording = (name) => invokeCommand('recording_save', { name });
export const listRecordings = () => invokeCommand('recording_list');
export const loadRecording = (name) => invokeCommand('recording_load', { name });
export const restoreRecording = (recording, upto) => invokeMutating('restore', { recording, upto });
export const loadList = (list) => invokeCommand('library_load', { list });
export const saveList = (list, items) => invokeCommand('library_save', { list, items });
export const fetchGrpcStatus = () => invokeCommand('grpc_status');
export const fetchMachinePresets = () => invokeCommand('machine_presets');
