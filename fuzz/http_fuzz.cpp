// One plain HTTP/1.1 connection in process: the input is everything the
// client sends before it ends its side, served by the server's own router
// and handlers ("/ws", "/cmd", "/login", "/devs", and "/" over a small
// archive). What comes back must be well-formed responses, no handler may
// throw, and nothing may answer 500.
//
// A device "fuzzdev" stays connected all along and answers every COMMAND at
// once, so that "/cmd" gets replies, "/devs" lists it and a browser's
// messages on "/ws" reach it. "@SID@" in the input stands for a live login
// session's id, so that "/devs" can be reached past its cookie check;
// "admin" and "secret" pass "/login".

#include <crypt.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "net/listener.hpp"
#include "net/router.hpp"
#include "relay/broker.hpp"
#include "relay/serve_ws.hpp"
#include "services/command.hpp"
#include "services/devices.hpp"
#include "services/login.hpp"
#include "services/sessions.hpp"
#include "vaku/vaku.hpp"
#include "web/root.hpp"
#include "web/static_files.hpp"
#include "web/zip_fixture.hpp"
#include "web/zipfs.hpp"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

namespace {

[[noreturn]] void fail(const std::string& what) { failFuzz("http", what); }

// The log goes to standard error while standard output is a terminal, and
// to /var/log otherwise: give it a terminal.
void logToStderr() {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  if (slave >= 0) ::dup2(slave, STDOUT_FILENO);
}

std::string usersFile() {
  crypt_data data{};
  const char* hash = crypt_r("secret", "$1$fuzzsalt$", &data);  // cheap on purpose
  if (!hash || hash[0] == '*') fail("crypt_r");
  char path[] = "/tmp/didir-fuzz-users.XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) fail("mkstemp");
  std::string line = std::string("admin:") + hash + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) fail("write");
  ::close(fd);
  return path;
}

std::vector<FixtureEntry> site() {
  using namespace std::string_literals;
  return {
      {"index.html", "<!DOCTYPE html>\n<html><body><div id=\"app\"></div></body></html>\n"},
      {"static/js/app.js", "\"use strict\";\nconsole.log(\"app\");\n", 1529335212, true},
      {"static/css/app.css", "body{margin:0}\n", 1529335212, false, true},
      {"static/fonts/icons.woff", "wOFF\0\1\0\0\0\0\x01\x08"s},
      {"static/misc/data.bin",
       "\x7f"
       "ELF\2\1\1\0"s},
      {"static/sub/index.html", "<p>sub</p>\n"},
  };
}

// Wraps a handler so that an exception escaping it stops the fuzzer; the
// HTTP layer would only log it.
http::Handler strict(http::Handler h) {
  return [h = std::move(h)](http::Response& res, http::Request& req) -> asio::awaitable<void> {
    try {
      co_await h(res, req);
    } catch (const std::exception& e) {
      fail(std::string("handler threw: ") + e.what());
    }
  };
}

// A connected pair: the server's end is served like an accepted connection.
int connectPair(asio::io_context& ioc, const std::shared_ptr<http::Router>& router, const http::ServerConfig& config) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
  http::serveSocket(ioc, router, config, fds[0], [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      fail(std::string("the connection's task threw: ") + x.what());
    }
  });
  return fds[1];
}

struct Server {
  asio::io_context ioc{1};
  std::shared_ptr<http::Router> router = std::make_shared<http::Router>();
  http::ServerConfig config;
  std::string sid;
  bool deviceUp = false;

  Server() {
    logToStderr();
    std::string users = usersFile();
    if (!loadUsers(users).empty()) fail("loadUsers");
    ::unlink(users.c_str());
    std::shared_ptr<Broker> broker = newBroker(ioc.get_executor());
    std::string error;
    std::shared_ptr<const ZipFs> assets = openZipFs(makeZip(site()), error);
    if (!assets) fail("archive: " + error);
    http::Handler staticfs = makeStaticFs(assets);
    router->handle("/ws", strict([broker](http::Response& res, http::Request& req) {
                     // Every request counts as logged in, so that the Origin check and the upgrade stay reachable.
                     return serveWs(broker, res, req,
                                    [](const http::Request&) -> boost::asio::awaitable<std::optional<std::string>> {
                                      co_return std::optional<std::string>("fuzz");
                                    });
                   }));
    router->handle("/cmd", strict([broker](http::Response& res, http::Request& req) {
                     allowOrigin(res);
                     return serveCmd(broker, res, req);
                   }));
    router->handle("/login", strict([](http::Response& res, http::Request& req) { return serveLogin(res, req); }));
    router->handle("/devs",
                   strict([broker](http::Response& res, http::Request& req) { return serveDevs(broker, res, req); }));
    router->handle(
        "/", strict([staticfs](http::Response& res, http::Request& req) { return serveRoot(staticfs, res, req); }));
    sid = httpSessions.create().value_or("");
  }

