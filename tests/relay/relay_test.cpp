// The relay through the real binary: devices, sessions, routing, pacing,
// keep-alive and the limits that protect one peer from another; every case
// over plain TCP and over TLS.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "relay/session_id.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/vaku_bytes.hpp"
#include "support/web_login.hpp"
#include "support/ws_client.hpp"
#include "vaku/vaku.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const std::string rateLimit = enc(VakuMessage_UPFILE, "", "", VakuMessage_RATELIMIT);

bool isSid(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{32}")); }

// The text of a log line after its "YYYY/MM/DD HH:MM:SS " stamp.
std::string textOf(const std::string& line) { return line.size() > 20 ? line.substr(20) : std::string(); }

// A WebSocket opened by hand, over TLS when asked, that reads nothing after
// the handshake's answer; its end resets the connection.
class RawConnection {
 public:
  bool open(int port, const std::string& query, bool tls) {
    fd = connectLoopback(port);
    if (fd < 0) return false;
    if (tls) {
      ctx = SSL_CTX_new(TLS_client_method());
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) != 1) return false;
    }
    std::string cookie = isDeviceQuery(query) ? "" : testLoginCookie(port, tls);
    std::string request = wsUpgradeRequest("/ws?" + query, cookie);
    int size = static_cast<int>(request.size());
    if ((ssl ? SSL_write(ssl, request.data(), size) : ::send(fd, request.data(), request.size(), MSG_NOSIGNAL)) != size)
      return false;
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos) {
      char buf[512];
      pollfd pfd{fd, POLLIN, 0};
      if (!(ssl && SSL_pending(ssl) > 0) && ::poll(&pfd, 1, 5000) != 1) return false;
      int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
      if (n <= 0 && ssl && SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) continue;  // a session ticket
      if (n <= 0) return false;
      answer.append(buf, static_cast<size_t>(n));
    }
    return answer.starts_with("HTTP/1.1 101");
  }
  RawConnection() = default;
  RawConnection(const RawConnection&) = delete;
  ~RawConnection() {
    if (fd >= 0) {
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }

 private:
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
};

// Opens a WebSocket by hand and resets the connection as soon as the
// handshake's answer is in.
bool handshakeThenReset(int port, const std::string& query, bool tls) { return RawConnection().open(port, query, tls); }

// A users file with one web user, so that tests can read the device list.
// The test user every test server knows (support/web_login.hpp).
const std::string& webUser = testWebUser;
const std::string& webPassword = testWebPassword;

// The body of "/devs" after logging in.
std::string deviceList(int port, bool tls) {
  HttpCall login;
  login.tls = tls;
  login.method = "POST";
  login.target = "/login";
  login.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  login.body = "username=" + webUser + "&password=" + webPassword;
  HttpResult in = httpRequest(port, login);
  std::string cookie = in.header("Set-Cookie").value_or("");
  HttpCall devs;
  devs.target = "/devs";
  devs.tls = tls;
  devs.headers = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  HttpResult list = httpRequest(port, devs);
  EXPECT_EQ(list.status, 200) << in.status << " " << in.body << " " << list.body;
  return list.body;
}

struct User {
  std::unique_ptr<WsClient> ws;
  std::string sid;
  std::string ack;  // the LOGINACK as received
};

// Every case runs over plain TCP and over TLS (GetParam()).
class Relay : public testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
  static std::vector<std::string> serverArgs(bool tls) {
    if (!tls) return {};
    return {"-cert", testCertificate().cert, "-key", testCertificate().key};
  }
  // Options for a connection of this case's transport.
  WsClient::Options over(WsClient::Options options = {}) const {
    options.tls = tls();
    return options;
  }
  std::unique_ptr<WsClient> connect(const std::string& query, WsClient::Options options = {},
                                    WsRefusal* refusal = nullptr) {
    return WsClient::connect(port, query, over(options), refusal);
  }

  void SetUp() override {
    ASSERT_TRUE(server.waitReady()) << testing::PrintToString(server.lines());
    port = server.port();
  }

  // In sanitizer builds the server reports its faults on standard error.
  void TearDown() override {
    for (const auto& line : server.lines()) {
      EXPECT_EQ(line.find("runtime error"), std::string::npos) << line;
      EXPECT_EQ(line.find("Sanitizer"), std::string::npos) << line;
    }
  }

  // Lines whose text after the stamp is exactly `text`.
  size_t count(const std::string& text) {
    auto lines = server.linesWith(text);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return textOf(l) == text; });
  }

  bool waitLine(const std::string& text, size_t n = 1) {
    return waitUntil([&] { return count(text) >= n; });
  }

  // A device, once the broker has entered it.
  std::unique_ptr<WsClient> device(const std::string& id, const std::string& description = "",
                                   WsClient::Options options = {}) {
    size_t before = server.linesWith("New device:id('" + id + "')").size();
    auto ws = connect("devid=" + id + "&device=1&description=" + description, options);
    if (!ws) ADD_FAILURE() << "device " << id << " did not connect";
    if (!waitUntil([&] { return server.linesWith("New device:id('" + id + "')").size() > before; }))
      ADD_FAILURE() << "device " << id << " not registered";
    return ws;
  }

  User user(const std::string& devid, WsClient::Options options = {}) {
    User u;
    u.ws = connect("devid=" + devid, options);
    if (!u.ws) {
      ADD_FAILURE() << "user of " << devid << " did not connect";
      return u;
    }
    auto ack = u.ws->next();
    if (!ack) {
      ADD_FAILURE() << "no LOGINACK";
      return u;
    }
    u.ack = ack->data;
    u.sid = dec(ack->data).Sid;
    return u;
  }

  // The next message of `ws`, expected to be `bytes` as a binary message.
  void expectNext(WsClient& ws, const std::string& bytes, std::chrono::milliseconds timeout = 2s) {
    auto m = ws.next(timeout);
    ASSERT_TRUE(m) << "nothing came";
    EXPECT_FALSE(m->text);
    EXPECT_TRUE(m->data == bytes) << "got type " << dec(m->data).Type << " sid " << dec(m->data).Sid << ", "
                                  << m->data.size() << " bytes";
  }

  // Waits until `ws` has stopped getting the messages it posted out, short
  // of `total`: the server stopped reading it.
  bool heldUp(WsClient& ws, size_t total) {
    size_t sent = 0;
    auto since = Clock::now();
    return waitUntil(
        [&] {
          size_t now = ws.sentCount();
          if (now != sent) {
            sent = now;
            since = Clock::now();
          }
          return now < total && Clock::now() - since > 500ms;
        },
        15s);
  }

  ServerProcess server{serverArgs(tls())};
  int port = 0;
};

