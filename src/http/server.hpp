#pragma once
// The HTTP listener: plain HTTP/1.1, or TLS, on every local address.

#include "http/router.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace http {

struct ServerConfig {
  int64_t port = 5912;
  std::string certFile;  // both set: TLS
  std::string keyFile;
  size_t bodyLimit = 1 << 20;
  std::chrono::seconds headerTimeout{30};  // whole request head
  std::chrono::seconds idleTimeout{120};   // between requests, and for a body or a write
};

// Opens the port (then, for TLS, reads the certificate and key) and starts
// accepting on `ioc`. Returns the error text, empty on success.
std::string listen(boost::asio::io_context& ioc, std::shared_ptr<const Router> router, const ServerConfig& config);

// Serves one plain HTTP/1.1 connection whose client sends `input` and then
// ends its side, running `ioc` until the server is done with it; returns
// every byte the server wrote. For in-process fuzzing: an exception that
// escapes the connection's task is rethrown here.
std::string serveBytes(boost::asio::io_context& ioc, std::shared_ptr<const Router> router, const ServerConfig& config,
                       std::string_view input);

}  // namespace http
