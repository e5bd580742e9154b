#pragma once
// The WebSocket streams over a plain socket and over TLS, framed by
// framing.hpp. Made only through acceptWebSocket (accept.hpp).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "net/upgrade.hpp"
#include "ws/stream.hpp"

// Completes the handshake (RFC 6455 §4.2) on `stream`; null when it failed,
// with the answer written and the text in `error`.
boost::asio::awaitable<std::unique_ptr<WsStream>> acceptFramed(boost::beast::tcp_stream&& stream,
                                                               const http::UpgradeRequest& head, std::string& error);
// Over TLS the session leaves Asio's stream after the handshake for the
// socket itself, on `home`'s context when given.
boost::asio::awaitable<std::unique_ptr<WsStream>> acceptFramed(http::SslTcpStream&& stream,
                                                               const http::UpgradeRequest& head,
                                                               const boost::asio::any_io_executor* home,
                                                               std::string& error);

// A stream on a connection whose handshake is done elsewhere; for feeding
// the framing bytes in process (fuzzing).
std::unique_ptr<WsStream> makeWsStream(boost::beast::tcp_stream&& stream);
