// The WebSocket codec in process: frame headers, unmasking, close codes and
// UTF-8, without sockets.

#include <gtest/gtest.h>

#include <boost/beast/websocket/error.hpp>
#include <string>

#include "ws/framing.hpp"

namespace {

namespace websocket = boost::beast::websocket;
using boost::system::error_code;

// Table-driven checks of the codec calls in ws/framing.hpp: each test feeds byte strings or
// numbers to a function and compares the result with the expected one. bytes() builds inputs from
// a list of ints, so zero bytes stay in the string where a plain literal would end. The tests
// share no state and can run in any order. A trace or a streamed value names the failing row.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(WsCodec, ParsesClientHeadersAndRefusesBrokenOnes) {
  const std::string key = bytes({1, 2, 3, 4});
  struct Case {
    const char* name;
    std::string in;
    // On success this is the header's size with the 4 key bytes: 0x82 0xfe, two length bytes and
    // the key give 2 + 2 + 4 = 8. Rows that expect an error expect 1.
    size_t want;  // 0: more bytes needed
    uint64_t len;
    error_code ec;
  } cases[] = {
      {"one byte", bytes({0x82}), 0, 0, {}},
      {"short binary", bytes({0x82, 0x85}) + key, 6, 5, {}},
      {"key not yet whole", bytes({0x82, 0x85, 1, 2}), 0, 0, {}},
      {"16-bit length", bytes({0x82, 0xfe, 0x01, 0x00}) + key, 8, 256, {}},
      {"64-bit length", bytes({0x82, 0xff, 0, 0, 0, 0, 0, 1, 0, 0}) + key, 14, 65536, {}},
      {"64-bit length not yet whole", bytes({0x82, 0xff, 0, 0}), 0, 0, {}},
      {"unmasked", bytes({0x82, 0x05}), 1, 0, websocket::error::bad_unmasked_frame},
      {"reserved bits", bytes({0xc2, 0x80}) + key, 1, 0, websocket::error::bad_reserved_bits},
      {"unknown opcode", bytes({0x83, 0x80}) + key, 1, 0, websocket::error::bad_opcode},
      {"fragmented ping", bytes({0x09, 0x80}) + key, 1, 0, websocket::error::bad_control_fragment},
      {"long close", bytes({0x88, 0xfe, 0x00, 0x7e}) + key, 1, 0, websocket::error::bad_control_size},
      {"16-bit form for a short length", bytes({0x82, 0xfe, 0x00, 0x05}) + key, 1, 0, websocket::error::bad_size},
      {"64-bit form for a 16-bit length", bytes({0x82, 0xff, 0, 0, 0, 0, 0, 0, 0xff, 0xff}) + key, 1, 0,
       websocket::error::bad_size},
      {"top bit of a 64-bit length", bytes({0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0}) + key, 1, 0,
       websocket::error::bad_size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ws::FrameHeader fh;
    error_code ec;
    size_t got = ws::parseHeader(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size(), fh, ec);
    EXPECT_EQ(ec, c.ec);
    EXPECT_EQ(got, c.want);
    // The length is compared only for a whole, accepted header; in the other rows len is just a
    // filler.
    if (!ec && got) EXPECT_EQ(fh.len, c.len);
  }
}

TEST(WsCodec, EncodesTheShortestLengthAndUnmasksAtAnyOffset) {
  // The rows sit on both sides of each change of form: 125 is the last one-byte length, 126 and
  // 65535 bound the 16-bit form, and 65536 is the first to need 64 bits.
  const struct { size_t len, headerSize; } lengths[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
  for (const auto& l : lengths) {
    // 10 bytes hold the longest header without a key: 2 + 8.
    uint8_t h[10];
    EXPECT_EQ(ws::encodeHeader(h, ws::opBinary, l.len), l.headerSize) << l.len;
    EXPECT_EQ(h[0], 0x82);
  }
  // Unmasking in two pieces that split the key's period gives the same text.
  const std::array<uint8_t, 4> key{0x11, 0x22, 0x33, 0x44};
  std::string plain = "the quick brown fox jumps over the lazy dog";
  std::string masked = plain;
  for (size_t i = 0; i < masked.size(); ++i) masked[i] = static_cast<char>(masked[i] ^ key[i % 4]);
  // Cut 0 gives an empty first piece, 20 falls on a key boundary, and the others fall inside the
  // key.
  for (size_t cut : {0, 1, 3, 7, 9, 20}) {
    std::string m = masked;
    ws::unmask(m.data(), cut, key, 0);
    // The last argument is the piece's offset in the payload: after a cut at 7 the next byte needs
    // key[7 % 4], which is key[3].
    ws::unmask(m.data() + cut, m.size() - cut, key, cut);
    EXPECT_EQ(m, plain) << cut;
  }
}

TEST(WsCodec, CloseCodesThatMayBeSent) {
  for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000, 4000, 4999})
    EXPECT_TRUE(ws::isValidCloseCode(static_cast<uint16_t>(code))) << code;
  // 999, 2999 and 5000 lie just outside the accepted ranges.
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2000, 2999, 5000, 65535})
    EXPECT_FALSE(ws::isValidCloseCode(static_cast<uint16_t>(code))) << code;
}

TEST(WsCodec, Utf8InPiecesThatSplitCharacters) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"ascii", "hello", true},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"largest code point", "\xf4\x8f\xbf\xbf", true},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"overlong two bytes", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x9f\xbf", false},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"last before the surrogates", "\xed\x9f\xbf", true},
      {"lone continuation", "\x80", false},
      {"truncated at the end", "ab\xe2\x82", false},
      {"continuation missing mid-text", "\xe2\x82(", false},
      {"invalid lead byte", "\xff", false},
  };
  for (const auto& c : cases) {
    // Both end positions are included, so an empty piece is tried first and last. The checker is
    // new for each cut because it carries a partial character between writes.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
      ws::Utf8Checker utf8;
      auto* p = reinterpret_cast<const uint8_t*>(c.text.data());
      // A cut-off character may still be completed by a later write, so only finish() can tell
      // that the text ended too early.
      bool ok = utf8.write(p, cut) && utf8.write(p + cut, c.text.size() - cut) && utf8.finish();
      EXPECT_EQ(ok, c.valid);
    }
  }
}

}  // namespace
