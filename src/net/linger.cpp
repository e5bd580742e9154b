/*
 * Winds down one socket in a coroutine and keeps a process-wide count of the coroutines doing so.
 */
#include "net/linger.hpp"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto lingerTime = std::chrono::seconds(2);
constexpr size_t lingerBytes = 4 << 20;

std::atomic<int> lingering{0};

}  // namespace

int lingeringCloses() { return lingering.load(); }

asio::awaitable<void> lingeringClose(std::shared_ptr<tcp::socket> s) {
  ++lingering;
  struct Done {
    // In a destructor, so the count also falls when the coroutine is left by an exception or
    // destroyed while suspended.
    ~Done() { --lingering; }
  } done;
  error_code ec;
  s->shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer deadline(s->get_executor());
  deadline.expires_after(lingerTime);
  deadline.async_wait([s](error_code e) {
    // Cancelling the timer below passes an error here, so only a real timeout stops the read.
    if (!e) s->cancel();
  });
  std::array<char, 16 * 1024> sink;
  for (size_t dropped = 0; dropped < lingerBytes;) {
    auto [rec, n] = co_await s->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    dropped += n;
  }
  deadline.cancel();
  s->close(ec);
}

}  // namespace http