INSTANTIATE_TEST_SUITE_P(Transports, Relay, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

TEST(SessionId, IsTheMd5OfTheDeviceIdAndTheDrawInExponentForm) {
  struct Case {
    std::string devid;
    float draw;
    std::string sid;  // md5 of devid followed by the "%.6e" text, from md5sum
  };
  const std::vector<Case> cases = {
      {"dev", 0.5f, "fcc27c53b30f7ed96d9b7b24a5837f22"},              // dev5.000000e-01
      {"dev", 0.0f, "6ab8b015bc00af8dc9276ed1b2d911ef"},              // dev0.000000e+00
      {"7f3a", 0.1f, "28de1dc8c5964fb726962057a0fe9db7"},             // single precision 0.1
      {"device-9", 0.99999994f, "613f4179bd578f1f7e0e65a31c433f01"},  // 9.999999e-01
      {"", 1.17549435e-38f, "4da3eaa54232ce967693af60b01b4090"},      // 1.175494e-38
  };
  for (const auto& c : cases) EXPECT_EQ(sidFor(c.devid, c.draw), c.sid) << c.devid << " " << c.draw;

  seedSessionIds(1529335212);
  std::string a = generateSID("dev"), b = generateSID("dev");
  EXPECT_TRUE(isSid(a)) << a;
  EXPECT_NE(a, b);
  seedSessionIds(1529335212);
  EXPECT_EQ(generateSID("dev"), a);
}

TEST_P(Relay, DevicesRegisterOncePerIdAndMayComeBack) {
  auto first = device("dev-a", "first%20one");
  EXPECT_EQ(count("New device:id('dev-a'), description('first one')"), 1u);

  // A second connection under the same id is closed at once.
  auto second = connect("devid=dev-a&device=1&description=second");
  ASSERT_TRUE(second);
  EXPECT_TRUE(waitLine("ID conflicting: dev-a"));
  EXPECT_TRUE(second->waitClosed());
  EXPECT_FALSE(second->closeCode()) << "dropped, without a close frame";

  // The first one is unharmed.
  User u = user("dev-a");
  expectNext(*first, enc(VakuMessage_LOGIN, u.sid));
  ASSERT_TRUE(u.ws->send(enc(VakuMessage_TTY, u.sid, "uptime\n")));
  expectNext(*first, enc(VakuMessage_TTY, u.sid, "uptime\n"));

  // Its end is handled once and frees the id.
  first->drop();
  EXPECT_TRUE(u.ws->waitClosed());
  EXPECT_TRUE(waitLine("Dead device:id('dev-a'), description('first one')"));
  auto again = device("dev-a", "again");
  EXPECT_EQ(count("New device:id('dev-a'), description('again')"), 1u);
  User u2 = user("dev-a");
  EXPECT_EQ(dec(u2.ack).Code, VakuMessage_OK);
  expectNext(*again, enc(VakuMessage_LOGIN, u2.sid));
  EXPECT_EQ(count("Dead device:id('dev-a'), description('first one')"), 1u);
  EXPECT_EQ(count("ID conflicting: dev-a"), 1u);
}

TEST_P(Relay, RequestsThatAreNotUpgraded) {
  // Without a device id: status 200, an empty body and no upgrade.
  for (const std::string query : {"device=1", "devid=&device=1&description=x", "description=x"}) {
    SCOPED_TRACE(query);
    size_t before = count("devid required");
    WsRefusal refusal;
    EXPECT_FALSE(connect(query, {}, &refusal));
    EXPECT_EQ(refusal.status, 200);
    EXPECT_EQ(refusal.body, "");
    EXPECT_TRUE(waitLine("devid required", before + 1));
  }
  // Not a handshake: the WebSocket layer answers and its text is the line.
  HttpResult plain = httpRequest(port, {.target = "/ws?devid=x&device=1", .tls = tls()});
  EXPECT_EQ(plain.status, 400);
  HttpResult posted = httpRequest(port, {.method = "POST",
                                         .target = "/ws?devid=x&device=1",
                                         .headers = {{"Connection", "Upgrade"},
                                                     {"Upgrade", "websocket"},
                                                     {"Sec-WebSocket-Version", "13"},
                                                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
                                         .tls = tls()});
  EXPECT_EQ(posted.status, 405);
  EXPECT_TRUE(waitLine("The WebSocket handshake method was not GET"));
  EXPECT_TRUE(waitUntil([&] { return server.linesWith("The WebSocket handshake").size() == 2; }))
      << testing::PrintToString(server.lines());
  EXPECT_EQ(server.linesWith("New device").size(), 0u);
}

TEST_P(Relay, OnlyDeviceOneMakesADevice) {
  struct Case {
    std::string param;  // as sent; empty: none
    bool isDevice;
  };
  const std::vector<Case> cases = {
      {"&device=1", true},          {"&device=true", false}, {"&device=01", false}, {"&device=1%20", false},
      {"&device=", false},          {"&device=2", false},    {"", false},           {"&device=0&device=1", false},
      {"&device=1&device=0", true},
  };
  std::vector<std::unique_ptr<WsClient>> keep;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].param);
    std::string id = "flag-" + std::to_string(i);
    auto ws = connect("devid=" + id + cases[i].param + "&description=d");
    ASSERT_TRUE(ws);
    if (cases[i].isDevice) {
      EXPECT_TRUE(waitLine("New device:id('" + id + "'), description('d')"));
    } else {
      auto ack = ws->next();
      ASSERT_TRUE(ack);
      EXPECT_EQ(dec(ack->data).Type, VakuMessage_LOGINACK);
      EXPECT_EQ(dec(ack->data).Code, VakuMessage_OFFLINE);
      EXPECT_TRUE(waitLine("Device " + id + " offline"));
    }
    keep.push_back(std::move(ws));
  }
  EXPECT_EQ(server.linesWith("New device").size(), 2u);
}

