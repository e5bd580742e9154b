// WebSocket framing, byte by byte, over plain TCP and TLS: what the server
// accepts, how it fails a connection that breaks RFC 6455, and how it
// answers control frames.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/server_process.hpp"
#include "support/vaku_bytes.hpp"
#include "support/web_login.hpp"
#include "support/ws_client.hpp"
#include "vaku/vaku.hpp"

namespace {

// Drives a real server process with hand-built frames and checks its replies. frame() and
// closeBody() make the bytes; RawWs connects, upgrades, sends them and gathers what comes back in
// one buffer, from which next() cuts frames. One test sends each broken or closing frame on its
// own connection, over both transports; the other passes messages between a device and a user. ok
// must be checked after construction, before frames are exchanged.
struct Frame {
  uint8_t opcode = 0;
  bool fin = false;
  std::string payload;
};

// A client frame: masked unless told otherwise, with the length encoded
// minimally unless `len16` forces the two-byte form.
std::string frame(uint8_t opcode, const std::string& payload, bool fin = true, bool masked = true, uint8_t rsv = 0,
                  bool len16 = false) {
  std::string f;
  // FIN is the top bit, so a final binary frame starts with 0x82 and an unfinished ping with 0x09.
  f += static_cast<char>((fin ? 0x80 : 0) | rsv | opcode);
  uint8_t m = masked ? 0x80 : 0;
  size_t n = payload.size();
  // With len16, "abcde" gets the length bytes 0xfe 0x00 0x05 instead of 0x85.
  if (n < 126 && !len16) {
    f += static_cast<char>(m | n);
  } else if (n <= 0xffff) {
    f += static_cast<char>(m | 126);
    // High byte first: 300 is sent as 0x01 0x2c.
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(m | 127);
    // Widening to 64 bits keeps the shift by 56 defined even where size_t has 32 bits.
    for (int i = 7; i >= 0; --i) f += static_cast<char>(static_cast<uint64_t>(n) >> (8 * i));
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) f.append(key, 4);
  for (size_t i = 0; i < n; ++i) f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

std::string closeBody(uint16_t code, const std::string& reason = "") {
  // The code goes high byte first, so 1000 becomes 0x03 0xe8.
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code)} + reason;
}

uint16_t codeOf(const Frame& f) {
  // 0 stands for a close frame without a code; no case expects it, so such a reply fails the
  // comparison.
  if (f.payload.size() < 2) return 0;
  // Going through uint8_t keeps a byte such as 0xe8 from being sign-extended and spoiling the high
  // half.
  return static_cast<uint16_t>((static_cast<uint8_t>(f.payload[0]) << 8) | static_cast<uint8_t>(f.payload[1]));
}

