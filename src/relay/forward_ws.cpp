/*
 * Opens a WebSocket to another node and passes messages both ways between it and the browser's.
 * forwardWs() connects and shakes hands first, then runs one loop per direction over a shared
 * Pair. The loop that stops first passes on a close if it got one, then closes both sockets, which
 * makes the other loop's pending read fail and stop too. Each loop holds its own shared_ptr, so
 * the Pair lives until both are done.
 */
#include "relay/forward_ws.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "common/rlog.hpp"
#include "ws/stream.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto connectWait = std::chrono::seconds(5);
constexpr uint16_t goingAway = 1001;

struct Pair {
  // Members are initialised in declaration order, so browser must stay declared before owner,
  // which takes its executor from it; `b` is already empty by then.
  explicit Pair(std::unique_ptr<WsStream> b) : browser(std::move(b)), owner(browser->executor()) {}
  std::unique_ptr<WsStream> browser;
  websocket::stream<beast::tcp_stream> owner;
  // Tells the loop that fails second that the sockets were closed here, so it has no close to pass
  // on.
  bool ended = false;

  void end() {
    if (ended) return;
    ended = true;
    browser->closeSocket();
    boost::system::error_code ignored;
    beast::get_lowest_layer(owner).socket().close(ignored);
  }
};

// The owner's messages to the browser; the owner's close goes on to the browser.
asio::awaitable<void> ownerToBrowser(std::shared_ptr<Pair> p) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await p->owner.async_read(buffer, useTuple);
    if (ec) {
      // Only a received close frame carries a code to pass on; other errors go straight to end().
      if (ec == websocket::error::closed && !p->ended) {
        websocket::close_reason why = p->owner.reason();
        std::string reason(why.reason.data(), why.reason.size());
        co_await p->browser->closeWith(static_cast<uint16_t>(why.code), reason);
      }
      break;
    }
    std::string data = beast::buffers_to_string(buffer.data());
    // async_read appends to the buffer, so without this the next message would arrive with this
    // one in front.
    buffer.consume(buffer.size());
    if (co_await p->browser->write(p->owner.got_text(), data)) break;
  }
  p->end();
}

// The browser's messages to the owner; the browser's close goes on to the owner.
asio::awaitable<void> browserToOwner(std::shared_ptr<Pair> p) {
  for (;;) {
    std::string data;
    bool isText = false;
    boost::system::error_code ec = co_await p->browser->read(data, isText);
    if (ec) {
      if (!p->ended) {
        uint16_t code = p->browser->closeCode();
        // A close code of 0 goes on to the owner as 1000, normal closure.
        websocket::close_reason why(code ? code : static_cast<uint16_t>(websocket::close_code::normal));
        co_await p->owner.async_close(why, useTuple);
      }
      break;
    }
    p->owner.text(isText);
    auto [wec, n] = co_await p->owner.async_write(asio::buffer(data), useTuple);
    if (wec) break;
  }
  p->end();
}

}  // namespace

asio::awaitable<void> forwardWs(std::unique_ptr<WsStream> browser, std::string address, std::string query,
                                std::string user, std::string secret) {
  auto p = std::make_shared<Pair>(std::move(browser));
  // The last colon splits off the port, as an IPv6 host has colons of its own: "[::1]:8080" gives
  // "[::1]" and "8080", and the next step strips the brackets for the resolver.
  size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon), port = colon == std::string::npos ? "" : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  asio::ip::tcp::resolver resolver(p->browser->executor());
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, useTuple);
  boost::system::error_code ec = rec;
  if (!ec) {
    // Set once, this limit of five seconds covers both the connect and the handshake; the name
    // lookup before it is outside.
    beast::get_lowest_layer(p->owner).expires_after(connectWait);
    auto [cec, ep] = co_await beast::get_lowest_layer(p->owner).async_connect(endpoints, useTuple);
    ec = cec;
  }
  if (!ec) {
    p->owner.set_option(websocket::stream_base::decorator([user, secret](websocket::request_type& req) {
      req.set(clusterSecretHeader, secret);
      req.set(clusterUserHeader, user);
    }));
    auto [hec] = co_await p->owner.async_handshake(address, "/ws?" + query, useTuple);
    ec = hec;
  }
  if (ec) {
    // Gone meanwhile: the page reconnects, and the balancer sends it on.
    rlog.println("Terminal forward to " + address + " failed: " + ec.message());
    co_await p->browser->closeWith(goingAway, {});
    p->browser->closeSocket();
    co_return;
  }
  // Without this the connect limit would still be running and would cut off a working connection;
  // the WebSocket's own timeouts take over.
  beast::get_lowest_layer(p->owner).expires_never();
  // Pings and a dead-peer bound toward the owner, as Beast suggests for a client.
  p->owner.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  p->owner.read_message_max(16 * 1024 * 1024);
  asio::co_spawn(p->browser->executor(), ownerToBrowser(p), asio::detached);
  // The browser's direction runs in this coroutine, so forwardWs() returns when that loop ends,
  // whether or not the spawned one has finished.
  co_await browserToOwner(p);
}