TEST_P(Relay, UserOfAnAbsentDeviceIsRefusedAndClosedSoonAfter) {
  WsClient::Options quiet;
  quiet.readInBackground = false;
  auto ws = connect("devid=nobody", quiet);
  ASSERT_TRUE(ws);
  auto ack = ws->next();
  ASSERT_TRUE(ack);
  auto acked = Clock::now();
  VakuMessage m = dec(ack->data);
  EXPECT_EQ(m.Type, VakuMessage_LOGINACK);
  EXPECT_EQ(m.Code, VakuMessage_OFFLINE);
  EXPECT_TRUE(isSid(m.Sid)) << m.Sid;
  EXPECT_EQ(ack->data, enc(VakuMessage_LOGINACK, m.Sid, "", VakuMessage_OFFLINE));
  EXPECT_TRUE(waitLine("Device nobody offline"));
  // Closed about 500 ms later although it sent nothing.
  ASSERT_TRUE(ws->waitHangUp(3000ms));
  auto after = Clock::now() - acked;
  EXPECT_GT(after, 350ms);
  EXPECT_LT(after, 1500ms);
  EXPECT_EQ(server.linesWith("session").size(), 0u);
}

TEST_P(Relay, SessionsPairUsersWithTheirDeviceAndEndOnce) {
  auto dev = device("dev-s", "box%20one");
  EXPECT_EQ(count("New device:id('dev-s'), description('box one')"), 1u);

  // LOGINACK without a code field, and LOGIN with the same sid.
  User u1 = user("dev-s");
  EXPECT_TRUE(isSid(u1.sid)) << u1.sid;
  EXPECT_EQ(u1.ack, enc(VakuMessage_LOGINACK, u1.sid));
  expectNext(*dev, enc(VakuMessage_LOGIN, u1.sid));
  EXPECT_TRUE(waitLine("New session: " + u1.sid));

  // A second user gets a session of its own; each message goes to its sid.
  User u2 = user("dev-s");
  EXPECT_NE(u2.sid, u1.sid);
  expectNext(*dev, enc(VakuMessage_LOGIN, u2.sid));
  ASSERT_TRUE(dev->send(enc(VakuMessage_TTY, u2.sid, "to two")));
  ASSERT_TRUE(dev->send(enc(VakuMessage_TTY, u1.sid, "to one")));
  expectNext(*u1.ws, enc(VakuMessage_TTY, u1.sid, "to one"));
  expectNext(*u2.ws, enc(VakuMessage_TTY, u2.sid, "to two"));

  // A user's end, by its connection or by its LOGOUT: one line and one LOGOUT
  // of the server's own to the device, though both of its pumps report it.
  struct UserEnd {
    std::string what;
    std::function<void(User&)> end;
  };
  const std::vector<UserEnd> userEnds = {
      {"close frame", [](User& u) { u.ws->close(1000); }},
      {"LOGOUT", [](User& u) { ASSERT_TRUE(u.ws->send(enc(VakuMessage_LOGOUT, u.sid, "bye"))); }},
  };
  std::vector<std::string> ended;
  for (const auto& c : userEnds) {
    SCOPED_TRACE(c.what);
    User u = user("dev-s");
    expectNext(*dev, enc(VakuMessage_LOGIN, u.sid));
    c.end(u);
    EXPECT_TRUE(u.ws->waitClosed());
    EXPECT_TRUE(waitLine("Delete session:  " + u.sid));
    expectNext(*dev, enc(VakuMessage_LOGOUT, u.sid));
    ended.push_back(u.sid);
  }

  // The device's LOGOUT closes the user and sends nothing back.
  ASSERT_TRUE(dev->send(enc(VakuMessage_LOGOUT, u2.sid)));
  EXPECT_TRUE(u2.ws->waitClosed());
  EXPECT_FALSE(u2.ws->closeCode());
  EXPECT_TRUE(waitLine("Delete session:  " + u2.sid));
  User u3 = user("dev-s");
  expectNext(*dev, enc(VakuMessage_LOGIN, u3.sid));  // and not a LOGOUT first

  // The device's end closes all its users, once.
  User u4 = user("dev-s");
  expectNext(*dev, enc(VakuMessage_LOGIN, u4.sid));
  dev->drop();
  EXPECT_TRUE(u1.ws->waitClosed());
  EXPECT_TRUE(u3.ws->waitClosed());
  EXPECT_TRUE(u4.ws->waitClosed());
  EXPECT_TRUE(waitLine("Dead device:id('dev-s'), description('box one')"));
  for (const auto& sid : {u1.sid, u3.sid, u4.sid}) EXPECT_TRUE(waitLine("Delete session:  " + sid)) << sid;
  ended.insert(ended.end(), {u1.sid, u2.sid, u3.sid, u4.sid});
  for (const auto& sid : ended) EXPECT_EQ(count("Delete session:  " + sid), 1u) << sid;
  EXPECT_EQ(count("Dead device:id('dev-s'), description('box one')"), 1u);
}