// A WebSocket client that writes whatever bytes it is given, over TLS when
// asked (no certificate check: the server is the test's own).
class RawWs {
 public:
  // Each failure returns early and leaves ok false; the destructor releases whatever was made by
  // then.
  RawWs(int port, const std::string& query, bool tls = false) {
    fd = connectLoopback(port);
    if (fd < 0) return;
    if (tls) {
      ctx = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);  // the server ends TCP without close_notify
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) != 1) return;
    }
    // The TLS handshake must be finished here, since send() uses ssl as soon as it is set. Only
    // queries that are not a device's carry a login cookie.
    send(wsUpgradeRequest("/ws?" + query, isDeviceQuery(query) ? "" : testLoginCookie(port, tls)));
    while (in.find("\r\n\r\n") == std::string::npos)
      if (!more(5000)) return;
    ok = in.starts_with("HTTP/1.1 101");
    // Only the response head is dropped: the server's first frame may have come in the same read
    // and must stay for next().
    in.erase(0, in.find("\r\n\r\n") + 4);
  }
  // SSL_set_fd leaves the descriptor with the caller, so it is closed here for both transports.
  ~RawWs() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    ::close(fd);
  }

  bool send(const std::string& bytes) {
    if (ssl) return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    // A short write counts as failure, and MSG_NOSIGNAL turns a closed peer into an error instead
    // of a SIGPIPE that would kill the test.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // The server's next frame; nothing once the connection ended or 3 s passed.
  std::optional<Frame> next() {
    // Buffered bytes are tried before reading, so frames that arrived together come out one by one
    // without waiting. The 3 s limit applies to each wait for more bytes.
    for (;;) {
      if (in.size() >= 2) {
        // The mask bit is dropped and no key is skipped, since server frames are unmasked.
        size_t len = static_cast<uint8_t>(in[1]) & 0x7f, hs = 2;
        if (len == 126 && in.size() >= 4) {
          len = (static_cast<uint8_t>(in[2]) << 8) | static_cast<uint8_t>(in[3]);
          hs = 4;
        } else if (len == 127 && in.size() >= 10) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(in[2 + i]);
          hs = 10;
        }
        // 126 or 127 with hs still 2 means the extended length has not arrived, so the marker must
        // not be taken for the length itself.
        if ((len < 126 || hs > 2) && in.size() >= hs + len) {
          Frame f{static_cast<uint8_t>(in[0] & 0x0f), (in[0] & 0x80) != 0, in.substr(hs, len)};
          in.erase(0, hs + len);
          return f;
        }
      }
      if (!more(3000)) return std::nullopt;
    }
  }

  // True once the server has closed the connection (within 3 s).
  bool ended() {
    while (more(3000)) in.clear();
    // The loop stops on a timeout as well as on a close; eof tells the two apart.
    return eof;
  }

  bool ok = false;

 private:
  bool more(int ms) {
    pollfd pfd{fd, POLLIN, 0};
    char buf[65536];
    // Bytes OpenSSL has already decrypted are invisible to poll, which could then wait on an idle
    // socket while data is at hand.
    bool ready = (ssl && SSL_pending(ssl) > 0) || ::poll(&pfd, 1, ms) == 1;
    if (!ready) return false;
    ssize_t n;
    if (ssl) {
      n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        int err = SSL_get_error(ssl, static_cast<int>(n));
        if (err == SSL_ERROR_WANT_READ) return true;  // a record not yet whole, or a session ticket
        eof = eof || err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL;
        return false;
      }
    } else {
      n = ::recv(fd, buf, sizeof buf, 0);
      // A reset counts as an end just like an orderly close; other errors fail the read without
      // setting eof.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) eof = eof || n == 0 || errno == ECONNRESET;
      if (n <= 0) return false;
    }
    in.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd = -1;
  bool eof = false;
  std::string in;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
};

class Framing : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.waitReady()); }
  void TearDown() override {
    // A sanitizer report need not upset any expectation in the test body, so the server's output
    // is searched for one.
    for (const auto& line : server.lines()) {
      EXPECT_EQ(line.find("runtime error"), std::string::npos) << line;
      EXPECT_EQ(line.find("Sanitizer"), std::string::npos) << line;
    }
  }
  ServerProcess server;
};

// The same framing over plain TCP and over TLS.
class FramingOver : public testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
  void SetUp() override { ASSERT_TRUE(server.waitReady()); }
  void TearDown() override {
    for (const auto& line : server.lines()) {
      EXPECT_EQ(line.find("runtime error"), std::string::npos) << line;
      EXPECT_EQ(line.find("Sanitizer"), std::string::npos) << line;
    }
  }
  // GoogleTest sets the parameter before it builds the fixture, so tls() can already be used in
  // this initializer.
  ServerProcess server{tls() ? std::vector<std::string>{"-cert", testCertificate().cert, "-key", testCertificate().key}
                             : std::vector<std::string>{}};
};

