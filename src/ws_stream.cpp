#include "ws_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <tuple>
#include <type_traits>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// `false`: permessage-deflate compiled out; it would cost about 136 KiB per connection.
template <class Next>
class BeastWsStream final : public WsStream {
 public:
  explicit BeastWsStream(Next&& next) : ws(std::move(next)) {}

  asio::awaitable<error_code> accept(const UpgradeRequest& req) override {
    // Keep-alive and deadlines are the relay's own (see client.cpp).
    if constexpr (!std::is_same_v<Next, tcp::socket>) beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws.read_message_max(wsMessageLimit);
    // One frame per message, written straight from the caller's bytes.
    ws.auto_fragment(false);
    ws.binary(true);
    if (req.method() != beast::http::verb::get) {
      // Beast answers 400 here; RFC 7231 §6.5.5 asks for 405.
      error_code ec = websocket::error::bad_method;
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

  asio::any_io_executor executor() override { return ws.get_executor(); }

  asio::awaitable<error_code> read(std::string& out, bool& isText) override {
    auto buffer = asio::dynamic_buffer(out);
    // A whole-message read prepares 1536 bytes of `out` before anything
    // arrives; waiting with room for one byte keeps an idle connection's
    // buffer inside the string itself.
    auto [ec, n] = co_await ws.async_read_some(buffer, 1, useTuple);
    if (!ec && !ws.is_message_done()) std::tie(ec, n) = co_await ws.async_read(buffer, useTuple);
    isText = ws.got_text();
    co_return ec;
  }

  asio::awaitable<error_code> write(bool isText, std::string_view data) override {
    ws.text(isText);
    auto [ec, n] = co_await ws.async_write(asio::buffer(data.data(), data.size()), useTuple);
    co_return ec;
  }

  asio::awaitable<error_code> ping() override {
    auto [ec] = co_await ws.async_ping({}, useTuple);
    co_return ec;
  }

  void onControl(std::function<void(WsControl)> handler) override {
    ws.control_callback([handler = std::move(handler)](websocket::frame_type kind, beast::string_view) {
      switch (kind) {
        case websocket::frame_type::ping: handler(WsControl::ping); break;
        case websocket::frame_type::pong: handler(WsControl::pong); break;
        case websocket::frame_type::close: handler(WsControl::close); break;
      }
    });
  }

  uint16_t closeCode() override { return ws.reason().code; }
  std::string closeReason() override {
    const auto& reason = ws.reason().reason;
    return std::string(reason.data(), reason.size());
  }

  void closeSocket() override {
    error_code ec;
    if constexpr (std::is_same_v<Next, tcp::socket>) {
      ws.next_layer().close(ec);
    } else {
      beast::get_lowest_layer(ws).socket().close(ec);
    }
  }

 private:
  websocket::stream<Next, false> ws;
};

}  // namespace

// The bare socket: the stream's own timer and operation state would cost
// every idle device connection about 2 KiB, and its deadlines go unused.
std::unique_ptr<WsStream> makeWsStream(beast::tcp_stream&& stream) {
  return std::make_unique<BeastWsStream<tcp::socket>>(stream.release_socket());
}

std::unique_ptr<WsStream> makeWsStream(SslTcpStream&& stream) {
  return std::make_unique<BeastWsStream<SslTcpStream>>(std::move(stream));
}

std::string wsNotHttp11Text() { return websocket::make_error_code(websocket::error::bad_http_version).message(); }
