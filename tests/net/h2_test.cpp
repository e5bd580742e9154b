// HTTP/2 over TLS, offered by ALPN: checked with curl and h2load, which we
// did not write, and with hand-made frames for what no sound client sends.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "vaku/vaku.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;

// ---- files: a certificate, its key and a users file, made once

struct Files {
  // Made on the first call of files() and removed with everything in it by Env::TearDown; curl's
  // output files go here too.
  fs::path dir;
  std::string cert, key, users;
};

// Inside single quotes the shell treats every character as plain except the quote itself. That one
// closes the string, adds an escaped quote and opens it again, so a'b becomes 'a'\''b'.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs argv through the shell with stdin from `input` (if any) and returns
// {exit status, standard output}; `timeout` ends a hung command.
std::pair<int, std::string> run(const std::vector<std::string>& argv, std::chrono::seconds timeout = 20s,
                                const std::string& input = "/dev/null") {
  // After the time limit the command gets SIGTERM, and SIGKILL two seconds later if it is still
  // there, so pclose() below cannot wait for ever on a hung tool.
  std::string cmd = "timeout -k 2 " + std::to_string(timeout.count());
  for (const auto& a : argv) cmd += " " + shellQuote(a);
  // Standard input is always redirected, so a child never reads the terminal of the test run.
  // Standard error is dropped and only standard output reaches the caller.
  cmd += " <" + shellQuote(input) + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, ""};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  // A shell ended by a signal has no exit status and is reported as -1, the same value as a
  // popen() that failed.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A file that cannot be opened reads as an empty string. parseReply() relies on this when curl
// wrote nothing.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lambda runs once, on the first call, and later calls return the same object, so every server
// and curl call in the process shares one certificate and one users file.
const Files& files() {
  static const Files f = [] {
    Files f;
    // The process id keeps test programs that run at the same time out of each other's directory.
    f.dir = fs::temp_directory_path() / ("didir-h2-" + std::to_string(::getpid()));
    fs::create_directories(f.dir);
    f.cert = (f.dir / "cert.pem").string();
    f.key = (f.dir / "key.pem").string();
    f.users = (f.dir / "users").string();
    // The certificate is self-signed, which is why curl is run with -k. The key is written without
    // a passphrase (-nodes), so nothing has to prompt for one.
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-days", "2", "-keyout",
         f.key, "-out", f.cert});
    // The hash comes back with the newline that openssl prints, and that newline ends alice's line
    // in the users file.
    auto [status, hash] = run({"openssl", "passwd", "-6", "-salt", "h2saltsalt", "secret"});
    std::ofstream(f.users) << "alice:" << hash;
    // These two files sit on either side of the body limit: 1048576 bytes, which must still reach
    // the login handler, and 1048577 bytes, which must get a 413.
    std::ofstream(f.dir / "limit.bin", std::ios::binary) << std::string(1 << 20, 'x');
    std::ofstream(f.dir / "over.bin", std::ios::binary) << std::string((1 << 20) + 1, 'x');
    return f;
  }();
  return f;
}

class Env : public testing::Environment {
 public:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }  // writes to connections the server closed
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw, so a failed cleanup cannot turn a passed run
    // into a crash.
    fs::remove_all(files().dir, ec);
  }
};
// Runs while globals are initialised, before main() starts the tests. GoogleTest takes ownership
// of the object, so it must not be deleted here.
const auto* env = testing::AddGlobalTestEnvironment(new Env);

// Gives each test a server of its own. On failure it records the reason and returns null, so
// callers must check the result with ASSERT_TRUE before they use it.
std::unique_ptr<ServerProcess> startServer() {
  const Files& f = files();
  auto server = std::make_unique<ServerProcess>(
      std::vector<std::string>{"-cert", f.cert, "-key", f.key, "-users", f.users}, WEBFIXTURE_BIN);
  if (!server->waitReady()) {
    ADD_FAILURE() << "no start: " << testing::PrintToString(server->lines());
    return nullptr;
  }
  return server;
}

// ---- curl

struct CurlCall {
  // The test tables fill this struct by position, so the order of the fields matters: a new one
  // belongs at the end.
  std::string method = "GET";
  std::string target = {};
  std::vector<std::string> headers = {};
  std::string body = {};        // sent with its length
  std::string bodyFile = {};    // in files().dir: sent with its length
  std::string streamFile = {};  // in files().dir: sent from standard input, length unknown
};

struct Reply {
  std::string version;  // as curl reports it: "1.1", "2"
  // Stays 0 when no status line could be parsed, for example because curl never got an answer.
  int status = 0;
  // A list and not a map: repeated fields and their order are kept, and both count when two
  // replies are compared.
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // Returns the first field of that name. The name must be given in lower case, as parseReply()
  // stores it.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }
};

