#pragma once
// The network edge of the server. The listener accepts on every local
// address, plain or TLS (ALPN picks HTTP/2 or HTTP/1.1), and serves each
// connection on the loop that `connectionContext` picks. This folder (net/)
// owns HTTP: connections, request and response, the router, query and form
// parsing, the canned answers and the lingering close. It never includes
// anything of ws/, relay/, services/ or web/: a WebSocket upgrade hands the
// connection over whole (upgrade.hpp).

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "common/limits.hpp"
#include "net/router.hpp"

namespace http {

struct ServerConfig {
  int64_t port = 5912;
  std::string host;      // an address to listen on; empty: every local address
  std::string certFile;  // both set: TLS
  std::string keyFile;
  size_t bodyLimit = limits::bodyBytes;
  std::chrono::seconds headerTimeout = limits::headerWait;  // whole request head; the first from accept
  std::chrono::seconds idleTimeout = limits::idleWait;      // between requests, and for a body or a write
  int64_t pendingPerAddress = limits::pendingPerAddress;    // connections not yet WebSocket sessions
  // Where each accepted connection runs; unset: on the listener's context.
  std::function<boost::asio::io_context&()> connectionContext;
};

// Opens the port (then, for TLS, reads the certificate and key) and starts
// accepting on `ioc`. Returns the error text, empty on success.
// `stopAccepting`, when given, is set to a function that closes the port
// (callable from any thread); connections accepted before stay served.
std::string listen(boost::asio::io_context& ioc, std::shared_ptr<const Router> router, const ServerConfig& config,
                   std::function<void()>* stopAccepting = nullptr);

// Serves one plain HTTP/1.1 connection over `fd`, a connected stream socket
// of any family, as an accepted connection is served; `done` runs when it has
// ended, with the exception that escaped it, if any. For in-process fuzzing
// over one end of a socket pair.
void serveSocket(boost::asio::io_context& ioc, std::shared_ptr<const Router> router, const ServerConfig& config, int fd,
                 std::function<void(std::exception_ptr)> done);

}  // namespace http
