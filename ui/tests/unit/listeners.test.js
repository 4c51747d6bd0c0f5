import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as client from '../../src/client.js';

test('a listener that throws is reported and the listeners after it are still called', () => {
  const reported = [];
  const saved = globalThis.reportError;
  globalThis.reportError = (error) => reported.push(error.message);
  client.setState({ n: 6 });
  const seen = [];
  const removals = [
    client.subscribeState(() => { throw new Error('broken view'); }),
    client.subscribeState((s) => seen.push(['state', s.n])),
    client.subscribeUiFlags(() => { throw new Error('broken flag view'); }),
    client.subscribeUiFlags((f) => seen.push(['flag', f.needleDrag])),
  ];
  try {
    assert.deepEqual(reported, ['broken view', 'broken flag view'], 'the first calls, made by subscribing');
    seen.length = 0;
    client.setState({ n: 7 });
    client.setNeedleDrag(!client.uiFlags.needleDrag);
    assert.deepEqual(seen, [['state', 7], ['flag', client.uiFlags.needleDrag]]);
    assert.deepEqual(reported.slice(2), ['broken view', 'broken flag view']);
    assert.deepEqual(client.getState(), { n: 7 });
  } finally {
    for (const remove of removals) remove();
    globalThis.reportError = saved;
  }
});