// What a party sent before it went reaches the other party, in order, before
// the session's end does.
TEST_P(Relay, LastMessagesBeforeAnEndArriveBeforeIt) {
  auto dev = device("dev-last");
  constexpr int burst = 2000;
  struct End {
    std::string what;
    std::function<void(User&)> end;
  };
  const std::vector<End> ends = {
      {"close frame", [](User& u) { u.ws->close(1000); }},
      {"connection dropped", [](User& u) { u.ws->drop(); }},
  };
  for (const auto& c : ends) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(c.what + " round " + std::to_string(round));
      User u = user("dev-last");
      expectNext(*dev, enc(VakuMessage_LOGIN, u.sid));
      for (int i = 0; i < burst; ++i) u.ws->post(enc(VakuMessage_TTY, u.sid, std::to_string(i)));
      ASSERT_TRUE(u.ws->waitSent(10s));
      c.end(u);
      int next = 0;
      for (;;) {
        auto m = dev->next(5s);
        ASSERT_TRUE(m) << "after " << next << " messages";
        VakuMessage got = dec(m->data);
        if (got.Type == VakuMessage_LOGOUT) break;
        ASSERT_EQ(got.Data, std::to_string(next));
        ++next;
      }
      EXPECT_EQ(next, burst);
    }
  }
}