// Builds the whole command line, program name first. The tag names the .head and .body files that
// parseReply() reads back, so two transfers that may overlap need different tags.
std::vector<std::string> curlArgs(int port, bool h2, const CurlCall& call, const std::string& tag) {
  const Files& f = files();
  std::vector<std::string> a = {"curl",
                                "-sk",
                                h2 ? "--http2" : "--http1.1",
                                "-D",
                                (f.dir / (tag + ".head")).string(),
                                "-o",
                                (f.dir / (tag + ".body")).string()};
  // With "-X HEAD" curl would still wait for the body that the length announces; --head tells it
  // that none follows.
  if (call.method == "HEAD") {
    a.push_back("--head");
  } else {
    a.insert(a.end(), {"-X", call.method});
  }
  for (const auto& h : call.headers) a.insert(a.end(), {"-H", h});
  // --data-binary sends the bytes as they are and makes curl add the form content type. A body
  // that began with "@" would be taken as a file name, which is how the next line sends files.
  if (!call.body.empty()) a.insert(a.end(), {"--data-binary", call.body});
  if (!call.bodyFile.empty()) a.insert(a.end(), {"--data-binary", "@" + (f.dir / call.bodyFile).string()});
  // Uploading from standard input leaves curl without a length to declare, so the server can only
  // find out that the body is too long while it reads it. The -X above keeps the method from
  // turning into PUT.
  if (!call.streamFile.empty()) a.insert(a.end(), {"-T", "-"});
  a.push_back("https://127.0.0.1:" + std::to_string(port) + call.target);
  return a;
}

Reply parseReply(const std::string& tag) {
  const Files& f = files();
  Reply r;
  std::string head = readAll(f.dir / (tag + ".head"));
  // Only the last block counts: a "100 Continue" may come first.
  size_t start = head.rfind("\r\n\r\nHTTP/");
  // Skips the four bytes of the blank line, so that the text starts at the last "HTTP/". With a
  // single block there is no match and the whole text is used.
  head = start == std::string::npos ? head : head.substr(start + 4);
  std::istringstream lines(head);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    // getline() splits at the line feed and leaves the carriage return, which would otherwise hide
    // the empty line that ends the head.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if (first) {
      std::smatch m;
      // "HTTP/2 200 " gives version "2" and status 200; "HTTP/1.1 403 Forbidden" gives "1.1" and
      // 403.
      if (std::regex_match(line, m, std::regex(R"(HTTP/([0-9.]+) (\d+).*)"))) {
        r.version = m[1];
        r.status = std::stoi(m[2]);
      }
      first = false;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // The cast to unsigned char is needed because tolower() is undefined for negative values,
    // which a plain char can hold.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A field with nothing but spaces after the colon finds no value and is stored as an empty
    // string.
    size_t value = line.find_first_not_of(' ', colon + 1);
    r.headers.emplace_back(name, value == std::string::npos ? std::string() : line.substr(value));
  }
  r.body = readAll(f.dir / (tag + ".body"));
  return r;
}

// Runs one transfer and waits for it. The files are fixed per protocol, so calls with the same h2
// value must not run at the same time.
Reply curl(int port, bool h2, const CurlCall& call) {
  std::string tag = h2 ? "h2" : "h1";
  std::error_code ec;
  // Removes what the last call left behind. Otherwise a curl that failed would be read as the
  // previous, successful reply.
  fs::remove(files().dir / (tag + ".head"), ec);
  fs::remove(files().dir / (tag + ".body"), ec);
  std::string input = call.streamFile.empty() ? "/dev/null" : (files().dir / call.streamFile).string();
  run(curlArgs(port, h2, call, tag), 20s, input);
  Reply r = parseReply(tag);
  if (call.method == "HEAD") r.body.clear();  // curl --head writes the head there
  return r;
}

// ---- a device on a WebSocket over TLS, as an agent would keep it

