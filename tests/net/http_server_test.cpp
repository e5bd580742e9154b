// The HTTP/1.1 connection in process, with handlers of the test's own.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "net/listener.hpp"

namespace {

// Writes `request` into one end of a socket pair served as a connection and
// returns everything written back until the server closed its end.
std::string serveBytes(std::shared_ptr<const http::Router> router, const std::string& request) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
  boost::asio::io_context ioc;
  http::serveSocket(ioc, router, http::ServerConfig{}, fds[0], [](std::exception_ptr) {});
  std::thread server([&] { ioc.run_for(std::chrono::seconds(10)); });
  EXPECT_EQ(::write(fds[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ::shutdown(fds[1], SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[1]);
  server.join();
  return out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

boost::asio::awaitable<void> ok(http::Response& res, http::Request&) {
  res.body = "fine";
  co_return;
}

// A handler that fails, with a standard exception or anything else, gets a
// 500 and the connection serves the next request.
TEST(Http1Connection, AFailingHandlerGets500AndTheConnectionGoesOn) {
  auto router = std::make_shared<http::Router>();
  router->handle("/std", [](http::Response&, http::Request&) -> boost::asio::awaitable<void> {
    throw std::runtime_error("broken");
    co_return;
  });
  router->handle("/other", [](http::Response& res, http::Request&) -> boost::asio::awaitable<void> {
    res.headers.set("X-Half", "done");
    throw 42;
    co_return;
  });
  router->handle("/ok", ok);
  for (std::string target : {"/std", "/other"}) {
    SCOPED_TRACE(target);
    auto out = serveBytes(router, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << out;
    EXPECT_EQ(out.find("X-Half"), std::string::npos) << out;
    EXPECT_EQ(count(out, "HTTP/1.1 200 OK\r\n"), 1u) << out;
    EXPECT_TRUE(out.ends_with("fine")) << out;
  }
}

}  // namespace
