import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  freshUpload, startUpload, cancelUpload, deviceAnswer, tooLarge, bufferLimit, sliceSize, confirmMs, pauseMs,
} from '../src/lib/upload.js';

// A file and a connection under the test's control: reads resolve at once, timers run when the test says.
function rig(size, { buffered = () => 0, shortRead = false } = {}) {
  const bytes = Uint8Array.from({ length: size }, (_, i) => (i * 7 + 3) & 0xff);
  const r = { sent: [], timers: [], outcomes: [], reads: [] };
  r.io = {
    read: (file, start, end) => {
      r.reads.push([start, end]);
      return Promise.resolve(bytes.subarray(start, shortRead && shortRead(start) ? end - 1 : end));
    },
    send: (code, fields) => r.sent.push(Object.assign({ code }, fields)),
    buffered,
    later: (fn, ms) => r.timers.push({ fn, ms }),
    finished: (up) => r.outcomes.push(up.outcome),
  };
  r.up = Object.assign(freshUpload(true), { file: { name: 'f.bin', size } });
  r.bytes = bytes;
  return r;
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise(setImmediate);
};
const fire = async (r) => {
  r.timers.shift().fn();
  await settle();
};
const chunks = (r) => r.sent.filter((m) => m.code === 'FILEDATA').map((m) => m.data);

test('a file is read in slices and goes as START and chunks of 8192 bytes', async () => {
  const cases = [
    // [file size, chunk count, length of the last chunk, reads]
    [0, 1, 0, [[0, 0]]],
    [1, 1, 1, [[0, 1]]],
    [8192, 1, 8192, [[0, 8192]]],
    [8193, 2, 1, [[0, 8193]]],
    [sliceSize, 128, 8192, [[0, sliceSize]]],
    [sliceSize + 1, 129, 1, [[0, sliceSize], [sliceSize, sliceSize + 1]]],
    [2 * sliceSize + 5000, 257, 5000, [[0, sliceSize], [sliceSize, 2 * sliceSize], [2 * sliceSize, 2 * sliceSize + 5000]]],
  ];
  for (const [size, count, last, reads] of cases) {
    const r = rig(size);
    startUpload(r.up, r.io);
    await settle();
    assert.deepEqual(r.sent[0], { code: 'START', name: 'f.bin', size }, `${size}`);
    const sent = chunks(r);
    assert.equal(sent.length, count, `${size}`);
    assert.ok(sent.slice(0, -1).every((c) => c.length === 8192), `${size}: full chunks but the last`);
    assert.equal(sent[sent.length - 1].length, last, `${size}`);
    assert.deepEqual(Buffer.concat(sent), Buffer.from(r.bytes), `${size}`);
    assert.deepEqual(r.reads, reads, `${size}`);
    assert.equal(r.sent.length, 1 + count, `${size}: nothing else is sent`);
    assert.equal(r.up.percent, 100, `${size}`);
    assert.deepEqual(r.outcomes, [], `${size}: no outcome before the device answers`);
  }
});

test("the device's answer decides the outcome", async () => {
  const half = 3 * 8192;
  const cases = [
    // [what, steps, outcomes, FILEDATA sent]
    ['END after the last chunk', ['all', 'END'], ['confirmed'], 6],
    ['END before the last chunk counts for nothing', ['half', 'END', 'all'], [], 6],
    ['CANCELED in the middle stops the chunks', ['half', 'CANCELED', 'all'], ['refused'], 3],
    ['CANCELED after the last chunk', ['all', 'CANCELED'], ['refused'], 6],
    ['a code without a name is a refusal', ['all', 'UNKNOWN'], ['refused'], 6],
    ['START or FILEDATA from the device is no answer', ['all', 'START', 'FILEDATA'], [], 6],
    ['no answer: done, unconfirmed, once the wait is over', ['all', 'wait'], ['unconfirmed'], 6],
    ['a refusal after that still tells the truth', ['all', 'wait', 'CANCELED', 'END'], ['unconfirmed', 'refused'], 6],
    ['an END after that changes nothing', ['all', 'wait', 'END'], ['unconfirmed'], 6],
  ];
  for (const [what, steps, outcomes, count] of cases) {
    let room = true;
    // the rig's buffer is full at the half: the chain stops there until a timer runs
    const r = rig(2 * half, { buffered: () => (room ? 0 : bufferLimit + 1) });
    const original = r.io.send;
    r.io.send = (code, fields) => {
      original(code, fields);
      if (chunks(r).length === 3 && steps[0] === 'half') room = false;
    };
    startUpload(r.up, r.io);
    await settle();
    for (const step of steps) {
      if (step === 'half') {
        assert.equal(chunks(r).length, 3, what);
      } else if (step === 'all') {
        room = true;
        while (r.timers.length && chunks(r).length < 6) await fire(r);
        if (r.up.canceled) continue;
        assert.equal(r.up.sent, true, what);
      } else if (step === 'wait') {
        const waits = r.timers.filter((t) => t.ms === confirmMs);
        assert.equal(waits.length, 1, what);
        r.timers = [];
        waits[0].fn();
      } else {
        deviceAnswer(r.up, r.io, step);
      }
      await settle();
    }
    assert.deepEqual(r.outcomes, outcomes, what);
    assert.equal(chunks(r).length, count, what);
    assert.ok(!r.sent.some((m) => m.code === 'CANCELED'), `${what}: the page sends no cancel of its own`);
  }
});