class WssDevice {
 public:
  // Answers every command at once, except one named "wait", which it leaves unanswered.
  WssDevice(int port, const std::string& devid) : tls(asio::ssl::context::tls_client), ws(ioc, tls) {
    auto& tcp = beast::get_lowest_layer(ws);
    tcp.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    timeval bound{5, 0};  // the handshakes may not hang; cleared again for the reading loop
    ::setsockopt(tcp.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    // As a browser opens its WebSockets: HTTP/1.1 only.
    SSL_set_alpn_protos(ws.next_layer().native_handle(), reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9);
    // The ALPN offer travels in the first handshake message, so it has to be set before this call.
    // It is a length byte of 8 and the eight characters of the name, hence 9 bytes in all.
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    const unsigned char* p = nullptr;
    unsigned len = 0;
    // The result points into the SSL object and has no terminating zero, so it is copied by its
    // length.
    SSL_get0_alpn_selected(ws.next_layer().native_handle(), &p, &len);
    alpn.assign(reinterpret_cast<const char*>(p), len);
    // The query carries the device id that the tests then look for in the server's "New device"
    // line. This overload throws when the upgrade is refused, which ends the test.
    ws.handshake("localhost", "/ws?devid=" + devid + "&device=1&description=h2");
    bound = {0, 0};
    ::setsockopt(tcp.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    // Encoded messages are arbitrary bytes, while a WebSocket text message must be valid UTF-8.
    ws.binary(true);
    // Started last, when the stream is ready. From here on this thread alone reads and writes the
    // stream.
    reader = std::thread([this] { serve(); });
  }
  // The thread sits in a blocking read with no time limit. Shutting the socket down makes that
  // read fail, serve() returns, and only then can join() finish.
  ~WssDevice() {
    ::shutdown(beast::get_lowest_layer(ws).socket().native_handle(), SHUT_RDWR);
    reader.join();
  }

  std::string alpn;

 private:
  // Reads one message at a time until a read or write fails, which is also how the destructor ends
  // it. Messages that do not decode, or are not commands, are skipped without an answer.
  void serve() {
    for (;;) {
      beast::flat_buffer buf;
      beast::error_code ec;
      ws.read(buf, ec);
      if (ec) return;
      VakuMessage msg;
      if (!VakuMessageDecode(beast::buffers_to_string(buf.data()), msg)) continue;
      if (msg.Type != VakuMessage_COMMAND || msg.Name == "wait") continue;
      VakuMessage reply;
      reply.Version = 2;
      reply.Type = VakuMessage_COMMAND;
      // The answer carries the id of its command, so that several commands in progress can be told
      // apart.
      reply.Id = msg.Id;
      // A code other than zero, and the command line echoed as output, show that the reply really
      // came from this device: "echo" with "hi" yields code 3 and "echo hi".
      reply.Code = 3;
      reply.StdOut = msg.Name;
      for (const auto& p : msg.Params) reply.StdOut += " " + p;
      ws.write(asio::buffer(VakuMessageInit(reply)), ec);
      if (ec) return;
    }
  }

  // The stream is constructed from the two members before it, so ioc and tls must stay declared
  // ahead of ws.
  asio::io_context ioc;
  asio::ssl::context tls;
  beast::websocket::stream<asio::ssl::stream<beast::tcp_stream>> ws;
  std::thread reader;
};

// ---- hand-made HTTP/2 frames over TLS

enum : uint8_t { DATA = 0, HEADERS = 1, RST_STREAM = 3, SETTINGS = 4, GOAWAY = 7, CONTINUATION = 9 };
// END_STREAM and ACK are the same bit. Which one is meant depends on the frame type, so a check of
// the flag must check the type as well.
enum : uint8_t { END_STREAM = 1, ACK = 1, END_HEADERS = 4 };
enum : uint32_t {
  NO_ERROR = 0,
  PROTOCOL_ERROR = 1,
  INTERNAL_ERROR = 2,
  FRAME_SIZE_ERROR = 6,
  CANCEL = 8,
  ENHANCE_YOUR_CALM = 0xb
};
// The fixed bytes every HTTP/2 client sends before its first frame.
const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct Frame {
  uint8_t type, flags;
  // Stream 0 stands for the connection as a whole; streams opened by a client have odd numbers.
  uint32_t stream;
  std::string payload;
};

// Reads four bytes in network order without a bounds check, so callers make sure that at + 4 lies
// within the data. The casts to uint8_t stop bytes of 0x80 and above from being sign-extended.
uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint8_t(b[at + 3]);
}

// Writes the nine-byte header, three bytes of length, then type, flags and four bytes of stream
// number, followed by the payload. Nothing is checked, which lets the tests build frames that
// break the protocol.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f += char(payload.size() >> 16);
  f += char(payload.size() >> 8);
  f += char(payload.size());
  f += char(type);
  f += char(flags);
  for (int shift : {24, 16, 8, 0}) f += char(stream >> shift);
  f += payload;
  return f;
}

// RFC 7541 §5.1 and §6.2.2: a literal field, never indexed, without Huffman coding.
void hpackInt(std::string& out, size_t value, uint8_t first) {
  // Values below 127 fit into the seven-bit prefix. Larger ones fill it with ones and send the
  // rest in groups of seven bits, lowest first: 8000 leaves 7873, which becomes 7f c1 3d.
  if (value < 127) {
    out += char(first | value);
    return;
  }
  out += char(first | 127);
  value -= 127;
  while (value >= 128) {
    out += char(0x80 | (value & 0x7f));
    value >>= 7;
  }
  out += char(value);
}

// The first byte says that a literal name follows and that neither side may index the field. The
// compression state therefore never changes, and a block is valid on any stream and in any order.
std::string field(std::string_view name, std::string_view value) {
  std::string out(1, '\x10');
  hpackInt(out, name.size(), 0);
  out += name;
  hpackInt(out, value.size(), 0);
  out += value;
  return out;
}

// Pseudo-header fields must come before ordinary ones, so callers append further fields to this
// block and never put them in front.
std::string requestBlock(std::string_view method, std::string_view path) {
  return field(":method", method) + field(":scheme", "https") + field(":authority", "localhost") + field(":path", path);
}

