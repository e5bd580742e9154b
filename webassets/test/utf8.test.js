import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Utf8Decoder, decodeUtf8, encodeUtf8 } from '../src/lib/utf8.js';

const bytes = (...list) => new Uint8Array(list.flat());
const utf8 = (text) => [...encodeUtf8(text)];

test('terminal data decodes as UTF-8, one message after the other', () => {
  const cases = [
    // [what, messages, text shown for each message]
    ['ASCII', [utf8('ls -l\r\n')], ['ls -l\r\n']],
    ['two- and three-byte characters', [utf8('é 中文')], ['é 中文']],
    ['four-byte characters', [utf8('ok 😀 𝄞')], ['ok 😀 𝄞']],
    ['a four-byte character split across messages', [utf8('a😀b').slice(0, 3), utf8('a😀b').slice(3)], ['a', '😀b']],
    ['split after its first byte', [[0xe4], [0xb8, 0xad, 0x41]], ['', '中A']],
    ['a lone continuation byte is skipped', [[0x41, 0x80, 0x42]], ['AB']],
    ['bytes that never begin a sequence are skipped', [[0xc0, 0xc1, 0xf5, 0xff, 0x43]], ['C']],
    ['a broken sequence is dropped, the byte after it kept', [[0xe4, 0xb8, 0x41, 0x42]], ['AB']],
    ['a sequence broken by the next message', [[0xf0, 0x9f], [0x41]], ['', 'A']],
    ['an encoded surrogate is not a character', [[0xed, 0xa0, 0x80, 0x44]], ['D']],
    ['an overlong form is not a character', [[0xe0, 0x80, 0xaf, 0x45]], ['E']],
    ['past U+10FFFF is not a character', [[0xf4, 0x90, 0x80, 0x80, 0x46]], ['F']],
    ['the largest character', [[0xf4, 0x8f, 0xbf, 0xbf]], ['\u{10ffff}']],
    ['empty message', [[]], ['']],
  ];
  for (const [what, messages, shown] of cases) {
    const decoder = new Utf8Decoder();
    assert.deepEqual(messages.map((m) => decoder.decode(bytes(m))), shown, what);
  }
});

test('a long message decodes whole', () => {
  const text = 'x😀中'.repeat(20000);
  assert.equal(decodeUtf8(encodeUtf8(text)), text);
});

test('a message by itself drops a sequence cut at its end', () => {
  assert.equal(decodeUtf8(bytes(utf8('login: '), [0xf0, 0x9f])), 'login: ');
});