test('the wait for the answer starts once the connection has sent everything', async () => {
  const waiting = [5000, 10, 0];
  const r = rig(100, { buffered: () => (waiting.length ? waiting.shift() : 0) });
  startUpload(r.up, r.io);
  await settle();
  assert.equal(r.up.sent, true);
  assert.notEqual(r.timers[0].ms, confirmMs);
  await fire(r);
  assert.notEqual(r.timers[0].ms, confirmMs);
  await fire(r);
  assert.deepEqual(r.timers.map((t) => t.ms), [confirmMs]);
});

test('RATELIMIT notices between two chunks cause one pause of 100 ms', async () => {
  const r = rig(3 * 8192);
  startUpload(r.up, r.io);
  r.up.ratelimit = true; // two notices before the first chunk went: one flag
  r.up.ratelimit = true;
  await settle();
  assert.equal(chunks(r).length, 1);
  assert.deepEqual(r.timers.map((t) => t.ms), [pauseMs]);
  assert.equal(r.up.ratelimit, false);
  assert.equal(r.up.percent, 33);
  await fire(r);
  assert.equal(chunks(r).length, 3, 'no further pause without a new notice');
  assert.equal(r.up.sent, true);
});

test('the upload waits while the connection holds more than 1 MiB unsent', async () => {
  const waiting = [bufferLimit + 1, bufferLimit * 2, bufferLimit];
  const r = rig(2 * 8192, { buffered: () => (waiting.length ? waiting.shift() : 0) });
  startUpload(r.up, r.io);
  await settle();
  assert.equal(chunks(r).length, 1);
  assert.equal(r.timers.length, 1);
  await fire(r);
  assert.equal(chunks(r).length, 1, 'still full');
  await fire(r); // exactly at the limit: go on
  assert.equal(chunks(r).length, 2);
  assert.equal(r.up.sent, true);
});

test('a cancel stops the chain wherever it stands', async () => {
  // while the first slice is being read: nothing of it is sent
  let r = rig(3 * 8192);
  startUpload(r.up, r.io);
  assert.equal(cancelUpload(r.up, r.io), true);
  await settle();
  assert.deepEqual(r.sent.map((m) => m.code), ['START', 'CANCELED']);
  assert.deepEqual(r.outcomes, ['canceled']);

  // while a pause runs: nothing more is sent
  r = rig(3 * 8192);
  startUpload(r.up, r.io);
  r.up.ratelimit = true;
  await settle();
  cancelUpload(r.up, r.io);
  await fire(r);
  assert.deepEqual(r.sent.map((m) => m.code), ['START', 'FILEDATA', 'CANCELED']);

  // no upload running, cancelled already, or every byte out: nothing is sent
  r = rig(10);
  assert.equal(cancelUpload(r.up, r.io), false);
  startUpload(r.up, r.io);
  await settle();
  assert.equal(cancelUpload(r.up, r.io), false, 'once sent, only the device can tell');
  deviceAnswer(r.up, r.io, 'END');
  assert.deepEqual(r.outcomes, ['confirmed']);
  assert.deepEqual(r.sent.map((m) => m.code), ['START', 'FILEDATA']);
});

test('a file that reads short is given up, never sent as complete', async () => {
  const cases = [
    // [file size, which slice reads short]
    [100, 0],
    [sliceSize + 100, sliceSize], // the one read ahead, while the first is being sent
  ];
  for (const [size, short] of cases) {
    const r = rig(size, { shortRead: (start) => start === short });
    startUpload(r.up, r.io);
    await settle();
    assert.equal(r.sent[r.sent.length - 1].code, 'CANCELED', `${size}`);
    assert.ok(chunks(r).length * 8192 < size, `${size}`);
    assert.deepEqual(r.outcomes, ['unreadable'], `${size}`);
  }
});

test('files of 4 GiB or more are refused', () => {
  const cases = [[0, false], [2 ** 32 - 1, false], [2 ** 32, true], [5 * 2 ** 30, true]];
  for (const [size, refused] of cases) assert.equal(tooLarge({ size }), refused, `${size}`);
});