INSTANTIATE_TEST_SUITE_P(Transports, FramingOver, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

TEST_P(FramingOver, BrokenFramesFailTheConnectionWithTheirCode) {
  // The length is 0x01000001, or 16,777,217, one byte over 16 MiB. No payload follows the key, so
  // the server must refuse on the declared length alone. The explicit sizes keep the zero bytes.
  const std::string bigHeader =
      std::string("\x82\xff", 2) + std::string("\x00\x00\x00\x00\x01\x00\x00\x01", 8) + "kkkk";
  struct Case {
    const char* name;
    std::string bytes;
    uint16_t code;
  } cases[] = {
      {"unmasked frame", frame(2, "abc", true, false), 1002},
      {"reserved bit", frame(2, "abc", true, true, 0x40), 1002},
      {"unknown opcode", frame(3, "abc"), 1002},
      {"long ping", frame(9, std::string(126, 'p')), 1002},
      {"fragmented ping", frame(9, "p", false), 1002},
      {"continuation without a message", frame(0, "abc"), 1002},
      {"new message inside a fragmented one", frame(2, "ab", false) + frame(2, "cd"), 1002},
      {"length not in its shortest form", frame(2, "abcde", true, true, 0, true), 1002},
      {"one-byte close", frame(8, "x"), 1002},
      {"close code that may not be sent", frame(8, closeBody(1005)), 1002},
      {"close code below 1000", frame(8, closeBody(999)), 1002},
      {"reserved close code 1004", frame(8, closeBody(1004)), 1002},
      {"close code 1006", frame(8, closeBody(1006)), 1002},
      {"reserved close code 1015", frame(8, closeBody(1015)), 1002},
      {"unassigned close code 1016", frame(8, closeBody(1016)), 1002},
      {"unassigned close code 2999", frame(8, closeBody(2999)), 1002},
      {"close code 5000", frame(8, closeBody(5000)), 1002},
      {"close code 65535", frame(8, closeBody(65535)), 1002},
      {"close reason not UTF-8", frame(8, closeBody(1000, "\xff")), 1002},
      {"text not UTF-8", frame(1, "ab\xc3"), 1007},
      {"text not UTF-8 across fragments", frame(1, "a\xc3", false) + frame(0, "(", true), 1007},
      {"message over 16 MiB", bigHeader, 1009},
      {"close 1000", frame(8, closeBody(1000, "bye")), 1000},
      {"close without a code", frame(8, ""), 1000},
      {"close 4000", frame(8, closeBody(4000)), 4000},
      {"close 1014", frame(8, closeBody(1014)), 1014},
      {"close 3000", frame(8, closeBody(3000)), 3000},
      {"close 4999", frame(8, closeBody(4999)), 4999},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case ends its connection, so each opens a new one under its own device id: framing1,
    // framing2 and so on.
    RawWs ws(server.port(), "device=1&devid=framing" + std::to_string(++n), tls());
    ASSERT_TRUE(ws.ok);
    ASSERT_TRUE(ws.send(c.bytes));
    std::optional<Frame> f = ws.next();
    ASSERT_TRUE(f) << "no close frame";
    EXPECT_EQ(f->opcode, 8);
    EXPECT_EQ(codeOf(*f), c.code);
    EXPECT_TRUE(ws.ended());
  }
}

TEST_F(Framing, FragmentsArriveAsOneMessageAndPingsAreAnswered) {
  RawWs device(server.port(), "devid=fragdev&device=1");
  ASSERT_TRUE(device.ok);
  // The user names this device, so the server must have registered it first.
  ASSERT_TRUE(server.waitForLine("New device:id('fragdev')"));
  auto user = WsClient::connect(server.port(), "devid=fragdev");
  ASSERT_TRUE(user);
  auto ack = user->next();
  ASSERT_TRUE(ack);
  VakuMessage ackMsg;
  VakuMessageDecode(ack->data, ackMsg);
  // This frame has to be taken off the buffer, or the later next() would return it in place of the
  // pong.
  std::optional<Frame> login = device.next();
  ASSERT_TRUE(login);
  EXPECT_EQ(login->opcode, 2);

  // A message of 70,000 bytes (the 8-byte length) in three fragments, with a
  // ping between two of them, each fragment sent in pieces.
  std::string tty = enc(VakuMessage_TTY, ackMsg.Sid, std::string(70000, 'x') + "\xe2\x82\xac");
  // The first fragment takes 2 + 4 + 10 = 16 bytes and the ping 2 + 4 + 13 = 19, so the middle
  // fragment starts at byte 35. Its 69,000 bytes need the 8-byte length.
  std::string bytes = frame(2, tty.substr(0, 10), false) + frame(9, "are you there", true) +
                      frame(0, tty.substr(10, 69000), false) + frame(0, tty.substr(69010), true);
  // Steps of 999 bytes ignore frame borders: the first write holds a fragment, the ping and the
  // start of the next fragment.
  for (size_t at = 0; at < bytes.size(); at += 999) {
    ASSERT_TRUE(device.send(bytes.substr(at, 999)));
    usleep(200);
  }
  std::optional<Frame> pong = device.next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_EQ(pong->payload, "are you there");
  auto got = user->next();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->text);
  EXPECT_TRUE(got->data == tty) << got->data.size() << " bytes";

  // And back: the user's message reaches the device as one unmasked frame.
  std::string input = enc(VakuMessage_TTY, ackMsg.Sid, std::string(300, 'y'));
  ASSERT_TRUE(user->send(input));
  std::optional<Frame> f = device.next();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->fin);
  EXPECT_EQ(f->opcode, 2);
  // next() does not unmask, so a masked frame would fail this comparison.
  EXPECT_TRUE(f->payload == input);
}

}  // namespace
