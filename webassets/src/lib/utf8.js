// UTF-8 for terminal data. Device output may be cut anywhere and may hold bytes
// that are not UTF-8 at all: bytes that cannot take part in a sequence are
// skipped, and a sequence cut at the end of one message is finished by the next.

const encoder = new TextEncoder();

export function encodeUtf8(text) {
  return encoder.encode(text);
}

// Keeps an unfinished sequence from one call to the next.
export class Utf8Decoder {
  constructor() {
    this.codePoint = 0;
    this.needed = 0; // continuation bytes still to come
    this.lower = 0x80; // bounds of the next continuation byte (rule out overlong forms and surrogates)
    this.upper = 0xbf;
  }

  decode(bytes) {
    const units = [];
    let text = '';
    for (let i = 0; i < bytes.length; i++) {
      const b = bytes[i];
      if (this.needed === 0) {
        if (b < 0x80) {
          units.push(b);
        } else if (b >= 0xc2 && b <= 0xdf) {
          this.start(1, b & 0x1f);
        } else if (b >= 0xe0 && b <= 0xef) {
          this.start(2, b & 0x0f);
          if (b === 0xe0) this.lower = 0xa0;
          if (b === 0xed) this.upper = 0x9f;
        } else if (b >= 0xf0 && b <= 0xf4) {
          this.start(3, b & 0x07);
          if (b === 0xf0) this.lower = 0x90;
          if (b === 0xf4) this.upper = 0x8f;
        }
        // any other byte cannot begin a sequence: skipped
      } else if (b < this.lower || b > this.upper) {
        // the sequence is broken: drop it and let this byte begin anew
        this.reset();
        i--;
      } else {
        this.lower = 0x80;
        this.upper = 0xbf;
        this.codePoint = (this.codePoint << 6) | (b & 0x3f);
        this.needed -= 1;
        if (this.needed === 0) {
          const cp = this.codePoint;
          if (cp > 0xffff) units.push(0xd800 + ((cp - 0x10000) >> 10), 0xdc00 + ((cp - 0x10000) & 0x3ff));
          else units.push(cp);
          this.codePoint = 0;
        }
      }
      if (units.length >= 8192) {
        text += String.fromCharCode.apply(null, units);
        units.length = 0;
      }
    }
    return text + String.fromCharCode.apply(null, units);
  }

  start(needed, bits) {
    this.needed = needed;
    this.codePoint = bits;
  }

  reset() {
    this.needed = 0;
    this.codePoint = 0;
    this.lower = 0x80;
    this.upper = 0xbf;
  }
}

// One message by itself: a sequence cut at its end is dropped.
export function decodeUtf8(bytes) {
  return new Utf8Decoder().decode(bytes);
}
