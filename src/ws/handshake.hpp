#pragma once
// The WebSocket handshake, shared by the plain and the TLS connection.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/upgrade.hpp"

template <class WebSocket>
boost::asio::awaitable<boost::system::error_code> acceptUpgrade(WebSocket& ws, const http::UpgradeRequest& req) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  constexpr auto useTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  // Keep-alive and deadlines are the relay's own (see client.cpp).
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  if (req.method() != beast::http::verb::get) {
    // Beast answers 400 here; RFC 7231 §6.5.5 asks for 405.
    boost::system::error_code ec = websocket::error::bad_method;
    beast::http::response<beast::http::string_body> res{beast::http::status::method_not_allowed, req.version()};
    res.body() = ec.message();
    res.prepare_payload();
    if (req.method() == beast::http::verb::head) res.body().clear();  // RFC 9110 §9.3.2: the length, no content
    co_await beast::http::async_write(ws.next_layer(), res, useTuple);
    co_return ec;
  }
  auto [ec] = co_await ws.async_accept(req, useTuple);
  co_return ec;
}
