// One plain HTTP/1.1 connection in process: the input is everything the
// client sends before it ends its side, served by the server's own router
// and handlers ("/ws", "/cmd", "/login", "/devs", and "/" over a small
// archive). What comes back must be well-formed responses, no handler may
// throw, and nothing may answer 500.
//
// "@SID@" in the input stands for a live login session's id, so that
// "/devs" can be reached past its cookie check; "admin" and "secret" pass
// "/login".

#include "check.hpp"
#include "broker.hpp"
#include "command.hpp"
#include "http/login.hpp"
#include "http/root.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/sessions.hpp"
#include "http/static_files.hpp"
#include "http/zipfs.hpp"
#include "zip_fixture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>

#include <crypt.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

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
      {"static/misc/data.bin", "\x7f" "ELF\2\1\1\0"s},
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

struct Server {
  asio::io_context ioc{1};
  std::shared_ptr<http::Router> router = std::make_shared<http::Router>();
  http::ServerConfig config;
  std::string sid;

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
    router->handle("/ws", strict([broker](http::Response& res, http::Request& req) { return serveWs(broker, res, req); }));
    router->handle("/cmd", strict([broker](http::Response& res, http::Request& req) {
      allowOrigin(res);
      return serveCmd(broker, res, req);
    }));
    router->handle("/login", strict([](http::Response& res, http::Request& req) { return serveLogin(res, req); }));
    router->handle("/devs", strict([broker](http::Response& res, http::Request& req) { return serveDevs(broker, res, req); }));
    router->handle("/", strict([staticfs](http::Response& res, http::Request& req) { return serveRoot(staticfs, res, req); }));
    sid = httpSessions.create().value_or("");
  }
};

Server& server() {
  static Server* s = new Server;  // never destroyed: work may still be queued on its loop
  return *s;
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
    if (index < methods.size() && methods[index] == "HEAD") p.skip(true);
    boost::system::error_code ec;
    size_t n = p.put(asio::buffer(out.data(), out.size()), ec);
    if (ec == bhttp::error::need_more) ec = {};
    if (ec) fail("malformed response: " + ec.message() + "\n" + std::string(out.substr(0, 400)));
    out.remove_prefix(n);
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
  std::string in(reinterpret_cast<const char*>(data), size);
  for (size_t at = in.find("@SID@"); at != std::string::npos; at = in.find("@SID@", at + s.sid.size()))
    in.replace(at, 5, s.sid);
  std::string out = http::serveBytes(s.ioc, s.router, s.config, in);
  // The broker handles the connection's end before the next input arrives.
  while (s.ioc.poll() > 0) {
  }
  checkResponses(out, requestMethods(in, s.config));
  return 0;
}
