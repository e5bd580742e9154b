#pragma once
// Taking on a connection that an HTTP/1.1 request handed over as a WebSocket.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "ws/stream.hpp"

namespace http {
struct Upgraded;
}

// Completes the handshake on `upgraded`. Null when it failed: the error
// response has been written and `error` holds the WebSocket layer's text.
boost::asio::awaitable<std::unique_ptr<WsStream>> acceptWebSocket(std::unique_ptr<http::Upgraded> upgraded,
                                                                  std::string& error);

// The WebSocket layer's refusal of a handshake that is not HTTP/1.1.
std::string wsNotHttp11Text();
