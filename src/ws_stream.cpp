#include "ws_stream.hpp"

#include "ws_accept.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <tuple>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// The TLS connection. `false`: permessage-deflate compiled out; it would cost about 136 KiB per connection.
template <class Next>
class BeastWsStream final : public WsStream {
 public:
  explicit BeastWsStream(Next&& next) : ws(std::move(next)) {}

  asio::awaitable<error_code> accept(const UpgradeRequest& req) override {
    beast::get_lowest_layer(ws).expires_never();
    ws.read_message_max(wsMessageLimit);
    // One frame per message, written straight from the caller's bytes.
    ws.auto_fragment(false);
    ws.binary(true);
    co_return co_await acceptUpgrade(ws, req);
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
    beast::get_lowest_layer(ws).socket().close(ec);
  }

 private:
  websocket::stream<Next, false> ws;
};

}  // namespace

std::unique_ptr<WsStream> makeWsStream(SslTcpStream&& stream) {
  return std::make_unique<BeastWsStream<SslTcpStream>>(std::move(stream));
}

std::string wsNotHttp11Text() { return websocket::make_error_code(websocket::error::bad_http_version).message(); }