  // Connects "fuzzdev" again whenever it is gone, and waits until it is in.
  void ensureDevice() {
    if (deviceUp) return;
    deviceUp = true;
    int fd = connectPair(ioc, router, config);
    tcp::socket socket(ioc);
    socket.assign(tcp::v4(), fd);
    auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(socket));
    auto joined = std::make_shared<bool>(false);
    asio::co_spawn(ioc, device(ws, joined), asio::detached);
    while (!*joined && deviceUp) ioc.run_one();
    while (ioc.poll() > 0) {
    }
  }

  asio::awaitable<void> device(std::shared_ptr<websocket::stream<tcp::socket>> ws, std::shared_ptr<bool> joined) {
    auto [hec] = co_await ws->async_handshake("fuzz", "/ws?devid=fuzzdev&device=1&description=fuzz", useTuple);
    *joined = !hec;
    ws->binary(true);
    for (;;) {
      boost::beast::flat_buffer buffer;
      auto [ec, n] = co_await ws->async_read(buffer, useTuple);
      if (ec) break;
      VakuMessage m;
      VakuMessageDecode(boost::beast::buffers_to_string(buffer.data()), m);
      if (m.Type != VakuMessage_COMMAND) continue;
      VakuMessage reply;
      reply.Version = 2;
      reply.Type = VakuMessage_COMMAND;
      reply.Id = m.Id;
      reply.Code = -3;
      reply.StdOut = m.Name + "\xff\n";
      reply.StdErr = m.Params.empty() ? "" : m.Params[0];
      std::string bytes = VakuMessageInit(reply);
      auto [wec, wn] = co_await ws->async_write(asio::buffer(bytes), useTuple);
      if (wec) break;
    }
    deviceUp = false;
  }
};

Server& server() {
  static Server* s = new Server;  // never destroyed: work may still be queued on its loop
  return *s;
}

// Sends `input`, ends the client's side, and returns all the server wrote
// until it closed the connection. Other work on the loop goes on meanwhile.
std::string serveBytes(Server& s, std::string_view input) {
  asio::local::stream_protocol::socket client(s.ioc);
  client.assign(asio::local::stream_protocol(), connectPair(s.ioc, s.router, s.config));
  std::string output;
  int running = 2;
  asio::co_spawn(
      s.ioc,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(client, asio::buffer(input), useTuple);
        boost::system::error_code ec;
        client.shutdown(asio::socket_base::shutdown_send, ec);
        --running;
      },
      asio::detached);
  asio::co_spawn(
      s.ioc,
      [&]() -> asio::awaitable<void> {
        char buf[16 * 1024];
        for (;;) {
          auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), useTuple);
          output.append(buf, n);
          if (ec) break;
        }
        --running;
      },
      asio::detached);
  while (running > 0) s.ioc.run_one();
  return output;
}

// The methods of the requests in `in`, read as the server reads them, up to
// the first that does not parse.
std::vector<std::string> requestMethods(std::string_view in, const http::ServerConfig& config) {
  std::vector<std::string> methods;
  while (!in.empty()) {
    bhttp::request_parser<bhttp::string_body> p;
    p.header_limit(64 * 1024);
    p.body_limit(config.bodyLimit);
    p.eager(true);
    boost::system::error_code ec;
    size_t n = p.put(asio::buffer(in.data(), in.size()), ec);
    if (ec || !p.is_done()) break;
    methods.emplace_back(p.get().method_string());
    in.remove_prefix(n);
  }
  return methods;
}

// Each answer must parse in full; a response without a length runs to the end.
void checkResponses(std::string_view out, const std::vector<std::string>& methods) {
  size_t index = 0;
  while (!out.empty()) {
    bhttp::response_parser<bhttp::string_body> p;
    p.header_limit(1 << 20);
    p.body_limit(64 << 20);
    p.eager(true);
    const bool isHead = index < methods.size() && methods[index] == "HEAD";
    if (isHead) p.skip(true);
    boost::system::error_code ec;
    size_t n = p.put(asio::buffer(out.data(), out.size()), ec);
    if (ec == bhttp::error::need_more) ec = {};
    if (ec) fail("malformed response: " + ec.message() + "\n" + std::string(out.substr(0, 400)));
    out.remove_prefix(n);
    // The raw refusals of requests that cannot be served (400, 413, 431) end
    // the connection and carry their text whatever the method, as Go's
    // server does: after a HEAD, what follows is that text.
    if (isHead && !p.keep_alive() && p.get().find(bhttp::field::content_length) == p.get().end()) return;
    if (!p.is_done()) {
      // Only a response read to the end of the connection may stop short of its end here.
      if (!p.is_header_done()) fail("truncated response head");
      p.put_eof(ec);
      if (ec) fail("truncated response body: " + ec.message());
    }
    unsigned status = p.get().result_int();
    if (status >= 500) fail("status " + std::to_string(status));
    if (status == 101) return;  // the rest is the WebSocket's
    if (status >= 100 && status < 200) continue;
    ++index;
    if (!p.is_done()) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Server& s = server();
  s.ensureDevice();
  std::string in(reinterpret_cast<const char*>(data), size);
  for (size_t at = in.find("@SID@"); at != std::string::npos; at = in.find("@SID@", at + s.sid.size()))
    in.replace(at, 5, s.sid);
  std::string out = serveBytes(s, in);
  // The broker handles the connection's end before the next input arrives.
  while (s.ioc.poll() > 0) {
  }
  checkResponses(out, requestMethods(in, s.config));
  return 0;
}