TEST_P(Relay, RelaysSessionMessagesByteForByteAndDropsTheRest) {
  auto dev = device("dev-r");
  auto other = device("dev-r2");
  User u1 = user("dev-r");
  expectNext(*dev, enc(VakuMessage_LOGIN, u1.sid));
  User u2 = user("dev-r");
  expectNext(*dev, enc(VakuMessage_LOGIN, u2.sid));
  User u3 = user("dev-r2");
  expectNext(*other, enc(VakuMessage_LOGIN, u3.sid));
  ASSERT_TRUE(waitLine("New session: " + u3.sid));  // logged after the LOGIN is queued
  size_t linesBefore = server.lines().size();

  VakuMessage winsize;
  winsize.Version = 2;
  winsize.Type = VakuMessage_WINSIZE;
  winsize.Sid = u1.sid;
  winsize.Cols = 132;
  winsize.Rows = 43;
  VakuMessage type9 = winsize;
  type9.Type = static_cast<VakuMessage_Type>(9);
  VakuMessage listing;
  listing.Version = 2;
  listing.Type = VakuMessage_DOWNFILE;
  listing.Sid = u1.sid;
  listing.Filelist = {{"\xff\xfe-not-utf8", false, 1529335212, 42}, {"dir", true, 0, 0}};
  const std::string unknownField = enc(VakuMessage_TTY, u1.sid, "ls\n") + "\x98\x06\x01";  // field 99
  const std::string truncated = enc(VakuMessage_TTY, u1.sid, "abc") +
                                "\x2a\x05"
                                "ab";  // cut short
  struct Case {
    std::string what;
    std::string bytes;
    bool text;
  };
  const std::vector<Case> fromUser = {
      {"tty with an unknown field", unknownField, false},
      {"text frame", enc(VakuMessage_TTY, u1.sid, "echo hi\n"), true},
      {"type 9", VakuMessageInit(type9), false},
      {"unknown type 0", enc(VakuMessage_UNKNOWN, u1.sid, "x"), false},
      {"login from a user", enc(VakuMessage_LOGIN, u1.sid), false},
      {"winsize", VakuMessageInit(winsize), false},
      {"truncated", truncated, false},
  };
  for (const auto& c : fromUser) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(u1.ws->send(c.bytes, c.text));
    expectNext(*dev, c.bytes);
  }
  const std::vector<Case> fromDevice = {
      {"listing with names that are not utf-8", VakuMessageInit(listing), false},
      {"type 9", VakuMessageInit(type9), false},
      {"text frame", enc(VakuMessage_TTY, u1.sid, "$ "), true},
      {"loginack from a device", enc(VakuMessage_LOGINACK, u1.sid), false},
  };
  for (const auto& c : fromDevice) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(dev->send(c.bytes, c.text));
    expectNext(*u1.ws, c.bytes);
  }

  // Dropped: another session's sid, an unknown sid, no sid, and COMMAND. A
  // later message from the same sender is the next one to arrive.
  for (const std::string& bad :
       {enc(VakuMessage_TTY, u2.sid, "not yours"), enc(VakuMessage_TTY, std::string(32, '0'), "nobody's"),
        enc(VakuMessage_TTY, "", "no sid"), enc(VakuMessage_COMMAND, u1.sid, "cmd")})
    ASSERT_TRUE(u1.ws->send(bad));
  ASSERT_TRUE(u1.ws->send(enc(VakuMessage_TTY, u1.sid, "after the user's")));
  expectNext(*dev, enc(VakuMessage_TTY, u1.sid, "after the user's"));

  // A device that is not the session's party, and a device's COMMAND.
  ASSERT_TRUE(other->send(enc(VakuMessage_TTY, u1.sid, "from the wrong device")));
  ASSERT_TRUE(other->send(enc(VakuMessage_TTY, u3.sid, "own session")));
  expectNext(*u3.ws, enc(VakuMessage_TTY, u3.sid, "own session"));
  ASSERT_TRUE(dev->send(enc(VakuMessage_COMMAND, u1.sid, "reply")));
  ASSERT_TRUE(dev->send(enc(VakuMessage_TTY, u1.sid, "after the device's")));
  expectNext(*u1.ws, enc(VakuMessage_TTY, u1.sid, "after the device's"));
  EXPECT_FALSE(u2.ws->next(100ms)) << "u2 got a message of another session";

  EXPECT_EQ(server.lines().size(), linesBefore) << testing::PrintToString(server.lines());
}

TEST_P(Relay, RateLimitWhenMoreThanTenMessagesWaitForTheDevice) {
  // A device that stops reading, with a small socket buffer.
  WsClient::Options stuck;
  stuck.readInBackground = false;
  stuck.receiveBuffer = 4096;
  auto dev = device("dev-up", "", stuck);
  User u = user("dev-up");
  expectNext(*dev, enc(VakuMessage_LOGIN, u.sid));

  // One message larger than the socket buffers holds the device's writer in
  // its write with nothing queued behind it.
  ASSERT_TRUE(u.ws->send(enc(VakuMessage_TTY, u.sid, std::string(12 << 20, 'x')), false, 10s));
  ASSERT_FALSE(dev->readRaw(1, 5s).empty()) << "the writer never started";

  VakuMessage chunk;
  chunk.Version = 2;
  chunk.Type = VakuMessage_UPFILE;
  chunk.Sid = u.sid;
  chunk.Code = VakuMessage_FILEDATA;
  chunk.Data = std::string(8192, 'u');
  for (int i = 1; i <= 11; ++i) ASSERT_TRUE(u.ws->send(VakuMessageInit(chunk)));
  // The 11th waiting message brings the notice, the 10th did not: the first
  // notice is followed by the device's UPFILE, not by a second notice.
  expectNext(*u.ws, rateLimit);
  const std::string fromDevice = enc(VakuMessage_UPFILE, u.sid, "", VakuMessage_CANCELED);
  ASSERT_TRUE(dev->send(fromDevice));
  expectNext(*u.ws, fromDevice);
  expectNext(*u.ws, rateLimit);  // a device's UPFILE counts too
}

TEST_P(Relay, KeepAliveClosesPeersThatAnswerNoPing) {
  auto live = device("ka-live");
  User liveUser = user("ka-live");
  expectNext(*live, enc(VakuMessage_LOGIN, liveUser.sid));

  WsClient::Options mute;  // reads nothing, so answers no ping
  mute.readInBackground = false;
  struct Mute {
    std::unique_ptr<WsClient> ws;
    Clock::time_point connected;
    std::string sid;
    bool chatty;  // sends data all along: data does not count as an answer
  };
  std::vector<Mute> mutes;
  mutes.push_back({device("ka-silent", "", mute), Clock::now(), "", false});
  for (bool chatty : {false, true}) {
    User u = user("ka-live", mute);
    mutes.push_back({std::move(u.ws), Clock::now(), u.sid, chatty});
  }
  std::vector<std::future<Clock::duration>> ends;
  for (auto& m : mutes) {
    ends.push_back(std::async(std::launch::async, [&m]() -> Clock::duration {
      for (int i = 0; i < 30; ++i) {
        if (m.ws->waitHangUp(500ms)) return Clock::now() - m.connected;
        if (m.chatty) m.ws->send(enc(VakuMessage_TTY, m.sid, "still here"), false, 1s);
      }
      return Clock::duration::max();
    }));
  }
  for (size_t i = 0; i < ends.size(); ++i) {
    auto after = ends[i].get();
    EXPECT_GT(after, 7500ms) << i;
    EXPECT_LT(after, 9500ms) << i;
  }
  EXPECT_TRUE(waitLine("Dead device:id('ka-silent'), description('')"));
  EXPECT_TRUE(waitLine("Delete session:  " + mutes[1].sid));
  EXPECT_TRUE(waitLine("Delete session:  " + mutes[2].sid));

  // The peers that answer outlived their first deadline.
  ASSERT_TRUE(liveUser.ws->send(enc(VakuMessage_TTY, liveUser.sid, "alive")));
  bool arrived = false;
  while (auto m = live->next(2s)) {
    if (m->data == enc(VakuMessage_TTY, liveUser.sid, "alive")) {
      arrived = true;
      break;
    }
  }
  EXPECT_TRUE(arrived);
  EXPECT_EQ(server.linesWith("error:").size(), 0u) << testing::PrintToString(server.lines());
}

