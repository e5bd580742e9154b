#pragma once
// One HTTP/1.1 connection, plain or TLS: requests read one after the other,
// each served by the router and answered in turn, until the peer goes, a
// request cannot be read, or a handler takes the connection over (upgrade).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "net/listener.hpp"
#include "net/pending_connections.hpp"
#include "net/upgrade.hpp"

namespace http {

// What every connection of a listener is served with.
struct ConnectionSetup {
  std::shared_ptr<const Router> router;
  ServerConfig config;
};

// `accepted`: when the connection was accepted; its first request's head
// must be complete within the header timeout from then. `pending`, when
// given, is its entry among the connections that are no sessions yet, left
// on an upgrade or at the end.
boost::asio::awaitable<void> serveHttp1(std::shared_ptr<const ConnectionSetup> setup, boost::beast::tcp_stream stream,
                                        std::string remote, std::chrono::steady_clock::time_point accepted,
                                        std::shared_ptr<PendingConnection> pending = nullptr);
boost::asio::awaitable<void> serveHttp1(std::shared_ptr<const ConnectionSetup> setup, SslTcpStream stream,
                                        std::string remote, std::chrono::steady_clock::time_point accepted,
                                        std::shared_ptr<PendingConnection> pending = nullptr);

}  // namespace http
