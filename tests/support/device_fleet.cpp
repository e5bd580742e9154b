/*
 * Runs a crowd of scripted devices as coroutines on one background thread, each looping through
 * connect, handshake, serve and a short pause. The constructor queues one runDevice per device and
 * then starts the thread; runDevice hands its open WebSocket to serve, which answers messages
 * until a read fails. Callers read the results through atomics and a mutex-guarded map of close
 * codes. The destructor stops the loop and joins the thread before that shared state goes away.
 */
#include "support/device_fleet.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "vaku/vaku.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {
// Errors come back as values in a tuple instead of exceptions, so a refused connect or a dropped
// read leaves the device's loop running.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
}

struct DeviceFleet::Impl {
  asio::io_context ioc;
  int port;
  std::string prefix;
  std::atomic<int> open{0};
  std::atomic<int> ended{0};
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::map<std::pair<int, uint16_t>, int> closes;  // (device, code) -> times
  std::thread thread;

  asio::awaitable<void> runDevice(int n) {
    std::string devid = DeviceFleet::id(prefix, n);
    std::string target = "/ws?devid=" + devid + "&device=1&description=fleet%20device%20" + std::to_string(n);
    asio::steady_timer pause(ioc);
    while (!stopping) {
      beast::websocket::stream<beast::tcp_stream> ws(ioc);
      // One five-second limit covers both the connect and the handshake. It is lifted once the
      // WebSocket is open, or it would cut off the reads of a quiet connection.
      beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(5));
      auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), useTuple);
      boost::system::error_code hec = cec;
      if (!cec) std::tie(hec) = co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), target, useTuple);
      if (!hec) {
        beast::get_lowest_layer(ws).expires_never();
        ws.binary(true);
        ++open;
        co_await serve(ws, devid);
        --open;
        ++ended;
        // The lock ends with this block, before the pause below, so closedWith is not held up. A
        // connection that ended without a close frame is counted under code 0.
        std::lock_guard lock(mutex);
        ++closes[{n, static_cast<uint16_t>(ws.reason().code)}];
      }
      // Failed dials wait here too. Device 0 waits 200 ms, device 49 waits 249 and device 50 waits
      // 200 again, which spreads the redials.
      pause.expires_after(std::chrono::milliseconds(200 + n % 50));
      co_await pause.async_wait(useTuple);
    }
  }

  asio::awaitable<void> answerLater(beast::websocket::stream<beast::tcp_stream>& ws, std::string reply, int delayMs) {
    asio::steady_timer timer(ioc, std::chrono::milliseconds(delayMs));
    co_await timer.async_wait(useTuple);
    co_await ws.async_write(asio::buffer(reply), useTuple);
  }

  asio::awaitable<void> serve(beast::websocket::stream<beast::tcp_stream>& ws, const std::string& devid) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, useTuple);
      if (ec) co_return;
      std::string data = beast::buffers_to_string(buffer.data());
      // async_read appends to the buffer, so without this the next message would be decoded
      // together with this one.
      buffer.consume(buffer.size());
      VakuMessage msg;
      if (!VakuMessageDecode(data, msg)) continue;
      if (msg.Type == VakuMessage_TTY) {
        // Writes from one coroutine at a time: each reply is written before the next read.
        co_await ws.async_write(asio::buffer(data), useTuple);
      } else if (msg.Type == VakuMessage_COMMAND) {
        VakuMessage reply;
        reply.Version = 2;
        reply.Type = VakuMessage_COMMAND;
        reply.Id = msg.Id;
        reply.StdOut = devid + " ran " + msg.Name + "\n";
        // A "sleep" with "300" gives 300 ms; other commands, or "sleep" without parameters, give 0
        // and are answered at once. The delayed answer is awaited, so this device reads nothing
        // more until it is sent.
        int delay = msg.Name == "sleep" && !msg.Params.empty() ? std::stoi(msg.Params[0]) : 0;
        if (delay > 0)
          co_await answerLater(ws, VakuMessageInit(reply), delay);
        else
          co_await ws.async_write(asio::buffer(VakuMessageInit(reply)), useTuple);
      }
    }
  }
};

DeviceFleet::DeviceFleet(int port, const std::string& prefix, int count) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->prefix = prefix;
  for (int n = 0; n < count; ++n) asio::co_spawn(impl_->ioc, impl_->runDevice(n), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

DeviceFleet::~DeviceFleet() {
  impl_->stopping = true;
  impl_->ioc.stop();
  impl_->thread.join();
}

int DeviceFleet::connected() const { return impl_->open; }
int DeviceFleet::drops() const { return impl_->ended; }

int DeviceFleet::closedWith(int n, uint16_t code) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->closes.find({n, code});
  return it == impl_->closes.end() ? 0 : it->second;
}
