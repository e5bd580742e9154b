import { test } from 'node:test';
import assert from 'node:assert/strict';
import { freshUpload, startUpload, cancelUpload, tooLarge, bufferLimit } from '../src/lib/upload.js';

// A file and a connection under the test's control: reads resolve at once, timers run when the test says.
function rig(size, { buffered = () => 0, shortRead = false } = {}) {
  const bytes = Uint8Array.from({ length: size }, (_, i) => (i * 7 + 3) & 0xff);
  const r = { sent: [], timers: [], done: 0, failed: 0, reads: 0 };
  r.io = {
    read: (file, start, end) => {
      r.reads += 1;
      return Promise.resolve(bytes.subarray(start, shortRead ? end - 1 : end));
    },
    send: (code, fields) => r.sent.push(Object.assign({ code }, fields)),
    buffered,
    later: (fn, ms) => r.timers.push({ fn, ms }),
    done: () => { r.done += 1; },
    failed: () => { r.failed += 1; },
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

test('a file goes as START and chunks of 8192 bytes, then counts as done', async () => {
  const cases = [
    // [file size, chunk lengths]
    [0, [0]],
    [1, [1]],
    [8192, [8192]],
    [8193, [8192, 1]],
    [3 * 8192 + 5, [8192, 8192, 8192, 5]],
  ];
  for (const [size, lengths] of cases) {
    const r = rig(size);
    startUpload(r.up, r.io);
    await settle();
    assert.deepEqual(r.sent[0], { code: 'START', name: 'f.bin', size }, `${size}`);
    assert.deepEqual(chunks(r).map((c) => c.length), lengths, `${size}`);
    assert.deepEqual(Buffer.concat(chunks(r)), Buffer.from(r.bytes), `${size}`);
    assert.equal(r.sent.length, 1 + lengths.length, `${size}: nothing else is sent`);
    assert.equal(r.done, 1, `${size}`);
    assert.equal(r.up.percent, 100, `${size}`);
    assert.equal(r.timers.length, 0, `${size}`);
  }
});

test('RATELIMIT notices between two chunks cause one pause of 100 ms', async () => {
  const r = rig(3 * 8192);
  startUpload(r.up, r.io);
  r.up.ratelimit = true; // two notices before the first chunk went: one flag
  r.up.ratelimit = true;
  await settle();
  assert.equal(chunks(r).length, 1);
  assert.deepEqual(r.timers.map((t) => t.ms), [100]);
  assert.equal(r.up.ratelimit, false);
  assert.equal(r.up.percent, 33);
  await fire(r);
  assert.equal(chunks(r).length, 3, 'no further pause without a new notice');
  assert.equal(r.done, 1);
});

test('the upload waits while the connection holds more than 1 MiB unsent', async () => {
  const waiting = [bufferLimit + 1, bufferLimit * 2, bufferLimit];
  const r = rig(2 * 8192, { buffered: () => (waiting.length ? waiting.shift() : 0) });
  startUpload(r.up, r.io);
  await settle();
  assert.equal(chunks(r).length, 1);
  assert.equal(r.reads, 1, 'nothing read while the buffer is full');
  assert.deepEqual(r.timers.map((t) => t.ms), [20]);
  await fire(r);
  assert.equal(r.reads, 1);
  await fire(r); // exactly at the limit: go on
  assert.equal(chunks(r).length, 2);
  assert.equal(r.done, 1);
});

test('a cancel stops the chain wherever it stands', async () => {
  // while the first chunk is being read: that chunk is not sent
  let r = rig(3 * 8192);
  startUpload(r.up, r.io);
  assert.equal(cancelUpload(r.up, r.io), true);
  await settle();
  assert.deepEqual(r.sent.map((m) => m.code), ['START', 'CANCELED']);

  // while a pause runs: nothing more is read
  r = rig(3 * 8192);
  startUpload(r.up, r.io);
  r.up.ratelimit = true;
  await settle();
  cancelUpload(r.up, r.io);
  await fire(r);
  assert.deepEqual(r.sent.map((m) => m.code), ['START', 'FILEDATA', 'CANCELED']);
  assert.equal(r.reads, 1);
  assert.equal(r.done, 0);

  // no upload running, or cancelled already: nothing is sent
  r = rig(10);
  assert.equal(cancelUpload(r.up, r.io), false);
  startUpload(r.up, r.io);
  cancelUpload(r.up, r.io);
  assert.equal(cancelUpload(r.up, r.io), false);
  assert.deepEqual(r.sent.map((m) => m.code), ['START', 'CANCELED']);
});

test('a file that reads short is given up, never sent as complete', async () => {
  const r = rig(100, { shortRead: true });
  startUpload(r.up, r.io);
  await settle();
  assert.deepEqual(r.sent.map((m) => m.code), ['START', 'CANCELED']);
  assert.equal(r.failed, 1);
  assert.equal(r.done, 0);
});

test('files of 4 GiB or more are refused', () => {
  const cases = [[0, false], [2 ** 32 - 1, false], [2 ** 32, true], [5 * 2 ** 30, true]];
  for (const [size, refused] of cases) assert.equal(tooLarge({ size }), refused, `${size}`);
});
