#pragma once
// HTTP/2 (RFC 9113) on a TLS connection whose ALPN chose "h2", served by
// libnghttp2 through the same Router as HTTP/1.1.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "net/listener.hpp"
#include "net/pending_connections.hpp"
#include "net/upgrade.hpp"

namespace http {

// Serves the connection until it ends. Must run on the connection's strand;
// every request becomes a task of its own on that strand. The first
// request's head must be complete within the header timeout from `accepted`.
// `pending`: its entry among the connections that are no sessions yet, which
// an HTTP/2 connection stays in to its end.
boost::asio::awaitable<void> serveHttp2(SslTcpStream stream, std::shared_ptr<const Router> router, ServerConfig config,
                                        std::string remote, std::chrono::steady_clock::time_point accepted,
                                        std::shared_ptr<PendingConnection> pending);

}  // namespace http
