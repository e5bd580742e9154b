import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  toHex, fromHex, savedSession, saveSession, forgetSession, retryDelay,
} from '../src/lib/resume.js';

class Storage {
  constructor() { this.items = new Map(); }
  getItem(k) { return this.items.has(k) ? this.items.get(k) : null; }
  setItem(k, v) { this.items.set(k, String(v)); }
  removeItem(k) { this.items.delete(k); }
}

test('a saved session comes back per device, and a damaged one not at all', () => {
  const storage = new Storage();
  const token = Uint8Array.from([0, 1, 0x7f, 0x80, 0xff, 16]);
  assert.equal(savedSession(storage, 'a'), null);
  saveSession(storage, 'a', 'sid-a', token);
  saveSession(storage, 'b', 'sid-b', Uint8Array.from([9]));
  assert.deepEqual(savedSession(storage, 'a'), { sid: 'sid-a', token });
  assert.equal(savedSession(storage, 'b').sid, 'sid-b');
  forgetSession(storage, 'a');
  assert.equal(savedSession(storage, 'a'), null);
  assert.equal(savedSession(storage, 'b').sid, 'sid-b');
  const damaged = ['{', '"text"', '{"sid":1,"token":"00"}', '{"sid":"s","token":"0g"}', '{"sid":"s","token":"abc"}',
    '{"sid":"s","token":""}', '{"sid":"s"}', 'null'];
  for (const text of damaged) {
    storage.setItem('didir-resume:c', text);
    assert.equal(savedSession(storage, 'c'), null, text);
  }
});

test('tokens travel as lowercase hex', () => {
  const bytes = Uint8Array.from({ length: 16 }, (_, i) => i * 17);
  assert.equal(toHex(bytes), '00112233445566778899aabbccddeeff');
  assert.deepEqual(fromHex(toHex(bytes)), bytes);
  assert.equal(fromHex('00FF'), null);
});

test('reconnects pause from half a second doubling to eight, with a spread', () => {
  const cases = [
    // [attempt, unit, ms]
    [0, 0.5, 500], [1, 0.5, 1000], [2, 0.5, 2000], [3, 0.5, 4000], [4, 0.5, 8000], [9, 0.5, 8000],
    [0, 0, 400], [4, 0.999999, 9600], [-1, 0.5, 500],
  ];
  for (const [attempt, unit, ms] of cases) assert.equal(retryDelay(attempt, unit), ms, `${attempt} ${unit}`);
});
