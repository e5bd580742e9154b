#pragma once
// WebSocket framing (RFC 6455) as a pure codec: frame headers parsed and
// encoded, payloads unmasked, close codes and UTF-8 checked. No sockets and
// no state beyond what a caller passes in, so it is tested in process. This
// folder (ws/) owns WebSocket connections: this codec, the handshake, and
// the streams over a plain socket or a TLS stream (stream.hpp). It uses net/
// for the connection a request hands over and its lingering close, and never
// includes relay/, services/ or web/.

#include <array>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>

namespace ws {

enum Opcode : uint8_t { opCont = 0, opText = 1, opBinary = 2, opClose = 8, opPing = 9, opPong = 10 };

// Server frames are never masked (RFC 6455 §5.1): at most 10 header bytes.
// Writes the header of a final frame into `h`; returns its size.
size_t encodeHeader(uint8_t* h, uint8_t opcode, size_t len);

struct FrameHeader {
  bool fin = false;
  uint8_t opcode = 0;
  uint64_t len = 0;
  std::array<uint8_t, 4> key{};
  size_t size = 0;  // header bytes
};

// Parses a client frame's header from [p, p + n). 0: more bytes needed;
// otherwise the header's size, or a failure in `ec` (RFC 6455 §5.2).
size_t parseHeader(const uint8_t* p, size_t n, FrameHeader& fh, boost::system::error_code& ec);

// Unmasks `n` payload bytes that start `offset` bytes into the payload.
void unmask(char* p, size_t n, const std::array<uint8_t, 4>& key, uint64_t offset);

// RFC 6455 §7.4: whether a close frame may carry `code`.
bool isValidCloseCode(uint16_t code);

// The close code a failure is reported with (RFC 6455 §7.4.1).
uint16_t failCode(const boost::system::error_code& ec);

// Checks UTF-8 (RFC 3629: shortest forms, no surrogates, nothing past
// U+10FFFF) fed in pieces that may split a character.
class Utf8Checker {
 public:
  bool write(const uint8_t* p, size_t n);
  // True when the text ended on a character boundary.
  bool finish() const { return need == 0; }

 private:
  uint32_t need = 0;                // continuation bytes still to come
  uint8_t low = 0x80, high = 0xbf;  // range of the next continuation byte
};

}  // namespace ws