TEST_P(Relay, PeerClosesAreLoggedUnlessGoingAway) {
  auto dev = device("dev-c");
  struct Case {
    int code;  // -1: the connection is dropped; 0: a close frame without a status
    std::string reason;
    std::string line;  // empty: none
  };
  const std::vector<Case> cases = {
      {1000, "", "error: websocket: close 1000 (normal)"},
      {1000, "done", "error: websocket: close 1000 (normal): done"},
      {1001, "", ""},
      {1001, "tab closed", ""},
      {1003, "", "error: websocket: close 1003 (unsupported data)"},
      {1011, "", "error: websocket: close 1011 (internal server error)"},
      {4321, "why", "error: websocket: close 4321: why"},
      {0, "", "error: websocket: close 1005 (no status)"},
      {-1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.reason);
    User u = user("dev-c");
    expectNext(*dev, enc(VakuMessage_LOGIN, u.sid));
    size_t from = server.lines().size();
    if (c.code < 0) {
      u.ws->drop();
    } else {
      u.ws->close(static_cast<uint16_t>(c.code), c.reason);
    }
    // The reader logs before it reports the end that deletes the session.
    ASSERT_TRUE(waitLine("Delete session:  " + u.sid));
    std::vector<std::string> errors;
    auto lines = server.lines();
    for (size_t i = from; i < lines.size(); ++i)
      if (textOf(lines[i]).starts_with("error:")) errors.push_back(textOf(lines[i]));
    EXPECT_EQ(errors, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    expectNext(*dev, enc(VakuMessage_LOGOUT, u.sid));
  }
}

TEST_P(Relay, ConnectionsThatEndAtOnceLeaveNoEntryBehind) {
  auto host = device("dev-host");
  // Many at once, each reset the moment its handshake is answered: their
  // pumps often end before the broker has handled their join.
  const int threads = 8, each = 40;
  std::vector<std::thread> pool;
  std::atomic<int> upgraded{0};
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        std::string query = i % 2 ? "devid=dev-host" : "devid=gone-" + std::to_string(t * each + i) + "&device=1";
        upgraded += handshakeThenReset(port, query, tls());
      }
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(upgraded, threads * each);
  // Whatever the broker entered, it removed again.
  auto balanced = [&] {
    return server.linesWith("New device:id('gone-").size() == server.linesWith("Dead device:id('gone-").size() &&
           server.linesWith("New session:").size() == server.linesWith("Delete session:").size();
  };
  ASSERT_TRUE(waitUntil(balanced)) << testing::PrintToString(server.linesWith("gone-"));
  std::string list = deviceList(port, tls());
  EXPECT_NE(list.find("\"dev-host\""), std::string::npos) << list;
  EXPECT_EQ(list.find("gone-"), std::string::npos) << list;
  // The ids are free, and the device saw every session it was told of end.
  std::vector<std::unique_ptr<WsClient>> back;
  for (int i = 0; i < threads * each; i += 2) back.push_back(device("gone-" + std::to_string(i)));
  EXPECT_EQ(server.linesWith("ID conflicting").size(), 0u);
  int logins = 0, logouts = 0;
  while (auto m = host->next(300ms)) {
    auto type = dec(m->data).Type;
    logins += type == VakuMessage_LOGIN;
    logouts += type == VakuMessage_LOGOUT;
  }
  EXPECT_EQ(logins, logouts);
}

