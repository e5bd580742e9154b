/*
 * Opens the WebSocket connection and hides the choice between TCP and TLS behind WsLink. openLink
 * resolves the host, connects, runs the TLS handshake if a context was given, and then lets
 * handshake set the WebSocket options and upgrade the connection. Each network step returns its
 * error as a value through as_tuple instead of throwing, and openLink turns the first failure into
 * a LinkResult with a null link and a message.
 */
#include "link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <type_traits>

#include "common/device_proof.hpp"
#include "common/version.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// Used twice in openLink: once for the TCP connect, together with the TLS handshake if there is
// one, and again for the WebSocket handshake. Name resolution is not covered.
constexpr auto connectTimeout = 10s;
// The server pings every 5 s; a connection silent for this long is dead even
// when TCP has not noticed.
constexpr auto idleTimeout = 20s;
// Command replies carry up to 1 MiB of each output; keep room above that.
constexpr size_t readLimit = 16 * 1024 * 1024;

// Next is the layer below the WebSocket: a plain tcp_stream, or an ssl_stream around one.
template <class Next>
class BeastLink final : public WsLink {
 public:
  template <class... Args>
  explicit BeastLink(Args&&... args) : ws(std::forward<Args>(args)...) {}

  asio::awaitable<error_code> read(std::string& out) override {
    // async_read appends to the buffer, so without this the previous message would come back in
    // front of the new one.
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (!ec) out = beast::buffers_to_string(buffer.data());
    co_return ec;
  }

  asio::awaitable<error_code> write(std::string_view msg, bool text) override {
    // The stream keeps this setting between messages, so it is set anew for each write.
    ws.text(text);
    auto [ec, n] = co_await ws.async_write(asio::buffer(msg.data(), msg.size()), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  asio::awaitable<void> close() override {
    co_await ws.async_close(websocket::close_code::going_away, asio::as_tuple(asio::use_awaitable));
  }

  // Closes the socket without a close frame or TLS shutdown. Errors go into ec and are dropped, so
  // a connection that is already down does no harm.
  void abort() override {
    error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  bool lastWasText() const override { return ws.got_text(); }

  std::string tlsBinding() override {
    // Decided at compile time, because a tcp_stream has no TLS handle and the other branch would
    // not compile for it.
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      return {};
    } else {
      std::string out(proof::exporterLength, '\0');
      // Needs a completed TLS handshake, which openLink guarantees for the links it returns. A
      // failed export also gives an empty string, just like plain TCP.
      if (SSL_export_keying_material(ws.next_layer().native_handle(), reinterpret_cast<unsigned char*>(out.data()),
                                     out.size(), proof::exporterLabel.data(), proof::exporterLabel.size(), nullptr, 0,
                                     0) != 1)
        return {};
      return out;
    }
  }

  websocket::stream<Next> ws;
  beast::flat_buffer buffer;
};

template <class Link>
asio::awaitable<std::string> handshake(Link& link, const AgentOptions& o) {
  // Turns off the deadline openLink set for connecting; the WebSocket stream has its own timer,
  // and the old deadline would otherwise cut the connection later.
  beast::get_lowest_layer(link.ws).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = connectTimeout;
  t.idle_timeout = idleTimeout;
  // Beast sends a ping once half the idle time has passed in silence, here after 10 s, so a quiet
  // but living peer can answer in time.
  t.keep_alive_pings = true;
  link.ws.set_option(t);
  link.ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "didir-agent/" + didir_version()); }));
  link.ws.binary(true);
  link.ws.read_message_max(readLimit);
  // An IPv6 address needs brackets to keep its colons apart from the port: "::1" with port 8443
  // becomes "[::1]:8443".
  std::string hostHeader =
      (o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host) + ":" + std::to_string(o.port);
  auto [ec] = co_await link.ws.async_handshake(hostHeader, connectTarget(o), asio::as_tuple(asio::use_awaitable));
  co_return ec ? "WebSocket handshake: " + ec.message() : "";
}

}  // namespace

std::unique_ptr<ssl::context> makeTlsContext(const AgentOptions& o) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  // Returns before caFile is looked at, so an unreadable CA file raises no error in this mode.
  if (o.skipVerify) {
    ctx->set_verify_mode(ssl::verify_none);
    return ctx;
  }
  ctx->set_verify_mode(ssl::verify_peer);
  if (o.caFile.empty())
    ctx->set_default_verify_paths();
  else
    ctx->load_verify_file(o.caFile);  // throws with the reason when unreadable
  return ctx;
}

asio::awaitable<LinkResult> openLink(const AgentOptions& o, ssl::context* tls) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(o.host, std::to_string(o.port), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return LinkResult{nullptr, "cannot resolve " + o.host + ": " + rec.message()};

  if (!tls) {
    auto link = std::make_shared<BeastLink<beast::tcp_stream>>(ex);
    beast::get_lowest_layer(link->ws).expires_after(connectTimeout);
    auto [cec, ep] =
        co_await beast::get_lowest_layer(link->ws).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return LinkResult{nullptr, "connect: " + cec.message()};
    if (std::string e = co_await handshake(*link, o); !e.empty()) co_return LinkResult{nullptr, e};
    co_return LinkResult{link, ""};
  }

  auto link = std::make_shared<BeastLink<beast::ssl_stream<beast::tcp_stream>>>(ex, *tls);
  auto& stream = link->ws.next_layer();
  error_code ipError;
  asio::ip::make_address(o.host, ipError);
  if (ipError) SSL_set_tlsext_host_name(stream.native_handle(), o.host.c_str());  // SNI takes names only
  // The chain check alone would accept a valid certificate issued for some other host; this also
  // ties it to o.host. It must be set before the handshake.
  if (!o.skipVerify) stream.set_verify_callback(ssl::host_name_verification(o.host));
  // One deadline for both connect and TLS handshake; it is not renewed in between.
  beast::get_lowest_layer(link->ws).expires_after(connectTimeout);
  auto [cec, ep] =
      co_await beast::get_lowest_layer(link->ws).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return LinkResult{nullptr, "connect: " + cec.message()};
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return LinkResult{nullptr, "TLS handshake: " + hec.message()};
  if (std::string e = co_await handshake(*link, o); !e.empty()) co_return LinkResult{nullptr, e};
  co_return LinkResult{link, ""};
}