std::string rstStream(uint32_t stream, uint32_t code) {
  std::string p;
  for (int shift : {24, 16, 8, 0}) p += char(code >> shift);
  return frame(RST_STREAM, 0, stream, p);
}

// One TLS connection that speaks raw frames. All frames received are kept in order for the life of
// the object, and goaway() and endedStream() search that list.
class RawH2 {
 public:
  explicit RawH2(int port) {
    fd = connectLoopback(port);
    // A failed connection or TLS handshake leaves alpn empty. Tests must compare it with "h2"
    // before they call anything else, since ssl may be null.
    if (fd < 0) return;
    timeval slice{0, 100 * 1000};  // reads wake up to look at the deadline
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    ctx = SSL_CTX_new(TLS_client_method());
    ssl = SSL_new(ctx);
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>("\x02h2"), 3);
    SSL_set_fd(ssl, fd);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    int rv;
    // Each receive timeout surfaces as WANT_READ and the handshake is tried again, until it
    // succeeds, fails for another reason or five seconds are over.
    while ((rv = SSL_connect(ssl)) != 1 && SSL_get_error(ssl, rv) == SSL_ERROR_WANT_READ &&
           std::chrono::steady_clock::now() < deadline) {
    }
    if (rv != 1) return;
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &p, &len);
    alpn.assign(reinterpret_cast<const char*>(p), len);
  }
  // SSL_set_fd() does not hand over ownership of the socket, so it is closed here, after the SSL
  // object that uses it.
  ~RawH2() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    ::close(fd);
  }

  // Returns false once the connection no longer accepts data. Part of the bytes may have been sent
  // by then.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 16)));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads frames until `done` holds for those so far, the server closes, or the time is up.
  void readUntil(const std::function<bool(const std::vector<Frame>&)>& done, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[16384];
    // The condition is tested before the first read, so frames that arrived during an earlier call
    // count and may end the wait at once.
    while (!closed && !done(frames) && std::chrono::steady_clock::now() < deadline) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        // WANT_READ is only the 100 ms receive timeout running out; anything else means that no
        // more data will come.
        if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) closed = true;
        continue;
      }
      pending.append(buf, static_cast<size_t>(n));
      // One read may hold several frames or only part of one. Whole frames are cut off the front,
      // and the rest waits in pending for the next read.
      while (pending.size() >= 9) {
        size_t len = (size_t(uint8_t(pending[0])) << 16) | (size_t(uint8_t(pending[1])) << 8) | uint8_t(pending[2]);
        if (pending.size() < 9 + len) break;
        frames.push_back(
            {uint8_t(pending[3]), uint8_t(pending[4]), be32(pending, 5) & 0x7fffffff, pending.substr(9, len)});
        pending.erase(0, 9 + len);
      }
    }
  }
  // The condition never holds, so this also returns when the time is up; callers check closed to
  // tell the two apart.
  void readUntilClosed(std::chrono::milliseconds timeout = 5s) {
    readUntil([](const auto&) { return false; }, timeout);
  }

  // The preface and SETTINGS both ways; returns the server's settings.
  std::map<uint16_t, uint32_t> handshake() {
    send(preface + frame(SETTINGS, 0, 0, ""));
    // An ACK only confirms our own settings, so it does not count as the server's SETTINGS frame.
    readUntil([](const auto& fs) {
      return std::any_of(fs.begin(), fs.end(), [](const Frame& f) { return f.type == SETTINGS && !(f.flags & ACK); });
    });
    std::map<uint16_t, uint32_t> settings;
    // Each setting takes six bytes, two for the identifier and four for the value. A later entry
    // for the same identifier replaces the earlier one.
    for (const auto& f : frames)
      if (f.type == SETTINGS && !(f.flags & ACK))
        for (size_t i = 0; i + 6 <= f.payload.size(); i += 6)
          settings[uint16_t((uint8_t(f.payload[i]) << 8) | uint8_t(f.payload[i + 1]))] = be32(f.payload, i + 2);
    send(frame(SETTINGS, ACK, 0, ""));
    return settings;
  }

  // The payload starts with the last stream number in four bytes, and the error code follows at
  // offset 4. The first GOAWAY received decides.
  std::optional<uint32_t> goaway() const {
    for (const auto& f : frames)
      if (f.type == GOAWAY && f.payload.size() >= 8) return be32(f.payload, 4);
    return std::nullopt;
  }
  // A stream ended by RST_STREAM does not count here: only DATA or HEADERS can carry END_STREAM.
  bool endedStream(uint32_t stream) const {
    return std::any_of(frames.begin(), frames.end(), [&](const Frame& f) {
      return f.stream == stream && (f.type == DATA || f.type == HEADERS) && (f.flags & END_STREAM);
    });
  }

  std::string alpn;
  bool closed = false;
  std::vector<Frame> frames;

 private:
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string pending;
};

