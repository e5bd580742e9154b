#include "ws/framing.hpp"

#include <boost/beast/websocket/error.hpp>
#include <cstring>

namespace ws {

namespace websocket = boost::beast::websocket;
using boost::system::error_code;

size_t encodeHeader(uint8_t* h, uint8_t opcode, size_t len) {
  h[0] = 0x80 | opcode;
  if (len < 126) {
    h[1] = static_cast<uint8_t>(len);
    return 2;
  }
  if (len <= 0xffff) {
    h[1] = 126;
    h[2] = static_cast<uint8_t>(len >> 8);
    h[3] = static_cast<uint8_t>(len);
    return 4;
  }
  h[1] = 127;
  for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<uint8_t>(static_cast<uint64_t>(len) >> (56 - 8 * i));
  return 10;
}

size_t parseHeader(const uint8_t* p, size_t n, FrameHeader& fh, error_code& ec) {
  if (n < 2) return 0;
  fh.fin = p[0] & 0x80;
  fh.opcode = p[0] & 0x0f;
  bool masked = p[1] & 0x80;
  size_t size = 2;
  uint64_t len = p[1] & 0x7f;
  if (p[0] & 0x70) {
    ec = websocket::error::bad_reserved_bits;  // no extension was agreed
    return 1;
  }
  switch (fh.opcode) {
    case opCont:
    case opText:
    case opBinary:
      break;
    case opClose:
    case opPing:
    case opPong:
      // §5.5: control frames are short and never fragmented.
      if (!fh.fin) {
        ec = websocket::error::bad_control_fragment;
        return 1;
      }
      if (len > 125) {
        ec = websocket::error::bad_control_size;
        return 1;
      }
      break;
    default:
      ec = websocket::error::bad_opcode;
      return 1;
  }
  if (!masked) {
    ec = websocket::error::bad_unmasked_frame;  // §5.1: clients mask every frame
    return 1;
  }
  if (len == 126) {
    if (n < 4) return 0;
    len = (uint64_t{p[2]} << 8) | p[3];
    size = 4;
    if (len < 126) ec = websocket::error::bad_size;  // §5.2: the minimal length encoding
  } else if (len == 127) {
    if (n < 10) return 0;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
    size = 10;
    if (len <= 0xffff || (len >> 63)) ec = websocket::error::bad_size;
  }
  if (ec) return 1;
  if (n < size + 4) return 0;
  std::memcpy(fh.key.data(), p + size, 4);
  fh.len = len;
  fh.size = size + 4;
  return fh.size;
}

// Eight bytes at a time: byte by byte, unmasking took a third of the
// relay's time under a flood of 16 KiB messages.
void unmask(char* p, size_t n, const std::array<uint8_t, 4>& key, uint64_t offset) {
  uint8_t k[8];
  for (int i = 0; i < 8; ++i) k[i] = key[(offset + i) & 3];
  uint64_t k64;
  std::memcpy(&k64, k, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= k64;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ k[i & 7]);
}

// RFC 6455 §7.4: the codes a close frame may carry; 1012 to 1014 were
// registered since. Reserved ones (1004 to 1006, 1015), the unassigned
// 1016 to 2999 and anything past 4999 are protocol errors.
bool isValidCloseCode(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

uint16_t failCode(const error_code& ec) {
  if (ec == websocket::error::message_too_big) return 1009;
  if (ec == websocket::error::bad_frame_payload) return 1007;
  return 1002;
}

bool Utf8Checker::write(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = p[i];
    if (need > 0) {
      if (b < low || b > high) return false;
      low = 0x80;
      high = 0xbf;
      --need;
      continue;
    }
    if (b < 0x80) continue;
    // The first byte decides the length and, for the overlong, surrogate and
    // too-large cases, a narrower range for the second byte.
    if (b >= 0xc2 && b <= 0xdf) {
      need = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      need = 2;
      if (b == 0xe0) low = 0xa0;
      if (b == 0xed) high = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      need = 3;
      if (b == 0xf0) low = 0x90;
      if (b == 0xf4) high = 0x8f;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace ws