// Two sessions on one device; one user stops reading (small receive buffer)
// while the device floods it. The device's reader is never held up for it:
// the other session's messages each come within 1 s, in order; the stalled
// user is closed alone once 4 MiB wait for it; the device lives on. A device
// that announced nothing never hears of flow control.
TEST_P(Relay, StalledUserIsClosedAtItsBoundItsDevicesOtherSessionRunsOn) {
  auto dev = device("dev-two");
  WsClient::Options small;
  small.receiveBuffer = 16384;
  User stalled = user("dev-two", small);
  expectNext(*dev, enc(VakuMessage_LOGIN, stalled.sid));
  User other = user("dev-two");
  expectNext(*dev, enc(VakuMessage_LOGIN, other.sid));

  stalled.ws->pauseReading();
  const std::string piece(16384, '.');
  auto floodMessage = [&](int i) { return enc(VakuMessage_TTY, stalled.sid, std::to_string(i) + piece); };
  const int flood = 600;  // about 10 MiB: well past the bound
  for (int i = 0; i < flood; ++i) {
    dev->post(floodMessage(i));
    if (i % 20 == 0) dev->post(enc(VakuMessage_TTY, other.sid, "out " + std::to_string(i / 20)));
  }
  // The other session, both ways, while the flood is under way.
  double worst = 0;
  for (int i = 0; i < flood / 20; ++i) {
    auto sent = Clock::now();
    auto m = other.ws->next(1s);
    ASSERT_TRUE(m) << "message " << i << " did not come within 1 s";
    EXPECT_EQ(m->data, enc(VakuMessage_TTY, other.sid, "out " + std::to_string(i)));
    worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    ASSERT_TRUE(other.ws->send(enc(VakuMessage_TTY, other.sid, "in " + std::to_string(i)), false, 1s));
  }
  std::printf("the other session's messages during the flood: the longest wait %.0f ms\n", worst);
  EXPECT_TRUE(dev->waitSent(10s)) << "the device was held up";

  ASSERT_TRUE(waitLine("Slow user:session('" + stalled.sid + "') closed, more than 4194304 bytes waiting for it"));
  // Reading again, the stalled user gets a prefix of its messages in order, then the close.
  stalled.ws->resumeReading();
  int got = 0;
  while (auto m = stalled.ws->next(2s)) {
    ASSERT_TRUE(m->data == floodMessage(got)) << got;
    ++got;
  }
  ASSERT_TRUE(stalled.ws->waitClosed(5s));
  EXPECT_EQ(stalled.ws->closeCode(), 4001);
  EXPECT_GT(got, 0);
  EXPECT_LT(got, flood);
  ASSERT_TRUE(waitLine("Delete session:  " + stalled.sid));

  // The device heard the other session in order, then the stalled one's end,
  // and no FLOW at all; it answers its pings and stays registered.
  int in = 0;
  bool logout = false;
  while (auto m = dev->next(2s)) {
    VakuMessage v = dec(m->data);
    EXPECT_NE(v.Type, VakuMessage_FLOW);
    if (v.Type == VakuMessage_LOGOUT && v.Sid == stalled.sid) logout = true;
    if (v.Type == VakuMessage_TTY) {
      EXPECT_EQ(m->data, enc(VakuMessage_TTY, other.sid, "in " + std::to_string(in++)));
    }
    if (logout && in == flood / 20) break;
  }
  EXPECT_TRUE(logout);
  EXPECT_EQ(in, flood / 20);
  EXPECT_EQ(server.linesWith("Dead device").size(), 0u);
  ASSERT_TRUE(dev->send(enc(VakuMessage_TTY, other.sid, "$ ")));
  expectNext(*other.ws, enc(VakuMessage_TTY, other.sid, "$ "));
}

// A device that announced flow control is asked to pause the session of a
// user that does not keep up, and to resume it once the user has caught up.
// Nothing is lost, nobody is closed.
TEST_P(Relay, DeviceThatSpeaksFlowIsPausedAndResumedPerSession) {
  size_t before = server.linesWith("New device:id('dev-flow')").size();
  auto dev = connect("devid=dev-flow&device=1&ext=other,flow");
  ASSERT_TRUE(dev);
  ASSERT_TRUE(waitUntil([&] { return server.linesWith("New device:id('dev-flow')").size() > before; }));
  WsClient::Options small;
  small.receiveBuffer = 16384;
  User slow = user("dev-flow", small);
  expectNext(*dev, enc(VakuMessage_LOGIN, slow.sid));
  User other = user("dev-flow");
  expectNext(*dev, enc(VakuMessage_LOGIN, other.sid));

  // The device sends as our agent does: until it is told to pause.
  slow.ws->pauseReading();
  const std::string piece(16384, '.');
  int sent = 0;
  std::optional<VakuMessage> pause;
  while (!pause && sent < 1000) {
    dev->post(enc(VakuMessage_TTY, slow.sid, std::to_string(sent++) + piece));
    if (auto m = dev->next(sent % 10 ? 0ms : 20ms)) pause = dec(m->data);
  }
  while (!pause) {
    auto m = dev->next(2s);
    ASSERT_TRUE(m) << "no FLOW after " << sent << " messages";
    pause = dec(m->data);
  }
  EXPECT_EQ(pause->Type, VakuMessage_FLOW);
  EXPECT_EQ(pause->Code, VakuMessage_PAUSE);
  EXPECT_EQ(pause->Sid, slow.sid);
  EXPECT_LT(sent * piece.size(), 4u << 20) << "paused only after the bound";
  // The other session is not paused.
  ASSERT_TRUE(dev->send(enc(VakuMessage_TTY, other.sid, "free")));
  expectNext(*other.ws, enc(VakuMessage_TTY, other.sid, "free"));

  slow.ws->resumeReading();
  for (int i = 0; i < sent; ++i) {
    auto m = slow.ws->next(5s);
    ASSERT_TRUE(m) << i;
    ASSERT_TRUE(m->data == enc(VakuMessage_TTY, slow.sid, std::to_string(i) + piece)) << i;
  }
  auto resume = dev->next(5s);
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->data, enc(VakuMessage_FLOW, slow.sid, "", VakuMessage_RESUME));
  EXPECT_EQ(server.linesWith("Slow user").size(), 0u);
}

