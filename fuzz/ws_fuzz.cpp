// WebSocket framing of plain connections: any bytes from a peer end the
// read loop without fault, and every message read is within the limit and,
// when it is text, valid UTF-8.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/detail/utf8_checker.hpp>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "common/limits.hpp"
#include "ws/framed_stream.hpp"

namespace asio = boost::asio;

namespace {

void check(bool ok, const char* what) {
  if (!ok) failFuzz("ws", what);
}

asio::awaitable<void> readAll(WsStream& ws) {
  for (int i = 0; i < 10000; ++i) {
    std::string out;
    bool isText = false;
    if (co_await ws.read(out, isText)) break;
    check(out.size() <= limits::messageBytes, "a message over the limit was read");
    if (isText) {
      // Beast's checker, as a second opinion on the stream's own.
      boost::beast::websocket::detail::utf8_checker utf8;
      check(utf8.write(reinterpret_cast<const uint8_t*>(out.data()), out.size()) && utf8.finish(),
            "a text message that is not UTF-8 was read");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context ioc(1);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // The peer's bytes, then its end of sending; what the server writes back
  // (pongs, a close frame) waits unread in the socket.
  int big = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  asio::ip::tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.assign(asio::ip::tcp::v4(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
  }
  std::unique_ptr<WsStream> ws = makeWsStream(boost::beast::tcp_stream(std::move(sock)));
  int controls = 0;
  ws->onControl([&](WsControl) { ++controls; });
  asio::co_spawn(ioc, readAll(*ws), asio::detached);
  ioc.run();
  ioc.restart();
  ws->closeSocket();
  ::close(fds[1]);
  ioc.run();  // a close after a close frame lingers until the peer's end
  ioc.restart();
  return 0;
}
