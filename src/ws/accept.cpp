/*
 * Turns an upgraded HTTP connection into a WebSocket stream by passing its socket or TLS stream,
 * with the request head, to the acceptFramed overload for that transport.
 */
#include "ws/accept.hpp"

#include <boost/beast/websocket/error.hpp>
#include <variant>

#include "net/upgrade.hpp"
#include "ws/framed_stream.hpp"

namespace websocket = boost::beast::websocket;

boost::asio::awaitable<std::unique_ptr<WsStream>> acceptWebSocket(std::unique_ptr<http::Upgraded> upgraded,
                                                                  std::string& error) {
  if (auto* plain = std::get_if<boost::beast::tcp_stream>(&upgraded->stream))
    co_return co_await acceptFramed(std::move(*plain), upgraded->head, error);
  // The pointer leads into *upgraded, which this coroutine's frame owns until the awaited call has
  // finished.
  co_return co_await acceptFramed(std::move(std::get<http::SslTcpStream>(upgraded->stream)), upgraded->head,
                                  upgraded->home ? &*upgraded->home : nullptr, error);
}

std::string wsNotHttp11Text() { return websocket::make_error_code(websocket::error::bad_http_version).message(); }
