import { test } from 'node:test';
import assert from 'node:assert/strict';
import { autosaveOnce } from '../../src/background.js';

test('the autosave skips an unchanged log and a replay, and saves under 自动保存', async () => {
  let log = { version: 1, scenario: null, ops: [] };
  const saved = [];
  const flags = { replaying: false };
  const commands = { fetchRecording: async () => log, save: async (name) => { saved.push(name); return '/x'; }, flags };
  const last = { text: null };
  assert.equal(await autosaveOnce(last, commands), true, 'the first save of a page');
  assert.equal(await autosaveOnce(last, commands), false, 'unchanged');
  log = { ...log, ops: [{ t: 1, op: { op: 'pump' } }] };
  flags.replaying = true;
  assert.equal(await autosaveOnce(last, commands), false, 'replaying');
  flags.replaying = false;
  assert.equal(await autosaveOnce(last, commands), true, 'changed');
  assert.deepEqual(saved, ['自动保存', '自动保存']);

  const failing = { ...commands, save: async () => { throw new Error('disk full'); } };
  log = { ...log, ops: [] };
  await assert.rejects(autosaveOnce(last, failing), /disk full/);
  assert.equal(await autosaveOnce(last, commands), true, 'a failed save is tried again');
});
