#pragma once
// A WebSocket connection over plain TCP or TLS behind one interface, so the
// relay is written once for both.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include <memory>

using SslTcpStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

class WsStream {
 public:
  virtual ~WsStream() = default;
  // Completes the handshake; on failure the error response has been written.
  virtual boost::asio::awaitable<boost::system::error_code> accept(const UpgradeRequest& req) = 0;
  // The relay adds what else it needs here (read, write, ping, close, deadlines).
};

std::unique_ptr<WsStream> makeWsStream(boost::beast::tcp_stream&& stream);
std::unique_ptr<WsStream> makeWsStream(SslTcpStream&& stream);
