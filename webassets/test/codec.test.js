import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { generateCodec } from '../tools/gen-codec.js';
import { makeCodec } from '../src/lib/codec.js';

const proto = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'src', 'vaku', 'vaku.proto');
let codec;

before(() => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vaku-codec-'));
  const file = generateCodec(proto, dir);
  codec = makeCodec(createRequire(import.meta.url)(file));
  fs.rmSync(dir, { recursive: true });
});

const hex = (bytes) => Buffer.from(bytes).toString('hex');

test('messages carry version 2 and leave zero and empty fields out', () => {
  const cases = [
    // [type, fields, expected wire bytes]
    ['TTY', { sid: 'ab', data: new Uint8Array([104, 105]) }, '0802' + '1004' + '1a026162' + '2a026869'],
    ['UPFILE', { sid: 'ab', code: 2, data: new Uint8Array(0) }, '0802' + '1005' + '1a026162' + '2002'],
    ['UPFILE', { sid: '', code: 0, name: 'x.bin', size: 0 }, '0802' + '1005' + '3205782e62696e'],
    ['WINSIZE', { cols: 80, rows: 24 }, '0802' + '1008' + '8801' + '50' + '9001' + '18'],
    ['DOWNFILE', { name: '/etc/' }, '0802' + '1006' + '32052f6574632f'],
    ['UNKNOWN', {}, '0802'],
  ];
  for (const [type, fields, expected] of cases) {
    assert.equal(hex(codec.encode(type, fields)), expected, `${type} ${JSON.stringify(fields)}`);
  }
  assert.throws(() => codec.encode('NOPE', {}));
});

test('decoding reads every kind of field the device sends', () => {
  const bytes = codec.encode('DOWNFILE', {
    sid: 'f'.repeat(32),
    code: codec.FileCode.START,
    err: -3,
    std_out: 'héllo 😀',
    params: ['-l', ''],
    env: { PATH: '/bin', EMPTY: '' },
    filelist: [
      { name: '..', dir: true, mtime: 0, size: 0 },
      { name: 'big', dir: false, mtime: 1529335212, size: 2 ** 40 },
    ],
  });
  const m = codec.decode(bytes);
  assert.equal(m.version, 2);
  assert.equal(m.type, codec.Type.DOWNFILE);
  assert.equal(m.sid, 'f'.repeat(32));
  assert.equal(m.err, -3);
  assert.equal(m.std_out, 'héllo 😀');
  assert.deepEqual(m.params, ['-l', '']);
  assert.deepEqual(m.env, { PATH: '/bin', EMPTY: '' });
  assert.deepEqual(m.filelist, [
    { name: '..', dir: true, mtime: 0, size: 0 },
    { name: 'big', dir: false, mtime: 1529335212, size: 2 ** 40 },
  ]);
  const empty = codec.decode(codec.encode('TTY', {}));
  assert.equal(empty.sid, '');
  assert.equal(empty.code, 0);
});