// What differs between two answers by design: fresh ids, clocks, transport.
std::string normalise(std::string text) {
  // Runs of 16 or more hexadecimal digits are taken for ids, so a session id of 32 digits becomes
  // "<id>" while short numbers stay comparable.
  text = std::regex_replace(text, std::regex("[0-9a-f]{16,}"), "<id>");
  text = std::regex_replace(text, std::regex(R"(t=\d+)"), "t=<now>");
  return std::regex_replace(text, std::regex(R"("uptime":\d+)"), R"("uptime":<n>)");
}

// Leaves out the date and the fields that describe an HTTP/1.1 connection. Everything else must
// agree in value and order, the content length included.
std::vector<std::pair<std::string, std::string>> comparable(const Reply& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : r.headers)
    if (name != "date" && name != "connection" && name != "keep-alive") out.emplace_back(name, normalise(value));
  return out;
}

// Sends each request over both protocols to the same server and compares the two replies, so
// HTTP/1.1 serves as the reference for HTTP/2.
TEST(Http2, AnswersAsHttp11Does) {
  auto server = startServer();
  ASSERT_TRUE(server);
  int port = server->port();
  WssDevice device(port, "dev1");
  // The command cases need the device to be registered, which happens on the server's side some
  // time after the WebSocket handshake.
  ASSERT_TRUE(server->waitForLine("New device:id('dev1')"));
  HttpCall call;
  call.method = "POST";
  call.target = "/login";
  call.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  call.body = "username=alice&password=secret";
  call.tls = true;
  auto login = httpRequest(port, call);
  ASSERT_EQ(login.status, 200) << login.error;
  // The body of a successful login is the session id, which the device list cases send back as a
  // cookie.
  std::string sid = login.body;

  struct Case {
    std::string name;
    CurlCall call;
    int status;
    bool sameHeaders = true;  // HTTP/1.1 ends the connection after a 413 with a bare answer
  };
  const std::string js = "/static/js/app.js";
  // Rows 0, 2, 4 and 13 are used again by index after the loop, so a new row should go at the end.
  const std::vector<Case> cases = {
      {"command answered by the device", {"POST", "/cmd", {}, R"({"devid":"dev1","cmd":"echo","params":["hi"]})"}, 200},
      {"command for no device", {"POST", "/cmd", {}, R"({"devid":"nosuch","cmd":"ls"})"}, 200},
      {"login accepted", {"POST", "/login", {}, "username=alice&password=secret"}, 200},
      {"login refused", {"POST", "/login", {}, "username=alice&password=wrong"}, 403},
      {"device list", {"GET", "/devs", {"Cookie: sid=" + sid}}, 200},
      {"device list, cookie in two fields", {"GET", "/devs", {"Cookie: a=1", "Cookie: sid=" + sid}}, 200},
      {"device list without login", {"GET", "/devs"}, 403},
      {"root redirect", {"GET", "/"}, 302},
      {"page", {"GET", "/?t=1"}, 200},
      {"script range", {"GET", js, {"Range: bytes=10-40"}}, 206},
      {"script two ranges", {"GET", js, {"Range: bytes=0-4,-5"}}, 206},
      {"script not modified", {"GET", js, {"If-Modified-Since: Mon, 18 Jun 2018 15:20:12 GMT"}}, 304},
      {"script head", {"HEAD", js}, 200},
      {"canonical path", {"GET", "//devs/./?x=1"}, 301},
      {"body at the limit", {"POST", "/login", {}, "", "limit.bin"}, 403},
      {"body over the limit", {"POST", "/login", {}, "", "over.bin"}, 413, false},
      {"streamed body over the limit", {"POST", "/login", {}, "", "", "over.bin"}, 413, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply h1 = curl(port, false, c.call);
    Reply h2 = curl(port, true, c.call);
    EXPECT_EQ(h1.version, "1.1");
    EXPECT_EQ(h2.version, "2");  // ALPN chose h2
    EXPECT_EQ(h1.status, c.status);
    EXPECT_EQ(h2.status, c.status);
    EXPECT_EQ(normalise(h2.body), normalise(h1.body));
    if (c.sameHeaders) {
      EXPECT_EQ(comparable(h2), comparable(h1));
    }
    for (const auto& [name, value] : h2.headers) {
      EXPECT_EQ(name, std::regex_replace(name, std::regex("[A-Z]"), "")) << "upper case in " << name;
      // HTTP/2 forbids fields that are about a single connection, because framing and stream
      // states do their work.
      EXPECT_NE(name, "connection");
      EXPECT_NE(name, "transfer-encoding");
    }
  }
  // A sample of what the comparison covered, so that two equal failures do not pass.
  Reply cmd = curl(port, true, cases[0].call);
  EXPECT_EQ(cmd.body, R"({"err":0,"msg":"NONE","code":3,"stdout":"echo hi","stderr":""})");
  // normalise() hid the session id in the loop, so its length and the cookie attributes are
  // checked here on the raw value.
  Reply logged = curl(port, true, cases[2].call);
  EXPECT_TRUE(std::regex_match(*logged.header("set-cookie"), std::regex("sid=[0-9a-f]{32}; HttpOnly; Secure")));
  Reply devs = curl(port, true, cases[4].call);
  EXPECT_TRUE(std::regex_match(devs.body, std::regex(R"(\[\{"id":"dev1","uptime":\d+,"description":"h2"\}\])")))
      << devs.body;
  // Doubled slashes and "." segments are removed, and the query survives the redirect.
  EXPECT_EQ(curl(port, true, cases[13].call).header("location"), "/devs/?x=1");
}

TEST(Http2, WebSocketStaysOnHttp11) {
  auto server = startServer();
  ASSERT_TRUE(server);
  WssDevice device(server->port(), "dev2");
  EXPECT_EQ(device.alpn, "http/1.1");
  ASSERT_TRUE(server->waitForLine("New device:id('dev2')"));

  // No extended CONNECT (RFC 8441) is offered, and "/ws" over HTTP/2 is no upgrade.
  RawH2 raw(server->port());
  ASSERT_EQ(raw.alpn, "h2");
  auto settings = raw.handshake();
  // Indexing the map yields 0 for a setting the server did not send, so a missing one fails here
  // too.
  EXPECT_EQ(settings[0x3], 100u);        // SETTINGS_MAX_CONCURRENT_STREAMS
  EXPECT_EQ(settings[0x6], 65536u);      // SETTINGS_MAX_HEADER_LIST_SIZE
  EXPECT_FALSE(settings.contains(0x8));  // SETTINGS_ENABLE_CONNECT_PROTOCOL
  Reply ws = curl(server->port(), true,
                  {"GET",
                   "/ws?devid=dev3",
                   {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(ws.version, "2");
  EXPECT_EQ(ws.status, 400);
  // The status alone would not show whether the server had registered a device before it refused.
  EXPECT_TRUE(server->linesWith("New device:id('dev3')").empty());
}

TEST(Http2, WaitingCommandsHoldUpOnlyTheirOwnStreams) {
  auto server = startServer();
  ASSERT_TRUE(server);
  int port = server->port();
  WssDevice device(port, "dev1");
  ASSERT_TRUE(server->waitForLine("New device:id('dev1')"));

  // Three transfers multiplexed on one connection: two commands the device
  // never answers (5 s each), and a script.
  std::vector<std::string> argv = {"curl", "--parallel", "--parallel-max", "3"};
  // Appends one transfer to the common command line. The -w option prints one line per transfer,
  // beginning with its tag, because parallel transfers may finish in any order.
  auto add = [&](const CurlCall& call, const std::string& tag) {
    auto a = curlArgs(port, true, call, tag);
    a.insert(a.begin() + 1, {"-w", tag + " %{http_code} %{http_version} %{num_connects} %{time_total}\\n"});
    // The four options above are already in argv, so the first transfer gets no separator and each
    // later one starts with --next, which resets curl's per-transfer options.
    if (argv.size() > 4) argv.push_back("--next");
    // Skips the first element, the program name, which argv already holds.
    argv.insert(argv.end(), a.begin() + 1, a.end());
  };
  add({"POST", "/cmd", {}, R"({"devid":"dev1","cmd":"wait"})"}, "wait1");
  add({"POST", "/cmd", {}, R"({"devid":"dev1","cmd":"wait"})"}, "wait2");
  add({"GET", "/static/js/app.js"}, "script");
  auto started = std::chrono::steady_clock::now();
  auto [status, out] = run(argv, 20s);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::map<std::string, double> took;
  int connects = 0;
  std::istringstream lines(out);
  std::string tag, version;
  int code, n;
  double seconds;
  while (lines >> tag >> code >> version >> n >> seconds) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(version, "2");
    // curl reports the connections each transfer had to open, which is 0 for one that joined an
    // existing connection. A sum of 1 means that all three shared it.
    connects += n;
    took[tag] = seconds;
  }
  ASSERT_EQ(took.size(), 3u) << out;
  EXPECT_EQ(connects, 1);  // all on one connection
  EXPECT_LT(took["script"], 2.0);
  EXPECT_GE(took["wait1"], 4.5);
  EXPECT_GE(took["wait2"], 4.5);
  // Two waits of 5 s one after the other would take at least 10 s.
  EXPECT_LT(wall, 9.0);  // the waits overlapped
  EXPECT_EQ(readAll(files().dir / "wait1.body"), R"({"err":1,"msg":"TIMEOUT","code":0,"stdout":"","stderr":""})");
}

// Each case gets a connection of its own and must end it with a GOAWAY of an accepted code, while
// a second connection stays open throughout and is used at the end.
TEST(Http2, BadInputEndsOnlyItsOwnConnection) {
  auto server = startServer();
  ASSERT_TRUE(server);
  int port = server->port();
  WssDevice device(port, "dev1");
  ASSERT_TRUE(server->waitForLine("New device:id('dev1')"));
  RawH2 bystander(port);
  ASSERT_EQ(bystander.alpn, "h2");
  bystander.handshake();

  struct Case {
    std::string name;
    bool handshake;  // preface and SETTINGS exchanged before `bytes`
    // A function, so that the larger inputs are built only when their case runs.
    std::function<std::string()> bytes;
    std::vector<uint32_t> goaway;  // acceptable codes
    std::string diagnostic;        // a line the server writes on standard error; empty: none looked for
    bool answersStream1 = false;
  };
  const std::vector<Case> cases = {
      {"not HTTP/2 at all",
       false,
       [] { return std::string("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"); },
       {PROTOCOL_ERROR},
       "http2: bad preface from 127.0.0.1:"},
      {"DATA on stream 0",
       true,
       [] { return frame(DATA, 0, 0, "x"); },
       {PROTOCOL_ERROR},
       "http2: closing connection from 127.0.0.1:"},
      {"SETTINGS of a bad length",
       true,
       [] { return frame(SETTINGS, 0, 0, "12345"); },
       {FRAME_SIZE_ERROR},
       "FRAME_SIZE_ERROR"},
      {"more streams than allowed",
       true,
       [] {
         // No frame carries END_STREAM, so all the streams stay open. With 100 allowed, the last
         // one, number 201, is one too many.
         std::string s;
         for (uint32_t i = 0; i < 101; ++i) s += frame(HEADERS, END_HEADERS, 2 * i + 1, requestBlock("POST", "/login"));
         return s;
       },
       {PROTOCOL_ERROR},
       ""},
      {"streams opened and reset",
       true,
       [] {
         std::string s;
         // Every stream is reset right after it is opened, so the number of open streams stays low
         // and the limit of 100 is not what stops this.
         for (uint32_t i = 0; i < 1200; ++i)
           s += frame(HEADERS, END_HEADERS | END_STREAM, 2 * i + 1, requestBlock("GET", "/?t=1")) +
                rstStream(2 * i + 1, CANCEL);
         return s;
       },
       {ENHANCE_YOUR_CALM, INTERNAL_ERROR},
       "http2: closing connection from 127.0.0.1:"},
      {"waiting commands opened and reset",
       true,
       [] {
         // Each reset leaves its command waiting 5 s: work the peer no longer counts.
         std::string s;
         // 150 commands exceed the 100 streams allowed at a time, yet the resets keep the streams
         // themselves within that limit. The server has to count the commands still running.
         for (uint32_t i = 0; i < 150; ++i)
           s += frame(HEADERS, END_HEADERS, 2 * i + 1, requestBlock("POST", "/cmd")) +
                frame(DATA, END_STREAM, 2 * i + 1, R"({"devid":"dev1","cmd":"wait"})") + rstStream(2 * i + 1, CANCEL);
         return s;
       },
       {ENHANCE_YOUR_CALM},
       "ENHANCE_YOUR_CALM: too many requests in progress"},
      {"header list over the limit",
       true,
       [] {
         std::string block = requestBlock("GET", "/?t=1");
         // Nine values of 8000 bytes make 72000, more than the 65536 the server announces as its
         // limit.
         for (int i = 0; i < 9; ++i) block += field("x-big" + std::to_string(i), std::string(8000, 'a'));
         std::string s;
         // 16384 is the largest frame payload a peer must accept by default. The block of 72162
         // bytes takes one HEADERS and four CONTINUATION frames; END_STREAM goes on the first and
         // END_HEADERS on the last.
         for (size_t at = 0; at < block.size(); at += 16384) {
           bool last = at + 16384 >= block.size();
           s += frame(at == 0 ? HEADERS : CONTINUATION, uint8_t((at == 0 ? END_STREAM : 0) | (last ? END_HEADERS : 0)),
                      1, std::string_view(block).substr(at, 16384));
         }
         return s;
       },
       {NO_ERROR},
       "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawH2 conn(port);
    ASSERT_EQ(conn.alpn, "h2");
    if (c.handshake) conn.handshake();
    // The result is not checked, because the server may close the connection before it has taken
    // all the bytes.
    conn.send(c.bytes());
    conn.readUntilClosed();
    EXPECT_TRUE(conn.closed);
    ASSERT_TRUE(conn.goaway());
    EXPECT_NE(std::find(c.goaway.begin(), c.goaway.end(), *conn.goaway()), c.goaway.end()) << *conn.goaway();
    if (!c.diagnostic.empty()) {
      EXPECT_TRUE(server->waitForLine(c.diagnostic)) << testing::PrintToString(server->lines());
    }
    if (c.answersStream1) {
      auto answer = std::find_if(conn.frames.begin(), conn.frames.end(),
                                 [](const Frame& f) { return f.type == HEADERS && f.stream == 1; });
      ASSERT_NE(answer, conn.frames.end());
      EXPECT_NE(answer->payload.find("431"), std::string::npos);  // ":status" is sent as a literal
    }
  }
  for (const auto& line : server->linesWith("http2: "))
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http2: )"))) << line;

  // The connection that behaved is still served, and so are new ones.
  bystander.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, requestBlock("GET", "/static/js/app.js")));
  // RawH2 sends no WINDOW_UPDATE, so a response body must fit into the default window of 65535
  // bytes; with a larger script this wait would run into its timeout.
  bystander.readUntil([&](const auto&) { return bystander.endedStream(1); });
  ASSERT_TRUE(bystander.endedStream(1));
  EXPECT_FALSE(bystander.closed);
  size_t bytes = 0;
  for (const auto& f : bystander.frames) {
    if (f.stream == 1 && f.type == HEADERS) {
      // One byte stands for the whole field: the high bit marks an indexed field, and entry 8 of
      // the static table is status 200.
      EXPECT_EQ(uint8_t(f.payload[0]), 0x88);  // ":status: 200"
    }
    if (f.stream == 1 && f.type == DATA) bytes += f.payload.size();
  }
  HttpCall script;
  script.target = "/static/js/app.js";
  script.tls = true;
  // The same script fetched by the other client gives the expected length, so the test does not
  // depend on the size of the file.
  EXPECT_EQ(bytes, httpRequest(port, script).body.size());
  EXPECT_EQ(curl(port, true, {"GET", "/?t=1"}).status, 200);
  EXPECT_FALSE(server->waitExit(0ms));
}

// A hundred request bodies left one byte short, on a connection kept alive:
// each stream is reset at the progress deadline, as HTTP/1.1 closes such a
// connection, and the connection itself still answers.
TEST(Http2, BodiesThatStopAreResetAtTheDeadline) {
  auto server = startServer();
  ASSERT_TRUE(server);
  RawH2 peer(server->port());
  ASSERT_EQ(peer.alpn, "h2");
  peer.handshake();
  auto sent = std::chrono::steady_clock::now();
  std::string streams;
  // One hundred streams are all the server allows at once. Each announces 10 bytes and sends the 9
  // of {"devid": without END_STREAM, so the server keeps waiting for the last one.
  for (uint32_t i = 0; i < 100; ++i)
    streams += frame(HEADERS, END_HEADERS, 2 * i + 1, requestBlock("POST", "/cmd") + field("content-length", "10")) +
               frame(DATA, 0, 2 * i + 1, "{\"devid\":");
  ASSERT_TRUE(peer.send(streams));
  // Counts only resets with the code CANCEL, so streams refused for another reason do not pass as
  // timed out.
  auto resets = [](const std::vector<Frame>& fs) {
    return std::count_if(fs.begin(), fs.end(), [](const Frame& f) {
      return f.type == RST_STREAM && f.payload.size() == 4 && be32(f.payload, 0) == CANCEL;
    });
  };
  peer.readUntil([&](const auto& fs) { return resets(fs) == 100; }, 25s);
  double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  std::printf("[ figure ] 100 bodies one byte short: reset after %.1f s\n", after);
  EXPECT_EQ(resets(peer.frames), 100);
  // The lower bound catches streams given up too early, the upper one a deadline that is checked
  // late or stream by stream.
  EXPECT_GE(after, 14.5);
  EXPECT_LE(after, 17.0);
  EXPECT_FALSE(peer.closed);
  size_t logged = 0;
  // One log line can stand for several streams, so the numbers are added up: the count follows
  // "http2: ", which is seven characters long.
  for (const auto& line : server->linesWith(" request bodies from "))
    logged += std::stoul(line.substr(line.find("http2: ") + 7));
  EXPECT_EQ(logged, 100u) << testing::PrintToString(server->lines());
  // Stream numbers must grow on a connection. The bodies used 1 to 199, so 201 is the next one
  // free.
  ASSERT_TRUE(peer.send(frame(HEADERS, END_HEADERS | END_STREAM, 201, requestBlock("GET", "/?t=1"))));
  peer.readUntil([&](const auto&) { return peer.endedStream(201); });
  EXPECT_TRUE(peer.endedStream(201));
}

TEST(Http2, H2loadRunHasNoFailures) {
  auto server = startServer();
  ASSERT_TRUE(server);
  // 2000 requests over 20 connections with up to 10 streams each, so about 100 requests per
  // connection.
  auto [status, out] = run({"h2load", "-n", "2000", "-c", "20", "-m", "10",
                            "https://127.0.0.1:" + std::to_string(server->port()) + "/static/js/app.js"},
                           60s);
  EXPECT_EQ(status, 0) << out;
  // h2load can also speak HTTP/1.1 if the server chooses it, and the counts below would look the
  // same.
  EXPECT_NE(out.find("Application protocol: h2"), std::string::npos) << out;
  EXPECT_NE(out.find("requests: 2000 total, 2000 started, 2000 done, 2000 succeeded, 0 failed, 0 errored, 0 timeout"),
            std::string::npos)
      << out;
  // h2load counts 3xx answers as succeeded too, so the status codes are checked separately.
  EXPECT_NE(out.find("status codes: 2000 2xx"), std::string::npos) << out;
}

}  // namespace
