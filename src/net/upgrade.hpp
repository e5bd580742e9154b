#pragma once
// A connection handed over whole by an upgraded HTTP/1.1 request: its stream,
// plain or TLS, and the request head. What the WebSocket layer takes on.
// Asio- and Beast-heavy: include it only where a connection is taken over.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <utility>
#include <variant>

namespace http {

using SslTcpStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct Upgraded {
  template <class Stream>
  Upgraded(Stream&& s, UpgradeRequest h) : stream(std::forward<Stream>(s)), head(std::move(h)) {}
  std::variant<boost::beast::tcp_stream, SslTcpStream> stream;
  UpgradeRequest head;
  // Where a TLS connection is to be served once its handshake is done; a
  // plain one has moved already.
  std::optional<boost::asio::any_io_executor> home;
};

}  // namespace http