TEST_P(Relay, OversizedMessageClosesOnlyItsOwnConnection) {
  auto dev = device("dev-big");
  User u1 = user("dev-big");
  expectNext(*dev, enc(VakuMessage_LOGIN, u1.sid));
  User u2 = user("dev-big");
  expectNext(*dev, enc(VakuMessage_LOGIN, u2.sid));

  const size_t limit = 16 << 20;
  auto sized = [&](size_t size) {
    std::string m = enc(VakuMessage_TTY, u1.sid, std::string(size - 64, 'b'));
    m = enc(VakuMessage_TTY, u1.sid, std::string(size - 64 + (size - m.size()), 'b'));
    EXPECT_EQ(m.size(), size);
    return m;
  };
  const std::string atLimit = sized(limit);
  ASSERT_TRUE(u1.ws->send(atLimit, false, 20s));
  expectNext(*dev, atLimit, 10s);

  u1.ws->post(sized(limit + 1));
  ASSERT_TRUE(u1.ws->waitClosed(10s));
  EXPECT_EQ(u1.ws->closeCode(), 1009);
  EXPECT_TRUE(waitLine("Delete session:  " + u1.sid));
  expectNext(*dev, enc(VakuMessage_LOGOUT, u1.sid));

  // The device and its other session carry on.
  ASSERT_TRUE(u2.ws->send(enc(VakuMessage_TTY, u2.sid, "still")));
  expectNext(*dev, enc(VakuMessage_TTY, u2.sid, "still"));
  ASSERT_TRUE(dev->send(enc(VakuMessage_TTY, u2.sid, "here")));
  expectNext(*u2.ws, enc(VakuMessage_TTY, u2.sid, "here"));
  EXPECT_EQ(server.linesWith("error:").size(), 0u);
}

// A device that ends with a close frame and then waits for the server to
// close TCP (RFC 6455 §7.1.1) leaves the table at once: it may come back
// under the same id 50 ms later. Over TLS no close_notify is waited for.
TEST_P(Relay, DeviceThatClosesAndWaitsForTcpsEndMayComeBackAtOnce) {
  auto dev = device("dev-back");
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    User u = user("dev-back");
    expectNext(*dev, enc(VakuMessage_LOGIN, u.sid));
    auto closed = Clock::now();
    dev->close(1000, "bye");
    ASSERT_TRUE(dev->waitHangUp(3000ms));
    EXPECT_LT(Clock::now() - closed, 1s) << "the server held the connection";
    EXPECT_TRUE(waitLine("Dead device:id('dev-back'), description('')", round));
    EXPECT_TRUE(waitLine("Delete session:  " + u.sid));
    EXPECT_LT(Clock::now() - closed, 1s) << "the device stayed in the table";
    EXPECT_TRUE(u.ws->waitClosed());
    std::this_thread::sleep_for(50ms);  // the agent's pause before it reconnects
    dev = device("dev-back");
    EXPECT_EQ(server.linesWith("ID conflicting").size(), 0u);
  }
  User u = user("dev-back");
  EXPECT_EQ(dec(u.ack).Code, VakuMessage_OK);
  expectNext(*dev, enc(VakuMessage_LOGIN, u.sid));
}

// A thousand idle devices beside a session that relays a MiB-sized message
// each way, whole and in order.
TEST_P(Relay, AThousandIdleDevicesAndAMibEachWay) {
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<RawConnection>());
    ASSERT_TRUE(idle.back()->open(port, "devid=idle-" + std::to_string(i) + "&device=1", tls())) << i;
  }
  ASSERT_TRUE(waitUntil([&] { return server.linesWith("New device:id('idle-").size() == 1000; }, 10s));
  // They answer no ping, so the keep-alive takes each 5-8 s after it came; a
  // slow (sanitized) server may take longer than that to admit all 1,000 over
  // TLS. So each one is listed, or was declared dead before the list was made.
  std::string list = deviceList(port, tls());
  EXPECT_NE(list.find("\"idle-999\""), std::string::npos);
  for (int i = 0; i < 1000; ++i) {
    std::string id = "idle-" + std::to_string(i);
    if (list.find("\"" + id + "\"") != std::string::npos) continue;
    EXPECT_TRUE(waitUntil([&] { return !server.linesWith("Dead device:id('" + id + "')").empty(); }, 2s))
        << id << " neither listed nor declared dead";
  }
  auto dev = device("dev-mib");
  User u = user("dev-mib");
  expectNext(*dev, enc(VakuMessage_LOGIN, u.sid));
  auto pattern = [](char seed) {
    std::string bytes(1 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(seed + i * 131 + (i >> 12));
    return bytes;
  };
  const std::string down = enc(VakuMessage_TTY, u.sid, pattern('d'));
  const std::string up = enc(VakuMessage_TTY, u.sid, pattern('u'));
  dev->post(down);
  u.ws->post(up);
  expectNext(*u.ws, down, 10s);
  expectNext(*dev, up, 10s);
  ASSERT_TRUE(dev->send(enc(VakuMessage_TTY, u.sid, "after")));
  expectNext(*u.ws, enc(VakuMessage_TTY, u.sid, "after"));
}

}  // namespace
